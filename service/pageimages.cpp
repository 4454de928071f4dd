#include "pageimages.h"

#include "cpugate.h"

#include <QBuffer>
#include <QImageWriter>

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

qint64 steadyNanoseconds()
{
    return std::chrono::steady_clock::now().time_since_epoch() / std::chrono::nanoseconds(1);
}

qint64 deadlineAfter(std::chrono::milliseconds limit)
{
    return steadyNanoseconds() + limit / std::chrono::nanoseconds(1);
}

// Poppler asks this while it draws, with the deadline as its closure.
bool isPast(const QVariant &deadline)
{
    return steadyNanoseconds() > deadline.toLongLong();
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
    const qint64 deadline = deadlineAfter(timeLimit);
    const Lease lease(*this, pdfPath);
    if (!lease.get())
        return {};
    const std::unique_ptr<Poppler::Page> pdfPage = lease.get()->page(page);
    if (!pdfPage)
        return {};
    const double dpi = resolutionFor(pdfPage->pageSizeF(), width);
    if (dpi <= 0)
        return {};
    const QImage image = pdfPage->renderToImage(dpi, dpi, -1, -1, -1, -1, Poppler::Page::Rotate0,
                                                nullptr, nullptr, isPast, deadline);
    if (image.isNull() || isPast(deadline))
        return {};
    return encodePng(image);
}

std::optional<QString> PageImages::text(const QString &pdfPath)
{
    const CpuGate::Pass pass(cpu);
    const qint64 deadline = deadlineAfter(timeLimit);
    const Lease lease(*this, pdfPath);
    if (!lease.get())
        return std::nullopt;
    QStringList pages;
    for (int i = 0; i < lease.get()->numPages(); ++i) {
        if (isPast(deadline))
            return std::nullopt;
        const std::unique_ptr<Poppler::Page> page = lease.get()->page(i);
        // The whole visible page, in the page's own top-left coordinates: a null rectangle
        // would select by the crop box in PDF space and miss text on rotated or cropped pages.
        pages.append(page ? page->text(QRectF(QPointF(0, 0), page->pageSizeF())) : QString());
    }
    return pages.join(QLatin1String("\n\n"));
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
