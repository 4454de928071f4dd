/*
 * Serves page pictures from the cache where a current one exists and asks the service for the
 * rest. A request carries the ETag of an earlier picture, if there is one, so a 304 reply renews
 * that picture, while a new one is decoded and stored before the caller's callback runs.
 * Thumbnails may be on their way for many pages at once and are tracked by page number; a preview
 * request gives up the one before it. Results go out as signals, for cached pictures before the
 * fetch method returns.
 */
#include "pageimageloader.h"

#include "apiclient.h"

#include <cmath>

namespace {

// A cached picture carries the page's visible size as the service sent it, so that a picture
// from the cache can be drawn on as well as a fresh one.
const QString kPageSizeText = QStringLiteral("Corvane-Page-Size");

QSizeF pageSizeOf(const QImage &image)
{
    return PageImageLoader::parsePageSize(image.text(kPageSizeText).toLatin1());
}

} // namespace

PageImageLoader::PageImageLoader(DocumentApi documents, QObject *parent)
    : QObject(parent), documents(documents)
{}

void PageImageLoader::fetchThumbnails(const Document &document, const QList<int> &pages, int width)
{
    askingFor = document.id;
    for (int page : pages) {
        const PageImageKey key{document.id, document.modified, page, width};
        if (const std::optional<CachedPageImage> cached = cache.find(key)) {
            emit thumbnailReady(page, cached->image);
            continue;
        }
        // The call is kept so that dropThumbnails can abort it; either outcome takes the page out
        // again.
        thumbnailCalls.insert(page, request(
                                        key, true,
                                        [this, page](const QImage &image) {
                                            thumbnailCalls.remove(page);
                                            emit thumbnailReady(page, image);
                                        },
                                        [this, page] {
                                            thumbnailCalls.remove(page);
                                            emit thumbnailFailed(page);
                                        }));
    }
}

void PageImageLoader::dropThumbnails(const QList<int> &pages)
{
    for (int page : pages) {
        // The QPointer is null once the call object is gone, and take gives a null one for a page
        // without a call.
        if (const QPointer<ApiCall> call = thumbnailCalls.take(page))
            call->abort();
    }
}

void PageImageLoader::giveUpThumbnails()
{
    documents.askAnew(ApiClient::Question::Thumbnails);
    thumbnailCalls.clear();
}

void PageImageLoader::giveUp()
{
    giveUpThumbnails();
    documents.askAnew(ApiClient::Question::Preview);
    // With the key reset, fetchSharperPreview finds no match for a named document until another
    // preview has arrived.
    shownPreview = PageImageKey();
    askingFor.clear();
}

void PageImageLoader::fetchPreview(const Document &document, int page, int width)
{
    fetchPreviewAt(PageImageKey{document.id, document.modified, page, width}, false);
}

void PageImageLoader::fetchSharperPreview(const Document &document, int page, int width)
{
    // The width is left out, since a sharper picture differs from the shown one in just that.
    if (document.id == shownPreview.documentId && document.modified == shownPreview.modified &&
        page == shownPreview.page)
        fetchPreviewAt(PageImageKey{document.id, document.modified, page, width}, true);
}

void PageImageLoader::fetchPreviewAt(const PageImageKey &key, bool sharper)
{
    // Given up before the cache is tried, so that a late reply for another page cannot replace a
    // picture served from the cache.
    documents.askAnew(ApiClient::Question::Preview);
    askingFor = key.documentId;
    const auto ready = [this, key, sharper](const QImage &image) {
        if (sharper) {
            emit sharperPreviewReady(image);
            return;
        }
        // Set on arrival, not on asking, so that it names the page really on show.
        shownPreview = key;
        emit previewReady(key.page, image, pageSizeOf(image));
    };
    if (const std::optional<CachedPageImage> cached = cache.find(key)) {
        ready(cached->image);
        return;
    }
    request(key, false, ready, [this, key, sharper] {
        // A sharper picture that cannot be had leaves the one shown.
        if (sharper)
            return;
        shownPreview = PageImageKey();
        emit previewFailed(key.page);
    });
}

ApiCall *PageImageLoader::request(const PageImageKey &key, bool thumbnail,
                                  std::function<void(const QImage &)> ready,
                                  std::function<void()> failed)
{
    // Most pages look as before an edit: the service says so instead of drawing them.
    const std::optional<CachedPageImage> earlier = cache.earlierVersion(key);
    return documents.pageImage(key.documentId, key.page, key.width, thumbnail,
                               earlier ? earlier->etag : QByteArray(), this,
                               [this, key, earlier, ready, failed](const ApiResult &result) {
                                   // The request layer counts a 304 as no success; here it means
                                   // the earlier picture holds.
                                   if (result.status == 304 && earlier) {
                                       // Stored under the key asked for, the picture is current
                                       // again even if it came from another stamp. It shares its
                                       // data with the earlier one, so its cacheKey stays the same
                                       // and PagePreview::showPage can tell that the page is
                                       // unchanged.
                                       cache.insert(key, earlier->image, earlier->etag);
                                       ready(earlier->image);
                                       return;
                                   }
                                   QImage image;
                                   // A successful reply without a readable picture counts as
                                   // failed too, and nothing is cached.
                                   if (!result.ok || !image.loadFromData(result.body)) {
                                       failed();
                                       return;
                                   }
                                   const QByteArray pageSize = result.header("Corvane-Page-Size");
                                   if (!pageSize.isEmpty())
                                       image.setText(kPageSizeText, QString::fromLatin1(pageSize));
                                   cache.insert(key, image, result.header("ETag"));
                                   ready(image);
                               });
}

void PageImageLoader::markStale(const QString &documentId)
{
    cache.markStale(documentId);
    // askingFor is empty after giveUp, so an empty id would otherwise match it.
    if (documentId.isEmpty() || documentId != askingFor)
        return;
    giveUpThumbnails();
    documents.askAnew(ApiClient::Question::Preview);
}

void PageImageLoader::markAllStale()
{
    cache.markAllStale();
}

QSizeF PageImageLoader::parsePageSize(const QByteArray &value)
{
    // "612x792" splits into 612 and 792; "612" or "1x2x3" has the wrong number of parts and gives
    // an empty size.
    const QList<QByteArray> parts = value.trimmed().split('x');
    if (parts.size() != 2)
        return QSizeF();
    bool wideOk = false;
    bool highOk = false;
    const double width = parts.at(0).toDouble(&wideOk);
    const double height = parts.at(1).toDouble(&highOk);
    if (!wideOk || !highOk || !(width > 0) || !(height > 0) || !std::isfinite(width) ||
        !std::isfinite(height))
        return QSizeF();
    return QSizeF(width, height);
}
