#pragma once

#include "documentapi.h"
#include "pageimagecache.h"

#include <QHash>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QSizeF>

// Page pictures of a document: from the memory cache, revalidated with the ETag of a picture
// that may no longer be current, or fetched whole. The one place that reads a page-image reply
// and its page-size header; the views are told what arrived.
class PageImageLoader : public QObject {
    Q_OBJECT
public:
    // A document as the last list named it.
    struct Document {
        QString id;
        QString modified;
    };

    explicit PageImageLoader(DocumentApi documents, QObject *parent = nullptr);

    // The thumbnails of these pages; those in the cache are ready at once.
    void fetchThumbnails(const Document &document, const QList<int> &pages, int width);
    // Wishes that no longer matter: their requests are aborted.
    void dropThumbnails(const QList<int> &pages);
    void giveUpThumbnails();
    void fetchPreview(const Document &document, int page, int width);
    // A sharper picture of the page the preview shows; nothing when it shows another.
    void fetchSharperPreview(const Document &document, int page, int width);
    // Nothing is shown any more: every request on its way is given up.
    void giveUp();

    // An edit may have changed the document: its pictures are revalidated when next asked for,
    // and those on their way, which may show the pages from before, are given up.
    void markStale(const QString &documentId);
    // The user wants what the service has now, for every document.
    void markAllStale();

    // "612x792" as the service sends it with page images; an empty size when unusable.
    static QSizeF parsePageSize(const QByteArray &value);

signals:
    void thumbnailReady(int page, const QImage &image);
    void thumbnailFailed(int page);
    // The page's visible size in points comes with the picture; empty when the service sent none.
    void previewReady(int page, const QImage &image, const QSizeF &pagePoints);
    void sharperPreviewReady(const QImage &image);
    void previewFailed(int page);

private:
    void fetchPreviewAt(const PageImageKey &key, bool sharper);
    ApiCall *request(const PageImageKey &key, bool thumbnail,
                     std::function<void(const QImage &)> ready, std::function<void()> failed);

    DocumentApi documents;
    PageImageCache cache;
    // The page whose picture the preview shows (width unused); a sharper picture is only ever
    // asked for that one.
    PageImageKey shownPreview;
    QHash<int, QPointer<ApiCall>> thumbnailCalls;
    // The document whose pictures were asked for last.
    QString askingFor;
};
