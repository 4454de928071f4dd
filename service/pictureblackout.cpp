/*
 * Replaces the samples of a picture that lie under given parts with the raw values that show as
 * black, does the same with opaque values in its soft mask, and can read both back to confirm it.
 * The layout comes first: it decides from the dictionary whether the picture can be handled and
 * which stored value means black for each component. The samples are then decoded whole, must
 * match that layout's size exactly, and are walked by one shared visitor for writing and for
 * checking. No state is kept between calls, so each public function works out the layout again.
 */
#include "pictureblackout.h"

#include "pdfedit.h"
#include "requestrefused.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Decoded samples past this are not held: such a picture is handled by redrawing every page that
// draws it.
constexpr qint64 kMaxSampleBytes = 64 * 1024 * 1024;

// Filters that qpdf decodes, lossy JPEG included.
const std::set<std::string> kDecodedFilters = {
    "/FlateDecode",   "/Fl",  "/LZWDecode",       "/LZW", "/ASCIIHexDecode", "/AHx",
    "/ASCII85Decode", "/A85", "/RunLengthDecode", "/RL",  "/DCTDecode",      "/DCT"};

// How a picture's samples are laid out, and which values paint black.
struct SampleLayout {
    int width = 0;
    int height = 0;
    int bitsPerComponent = 0;
    // One value per component, already through /Decode.
    std::vector<unsigned> black;

    // Each row is padded to a whole byte: 10 samples of one 1-bit component give (10 + 7) / 8 = 2
    // bytes.
    qint64 rowBytes() const
    {
        return (qint64(width) * qint64(black.size()) * bitsPerComponent + 7) / 8;
    }
    qint64 size() const { return rowBytes() * height; }
};

// The darkest entry of an indexed colour space's table; nothing when the table cannot be read or
// holds no black.
std::optional<unsigned> darkestEntry(QPDFObjectHandle base, QPDFObjectHandle highest,
                                     QPDFObjectHandle table)
{
    int components = 0;
    if (base.isNameAndEquals("/DeviceGray"))
        components = 1;
    else if (base.isNameAndEquals("/DeviceRGB"))
        components = 3;
    else if (base.isNameAndEquals("/DeviceCMYK"))
        components = 4;
    else if (base.isArray() && base.getArrayNItems() == 2 &&
             base.getArrayItem(0).isNameAndEquals("/ICCBased") && base.getArrayItem(1).isStream() &&
             base.getArrayItem(1).getDict().getKey("/N").isInteger())
        components = int(base.getArrayItem(1).getDict().getKey("/N").getIntValue());
    // A base space outside those above leaves the count at 0 and is refused here.
    if ((components != 1 && components != 3 && components != 4) || !highest.isInteger())
        return std::nullopt;
    // The colour space gives the index of the last entry, so 255 means 256 entries.
    const long long count = highest.getIntValue() + 1;
    std::string entries;
    if (table.isString()) {
        entries = table.getStringValue();
    } else if (table.isStream()) {
        // The table holds at most 256 entries: a stream that decodes to more is not read.
        entries = decodedUpTo(table, qpdf_dl_generalized, size_t(count * components),
                              Deadline(std::chrono::seconds(1)))
                      .value_or(std::string());
    }
    // A short table is refused, since the loop below reads every entry: a last index of 3 over RGB
    // needs 12 bytes. A stream that did not decode arrives here as an empty string and is refused
    // too.
    if (count < 1 || count > 256 || qint64(entries.size()) < count * components)
        return std::nullopt;
    unsigned darkest = 0;
    double least = 1e9;
    for (long long i = 0; i < count; ++i) {
        const auto at = [&](int c) { return uint8_t(entries[size_t(i * components + c)]) / 255.0; };
        // Light as the eye sees it, roughly: CMYK inks darken what they cover.
        double light = 0;
        // For CMYK, full black ink (0, 0, 0, 1) makes each product 0, as does (1, 1, 1, 0), while
        // no ink at all gives 3.
        if (components == 1)
            light = at(0);
        else if (components == 3)
            light = at(0) + at(1) + at(2);
        else
            light =
                (1 - at(0)) * (1 - at(3)) + (1 - at(1)) * (1 - at(3)) + (1 - at(2)) * (1 - at(3));
        // The strict comparison keeps the first of several equally dark entries.
        if (light < least) {
            least = light;
            darkest = unsigned(i);
        }
    }
    // A table without black cannot paint the box black.
    constexpr double kNearlyBlack = 0.1;
    // Three-part sums run up to 3, so their limit is 0.3: RGB (20, 20, 20) sums to about 0.24 and
    // passes, (30, 30, 30) to about 0.35 and does not.
    if (least > kNearlyBlack * (components == 1 ? 1 : 3))
        return std::nullopt;
    return darkest;
}

// The colour black in the picture's colour space, per component in 0..1 before /Decode; for an
// indexed space, the table entry itself.
std::optional<std::vector<double>> blackIn(QPDFObjectHandle space, bool &indexed)
{
    // Set before any return, so the caller can rely on it: true means the value is a table index
    // and must not be scaled like a colour.
    indexed = false;
    if (space.isNameAndEquals("/DeviceGray"))
        return std::vector<double>{0};
    if (space.isNameAndEquals("/DeviceRGB"))
        return std::vector<double>{0, 0, 0};
    if (space.isNameAndEquals("/DeviceCMYK"))
        return std::vector<double>{0, 0, 0, 1};
    if (!space.isArray() || space.getArrayNItems() < 1)
        return std::nullopt;
    QPDFObjectHandle family = space.getArrayItem(0);
    if (family.isNameAndEquals("/CalGray"))
        return std::vector<double>{0};
    if (family.isNameAndEquals("/CalRGB"))
        return std::vector<double>{0, 0, 0};
    // The profile itself is not read; its number of components alone decides which values are
    // taken as black.
    if (family.isNameAndEquals("/ICCBased") && space.getArrayNItems() == 2 &&
        space.getArrayItem(1).isStream()) {
        QPDFObjectHandle n = space.getArrayItem(1).getDict().getKey("/N");
        const long long count = n.isInteger() ? n.getIntValue() : 0;
        if (count == 1)
            return std::vector<double>{0};
        if (count == 3)
            return std::vector<double>{0, 0, 0};
        if (count == 4)
            return std::vector<double>{0, 0, 0, 1};
        return std::nullopt;
    }
    if ((family.isNameAndEquals("/Indexed") || family.isNameAndEquals("/I")) &&
        space.getArrayNItems() == 4) {
        const std::optional<unsigned> entry =
            darkestEntry(space.getArrayItem(1), space.getArrayItem(2), space.getArrayItem(3));
        if (!entry)
            return std::nullopt;
        indexed = true;
        return std::vector<double>{double(*entry)};
    }
    // Spaces such as Lab, Separation and DeviceN end here, as does a missing colour space: no
    // black is known for them, so the picture is not handled.
    return std::nullopt;
}

// Every filter of a chain must be in the list, because one unknown step leaves the samples
// unreadable. No filter at all means the samples are stored raw.
bool filtersDecode(QPDFObjectHandle dictionary)
{
    QPDFObjectHandle filter = dictionary.getKey("/Filter");
    if (filter.isNull())
        return true;
    std::vector<QPDFObjectHandle> filters =
        filter.isArray() ? filter.getArrayAsVector() : std::vector<QPDFObjectHandle>{filter};
    return std::all_of(filters.begin(), filters.end(), [](QPDFObjectHandle f) {
        return f.isName() && kDecodedFilters.count(f.getName()) > 0;
    });
}

// The layout of a picture or soft mask, when its samples can be read and written here.
std::optional<SampleLayout> layoutOf(QPDFObjectHandle picture, bool softMask)
{
    if (!picture.isStream())
        return std::nullopt;
    QPDFObjectHandle dictionary = picture.getDict();
    QPDFObjectHandle width = dictionary.getKey("/Width");
    QPDFObjectHandle height = dictionary.getKey("/Height");
    QPDFObjectHandle bits = dictionary.getKey("/BitsPerComponent");
    // A stencil mask has no colour of its own to turn black, and a /Mask entry could leave
    // blacked-out samples unpainted, so both are refused.
    if (!dictionary.getKey("/Subtype").isNameAndEquals("/Image") || !width.isInteger() ||
        !height.isInteger() || !bits.isInteger() ||
        (dictionary.getKey("/ImageMask").isBool() &&
         dictionary.getKey("/ImageMask").getBoolValue()) ||
        !dictionary.getKey("/Mask").isNull() || !filtersDecode(dictionary))
        return std::nullopt;
    SampleLayout layout;
    layout.width = width.getIntValueAsInt();
    layout.height = height.getIntValueAsInt();
    layout.bitsPerComponent = bits.getIntValueAsInt();
    // These depths either divide a byte or fill whole ones. componentAt() and setComponent()
    // depend on that: no component below 8 bits crosses a byte boundary.
    if (layout.width <= 0 || layout.height <= 0 ||
        std::set<int>{1, 2, 4, 8, 16}.count(layout.bitsPerComponent) == 0)
        return std::nullopt;
    bool indexed = false;
    // A soft mask paints nothing: opaque is what it must say where the picture is black.
    const std::optional<std::vector<double>> black =
        softMask ? std::vector<double>{1} : blackIn(dictionary.getKey("/ColorSpace"), indexed);
    if (!black)
        return std::nullopt;
    // The largest value a component can store: 255 for 8 bits, 65535 for 16.
    const unsigned highest = (1u << layout.bitsPerComponent) - 1;
    QPDFObjectHandle decode = dictionary.getKey("/Decode");
    for (size_t c = 0; c < black->size(); ++c) {
        if (indexed) {
            // An index is stored as it is, so a /Decode that could remap it is refused, and so is
            // an index too large for the depth, such as entry 20 in 4-bit samples, which end at
            // 15.
            if (!decode.isNull() || (*black)[c] > highest)
                return std::nullopt;
            layout.black.push_back(unsigned((*black)[c]));
            continue;
        }
        double low = 0;
        double high = 1;
        // Without a /Decode array the range stays 0 to 1.
        if (decode.isArray()) {
            QPDFObjectHandle l = decode.getArrayItem(int(2 * c));
            QPDFObjectHandle h = decode.getArrayItem(int(2 * c + 1));
            if (!l.isNumber() || !h.isNumber())
                return std::nullopt;
            low = l.getNumericValue();
            high = h.getNumericValue();
        }
        // Equal ends map every sample to one colour and would divide by zero below.
        if (std::abs(high - low) < 1e-9)
            return std::nullopt;
        // Runs /Decode backwards, from colour to stored value. With 8 bits and black at 0, the
        // range [0 1] gives 0, and the inverted [1 0] gives (0 - 1) / (0 - 1) * 255 = 255. A range
        // of [0.5 1] gives -255: no sample can show black there, so the picture is refused.
        const double sample = std::round(((*black)[c] - low) / (high - low) * highest);
        if (sample < 0 || sample > highest)
            return std::nullopt;
        layout.black.push_back(unsigned(sample));
    }
    // Tested before anything is decoded, on the size the dictionary promises.
    if (layout.size() > kMaxSampleBytes)
        return std::nullopt;
    return layout;
}

// The length must match exactly, because forEachComponent() computes addresses from the layout
// without checking them against the string. The test also catches a JPEG whose number of
// components differs from what the dictionary's colour space says.
std::string samplesOf(QPDFObjectHandle picture, const SampleLayout &layout,
                      const Deadline &deadline)
{
    std::optional<std::string> samples =
        decodedUpTo(picture, qpdf_dl_all, size_t(layout.size()), deadline);
    if (!samples || qint64(samples->size()) != layout.size())
        throw RequestRefused(422, QStringLiteral("A picture under the box cannot be read, so it "
                                                 "cannot be redacted. The document is "
                                                 "unchanged."));
    return std::move(*samples);
}

// The samples a part covers, rows from the top as stored.
QRect samplesUnder(const QRectF &part, const SampleLayout &layout)
{
    const QRectF unit = part.intersected(QRectF(0, 0, 1, 1));
    if (unit.isEmpty())
        return {};
    // Edges round outwards, so a sample touched only in part is covered: at width 10, 0.25 to 0.5
    // gives columns 2 to 4. The vertical axis is flipped, since y runs upwards but rows are stored
    // from the top: at height 40, 0.75 to 1 gives rows 0 to 9. QRect's corners are inclusive,
    // hence the - 1.
    const int left = int(std::floor(unit.left() * layout.width));
    const int right = int(std::ceil(unit.right() * layout.width));
    const int top = int(std::floor((1 - unit.bottom()) * layout.height));
    const int bottom = int(std::ceil((1 - unit.top()) * layout.height));
    return QRect(QPoint(left, top), QPoint(right - 1, bottom - 1))
        .intersected(QRect(0, 0, layout.width, layout.height));
}

// Visits every component of every sample under the parts, with the value black has there; the
// visitor returns false to stop.
template<typename Visit>
bool forEachComponent(std::string &samples, const SampleLayout &layout, const QList<QRectF> &parts,
                      Visit visit)
{
    const int bits = layout.bitsPerComponent;
    const int components = int(layout.black.size());
    auto *bytes = reinterpret_cast<unsigned char *>(samples.data());
    for (const QRectF &part : parts) {
        const QRect area = samplesUnder(part, layout);
        for (int y = area.top(); y <= area.bottom() && !area.isEmpty(); ++y) {
            unsigned char *row = bytes + y * layout.rowBytes();
            for (int x = area.left(); x <= area.right(); ++x) {
                for (int c = 0; c < components; ++c) {
                    // Counts components from the start of the row, not bytes: the second component
                    // of RGB sample 5 is 5 * 3 + 1 = 16.
                    const qint64 index = qint64(x) * components + c;
                    if (!visit(row, index, bits, layout.black[size_t(c)]))
                        return false;
                }
            }
        }
    }
    // An empty list, or parts that cover no sample, also end here, so readsBlack() answers true
    // for them.
    return true;
}

// Reads 16-bit values high byte first and packs smaller ones from the top bit down. With 2 bits,
// index 5 starts at bit 10: byte 1, shifted right by 8 - 2 - 2 = 4.
unsigned componentAt(const unsigned char *row, qint64 index, int bits)
{
    if (bits == 16)
        return unsigned(row[2 * index]) << 8 | row[2 * index + 1];
    if (bits == 8)
        return row[index];
    const qint64 bit = index * bits;
    const int shift = 8 - bits - int(bit % 8);
    return (row[bit / 8] >> shift) & ((1u << bits) - 1);
}

// The counterpart of componentAt(), with the same bit order. The value must fit the depth, as
// layoutOf() ensures, or it would spill into neighbouring components.
void setComponent(unsigned char *row, qint64 index, int bits, unsigned value)
{
    if (bits == 16) {
        row[2 * index] = (unsigned char)(value >> 8);
        row[2 * index + 1] = (unsigned char)value;
    } else if (bits == 8) {
        row[index] = (unsigned char)value;
    } else {
        const qint64 bit = index * bits;
        const int shift = 8 - bits - int(bit % 8);
        // The mask clears this component alone: writing 15 at index 1 of 4-bit samples turns byte
        // 0xA3 into 0xAF.
        const unsigned mask = ((1u << bits) - 1) << shift;
        row[bit / 8] = (unsigned char)((row[bit / 8] & ~mask) | (value << shift));
    }
}

// Returns an uninitialized handle when there is no mask stream; callers must test isInitialized()
// before using it.
QPDFObjectHandle softMaskOf(QPDFObjectHandle picture)
{
    QPDFObjectHandle mask = picture.getDict().getKey("/SMask");
    return mask.isStream() ? mask : QPDFObjectHandle();
}

void writeBlack(QPDFObjectHandle picture, const SampleLayout &layout, const QList<QRectF> &parts,
                const Deadline &deadline)
{
    std::string samples = samplesOf(picture, layout, deadline);
    forEachComponent(samples, layout, parts,
                     [](unsigned char *row, qint64 index, int bits, unsigned black) {
                         setComponent(row, index, bits, black);
                         return true;
                     });
    // The new data is raw, so the old filter and its parameters have to go with the old data, or
    // readers would decode it wrongly. Width, depth, colour space and /Decode stay, which lets
    // isBlackedOut() arrive at the same layout later.
    picture.replaceStreamData(samples, QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull());
}

bool readsBlack(QPDFObjectHandle picture, const SampleLayout &layout, const QList<QRectF> &parts,
                const Deadline &deadline)
{
    std::string samples = samplesOf(picture, layout, deadline);
    return forEachComponent(samples, layout, parts,
                            [](unsigned char *row, qint64 index, int bits, unsigned black) {
                                // An exact match is enough, with no tolerance for JPEG loss,
                                // because writeBlack() stores the samples unfiltered.
                                return componentAt(row, index, bits) == black;
                            });
}

} // namespace

bool canBlackOut(QPDFObjectHandle picture)
{
    if (!layoutOf(picture, false))
        return false;
    // A mask entry that is present but cannot be handled makes the answer no, even when the
    // picture itself could be written.
    QPDFObjectHandle mask = picture.getDict().getKey("/SMask");
    return mask.isNull() || layoutOf(mask, true).has_value();
}

void blackOut(QPDFObjectHandle picture, const QList<QRectF> &parts, const Deadline &deadline)
{
    const std::optional<SampleLayout> layout = layoutOf(picture, false);
    QPDFObjectHandle mask = softMaskOf(picture);
    const std::optional<SampleLayout> maskLayout =
        mask.isInitialized() ? layoutOf(mask, true) : std::nullopt;
    // Both layouts are settled before the first write, so a mask that cannot be handled leaves the
    // picture untouched.
    if (!layout || (mask.isInitialized() && !maskLayout))
        throw RequestRefused(422, QStringLiteral("A picture under the box cannot be read, so it "
                                                 "cannot be redacted. The document is "
                                                 "unchanged."));
    // The mask's samples are decoded only after the picture has been replaced. If that throws, the
    // open document is already changed and must not be written.
    writeBlack(picture, *layout, parts, deadline);
    if (maskLayout)
        writeBlack(mask, *maskLayout, parts, deadline);
}

bool isBlackedOut(QPDFObjectHandle picture, const QList<QRectF> &parts, const Deadline &deadline)
{
    const std::optional<SampleLayout> layout = layoutOf(picture, false);
    // A picture without a usable layout counts as not black, whereas samples that do not decode
    // make readsBlack() throw.
    if (!layout || !readsBlack(picture, *layout, parts, deadline))
        return false;
    QPDFObjectHandle mask = softMaskOf(picture);
    if (!mask.isInitialized())
        return true;
    const std::optional<SampleLayout> maskLayout = layoutOf(mask, true);
    return maskLayout && readsBlack(mask, *maskLayout, parts, deadline);
}
