#include "pageimages.h"

#include "deadline.h"

#include <QBuffer>
#include <QImageWriter>
#include <QPainter>

#include <poppler-qt6.h>

#include <cmath>

namespace {

// Qt maps PNG quality 80 to zlib level 1: pages are mostly flat colour, which level 1 already
// packs well, and the higher levels cost more time than the drawing itself.
constexpr int kPngQuality = 80;

// Resolution that makes the page `width` pixels wide, lowered for very tall pages.
double resolutionFor(const QSizeF &points, int width)
{
    if (!(points.width() > 0 && points.height() > 0) || !std::isfinite(points.width()) ||
        !std::isfinite(points.height()))
        return 0;
    const double dpi = width * 72.0 / points.width();
    return std::min(dpi, PageImages::kMaxHeight * 72.0 / points.height());
}

} // namespace

std::unique_ptr<Poppler::Document> PageImages::openDocument(QIODevice *device)
{
    std::unique_ptr<Poppler::Document> document = Poppler::Document::load(device);
    if (!document || document->isLocked())
        return nullptr;
    document->setRenderHint(Poppler::Document::Antialiasing);
    document->setRenderHint(Poppler::Document::TextAntialiasing);
    return document;
}

PageImages::Drawn PageImages::drawPage(Poppler::Document &document, int page, int width,
                                       const Deadline &deadline)
{
    const std::unique_ptr<Poppler::Page> pdfPage = document.page(page);
    if (!pdfPage)
        return {};
    const double dpi = resolutionFor(pdfPage->pageSizeF(), width);
    if (dpi <= 0)
        return {};
    const QImage image =
        pdfPage->renderToImage(dpi, dpi, -1, -1, -1, -1, Poppler::Page::Rotate0, nullptr, nullptr,
                               Deadline::closurePassed, deadline.asClosure());
    if (deadline.passed())
        return {{}, true};
    if (image.isNull())
        return {};
    return {encodePng(image), false};
}

std::optional<QStringList> PageImages::readPageTexts(Poppler::Document &document,
                                                     const Deadline &deadline)
{
    QStringList pages;
    for (int i = 0; i < document.numPages(); ++i) {
        if (deadline.passed())
            return std::nullopt;
        const std::unique_ptr<Poppler::Page> page = document.page(i);
        // The whole visible page, in the page's own top-left coordinates: a null rectangle
        // would select by the crop box in PDF space and miss text on rotated or cropped pages.
        pages.append(page ? page->text(QRectF(QPointF(0, 0), page->pageSizeF())) : QString());
    }
    if (deadline.passed())
        return std::nullopt;
    return pages;
}

QByteArray PageImages::encodePng(const QImage &image)
{
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    writer.setQuality(kPngQuality);
    if (!writer.write(image.convertToFormat(QImage::Format_RGB888)))
        return {};
    return png;
}

QByteArray PageImages::lockedPagePng(int width)
{
    // A4's proportions: the page's own size is encrypted with its content.
    QImage image(width, qRound(width * std::sqrt(2.0)), QImage::Format_RGB32);
    image.fill(QColor(0xF1, 0xF3, 0xF5));
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor ink(0x5F, 0x6B, 0x7A);
    const double unit = width / 8.0;
    const QPointF centre(width / 2.0, image.height() / 2.0 - unit / 2);
    painter.setPen(QPen(ink, unit / 2.5));
    painter.drawArc(QRectF(centre.x() - unit, centre.y() - 2 * unit, 2 * unit, 3 * unit), 0,
                    180 * 16);
    painter.setPen(Qt::NoPen);
    painter.setBrush(ink);
    painter.drawRoundedRect(
        QRectF(centre.x() - 1.5 * unit, centre.y() - unit / 2, 3 * unit, 2.5 * unit), unit / 3,
        unit / 3);
    if (width >= 200) {
        QFont font = painter.font();
        font.setPixelSize(int(unit / 2));
        painter.setFont(font);
        painter.setPen(ink);
        painter.drawText(QRectF(0, centre.y() + 2.5 * unit, width, unit), Qt::AlignCenter,
                         QStringLiteral("Protected with a password"));
    }
    painter.end();
    return encodePng(image);
}
