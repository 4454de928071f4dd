#include "pageimages.h"

#include "cpugate.h"
#include "deadline.h"

#include <QBuffer>
#include <QImageWriter>
#include <QPainter>

#include <poppler-qt6.h>

#include <cmath>

namespace {

constexpr size_t kMaxIdleDocuments = 8;
// Qt maps PNG quality 80 to zlib level 1: pages are mostly flat colour, which level 1 already
// packs well, and the higher levels cost more time than the drawing itself.
constexpr int kPngQuality = 80;

std::unique_ptr<Poppler::Document> openDocument(const QString &pdfPath)
{
    std::unique_ptr<Poppler::Document> document = Poppler::Document::load(pdfPath);
    if (!document || document->isLocked())
        return nullptr;
    document->setRenderHint(Poppler::Document::Antialiasing);
    document->setRenderHint(Poppler::Document::TextAntialiasing);
    return document;
}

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

class PageImages::Lease {
public:
    Lease(PageImages &owner, const QString &pdfPath)
        : owner(owner), pdfPath(pdfPath), document(owner.take(pdfPath))
    {}
    ~Lease()
    {
        if (document)
            owner.giveBack(pdfPath, std::move(document));
    }
    Poppler::Document *get() const { return document.get(); }

private:
    PageImages &owner;
    const QString pdfPath;
    std::unique_ptr<Poppler::Document> document;
};

PageImages::PageImages(CpuGate &cpu, std::chrono::milliseconds timeLimit)
    : cpu(cpu), timeLimit(timeLimit)
{
    // Damaged files make poppler complain at length; what matters is reported through results.
    Poppler::setDebugErrorFunction([](const QString &, const QVariant &) {}, QVariant());
}

PageImages::~PageImages() = default;

QByteArray PageImages::renderPng(const QString &pdfPath, int page, int width)
{
    const CpuGate::Pass pass(cpu);
    const Deadline deadline(timeLimit);
    const Lease lease(*this, pdfPath);
    if (!lease.get())
        return {};
    const std::unique_ptr<Poppler::Page> pdfPage = lease.get()->page(page);
    if (!pdfPage)
        return {};
    const double dpi = resolutionFor(pdfPage->pageSizeF(), width);
    if (dpi <= 0)
        return {};
    const QImage image =
        pdfPage->renderToImage(dpi, dpi, -1, -1, -1, -1, Poppler::Page::Rotate0, nullptr, nullptr,
                               Deadline::closurePassed, deadline.asClosure());
    if (image.isNull() || deadline.passed())
        return {};
    return encodePng(image);
}

std::optional<QString> PageImages::text(const QString &pdfPath)
{
    const std::optional<QStringList> pages = pageTexts(pdfPath);
    if (!pages)
        return std::nullopt;
    return pages->join(QLatin1String("\n\n"));
}

std::optional<QStringList> PageImages::pageTexts(const QString &pdfPath)
{
    const CpuGate::Pass pass(cpu);
    const Deadline deadline(timeLimit);
    const Lease lease(*this, pdfPath);
    if (!lease.get())
        return std::nullopt;
    QStringList pages;
    for (int i = 0; i < lease.get()->numPages(); ++i) {
        if (deadline.passed())
            return std::nullopt;
        const std::unique_ptr<Poppler::Page> page = lease.get()->page(i);
        // The whole visible page, in the page's own top-left coordinates: a null rectangle
        // would select by the crop box in PDF space and miss text on rotated or cropped pages.
        pages.append(page ? page->text(QRectF(QPointF(0, 0), page->pageSizeF())) : QString());
    }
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

std::unique_ptr<Poppler::Document> PageImages::take(const QString &pdfPath)
{
    {
        std::lock_guard lock(mutex);
        const auto found = std::find_if(idle.begin(), idle.end(), [&](const OpenDocument &open) {
            return open.first == pdfPath;
        });
        if (found != idle.end()) {
            std::unique_ptr<Poppler::Document> document = std::move(found->second);
            idle.erase(found);
            return document;
        }
    }
    return openDocument(pdfPath);
}

void PageImages::giveBack(const QString &pdfPath, std::unique_ptr<Poppler::Document> document)
{
    std::lock_guard lock(mutex);
    idle.emplace_front(pdfPath, std::move(document));
    if (idle.size() > kMaxIdleDocuments)
        idle.pop_back();
}
