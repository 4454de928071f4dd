/*
 * Lays text or an image over pages of a PDF and returns the rewritten document. Each operation
 * opens the bytes with qpdf, measures its pages through VisiblePage, gives PageDrawings a list of
 * sizes and a callback that paints with QPainter, then puts the drawings over the pages and writes
 * the PDF. Text passes drawableText() first, so a refused text costs no parsing. The document has
 * to be opened before pages are taken from it, and it must outlive the page helpers.
 */
#include "stamps.h"

#include "pagedrawings.h"

#include <QPainter>

#include <qpdf/QPDFPageDocumentHelper.hh>

#include <cmath>
#include <map>

namespace {

constexpr int kMaxStampLength = 2000;
constexpr int kMaxWatermarkLength = 200;
// In points, so half an inch; stampText() takes less on small pages.
constexpr double kStampMargin = 36;
constexpr double kStampPointSize = 14;
const QColor kStampColor(0xB7, 0x1C, 0x1C);
const QColor kWatermarkColor(0x80, 0x80, 0x80);
constexpr double kWatermarkOpacity = 0.3;
// Share of the page's diagonal that the watermark spans.
constexpr double kWatermarkSpan = 0.7;

// The text as it is to be drawn: no control characters but line breaks, where `lines` allows
// them; refused when nothing visible is left or it is too long to draw.
QString drawableText(const QString &text, int maxLength, bool lines)
{
    QString cleaned = text;
    // This comes before the loop, which would otherwise turn the \r of each Windows line end into
    // a trailing space.
    cleaned.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    // Tabs and lone carriage returns become spaces instead of vanishing, so that the words beside
    // them stay apart: "a\tb" gives "a b".
    for (QChar &c : cleaned) {
        if (c == QLatin1Char('\t') || c == QLatin1Char('\r') || (c == QLatin1Char('\n') && !lines))
            c = QLatin1Char(' ');
    }
    cleaned.removeIf(
        [](QChar c) { return c != QLatin1Char('\n') && c.category() == QChar::Other_Control; });
    // Trimmed for the test only: leading spaces and line breaks stay in the text that is returned.
    if (cleaned.trimmed().isEmpty())
        throw RequestRefused(422, QStringLiteral("There is no text to draw."));
    // Counted after the cleaning and in UTF-16 units, so "\r\n" counts as one and a character
    // outside the basic plane as two.
    if (cleaned.size() > maxLength)
        throw RequestRefused(
            422, QStringLiteral("The text is too long: at most %1 characters.").arg(maxLength));
    return cleaned;
}

// The size is rounded to a whole pixel and held at 1 or more, since Qt rejects a pixel size of
// zero: 13.6 gives 14 and 0.3 gives 1.
QFont stampFont(double pointSize, bool bold = false)
{
    QFont font;
    // At 72 dots per inch pixels are points; pixel sizes keep the font from scaling twice.
    font.setPixelSize(std::max(1, int(std::lround(pointSize))));
    font.setBold(bold);
    return font;
}

} // namespace

EditedPdf stampText(const QByteArray &pdf, int page, const QString &text, const Deadline &deadline)
{
    const QString stamp = drawableText(text, kMaxStampLength, true);
    QPDF document;
    openPdf(document, pdf);
    QPDFPageObjectHelper target = pageAt(document, page);
    PageDrawings drawing(
        {VisiblePage(target).size()},
        [&](QPainter &painter, int, QSizeF size) {
            // A tenth of the shorter side on small pages, so that the margins cannot use up the
            // text box: 36 on a page of 595 by 842, but 20 on one of 200 by 300.
            const double margin =
                std::min(kStampMargin, std::min(size.width(), size.height()) / 10);
            painter.setFont(stampFont(kStampPointSize));
            painter.setPen(kStampColor);
            painter.drawText(
                QRectF(margin, margin, size.width() - 2 * margin, size.height() - 2 * margin),
                Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, stamp);
        },
        deadline, stamp);
    drawing.drawOver(document, target, 0);
    return writePdf(document, deadline);
}

EditedPdf addWatermark(const QByteArray &pdf, const QString &text, const Deadline &deadline)
{
    // Trimmed so that outer spaces neither shift the centred text nor widen the measured line.
    const QString watermark = drawableText(text, kMaxWatermarkLength, false).trimmed();
    QPDF document;
    openPdf(document, pdf);
    std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(document).getAllPages();
    // One drawing for each page size.
    QList<QSizeF> sizes;
    // Maps a size to its index in `sizes`. For a new size try_emplace stores the current length,
    // which is the index that the append below fills; for a known one it keeps the old index. Two
    // A4 pages around an A5 page give two sizes and the page indexes 0, 1, 0.
    std::map<std::pair<double, double>, int> drawingOfSize;
    std::vector<int> drawingOfPage;
    for (QPDFPageObjectHelper &page : pages) {
        const QSizeF size = VisiblePage(page).size();
        const auto [found, added] =
            drawingOfSize.try_emplace({size.width(), size.height()}, int(sizes.size()));
        if (added)
            sizes.append(size);
        drawingOfPage.push_back(found->second);
    }
    PageDrawings drawings(
        sizes,
        [&](QPainter &painter, int, QSizeF size) {
            // Text width grows in step with font size, so one measurement at 100 gives the size
            // that spans the wanted share. On a page of 595 by 842 the diagonal is about 1031 and
            // the span about 722: text 600 wide at 100 gets size 120. Text 400 wide would get 180,
            // and a quarter of the shorter side caps it at 149.
            const double diagonal = std::hypot(size.width(), size.height());
            QFont font = stampFont(100, true);
            const double width100 = QFontMetricsF(font).horizontalAdvance(watermark);
            font = stampFont(std::min(100 * kWatermarkSpan * diagonal / width100,
                                      std::min(size.width(), size.height()) / 4),
                             true);
            painter.setFont(font);
            painter.setPen(kWatermarkColor);
            painter.setOpacity(kWatermarkOpacity);
            // The origin moves to the page's centre first, so that the rotation turns the text
            // about that point.
            painter.translate(size.width() / 2, size.height() / 2);
            // From the bottom-left corner towards the top-right one.
            painter.rotate(-std::atan2(size.height(), size.width()) * 180 / M_PI);
            painter.drawText(QRectF(-diagonal / 2, -diagonal / 2, diagonal, diagonal),
                             Qt::AlignCenter, watermark);
        },
        deadline, watermark);
    for (size_t i = 0; i < pages.size(); ++i)
        drawings.drawOver(document, pages[i], drawingOfPage[i]);
    return writePdf(document, deadline);
}

EditedPdf placeImage(const QByteArray &pdf, int page, const QRectF &box, const QImage &image,
                     const Deadline &deadline)
{
    QPDF document;
    openPdf(document, pdf);
    QPDFPageObjectHelper target = pageAt(document, page);
    const QSizeF size = VisiblePage(target).size();
    // A box that overlaps the page in part passes. One without width or height, or one that merely
    // shares an edge with the page, counts as outside.
    if (!QRectF(QPointF(0, 0), size).intersects(box))
        throw RequestRefused(422, QStringLiteral("The image would lie outside the page, which "
                                                 "is %1 by %2 points.")
                                      .arg(qRound(size.width()))
                                      .arg(qRound(size.height())));
    PageDrawings drawing(
        {size},
        [&](QPainter &painter, int, QSizeF) {
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            painter.drawImage(box, image);
        },
        deadline);
    drawing.drawOver(document, target, 0);
    return writePdf(document, deadline);
}
