#include "pagedrawings.h"

#include "pdfedit.h"

#include <QBuffer>
#include <QPageLayout>
#include <QPainter>
#include <QPdfWriter>
#include <QRawFont>
#include <QRegularExpression>
#include <QTextLayout>

#include <qpdf/Buffer.hh>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include <optional>
#include <stdexcept>

namespace {

// QPdfWriter pages are whole points; no page is drawn smaller than this.
constexpr double kSmallestSide = 1;

QByteArray drawPdf(const QList<QSizeF> &sizes, const PageDrawings::Paint &paint,
                   const Deadline &deadline)
{
    QByteArray pdf;
    QBuffer buffer(&pdf);
    buffer.open(QIODevice::WriteOnly);
    QPdfWriter writer(&buffer);
    writer.setCreator(QStringLiteral("Corvane reference service"));
    // At 72 dots per inch one painter unit is one point.
    writer.setResolution(72);
    QPainter painter;
    for (int i = 0; i < sizes.size(); ++i) {
        checkDeadline(deadline);
        const QSizeF size(std::max(sizes[i].width(), kSmallestSide),
                          std::max(sizes[i].height(), kSmallestSide));
        writer.setPageLayout(QPageLayout(QPageSize(size, QPageSize::Point), QPageLayout::Portrait,
                                         QMarginsF(), QPageLayout::Point));
        if (i == 0)
            painter.begin(&writer);
        else
            writer.newPage();
        painter.save();
        paint(painter, i, size);
        painter.restore();
    }
    painter.end();
    return pdf;
}

// Radicals come before the ideographs that fonts draw with the same glyphs.
bool isRadical(char16_t unit)
{
    return unit >= 0x2E80 && unit <= 0x2FDF;
}

// Ligatures (U+FB00 "ff" to U+FB06 "st", and those of Armenian), Hebrew letters with their marks
// and shaped Arabic letters, which QPdfWriter names by their presentation forms.
bool isPresentationForm(char16_t unit)
{
    return (unit >= 0xFB00 && unit <= 0xFDFF) || (unit >= 0xFE70 && unit <= 0xFEFF);
}

// For each radical that a font used for `text` draws with the glyph of a character of `text`:
// that character.
QHash<char16_t, QChar> radicalsDrawnFor(const QString &drawnText)
{
    QHash<char16_t, QChar> drawn;
    QString text;
    for (const QChar c : drawnText) {
        if (c.script() == QChar::Script_Han && !text.contains(c))
            text += c;
    }
    if (text.isEmpty())
        return drawn;
    QTextLayout layout(text, QFont());
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    for (const QGlyphRun &run : layout.glyphRuns()) {
        const QRawFont font = run.rawFont();
        QHash<quint32, char16_t> radicalOfGlyph;
        for (char16_t unit = 0x2E80; unit <= 0x2FDF; ++unit) {
            const quint32 glyph = font.glyphIndexesForString(QString(QChar(unit))).value(0);
            if (glyph != 0 && font.supportsCharacter(QChar(unit)))
                radicalOfGlyph.insert(glyph, unit);
        }
        for (const QChar c : text) {
            if (isRadical(c.unicode()))
                continue;
            const quint32 glyph = font.glyphIndexesForString(QString(c)).value(0);
            const auto radical = radicalOfGlyph.constFind(glyph);
            if (glyph != 0 && radical != radicalOfGlyph.cend())
                drawn.insert(*radical, c);
        }
    }
    return drawn;
}

// QPdfWriter tells what each glyph means by the lowest code point that the font draws with it:
// a tab for the space, a radical for the CJK ideograph it looks like (U+2F47 for U+65E5, U+2EE2
// for U+9A6C), a presentation form for a ligature or a shaped Arabic letter. Text extraction would
// then find characters that were never drawn.
QByteArray withDrawnCodePoints(const QByteArray &toUnicode, const QHash<char16_t, QChar> &radicals)
{
    static const QRegularExpression destinations(QStringLiteral("\\[[^\\]]*\\]"));
    static const QRegularExpression codePoint(QStringLiteral("<([0-9A-Fa-f]{4})>"));
    QString cmap = QString::fromLatin1(toUnicode);
    QString fixed;
    qsizetype copied = 0;
    for (const QRegularExpressionMatch &list : destinations.globalMatch(cmap)) {
        QString entries = list.captured();
        for (const QRegularExpressionMatch &entry : codePoint.globalMatch(list.captured())) {
            const char16_t unit = char16_t(entry.captured(1).toUInt(nullptr, 16));
            QString meant = QString(QChar(unit));
            if (unit == u'\t')
                meant = QStringLiteral(" ");
            else if (radicals.contains(unit))
                meant = QString(radicals.value(unit));
            else if (isRadical(unit) || isPresentationForm(unit))
                meant = meant.normalized(QString::NormalizationForm_KC);
            if (meant.isEmpty() || meant == QString(QChar(unit)))
                continue;
            QString hex;
            for (const QChar c : meant)
                hex += QStringLiteral("%1").arg(c.unicode(), 4, 16, QLatin1Char('0')).toUpper();
            entries.replace(entry.captured(), QLatin1Char('<') + hex + QLatin1Char('>'));
        }
        fixed += cmap.mid(copied, list.capturedStart() - copied) + entries;
        copied = list.capturedEnd();
    }
    fixed += cmap.mid(copied);
    return fixed.toLatin1();
}

void fixToUnicodeMaps(QPDF &pdf, const QString &drawnText)
{
    const QHash<char16_t, QChar> radicals = radicalsDrawnFor(drawnText);
    for (QPDFObjectHandle object : pdf.getAllObjects()) {
        if (!object.isDictionary() || !object.getKey("/ToUnicode").isStream())
            continue;
        QPDFObjectHandle map = object.getKey("/ToUnicode");
        const std::shared_ptr<Buffer> data = map.getStreamData(qpdf_dl_generalized);
        const QByteArray fixed =
            withDrawnCodePoints(QByteArray(reinterpret_cast<const char *>(data->getBuffer()),
                                           qsizetype(data->getSize())),
                                radicals);
        map.replaceStreamData(fixed.toStdString(), QPDFObjectHandle::newNull(),
                              QPDFObjectHandle::newNull());
    }
}

// Decoded content past this is laid over as it is, without looking into it.
constexpr size_t kMaxInspectedContent = 64 * 1024 * 1024;
constexpr qsizetype kBytesBetweenDeadlineChecks = 1024 * 1024;

// Takes a page's decoded content up to kMaxInspectedContent, while the deadline holds; throwing
// stops the decoding.
class CappedBuffer : public Pipeline {
public:
    explicit CappedBuffer(const Deadline &deadline)
        : Pipeline("content", nullptr), deadline(deadline)
    {}
    void write(unsigned char const *data, size_t length) override
    {
        if (size_t(content.size()) + length > kMaxInspectedContent || deadline.passed())
            throw std::length_error("content not inspected");
        content.append(reinterpret_cast<const char *>(data), qsizetype(length));
    }
    void finish() override {}

    QByteArray content;

private:
    const Deadline &deadline;
};

// The page's content streams decoded and joined, as readers read them; nothing when they cannot
// be decoded or are too large to look into.
std::optional<QByteArray> decodedContent(QPDFPageObjectHelper &page, const Deadline &deadline)
{
    CappedBuffer buffer(deadline);
    for (QPDFObjectHandle stream : page.getPageContents()) {
        if (!stream.pipeStreamData(&buffer, 0, qpdf_dl_specialized, true)) {
            checkDeadline(deadline);
            return std::nullopt;
        }
        buffer.content += '\n';
    }
    return buffer.content;
}

// How a page's content leaves the graphics state for what is drawn after it.
struct ContentBalance {
    // Where each Q that finds no q of the content's own stands in the decoded content.
    std::vector<qsizetype> strayRestores;
    // The q that the content leaves open.
    int openSaves = 0;
    // The content ends inside BT ... ET, as it does where ET runs into the next operator ("ETBT").
    bool inTextObject = false;
};

bool isWhiteSpace(char c)
{
    return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0';
}

bool isDelimiter(char c)
{
    return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' ||
           c == '}' || c == '/' || c == '%';
}

// Reads the content as readers split it into tokens, looking only at the operators that open and
// close graphics states and text objects. A page holds megabytes of content: this is a single
// pass without building tokens.
ContentBalance balanceOf(const QByteArray &content, const Deadline &deadline)
{
    ContentBalance balance;
    const char *data = content.constData();
    const qsizetype size = content.size();
    qsizetype checked = 0;
    qsizetype i = 0;
    while (i < size) {
        if (i - checked > kBytesBetweenDeadlineChecks) {
            checkDeadline(deadline);
            checked = i;
        }
        const char c = data[i];
        if (isWhiteSpace(c) || c == ')' || c == '>' || c == '[' || c == ']' || c == '{' ||
            c == '}') {
            ++i;
        } else if (c == '%') {
            while (i < size && data[i] != '\n' && data[i] != '\r')
                ++i;
        } else if (c == '(') {
            int depth = 1;
            for (++i; i < size && depth > 0; ++i) {
                if (data[i] == '\\')
                    ++i;
                else if (data[i] == '(')
                    ++depth;
                else if (data[i] == ')')
                    --depth;
            }
        } else if (c == '<') {
            // A dictionary opens with <<; a hex string runs to >.
            if (i + 1 < size && data[i + 1] == '<') {
                i += 2;
            } else {
                const qsizetype end = content.indexOf('>', i);
                i = end < 0 ? size : end + 1;
            }
        } else {
            const qsizetype start = i++;
            while (i < size && !isWhiteSpace(data[i]) && !isDelimiter(data[i]))
                ++i;
            const QByteArrayView word(data + start, i - start);
            if (word == "q") {
                ++balance.openSaves;
            } else if (word == "Q") {
                if (balance.openSaves > 0)
                    --balance.openSaves;
                else
                    balance.strayRestores.push_back(start);
            } else if (word == "BT") {
                balance.inTextObject = true;
            } else if (word == "ET") {
                balance.inTextObject = false;
            } else if (word == "ID") {
                // Inline image data may hold anything; it runs to an EI between white space.
                for (++i; i + 1 < size; ++i) {
                    if (data[i] == 'E' && data[i + 1] == 'I' && isWhiteSpace(data[i - 1]) &&
                        (i + 2 == size || isWhiteSpace(data[i + 2])))
                        break;
                }
                i += 2;
            }
        }
    }
    return balance;
}

} // namespace

QByteArray withTextAsDrawn(const QByteArray &pdf, const QString &drawnText)
{
    QPDF document;
    openPdf(document, pdf);
    fixToUnicodeMaps(document, drawnText);
    QPDFWriter writer(document);
    writer.setOutputMemory();
    writer.write();
    const std::shared_ptr<Buffer> buffer = writer.getBufferSharedPointer();
    return QByteArray(reinterpret_cast<const char *>(buffer->getBuffer()),
                      qsizetype(buffer->getSize()));
}

VisiblePage::VisiblePage(QPDFPageObjectHelper &page)
    : cropBox(pageBoxes(page).visible), rotation(rotationOf(page))
{}

QSizeF VisiblePage::size() const
{
    const double width = cropBox.urx - cropBox.llx;
    const double height = cropBox.ury - cropBox.lly;
    return rotation % 180 == 0 ? QSizeF(width, height) : QSizeF(height, width);
}

QPDFMatrix VisiblePage::fromTopLeft(double drawingHeight) const
{
    const QPDFObjectHandle::Rectangle &c = cropBox;
    const double h = drawingHeight;
    switch (rotation) {
    case 90:
        return QPDFMatrix(0, 1, -1, 0, c.llx + h, c.lly);
    case 180:
        return QPDFMatrix(-1, 0, 0, -1, c.urx, c.lly + h);
    case 270:
        return QPDFMatrix(0, -1, 1, 0, c.urx - h, c.ury);
    default:
        return QPDFMatrix(1, 0, 0, 1, c.llx, c.ury - h);
    }
}

QRectF VisiblePage::toPageSpace(const QRectF &visibleRect) const
{
    const double h = size().height();
    const QPDFObjectHandle::Rectangle r = fromTopLeft(h).transformRectangle(
        {visibleRect.left(), h - visibleRect.bottom(), visibleRect.right(), h - visibleRect.top()});
    return QRectF(QPointF(r.llx, r.lly), QPointF(r.urx, r.ury));
}

PageDrawings::PageDrawings(const QList<QSizeF> &sizes, const Paint &paint, const Deadline &deadline,
                           const QString &drawnText)
    : deadline(deadline), bytes(drawPdf(sizes, paint, deadline))
{
    openPdf(drawings, bytes);
    fixToUnicodeMaps(drawings, drawnText);
    for (QPDFPageObjectHelper &page : QPDFPageDocumentHelper(drawings).getAllPages()) {
        forms.push_back(page.getFormXObjectForPage());
        const QPDFObjectHandle::Rectangle box = page.getMediaBox().getArrayAsRectangle();
        heights.push_back(box.ury - box.lly);
    }
}

QByteArray PageDrawings::placement(QPDFPageObjectHelper &page, int index,
                                   const std::string &name) const
{
    const QPDFMatrix matrix = VisiblePage(page).fromTopLeft(heights[size_t(index)]);
    return QByteArray("q ") + matrix.unparse().c_str() + " cm " + name.c_str() + " Do Q\n";
}

void PageDrawings::drawOver(QPDF &target, QPDFPageObjectHelper &page, int index)
{
    target.pushInheritedAttributesToPage();
    QPDFObjectHandle pageObject = page.getObjectHandle();
    // Copies, so that pages sharing these dictionaries do not change.
    QPDFObjectHandle resources = pageObject.getKey("/Resources").isDictionary()
                                     ? pageObject.getKey("/Resources").shallowCopy()
                                     : QPDFObjectHandle::newDictionary();
    QPDFObjectHandle xObjects = resources.getKey("/XObject").isDictionary()
                                    ? resources.getKey("/XObject").shallowCopy()
                                    : QPDFObjectHandle::newDictionary();
    resources.replaceKey("/XObject", xObjects);
    pageObject.replaceKey("/Resources", resources);
    int suffix = 0;
    const std::string name = resources.getUniqueResourceName("/Fx", suffix);
    xObjects.replaceKey(name, target.copyForeignObject(forms[size_t(index)]));

    // The content may leave the graphics state changed; the drawing starts from a clean one.
    // Poppler stops reading a content stream at a Q it cannot match, so it would never reach a
    // drawing after one; other readers go on. As a form of its own such content reads as before
    // in both, and the drawing follows it.
    const auto drawAsForm = [&](QPDFObjectHandle form) {
        QPDFObjectHandle dictionary = form.getDict();
        dictionary.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
        dictionary.replaceKey("/Subtype", QPDFObjectHandle::newName("/Form"));
        dictionary.replaceKey("/BBox", QPDFObjectHandle::newFromRectangle(pageBoxes(page).media));
        dictionary.replaceKey("/Resources", resources);
        const std::string formName = resources.getUniqueResourceName("/Fx", suffix);
        xObjects.replaceKey(formName, form);
        pageObject.replaceKey("/Contents", target.newStream("q " + formName + " Do Q\n"));
    };
    std::string closing = "\n";
    if (const std::optional<QByteArray> content = decodedContent(page, deadline)) {
        const ContentBalance balance = balanceOf(*content, deadline);
        if (!balance.strayRestores.empty()) {
            drawAsForm(target.newStream(content->toStdString()));
        } else {
            if (balance.inTextObject)
                closing += "ET\n";
            for (int i = 0; i < balance.openSaves; ++i)
                closing += "Q\n";
        }
    } else if (std::vector<QPDFObjectHandle> streams = page.getPageContents();
               streams.size() == 1) {
        // Too large or damaged to look into: its stored data, as it is.
        drawAsForm(streams.front().copyStream());
    }
    page.addPageContents(target.newStream("q\n"), true);
    page.addPageContents(
        target.newStream(closing + "Q\n" + placement(page, index, name).toStdString()), false);
}

void PageDrawings::replaceContent(QPDF &target, QPDFPageObjectHelper &page, int index)
{
    target.pushInheritedAttributesToPage();
    QPDFObjectHandle pageObject = page.getObjectHandle();
    QPDFObjectHandle xObjects = QPDFObjectHandle::newDictionary();
    xObjects.replaceKey("/Fx", target.copyForeignObject(forms[size_t(index)]));
    QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
    resources.replaceKey("/XObject", xObjects);
    pageObject.replaceKey("/Resources", resources);
    pageObject.replaceKey("/Contents",
                          target.newStream(placement(page, index, "/Fx").toStdString()));
}
