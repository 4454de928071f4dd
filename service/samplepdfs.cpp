/*
 * Draws a PDF in memory from a title and a page count. samplePdf() points a writer at a buffer and
 * calls drawPage() for one page after another with a single painter. Font, pen and brush therefore
 * carry over from page to page, and drawPage() sets each before it relies on it. Once the writer
 * has gone, the finished bytes go through withTextAsDrawn() together with the title and paragraph
 * text.
 */
#include "samplepdfs.h"

#include "pagedrawings.h"

#include <QBuffer>
#include <QPageLayout>
#include <QPainter>
#include <QPdfWriter>

namespace {

const char *const kParagraphs[] = {
    "Corvane PDF keeps your documents on the service and edits them there: the desktop client "
    "shows page previews, thumbnails and the document list, and sends every change as a request.",
    "This sample was drawn by the local reference service so that the product has something to "
    "show on its first run. Select it in the list to see its pages, or upload a PDF of your own.",
    "Every page carries real text, so text extraction has something to find, and a few shapes, so "
    "that previews show more than letters.",
};

void drawPage(QPainter &painter, const QRectF &area, const QString &title, int page, int pages)
{
    QFont heading = painter.font();
    heading.setPointSizeF(22);
    heading.setBold(true);
    painter.setFont(heading);
    painter.setPen(QColor(0xEB, 0x10, 0x00));
    painter.drawText(QRectF(area.left(), area.top(), area.width(), 40), Qt::AlignLeft, title);

    // painter.font() is the heading font by now, so the bold has to be taken off again.
    QFont body = painter.font();
    body.setPointSizeF(11);
    body.setBold(false);
    painter.setFont(body);
    painter.setPen(Qt::black);
    qreal top = area.top() + 60;
    for (const char *paragraph : kParagraphs) {
        const QRectF box(area.left(), top, area.width(), 80);
        painter.drawText(box, Qt::TextWordWrap, QString::fromUtf8(paragraph));
        top += 80;
    }

    painter.setPen(QPen(QColor(0x2F, 0x6F, 0xED), 2));
    painter.setBrush(QColor(0x2F, 0x6F, 0xED, 60));
    const qreal barWidth = area.width() / 8;
    for (int i = 0; i < 6; ++i) {
        // Heights run from 40 to 190 and shift with the page: on page 1 the first three bars get
        // remainders 1, 4 and 0, so 65, 140 and 40.
        const qreal height = 40 + 25 * ((page + i * 3) % 7);
        painter.drawRect(
            QRectF(area.left() + i * (barWidth + 12), top + 220 - height, barWidth, height));
    }
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(QRectF(area.right() - 140, top + 40, 120, 120));

    painter.setFont(body);
    painter.setPen(Qt::darkGray);
    painter.drawText(QRectF(area.left(), area.bottom() - 20, area.width(), 20), Qt::AlignCenter,
                     QStringLiteral("Page %1 of %2").arg(page).arg(pages));
}

} // namespace

QByteArray samplePdf(const QString &title, int pages)
{
    QByteArray pdf;
    QBuffer buffer(&pdf);
    buffer.open(QIODevice::WriteOnly);
    {
        // The inner scope ends the painter first and then the writer, which completes the PDF in
        // the buffer before it is read below.
        QPdfWriter writer(&buffer);
        writer.setTitle(title);
        writer.setCreator(QStringLiteral("Corvane reference service"));
        // At 72 dots per inch one painter unit is one point, the unit of the page rectangle used
        // below.
        writer.setResolution(72);
        writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait,
                                         QMarginsF(48, 48, 48, 48), QPageLayout::Point));
        QPainter painter(&writer);
        for (int page = 1; page <= pages; ++page) {
            if (page > 1)
                writer.newPage();
            // The painter's origin already lies inside the margins, so only the size of the paint
            // rectangle is taken.
            drawPage(
                painter,
                QRectF(QPointF(0, 0), writer.pageLayout().paintRect(QPageLayout::Point).size()),
                title, page, pages);
        }
    }
    QString drawnText = title;
    for (const char *paragraph : kParagraphs)
        drawnText += QString::fromUtf8(paragraph);
    return withTextAsDrawn(pdf, drawnText);
}
