/*
 * Opens PDFs with qpdf, works out the boxes and rotation of their pages, takes annotations out and
 * writes the result to memory. Page attributes may be inherited, so they are looked up along the
 * /Parent chain, with a bound on the depth because a damaged tree can loop. Removing annotations
 * takes two steps: dropAnnotations unhooks them from the page and the form and returns what went,
 * and removeReferences then clears the remaining references to those objects. Decoding and writing
 * check the deadline as they go and end in EditOverTime when it has passed.
 */
#include "pdfedit.h"

#include "mappedfile.h"

#include <qpdf/Buffer.hh>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDFAcroFormDocumentHelper.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include <cmath>
#include <cstdio>
#include <optional>
#include <set>
#include <stdexcept>
#include <unistd.h>

namespace {

using Rectangle = QPDFObjectHandle::Rectangle;

constexpr int kMaxTreeDepth = 64;
// In points, used when no node above the page or the page itself has a usable media box.
const Rectangle kUsLetter(0, 0, 612, 792);

bool hasArea(const Rectangle &box)
{
    return box.urx > box.llx && box.ury > box.lly;
}

bool sameRectangle(const Rectangle &a, const Rectangle &b)
{
    return a.llx == b.llx && a.lly == b.lly && a.urx == b.urx && a.ury == b.ury;
}

// The box under `key` of one node of the page tree, when it is usable.
std::optional<Rectangle> usableBox(QPDFObjectHandle node, const char *key)
{
    // The two corners may come in either order: [612 792 0 0] is read as 0 0 612 792. A box with a
    // wrong count, an entry that is no finite number or no area counts as absent, so an inherited
    // one can still apply.
    QPDFObjectHandle array = node.getKey(key);
    if (!array.isArray() || array.getArrayNItems() != 4)
        return std::nullopt;
    double v[4];
    for (int i = 0; i < 4; ++i) {
        QPDFObjectHandle item = array.getArrayItem(i);
        if (!item.isNumber())
            return std::nullopt;
        v[i] = item.getNumericValue();
        if (!std::isfinite(v[i]))
            return std::nullopt;
    }
    const Rectangle box(std::min(v[0], v[2]), std::min(v[1], v[3]), std::max(v[0], v[2]),
                        std::max(v[1], v[3]));
    if (!hasArea(box))
        return std::nullopt;
    return box;
}

// The page and the nodes above it, the root first.
std::vector<QPDFObjectHandle> treePath(QPDFPageObjectHelper &page)
{
    // Climbs from the page and reverses at the end, so that a caller going through the path lets
    // lower nodes override higher ones. A numbered node met twice ends the climb; direct nodes
    // have no number to compare, and for them the depth limit does.
    std::vector<QPDFObjectHandle> path;
    std::set<QPDFObjGen> seen;
    QPDFObjectHandle node = page.getObjectHandle();
    for (int depth = 0; depth < kMaxTreeDepth && node.isDictionary(); ++depth) {
        if (node.isIndirect() && !seen.insert(node.getObjGen()).second)
            break;
        path.push_back(node);
        node = node.getKey("/Parent");
    }
    std::reverse(path.begin(), path.end());
    return path;
}

} // namespace

void openPdf(QPDF &pdf, const QByteArray &bytes)
{
    pdf.setSuppressWarnings(true);
    // qpdf reads from this memory without copying it, so the bytes must outlive the document.
    pdf.processMemoryFile("document", bytes.constData(), size_t(bytes.size()));
}

void openPdfFile(QPDF &pdf, const MappedFile &mapped, int descriptor, const char *password)
{
    pdf.setSuppressWarnings(true);
    // The mapping must stay in place as long as the document. Without one, qpdf gets a stream of
    // its own and closes it when done, which leaves the caller's descriptor open.
    if (mapped.isMapped()) {
        pdf.processMemoryFile("document", mapped.data(), mapped.size(), password);
        return;
    }
    pdf.processFile("document", streamOver(descriptor, "rb"), true, password);
}

FILE *streamOver(int descriptor, const char *mode)
{
    // Closing the stream closes this copy and not the caller's descriptor.
    const int copy = ::dup(descriptor);
    FILE *stream = copy < 0 ? nullptr : ::fdopen(copy, mode);
    if (!stream) {
        // A failed fdopen does not close the descriptor it was given.
        if (copy >= 0)
            ::close(copy);
        throw std::runtime_error("cannot open a stream over the file");
    }
    // A duplicate shares its file offset with the original, which may have been read from already;
    // this moves the offset back to the start for both.
    std::rewind(stream);
    return stream;
}

void checkDeadline(const Deadline &deadline)
{
    if (deadline.passed())
        throw EditOverTime();
}

namespace {

// Keeps what a stream decodes to, and stops the decoding past its limit or its deadline.
class CappedData : public Pipeline {
public:
    CappedData(size_t limit, const Deadline &deadline)
        : Pipeline("capped data", nullptr), limit(limit), deadline(deadline)
    {}
    void write(unsigned char const *bytes, size_t length) override
    {
        // Checked before appending, so the data kept does not pass the limit. The exception is how
        // a pipeline stops qpdf in the middle of a stream; decodedUpTo catches it.
        if (data.size() + length > limit || deadline.passed())
            throw std::length_error("stream data past its limit");
        data.append(reinterpret_cast<const char *>(bytes), length);
    }
    // This is the last pipeline of the chain, with nothing buffered to pass on.
    void finish() override {}

    std::string data;

private:
    const size_t limit;
    const Deadline &deadline;
};

} // namespace

std::optional<std::string> decodedUpTo(QPDFObjectHandle stream, qpdf_stream_decode_level_e level,
                                       size_t limit, const Deadline &deadline)
{
    CappedData capped(limit, deadline);
    bool decoded = false;
    try {
        decoded = stream.isStream() && stream.pipeStreamData(&capped, 0, level, true);
    } catch (const std::exception &) {
        decoded = false;
    }
    // The catch above cannot tell a passed deadline from damaged or oversized data. Asking again
    // turns the first into EditOverTime, while the others give nothing.
    checkDeadline(deadline);
    if (!decoded)
        return std::nullopt;
    return std::move(capped.data);
}

EditedPdf writePdf(QPDF &pdf, const Deadline &deadline,
                   const std::function<void(QPDFWriter &)> &configure)
{
    checkDeadline(deadline);
    QPDFWriter writer(pdf);
    writer.setOutputMemory();
    // The writer reports its progress as it goes through the objects.
    writer.registerProgressReporter(std::make_shared<QPDFWriter::FunctionProgressReporter>(
        [&](int) { checkDeadline(deadline); }));
    // Streams keep the filters they are stored with instead of being decoded. The caller's
    // configuration comes after this and can choose otherwise.
    writer.setDecodeLevel(qpdf_dl_none);
    if (configure)
        configure(writer);
    writer.write();
    const std::shared_ptr<Buffer> buffer = writer.getBufferSharedPointer();
    // The bytes are copied here, as the writer's buffer goes away on return.
    return {QByteArray(reinterpret_cast<const char *>(buffer->getBuffer()),
                       qsizetype(buffer->getSize())),
            pageCount(pdf)};
}

int pageCount(QPDF &pdf)
{
    return int(QPDFPageDocumentHelper(pdf).getAllPages().size());
}

QPDFPageObjectHelper pageAt(QPDF &pdf, int page)
{
    const std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(pdf).getAllPages();
    // The sign is tested first, since a negative page would become a huge number when cast.
    if (page < 0 || size_t(page) >= pages.size())
        throw noSuchPage(int(pages.size()));
    return pages[size_t(page)];
}

RequestRefused noSuchPage(int pages)
{
    const QString count =
        pages == 1 ? QStringLiteral("1 page") : QStringLiteral("%1 pages").arg(pages);
    return RequestRefused(
        422, QStringLiteral("This document has %1; pages are counted from 0, so the last is %2.")
                 .arg(count)
                 .arg(pages - 1));
}

int rotationOf(QPDFPageObjectHelper &page)
{
    // Inherited attributes are looked up through /Parent; damaged trees can loop.
    QPDFObjectHandle node = page.getObjectHandle();
    for (int depth = 0; depth < kMaxTreeDepth && node.isDictionary(); ++depth) {
        QPDFObjectHandle rotate = node.getKey("/Rotate");
        // The nearest integer wins; a node whose /Rotate is of another type is passed over and the
        // climb goes on.
        if (rotate.isInteger()) {
            // The remainder of a negative number is negative, so a turn is added before the second
            // remainder: -90 becomes 270 and 450 becomes 90. Other angles go down to a quarter
            // turn, 100 to 90.
            const long long degrees = rotate.getIntValue() % 360;
            return int((degrees + 360) % 360) / 90 * 90;
        }
        node = node.getKey("/Parent");
    }
    return 0;
}

PageBoxes pageBoxes(QPDFPageObjectHelper &page)
{
    // Inherited boxes apply from the root down, as page images are drawn; a crop box applies to
    // the media box of its own node or of a node below it.
    Rectangle media = kUsLetter;
    std::optional<Rectangle> crop;
    for (QPDFObjectHandle node : treePath(page)) {
        if (const std::optional<Rectangle> box = usableBox(node, "/MediaBox"))
            media = *box;
        if (const std::optional<Rectangle> box = usableBox(node, "/CropBox"))
            crop = box;
    }
    Rectangle visible = crop.value_or(media);
    // On each axis a crop box larger than the media box gives way to it entirely, and a smaller
    // one is cut at its edges. With media from 0 to 612, a crop from 100 to 800 is 700 wide and
    // becomes 0 to 612, while 100 to 700 becomes 100 to 612.
    if (visible.urx - visible.llx > media.urx - media.llx) {
        visible.llx = media.llx;
        visible.urx = media.urx;
    }
    if (visible.ury - visible.lly > media.ury - media.lly) {
        visible.lly = media.lly;
        visible.ury = media.ury;
    }
    visible = Rectangle(std::clamp(visible.llx, media.llx, media.urx),
                        std::clamp(visible.lly, media.lly, media.ury),
                        std::clamp(visible.urx, media.llx, media.urx),
                        std::clamp(visible.ury, media.lly, media.ury));
    // A crop box wholly outside the media box has both edges moved to the same side: 700 to 900
    // against 0 to 612 becomes 612 to 612. The whole media box is shown then.
    if (!hasArea(visible))
        visible = media;
    return {media, visible};
}

void pinPageBoxes(QPDFPageObjectHelper &page)
{
    // Writes the boxes worked out above into the page itself, so that they no longer depend on the
    // nodes above it. qpdf's lookups follow inheritance as well, so a page for which they already
    // agree is left untouched.
    const PageBoxes boxes = pageBoxes(page);
    QPDFObjectHandle media = page.getMediaBox();
    QPDFObjectHandle crop = page.getCropBox();
    if (media.isRectangle() && sameRectangle(media.getArrayAsRectangle(), boxes.media) &&
        (crop.isNull() ||
         (crop.isRectangle() && sameRectangle(crop.getArrayAsRectangle(), boxes.visible))))
        return;
    QPDFObjectHandle pageObject = page.getObjectHandle();
    pageObject.replaceKey("/MediaBox", QPDFObjectHandle::newFromRectangle(boxes.media));
    pageObject.replaceKey("/CropBox", QPDFObjectHandle::newFromRectangle(boxes.visible));
}

namespace {

bool sameObject(QPDFObjectHandle a, QPDFObjectHandle b)
{
    // Direct objects have no number to identify them, so they match nothing, not even an equal
    // object.
    return a.isIndirect() && b.isIndirect() && a.getObjGen() == b.getObjGen();
}

void removeFromArray(QPDFObjectHandle array, QPDFObjectHandle item)
{
    // Goes backwards, as erasing an item shifts those after it.
    for (int i = array.getArrayNItems() - 1; i >= 0; --i) {
        if (sameObject(array.getArrayItem(i), item))
            array.eraseItem(i);
    }
}

// Unhooks a form field from the field tree, and its parents when they are left without kids;
// returns what it unhooked.
std::vector<QPDFObjectHandle> detachField(QPDF &pdf, QPDFObjectHandle field)
{
    constexpr int kMaxDepth = 64;
    std::vector<QPDFObjectHandle> detached;
    // Climbs one level per turn: a field that was its parent's last kid takes the parent with it,
    // and so on up. A field without a parent hangs from the form's /Fields instead, and there the
    // climb ends.
    for (int depth = 0; depth < kMaxDepth; ++depth) {
        QPDFObjectHandle parent = field.getKey("/Parent");
        QPDFObjectHandle acroForm = pdf.getRoot().getKey("/AcroForm");
        QPDFObjectHandle siblings = parent.isDictionary()     ? parent.getKey("/Kids")
                                    : acroForm.isDictionary() ? acroForm.getKey("/Fields")
                                                              : QPDFObjectHandle::newNull();
        if (!siblings.isArray())
            break;
        removeFromArray(siblings, field);
        detached.push_back(field);
        if (!parent.isDictionary() || siblings.getArrayNItems() > 0)
            break;
        field = parent;
    }
    return detached;
}

} // namespace

// The list returned holds the dropped annotations, their popups and the form fields that went with
// them, ready for removeReferences. An object can be in it twice, as when a widget is also its own
// field.
std::vector<QPDFObjectHandle>
dropAnnotations(QPDF &pdf, QPDFPageObjectHelper &page,
                const std::function<bool(QPDFAnnotationObjectHelper &)> &drop)
{
    QPDFObjectHandle pageObject = page.getObjectHandle();
    QPDFObjectHandle annots = pageObject.getKey("/Annots");
    if (!annots.isArray())
        return {};
    std::vector<QPDFObjectHandle> dropped;
    std::vector<QPDFObjectHandle> kept;
    for (QPDFObjectHandle annot : annots.getArrayAsVector()) {
        // Entries that are no dictionaries are kept without asking the caller.
        QPDFAnnotationObjectHelper helper(annot);
        (annot.isDictionary() && drop(helper) ? dropped : kept).push_back(annot);
    }
    if (dropped.empty())
        return {};
    const auto isDropped = [&](QPDFObjectHandle annot) {
        return std::any_of(dropped.begin(), dropped.end(),
                           [&](QPDFObjectHandle gone) { return sameObject(gone, annot); });
    };
    std::vector<QPDFObjectHandle> gone = dropped;
    // A popup belongs to the annotation its /Parent names and goes when that one is dropped, even
    // if the caller did not choose it.
    kept.erase(std::remove_if(kept.begin(), kept.end(),
                              [&](QPDFObjectHandle annot) {
                                  const bool popup =
                                      annot.isDictionary() && isDropped(annot.getKey("/Parent"));
                                  if (popup)
                                      gone.push_back(annot);
                                  return popup;
                              }),
               kept.end());
    // The page gets a new array instead of a change in the old one, which another page may share.
    pageObject.replaceKey("/Annots", QPDFObjectHandle::newArray(kept));

    QPDFAcroFormDocumentHelper forms(pdf);
    if (!forms.hasAcroForm())
        return gone;
    // Gathered in full before the first is detached, so that the lookups see the field tree
    // unchanged.
    std::vector<QPDFObjectHandle> fields;
    for (QPDFObjectHandle annot : dropped) {
        QPDFFormFieldObjectHelper field = forms.getFieldForAnnotation(annot);
        if (field.isNull())
            continue;
        const std::vector<QPDFAnnotationObjectHelper> widgets = forms.getAnnotationsForField(field);
        // A field stays while one of its widgets does: with two widgets and one dropped, it is
        // still needed by the other.
        if (std::all_of(widgets.begin(), widgets.end(), [&](QPDFAnnotationObjectHelper widget) {
                return isDropped(widget.getObjectHandle());
            }))
            fields.push_back(field.getObjectHandle());
    }
    for (QPDFObjectHandle field : fields) {
        const std::vector<QPDFObjectHandle> detached = detachField(pdf, field);
        gone.insert(gone.end(), detached.begin(), detached.end());
    }
    return gone;
}

void removeReferences(QPDF &pdf, const std::vector<QPDFObjectHandle> &gone)
{
    // Direct objects are left out, since nothing can refer to them by number. qpdf writes what can
    // be reached from the trailer, so one reference left elsewhere would bring a removed object
    // back into the file.
    std::set<QPDFObjGen> goneIds;
    for (QPDFObjectHandle object : gone) {
        if (object.isIndirect())
            goneIds.insert(object.getObjGen());
    }
    if (goneIds.empty())
        return;
    const auto isGone = [&](QPDFObjectHandle object) {
        return object.isIndirect() && goneIds.count(object.getObjGen()) > 0;
    };
    const auto isContainer = [](QPDFObjectHandle object) {
        return object.isArray() || object.isDictionary() || object.isStream();
    };
    std::set<QPDFObjGen> visited;
    // A stack of its own instead of recursion, so that deeply nested files cannot exhaust the call
    // stack. Numbered objects are entered once, which ends loops such as /Parent and /Kids.
    std::vector<QPDFObjectHandle> pending{pdf.getTrailer()};
    while (!pending.empty()) {
        QPDFObjectHandle object = pending.back();
        pending.pop_back();
        if (object.isIndirect() && !visited.insert(object.getObjGen()).second)
            continue;
        if (object.isArray()) {
            for (int i = object.getArrayNItems() - 1; i >= 0; --i) {
                QPDFObjectHandle item = object.getArrayItem(i);
                // The item is erased, not set to null, so the array gets shorter and later items
                // move down. Removed objects are not walked into.
                if (isGone(item))
                    object.eraseItem(i);
                else if (isContainer(item))
                    pending.push_back(item);
            }
            continue;
        }
        QPDFObjectHandle dictionary = object.isStream() ? object.getDict() : object;
        if (!dictionary.isDictionary())
            continue;
        // getKeys returns a set of its own, so keys can be removed from the dictionary during the
        // loop.
        for (const std::string &key : dictionary.getKeys()) {
            QPDFObjectHandle value = dictionary.getKey(key);
            if (isGone(value))
                dictionary.removeKey(key);
            else if (isContainer(value))
                pending.push_back(value);
        }
    }
}
