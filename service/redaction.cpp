#include "redaction.h"

#include "contenttrace.h"
#include "glyphremoval.h"
#include "pagedrawings.h"
#include "pagetext.h"
#include "pictureblackout.h"
#include "redactioncopies.h"
#include "sharedcontent.h"
#include "wordtally.h"

#include <QHash>
#include <QMap>
#include <QPainter>

#include <poppler-qt6.h>
#include <qpdf/QPDFNameTreeObjectHelper.hh>
#include <qpdf/QPDFOutlineDocumentHelper.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

namespace {

constexpr double kResolution = 150;
// A huge page is drawn at a lower resolution rather than into gigabytes of memory.
constexpr double kMaxPixels = 40e6;
// Words this close to a box are dropped from the text layer too: their new glyphs must not reach
// into the box.
constexpr double kWordMargin = 2;

// Everything else a page may hold can repeat its content: thumbnails, private application data,
// metadata, links into the structure tree.
const std::set<std::string> kKeptPageKeys = {"/Type",     "/Parent",  "/MediaBox", "/CropBox",
                                             "/BleedBox", "/TrimBox", "/ArtBox",   "/Rotate",
                                             "/UserUnit", "/Annots"};

// One character of a kept word, with the type its word was set in.
struct KeptCharacter {
    QString text;
    QRectF box;
    // In PageWords::all.
    qsizetype word;
};

// The words of a page that has a box on it.
struct PageWords {
    // Every word poppler read on the page, in reading order.
    QList<SetWord> all;
    // The characters of the words that do not touch a box.
    QList<KeptCharacter> kept;
    // The words that touched a box, without the punctuation around them.
    QStringList removed;
};

QRectF rectOf(const QPDFObjectHandle::Rectangle &r)
{
    return QRectF(QPointF(std::min(r.llx, r.urx), std::min(r.lly, r.ury)),
                  QPointF(std::max(r.llx, r.urx), std::max(r.lly, r.ury)));
}

QString bareWord(const QString &word)
{
    qsizetype first = 0;
    qsizetype last = word.size();
    while (first < last && !word[first].isLetterOrNumber())
        ++first;
    while (last > first && !word[last - 1].isLetterOrNumber())
        --last;
    return word.mid(first, last - first);
}

// From the page's own coordinates to the visible page, in points from its top-left corner.
QRectF toVisible(const VisiblePage &visible, const QRectF &pageRect)
{
    const double height = visible.size().height();
    const QPDFMatrix m = visible.fromTopLeft(height);
    const QTransform visibleToPage =
        QTransform(1, 0, 0, -1, 0, height) * QTransform(m.a, m.b, m.c, m.d, m.e, m.f);
    return visibleToPage.inverted().mapRect(pageRect).normalized();
}

RequestRefused notInTime()
{
    return RequestRefused(422, QStringLiteral("This page could not be drawn in time, so it was not "
                                              "redacted. The document is unchanged."));
}

// The page as it looks, with the boxes painted black. Only one such picture is held at a time: a
// large page takes up to 160 MB.
QImage drawWithoutBoxes(Poppler::Page &page, const QList<QRectF> &boxes, const Deadline &deadline)
{
    const QSizeF size = page.pageSizeF();
    const double dpi =
        std::min(kResolution, 72 * std::sqrt(kMaxPixels / (size.width() * size.height())));
    QImage image = page.renderToImage(dpi, dpi, -1, -1, -1, -1, Poppler::Page::Rotate0, nullptr,
                                      nullptr, Deadline::closurePassed, deadline.asClosure());
    if (image.isNull() || deadline.passed())
        throw notInTime();
    QPainter painter(&image);
    painter.scale(dpi / 72, dpi / 72);
    for (const QRectF &box : boxes)
        painter.fillRect(box, Qt::black);
    painter.end();
    return image;
}

PageWords readWords(PDFDoc &poppler, int index, QSizeF shownSize, const QList<QRectF> &boxes,
                    const Deadline &deadline)
{
    std::optional<QList<SetWord>> text = readSetWords(poppler, index, deadline);
    if (!text && deadline.passed())
        throw notInTime();
    if (!text)
        throw RequestRefused(422, QStringLiteral("This page cannot be drawn, so it cannot be "
                                                 "redacted."));
    // Text outside the crop box is not shown: it does not go onto the text layer.
    const QRectF shown(QPointF(0, 0), shownSize);
    PageWords words;
    words.all = std::move(*text);
    for (qsizetype w = 0; w < words.all.size(); ++w) {
        const SetWord &word = words.all[w];
        if (word.characters.isEmpty() || !shown.contains(word.box.center()))
            continue;
        const QRectF near = word.box.adjusted(-kWordMargin, -kWordMargin, kWordMargin, kWordMargin);
        if (std::any_of(boxes.begin(), boxes.end(),
                        [&](const QRectF &box) { return box.intersects(near); })) {
            words.removed.append(bareWord(word.text()));
            continue;
        }
        for (qsizetype i = 0; i < word.characters.size(); ++i)
            words.kept.append({word.characters[i], word.boxes[i], w});
        // A space of no width closes the word, so that it never runs into the next.
        words.kept.append({QStringLiteral(" "), word.boxes.constLast(), w});
    }
    return words;
}

// Maps the text layer's two-byte codes to the characters they stand for.
QByteArray toUnicodeMap(const QStringList &characters)
{
    QByteArray map = "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
                     "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
                     "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
                     "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n";
    constexpr qsizetype kEntriesPerBlock = 100;
    for (qsizetype first = 0; first < characters.size(); first += kEntriesPerBlock) {
        const qsizetype count = std::min(kEntriesPerBlock, characters.size() - first);
        map += QByteArray::number(count) + " beginbfchar\n";
        for (qsizetype i = first; i < first + count; ++i) {
            QByteArray utf16;
            for (QChar c : characters[i])
                utf16 += QByteArray::number(c.unicode(), 16).rightJustified(4, '0');
            map +=
                "<" + QByteArray::number(i + 1, 16).rightJustified(4, '0') + "> <" + utf16 + ">\n";
        }
        map += "endbfchar\n";
    }
    map += "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";
    return map;
}

// The invisible font of the text layer, with the ascent and descent poppler takes for it (a zero
// there would read as unset).
QPDFObjectHandle textLayerFont(QPDF &pdf, double ascent, double descent, QPDFObjectHandle toUnicode)
{
    const auto thousandths = [](double value, double sign) {
        return QByteArray::number(std::abs(value) < 1e-6 ? sign * 0.001 : value * 1000, 'f', 3);
    };
    QPDFObjectHandle font = QPDFObjectHandle::parse(
        ("<< /Type /Font /Subtype /Type0 /BaseFont /RedactionText /Encoding /Identity-H "
         "/DescendantFonts [<< /Type /Font /Subtype /CIDFontType2 /BaseFont /RedactionText "
         "/CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >> /DW 1000 "
         "/FontDescriptor << /Type /FontDescriptor /FontName /RedactionText /Flags 4 /FontBBox "
         "[0 0 1000 1000] /ItalicAngle 0 /Ascent " +
         thousandths(ascent, 1) + " /Descent " + thousandths(descent, -1) +
         " /CapHeight 1000 /StemV 80 >> >>] >>")
            .toStdString());
    font.replaceKey("/ToUnicode", toUnicode);
    return pdf.makeIndirectObject(font);
}

// Lays the kept characters over the redrawn page as invisible text, each where it stood, in the
// size, on the baseline and with the font's ascent and descent that it had, so that poppler
// groups them into the same words, lines and blocks as before. Each distinct character has a code
// of its own that the fonts' map turns back into exactly that character, in any script, whatever
// fonts the system has.
void addTextLayer(QPDF &pdf, QPDFPageObjectHelper &page, const PageWords &words)
{
    const VisiblePage visible(page);
    const double height = visible.size().height();
    const QPDFMatrix m = visible.fromTopLeft(height);
    const QTransform toPage =
        QTransform(1, 0, 0, -1, 0, height) * QTransform(m.a, m.b, m.c, m.d, m.e, m.f);
    QStringList codes;
    QHash<QString, int> codeOf;
    // One font for each ascent and descent, named by the order of first use.
    QMap<std::pair<double, double>, QByteArray> fontNames;
    QByteArray content = "BT 3 Tr\n";
    QByteArray currentFont;
    for (const KeptCharacter &character : words.kept) {
        const SetWord &word = words.all[character.word];
        if (word.fontSize <= 0 || character.text.isEmpty() || codes.size() >= 0xFFFE)
            continue;
        int &code = codeOf[character.text];
        if (code == 0) {
            codes.append(character.text);
            code = int(codes.size());
        }
        QByteArray &font = fontNames[{word.ascent, word.descent}];
        if (font.isEmpty())
            font = "/RedactionText" + QByteArray::number(fontNames.size());
        if (font != currentFont) {
            content += font + " 1 Tf\n";
            currentFont = font;
        }
        // The glyph is a square a font size high; it runs from the character's start on the
        // baseline to its end. A closing space has no width and sits at the word's end.
        const QRectF &box = character.box;
        const bool space = character.text == QLatin1String(" ");
        const bool across = word.rotation % 2 == 0;
        const double length = space ? 0.01 : std::max(across ? box.width() : box.height(), 0.01);
        QPointF start;
        switch (word.rotation) {
        case 1:
            start = {word.baseline, space ? box.bottom() : box.top()};
            break;
        case 2:
            start = {space ? box.left() : box.right(), word.baseline};
            break;
        case 3:
            start = {word.baseline, space ? box.top() : box.bottom()};
            break;
        default:
            start = {space ? box.right() : box.left(), word.baseline};
        }
        const QTransform placed = QTransform::fromScale(length, -word.fontSize) *
                                  QTransform().rotate(90 * word.rotation) *
                                  QTransform::fromTranslate(start.x(), start.y()) * toPage;
        content += QByteArray::number(placed.m11(), 'f', 4) + ' ' +
                   QByteArray::number(placed.m12(), 'f', 4) + ' ' +
                   QByteArray::number(placed.m21(), 'f', 4) + ' ' +
                   QByteArray::number(placed.m22(), 'f', 4) + ' ' +
                   QByteArray::number(placed.dx(), 'f', 4) + ' ' +
                   QByteArray::number(placed.dy(), 'f', 4) + " Tm <" +
                   QByteArray::number(code, 16).rightJustified(4, '0') + "> Tj\n";
    }
    content += "ET\n";
    if (codes.isEmpty())
        return;
    QPDFObjectHandle pageObject = page.getObjectHandle();
    QPDFObjectHandle resources = pageObject.getKey("/Resources");
    if (!resources.isDictionary()) {
        resources = QPDFObjectHandle::newDictionary();
        pageObject.replaceKey("/Resources", resources);
    }
    if (!resources.getKey("/Font").isDictionary())
        resources.replaceKey("/Font", QPDFObjectHandle::newDictionary());
    QPDFObjectHandle toUnicode = pdf.newStream(toUnicodeMap(codes).toStdString());
    for (auto it = fontNames.begin(); it != fontNames.end(); ++it)
        resources.getKey("/Font").replaceKey(
            it.value().toStdString(),
            textLayerFont(pdf, it.key().first, it.key().second, toUnicode));
    page.addPageContents(pdf.newStream(content.toStdString()), false);
}

void checkNothingReadableInBoxes(const EditedPdf &redacted,
                                 const QMap<int, QList<QRectF>> &boxesByPage)
{
    const std::unique_ptr<Poppler::Document> document =
        Poppler::Document::loadFromData(redacted.pdf);
    for (auto it = boxesByPage.begin(); it != boxesByPage.end(); ++it) {
        const std::unique_ptr<Poppler::Page> page = document ? document->page(it.key()) : nullptr;
        const bool clean = page && std::all_of(it->begin(), it->end(), [&](const QRectF &box) {
                               return page->text(box).trimmed().isEmpty();
                           });
        if (!clean)
            throw RequestRefused(422, QStringLiteral("The redaction could not be confirmed: text "
                                                     "was still readable in the box. The "
                                                     "document is unchanged."));
    }
}

// A redrawn page's crop box and boxes, in the page's own coordinates.
struct BoxedPage {
    QRectF crop;
    QList<QRectF> boxes;
};

// A hostile file may nest bookmarks without end: below this depth, one that leads into a box goes
// with all bookmarks under it, and the others are not looked into.
constexpr int kMaxOutlineDepth = 64;

std::optional<double> numberAt(QPDFObjectHandle array, int index)
{
    QPDFObjectHandle item = array.getArrayItem(index);
    return item.isNumber() ? std::optional<double>(item.getNumericValue()) : std::nullopt;
}

// Whether an explicit destination shows a place that lies wholly inside a box: the point, line or
// area it names, or its whole page where it names none.
bool pointsIntoBox(QPDFObjectHandle destination, const std::map<QPDFObjGen, BoxedPage> &boxed)
{
    if (destination.isDictionary())
        destination = destination.getKey("/D");
    if (!destination.isArray() || destination.getArrayNItems() < 2)
        return false;
    QPDFObjectHandle pageObject = destination.getArrayItem(0);
    const auto page = pageObject.isIndirect() ? boxed.find(pageObject.getObjGen()) : boxed.end();
    if (page == boxed.end())
        return false;
    double left = page->second.crop.left();
    double right = page->second.crop.right();
    double bottom = page->second.crop.top();
    double top = page->second.crop.bottom();
    QPDFObjectHandle kindObject = destination.getArrayItem(1);
    const std::string kind = kindObject.isName() ? kindObject.getName() : std::string();
    const auto setX = [&](std::optional<double> x) {
        if (x)
            left = right = *x;
    };
    const auto setY = [&](std::optional<double> y) {
        if (y)
            bottom = top = *y;
    };
    if (kind == "/XYZ") {
        setX(numberAt(destination, 2));
        setY(numberAt(destination, 3));
    } else if (kind == "/FitH" || kind == "/FitBH") {
        setY(numberAt(destination, 2));
    } else if (kind == "/FitV" || kind == "/FitBV") {
        setX(numberAt(destination, 2));
    } else if (kind == "/FitR") {
        const std::optional<double> x0 = numberAt(destination, 2);
        const std::optional<double> y0 = numberAt(destination, 3);
        const std::optional<double> x1 = numberAt(destination, 4);
        const std::optional<double> y1 = numberAt(destination, 5);
        if (x0 && y0 && x1 && y1) {
            left = std::min(*x0, *x1);
            right = std::max(*x0, *x1);
            bottom = std::min(*y0, *y1);
            top = std::max(*y0, *y1);
        }
    }
    return std::any_of(page->second.boxes.begin(), page->second.boxes.end(), [&](QRectF box) {
        // A box over the whole page may differ from it by rounding.
        box.adjust(-0.01, -0.01, 0.01, 0.01);
        return box.left() <= left && right <= box.right() && box.top() <= bottom &&
               top <= box.bottom();
    });
}

// The explicit destination of a bookmark or link, named or not, given directly or by a go-to
// action; null when it has none.
QPDFObjectHandle destinationOf(QPDFOutlineDocumentHelper &outlines, QPDFObjectHandle holder)
{
    QPDFObjectHandle destination = holder.getKey("/Dest");
    QPDFObjectHandle action = holder.getKey("/A");
    if (destination.isNull() && action.isDictionary() &&
        action.getKey("/S").isNameAndEquals("/GoTo"))
        destination = action.getKey("/D");
    if (destination.isName() || destination.isString())
        destination = outlines.resolveNamedDest(destination);
    return destination;
}

// The bookmarks from `first` on that stay, in order, with the children of those that go in their
// place; the bookmarks that go are added to `gone`.
void collectKeptBookmarks(QPDFObjectHandle first, const std::function<bool(QPDFObjectHandle)> &goes,
                          std::set<QPDFObjGen> &seen, std::vector<QPDFObjectHandle> &kept,
                          std::vector<QPDFObjectHandle> &gone, int depth)
{
    for (QPDFObjectHandle item = first;
         item.isDictionary() && item.isIndirect() && seen.insert(item.getObjGen()).second;
         item = item.getKey("/Next")) {
        if (!goes(item)) {
            kept.push_back(item);
        } else if (depth < kMaxOutlineDepth) {
            gone.push_back(item);
            collectKeptBookmarks(item.getKey("/First"), goes, seen, kept, gone, depth + 1);
        }
    }
}

// Links again the bookmarks under `parent` that stay; returns how many of them an open parent
// shows.
int relinkBookmarks(QPDFObjectHandle parent, const std::function<bool(QPDFObjectHandle)> &goes,
                    std::set<QPDFObjGen> &seen, std::vector<QPDFObjectHandle> &gone, int depth)
{
    std::vector<QPDFObjectHandle> kept;
    collectKeptBookmarks(parent.getKey("/First"), goes, seen, kept, gone, depth);
    if (kept.empty()) {
        for (const char *key : {"/First", "/Last", "/Count"})
            parent.removeKey(key);
        return 0;
    }
    int shown = 0;
    for (size_t i = 0; i < kept.size(); ++i) {
        QPDFObjectHandle item = kept[i];
        item.replaceKey("/Parent", parent);
        if (i > 0)
            item.replaceKey("/Prev", kept[i - 1]);
        else
            item.removeKey("/Prev");
        if (i + 1 < kept.size())
            item.replaceKey("/Next", kept[i + 1]);
        else
            item.removeKey("/Next");
        const bool open =
            !item.getKey("/Count").isInteger() || item.getKey("/Count").getIntValue() > 0;
        const int below =
            depth < kMaxOutlineDepth ? relinkBookmarks(item, goes, seen, gone, depth + 1) : 0;
        if (below > 0)
            item.replaceKey("/Count", QPDFObjectHandle::newInteger(open ? below : -below));
        shown += 1 + (open ? below : 0);
    }
    parent.replaceKey("/First", kept.front());
    parent.replaceKey("/Last", kept.back());
    return shown;
}

// The bookmarks and named destinations a redaction takes out.
struct RemovedWays {
    std::vector<QPDFObjectHandle> bookmarks;
    int names = 0;
};

// Bookmarks, named destinations and links that lead into a box go: their titles and names can
// repeat what it covered. So do bookmarks and named destinations whose titles and names hold a
// removed word. Bookmarks under those that go move up.
RemovedWays removeWaysIntoBoxes(QPDF &pdf, std::vector<QPDFPageObjectHelper> &pages,
                                const std::map<QPDFObjGen, BoxedPage> &boxed,
                                const WordSearch &search)
{
    QPDFOutlineDocumentHelper outlines(pdf);
    const auto leadsIntoBox = [&](QPDFObjectHandle holder) {
        return pointsIntoBox(destinationOf(outlines, holder), boxed);
    };
    const auto bookmarkGoes = [&](QPDFObjectHandle bookmark) {
        return leadsIntoBox(bookmark) || search.inObject(bookmark.getKey("/Title"));
    };
    const auto nameGoes = [&](const std::string &name, QPDFObjectHandle destination) {
        return pointsIntoBox(destination, boxed) ||
               search.inString(QPDFObjectHandle::newString(name));
    };
    // Links stay, without the destination: the rest of their page does not change.
    for (QPDFPageObjectHelper &page : pages) {
        for (QPDFAnnotationObjectHelper &link : page.getAnnotations("/Link")) {
            QPDFObjectHandle object = link.getObjectHandle();
            if (leadsIntoBox(object)) {
                object.removeKey("/Dest");
                object.removeKey("/A");
            }
        }
    }
    RemovedWays gone;
    QPDFObjectHandle root = pdf.getRoot();
    QPDFObjectHandle top = root.getKey("/Outlines");
    if (top.isDictionary()) {
        std::set<QPDFObjGen> seen;
        const int shown = relinkBookmarks(top, bookmarkGoes, seen, gone.bookmarks, 0);
        if (shown > 0)
            top.replaceKey("/Count", QPDFObjectHandle::newInteger(shown));
    }

    QPDFObjectHandle oldNames = root.getKey("/Dests");
    if (oldNames.isDictionary()) {
        for (const std::string &key : oldNames.getKeys()) {
            // A name stands here as a PDF name: its spelling without the slash.
            if (nameGoes(key.substr(1), oldNames.getKey(key))) {
                oldNames.removeKey(key);
                ++gone.names;
            }
        }
    }
    QPDFObjectHandle names = root.getKey("/Names");
    QPDFObjectHandle tree = names.isDictionary() ? names.getKey("/Dests") : QPDFObjectHandle();
    if (tree.isDictionary()) {
        QPDFNameTreeObjectHelper destinations(tree, pdf);
        std::vector<std::string> going;
        for (const auto &[name, destination] : destinations) {
            if (nameGoes(name, destination))
                going.push_back(name);
        }
        for (const std::string &name : going)
            destinations.remove(name);
        gone.names += int(going.size());
    }
    return gone;
}

// A hostile file may nest form fields without end: deeper than this, a field's kids are not
// looked into.
constexpr int kMaxFieldDepth = 64;

// The field whose value a widget shows, where that value is stored: the nearest of the widget's
// field and its parents that holds one, or the widget's field when none does.
QPDFObjectHandle fieldHoldingValue(QPDFObjectHandle widget)
{
    // A widget without a name of its own is one of its parent field's widgets.
    QPDFObjectHandle field = widget;
    if (!widget.hasKey("/T") && widget.getKey("/Parent").isDictionary())
        field = widget.getKey("/Parent");
    QPDFObjectHandle holder = field;
    for (int depth = 0; depth < kMaxFieldDepth && holder.isDictionary(); ++depth) {
        if (holder.hasKey("/V") || holder.hasKey("/DV"))
            return holder;
        holder = holder.getKey("/Parent");
    }
    return field;
}

// A field with a widget on a box goes whole: its value, every widget it has on any page, hidden
// or not, and the parents that hold its value, with all their kids. Returns what goes besides
// `dropped`; other objects may still refer to it (see removeReferences()).
std::vector<QPDFObjectHandle> fieldsShownInBoxes(const std::vector<QPDFObjectHandle> &dropped)
{
    std::set<QPDFObjGen> alreadyGone;
    for (const QPDFObjectHandle &object : dropped)
        alreadyGone.insert(object.getObjGen());
    std::set<QPDFObjGen> seen;
    std::vector<QPDFObjectHandle> gone;
    std::vector<std::pair<QPDFObjectHandle, int>> pending;
    for (QPDFObjectHandle object : dropped) {
        if (object.isDictionary() && object.getKey("/Subtype").isNameAndEquals("/Widget"))
            pending.emplace_back(fieldHoldingValue(object), 0);
    }
    while (!pending.empty()) {
        auto [field, depth] = pending.back();
        pending.pop_back();
        if (!field.isDictionary() || !field.isIndirect() || !seen.insert(field.getObjGen()).second)
            continue;
        if (!alreadyGone.count(field.getObjGen()))
            gone.push_back(field);
        QPDFObjectHandle kids = field.getKey("/Kids");
        if (!kids.isArray() || depth >= kMaxFieldDepth)
            continue;
        for (QPDFObjectHandle kid : kids.getArrayAsVector()) {
            pending.emplace_back(kid, depth + 1);
        }
    }
    return gone;
}

// What the drawing of a redrawn page brings that holds none of the document's text, though its
// bytes may spell words: the picture of the page, and the programs of the fonts its text layer is
// written in, subsets of the system's fonts with their own names and licence. The text layer
// itself, its content and what its glyphs mean, is not among them.
std::set<QPDFObjGen> picturesAndFontPrograms(QPDFObjectHandle resources)
{
    std::set<QPDFObjGen> found;
    std::set<QPDFObjGen> seen;
    std::vector<QPDFObjectHandle> pending{resources};
    while (!pending.empty()) {
        QPDFObjectHandle object = pending.back();
        pending.pop_back();
        if (object.isIndirect() && !seen.insert(object.getObjGen()).second)
            continue;
        if (object.isArray()) {
            for (QPDFObjectHandle item : object.getArrayAsVector())
                pending.push_back(item);
            continue;
        }
        if (!object.isDictionary() && !object.isStream())
            continue;
        QPDFObjectHandle dictionary = object.isStream() ? object.getDict() : object;
        if (object.isStream() && object.isIndirect() &&
            dictionary.getKey("/Subtype").isNameAndEquals("/Image")) {
            found.insert(object.getObjGen());
            continue;
        }
        for (const std::string &key : dictionary.getKeys()) {
            QPDFObjectHandle value = dictionary.getKey(key);
            if ((key == "/FontFile" || key == "/FontFile2" || key == "/FontFile3") &&
                value.isStream() && value.isIndirect())
                found.insert(value.getObjGen());
            else
                pending.push_back(value);
        }
    }
    return found;
}

// Calls `visit` on every object reachable from the trailer, each indirect object once.
void forEachReachable(QPDF &pdf, const std::function<void(QPDFObjectHandle)> &visit)
{
    std::set<QPDFObjGen> seen;
    std::vector<QPDFObjectHandle> pending{pdf.getTrailer()};
    while (!pending.empty()) {
        QPDFObjectHandle object = pending.back();
        pending.pop_back();
        if (object.isIndirect() && !seen.insert(object.getObjGen()).second)
            continue;
        visit(object);
        if (object.isArray()) {
            for (QPDFObjectHandle item : object.getArrayAsVector())
                pending.push_back(item);
        } else if (object.isDictionary() || object.isStream()) {
            QPDFObjectHandle dictionary = object.isStream() ? object.getDict() : object;
            for (const std::string &key : dictionary.getKeys())
                pending.push_back(dictionary.getKey(key));
        }
    }
}

// Refuses (422) the redaction when a picture drawn under a box is still reachable in the document
// about to be written: each page that drew it is redrawn, so nothing may keep it.
void checkPicturesGone(QPDF &pdf, const std::set<QPDFObjGen> &pictures)
{
    if (pictures.empty())
        return;
    forEachReachable(pdf, [&](QPDFObjectHandle object) {
        if (object.isIndirect() && pictures.count(object.getObjGen()))
            throw RequestRefused(422, QStringLiteral("The redaction could not be confirmed: a "
                                                     "picture under the box was still in the "
                                                     "file. The document is unchanged."));
    });
}

// Lays black boxes, given in the pages' own coordinates, over what those pages show. The pages
// draw from what this returns until the document is written.
std::unique_ptr<PageDrawings> showBlack(QPDF &pdf, std::vector<QPDFPageObjectHelper> &pages,
                                        const QMap<int, QList<QRectF>> &boxesByPage,
                                        const Deadline &deadline)
{
    QList<QSizeF> sizes;
    QList<QList<QRectF>> shown;
    QList<int> pageNumbers;
    for (auto it = boxesByPage.begin(); it != boxesByPage.end(); ++it) {
        QPDFPageObjectHelper &page = pages[size_t(it.key())];
        pinPageBoxes(page);
        const VisiblePage visible(page);
        const QRectF whole(QPointF(0, 0), visible.size());
        QList<QRectF> onPage;
        for (const QRectF &box : *it) {
            const QRectF part = toVisible(visible, box).intersected(whole);
            if (!part.isEmpty())
                onPage.append(part);
        }
        if (onPage.isEmpty())
            continue;
        sizes.append(visible.size());
        shown.append(onPage);
        pageNumbers.append(it.key());
    }
    if (sizes.isEmpty())
        return nullptr;
    auto black = std::make_unique<PageDrawings>(
        sizes,
        [&](QPainter &painter, int index, QSizeF) {
            for (const QRectF &box : shown[index])
                painter.fillRect(box, Qt::black);
        },
        deadline);
    for (qsizetype i = 0; i < pageNumbers.size(); ++i)
        black->drawOver(pdf, pages[size_t(pageNumbers[i])], int(i));
    return black;
}

// Refuses (422) the redaction when a picture blacked out in place does not read black, and opaque,
// wherever a box lay over it.
void checkPicturesBlackedOut(QPDF &pdf, const std::map<QPDFObjGen, QList<QRectF>> &pictures,
                             const Deadline &deadline)
{
    for (const auto &[picture, parts] : pictures) {
        if (!isBlackedOut(pdf.getObjectByObjGen(picture), parts, deadline))
            throw RequestRefused(422, QStringLiteral("The redaction could not be confirmed: a "
                                                     "picture under the box was not black there. "
                                                     "The document is unchanged."));
    }
}

// The programs of every embedded font: glyphs, their names and the font's own licence.
std::set<QPDFObjGen> fontPrograms(QPDF &pdf)
{
    std::set<QPDFObjGen> found;
    forEachReachable(pdf, [&](QPDFObjectHandle object) {
        if (!object.isDictionary())
            return;
        for (const char *key : {"/FontFile", "/FontFile2", "/FontFile3"}) {
            QPDFObjectHandle program = object.getKey(key);
            if (program.isStream() && program.isIndirect())
                found.insert(program.getObjGen());
        }
    });
    return found;
}

RequestRefused unconfirmed()
{
    return RequestRefused(422, QStringLiteral("The redaction could not be confirmed: removed text "
                                              "was still in the file. The document is "
                                              "unchanged."));
}

} // namespace

RedactedPdf redact(const QByteArray &pdf, const QList<RedactionBox> &boxes,
                   const Deadline &deadline)
{
    if (boxes.isEmpty())
        throw RequestRefused(422, QStringLiteral("Send at least one box to black out."));
    QPDF document;
    openPdf(document, pdf);
    std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(document).getAllPages();

    QMap<int, QList<QRectF>> requested;
    for (const RedactionBox &box : boxes) {
        QPDFPageObjectHelper page = pageAt(document, box.page);
        pinPageBoxes(page);
        const VisiblePage visible(page);
        const QRectF onPage = box.rect.intersected(QRectF(QPointF(0, 0), visible.size()));
        if (box.rect.isEmpty() || onPage.isEmpty())
            throw RequestRefused(
                422,
                QStringLiteral("The box on page %1 covers no part of the page.").arg(box.page));
        requested[box.page].append(visible.toPageSpace(onPage).normalized());
    }
    // What lies under a box may show on other pages too, through content they share. That content
    // is edited in place where it can be: its text and pictures lose what lay under the box, and
    // the pages that draw it keep the rest and show black there. Pages that draw content that
    // cannot be edited so are redrawn as well, black where they show the same content. Poppler
    // reads the same bytes, glyph by glyph.
    const PopplerDocument poppler = popplerDocument(pdf);
    std::set<QPDFObjGen> redrawnWhereDrawn;
    SharedContentChanges shared;
    ContentEdits edits;
    for (;;) {
        shared = spreadOverSharedContent(pages, requested, redrawnWhereDrawn, deadline);
        edits = removeGlyphsUnderBoxes(document, pages, shared.contentToEdit, *poppler, deadline);
        if (edits.refused.empty())
            break;
        redrawnWhereDrawn.insert(edits.refused.begin(), edits.refused.end());
    }
    QMap<int, QList<QRectF>> boxesByPage;
    QList<int> alsoChanged;
    for (auto it = shared.boxes.begin(); it != shared.boxes.end(); ++it) {
        QPDFPageObjectHelper &page = pages[size_t(it.key())];
        pinPageBoxes(page);
        const VisiblePage visible(page);
        QList<QRectF> &onPage = boxesByPage[it.key()];
        for (const QRectF &box : *it) {
            const QRectF shown =
                toVisible(visible, box).intersected(QRectF(QPointF(0, 0), visible.size()));
            if (!shown.isEmpty())
                onPage.append(shown);
        }
        if (!requested.contains(it.key()))
            alsoChanged.append(it.key());
    }

    // Poppler reads the same bytes, with the crop boxes as every reader shows them.
    const std::unique_ptr<Poppler::Document> source = Poppler::Document::loadFromData(pdf);
    if (!source || source->isLocked())
        throw RequestRefused(422, QStringLiteral("This PDF cannot be drawn, so it cannot be "
                                                 "redacted."));
    source->setRenderHint(Poppler::Document::Antialiasing);
    source->setRenderHint(Poppler::Document::TextAntialiasing);
    // Annotations that stay draw themselves; those touching a box are dropped.
    source->setRenderHint(Poppler::Document::HideAnnotations);
    QList<QSizeF> sizes;
    QList<PageWords> words;
    for (auto it = boxesByPage.begin(); it != boxesByPage.end(); ++it) {
        checkDeadline(deadline);
        const std::unique_ptr<Poppler::Page> page = source->page(it.key());
        if (!page)
            throw RequestRefused(422, QStringLiteral("This page cannot be drawn, so it cannot be "
                                                     "redacted."));
        words.append(readWords(*poppler, it.key(), page->pageSizeF(), *it, deadline));
        sizes.append(VisiblePage(pages[size_t(it.key())]).size());
    }
    const QList<int> pageNumbers = boxesByPage.keys();
    PageDrawings drawings(
        sizes,
        [&](QPainter &painter, int index, QSizeF size) {
            const std::unique_ptr<Poppler::Page> page = source->page(pageNumbers[index]);
            painter.drawImage(
                QRectF(QPointF(0, 0), size),
                drawWithoutBoxes(*page, boxesByPage.value(pageNumbers[index]), deadline));
        },
        deadline);

    std::vector<QPDFObjectHandle> removed;
    std::map<QPDFObjGen, BoxedPage> boxed;
    int index = 0;
    for (auto it = boxesByPage.begin(); it != boxesByPage.end(); ++it, ++index) {
        QPDFPageObjectHelper &page = pages[size_t(it.key())];
        const VisiblePage visible(page);
        QList<QRectF> boxesOnPage;
        for (const QRectF &box : *it)
            boxesOnPage.append(visible.toPageSpace(box).normalized());
        boxed[page.getObjectHandle().getObjGen()] = {rectOf(visible.cropBox), boxesOnPage};
        const std::vector<QPDFObjectHandle> dropped =
            dropAnnotations(document, page, [&](QPDFAnnotationObjectHelper &annotation) {
                const QRectF rect = rectOf(annotation.getRect());
                return std::any_of(boxesOnPage.begin(), boxesOnPage.end(), [&](const QRectF &box) {
                    return box.intersects(rect) || box.contains(rect.topLeft());
                });
            });
        removed.insert(removed.end(), dropped.begin(), dropped.end());
        QPDFObjectHandle pageObject = page.getObjectHandle();
        for (const std::string &key : pageObject.getKeys()) {
            if (kKeptPageKeys.count(key) == 0)
                pageObject.removeKey(key);
        }
        drawings.replaceContent(document, page, index);
        addTextLayer(document, page, words[index]);
    }
    for (const auto &[content, data] : edits.content)
        document.getObjectByObjGen(content).replaceStreamData(data, QPDFObjectHandle::newNull(),
                                                              QPDFObjectHandle::newNull());
    const std::unique_ptr<PageDrawings> black =
        showBlack(document, pages, edits.blackOnPages, deadline);
    const std::vector<QPDFObjectHandle> fields = fieldsShownInBoxes(removed);
    removed.insert(removed.end(), fields.begin(), fields.end());
    QStringList removedWords;
    for (const PageWords &page : words)
        removedWords += page.removed;
    const WordSearch search(removedWords, deadline);
    const RemovedWays ways = removeWaysIntoBoxes(document, pages, boxed, search);
    removed.insert(removed.end(), ways.bookmarks.begin(), ways.bookmarks.end());
    std::set<int> changedPages;
    QStringList report = removeCopiesOfWords(document, search, removed, changedPages);
    const qsizetype afterMetadata = report.startsWith(QStringLiteral("metadata")) ? 1 : 0;
    if (ways.names > 0)
        report.insert(afterMetadata, QStringLiteral("names: %1").arg(ways.names));
    if (!ways.bookmarks.empty())
        report.insert(afterMetadata, QStringLiteral("bookmarks: %1").arg(ways.bookmarks.size()));
    // Pages that lose an annotation, such as another widget of a field that went, change too.
    std::set<QPDFObjGen> removedIds;
    for (const QPDFObjectHandle &object : removed)
        removedIds.insert(object.getObjGen());
    for (size_t i = 0; i < pages.size(); ++i) {
        QPDFObjectHandle annotations = pages[i].getObjectHandle().getKey("/Annots");
        if (boxesByPage.contains(int(i)) || !annotations.isArray())
            continue;
        if (changedPages.count(int(i))) {
            alsoChanged.append(int(i));
            continue;
        }
        const std::vector<QPDFObjectHandle> list = annotations.getArrayAsVector();
        if (std::any_of(list.begin(), list.end(), [&](QPDFObjectHandle annotation) {
                return annotation.isIndirect() && removedIds.count(annotation.getObjGen());
            }))
            alsoChanged.append(int(i));
    }
    std::set<int> keptPagesChanged = shared.pagesShowingBlackedOut;
    for (const auto &[content, onPages] : shared.contentToEdit) {
        if (edits.content.count(content))
            keptPagesChanged.insert(onPages.keyBegin(), onPages.keyEnd());
    }
    for (int page : keptPagesChanged) {
        if (!alsoChanged.contains(page))
            alsoChanged.append(page);
    }
    std::sort(alsoChanged.begin(), alsoChanged.end());
    // Replies, pop-ups, the form's calculation order and any other object may still refer to what
    // went; through them it would stay in the file.
    removeReferences(document, removed);
    // Other pages may list the redacted page's pictures and forms among their resources, often
    // through a dictionary they all share; what no page draws any more must not stay in the file
    // through them.
    for (QPDFPageObjectHelper &page : pages)
        page.removeUnreferencedResources();
    QPDFObjectHandle root = document.getRoot();
    root.removeKey("/StructTreeRoot");
    root.removeKey("/MarkInfo");

    for (const auto &[picture, parts] : shared.picturesToBlackOut)
        blackOut(document.getObjectByObjGen(picture), parts, deadline);
    checkPicturesGone(document, shared.picturesGone);
    checkPicturesBlackedOut(document, shared.picturesToBlackOut, deadline);
    const EditedPdf result = writePdf(document, deadline);
    checkNothingReadableInBoxes(result, boxesByPage);
    std::set<int> redrawn;
    for (int page : boxesByPage.keys())
        redrawn.insert(page);
    checkNoRemovedWordLeft(removedWords, result.pdf, redrawn, deadline);
    return {result, alsoChanged, report};
}

void checkNoRemovedWordLeft(const QStringList &removedWords, const QByteArray &redacted,
                            const std::set<int> &redrawnPages, const Deadline &deadline)
{
    WordTally inFile(removedWords);
    if (inFile.words().isEmpty())
        return;
    WordTally shown(inFile.words());
    const std::unique_ptr<Poppler::Document> reader = Poppler::Document::loadFromData(redacted);
    if (!reader || reader->isLocked())
        throw unconfirmed();
    for (int i = 0; i < reader->numPages(); ++i) {
        checkDeadline(deadline);
        const std::unique_ptr<Poppler::Page> page = reader->page(i);
        if (page)
            shown.countText(
                page->text(QRectF(QPointF(0, 0), page->pageSizeF())).toUtf8().toStdString());
    }

    QPDF result;
    openPdf(result, redacted);
    std::set<QPDFObjGen> skipped = fontPrograms(result);
    const std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(result).getAllPages();
    for (int page : redrawnPages) {
        if (size_t(page) < pages.size())
            skipped.merge(picturesAndFontPrograms(
                QPDFObjectHandle(pages[size_t(page)].getObjectHandle()).getKey("/Resources")));
    }
    inFile.countReachable({result.getTrailer()}, skipped, deadline);
    for (int i = 0; i < inFile.words().size(); ++i) {
        if (inFile.counts()[i] > shown.counts()[i])
            throw unconfirmed();
    }
}
