#pragma once

#include <QByteArray>
#include <QCache>
#include <QHashFunctions>
#include <QImage>
#include <QSet>
#include <QString>

#include <optional>

// Identifies one rendered page picture. A new "modified" stamp means new pages, but an unchanged
// one proves nothing: services write it in their own way (a bare date, say), so the pictures of a
// document that may have changed are marked stale instead and asked for again.
struct PageImageKey {
    QString documentId;
    QString modified;
    int page = 0;
    int width = 0;

    friend bool operator==(const PageImageKey &a, const PageImageKey &b)
    {
        return a.page == b.page && a.width == b.width && a.documentId == b.documentId &&
               a.modified == b.modified;
    }
    friend size_t qHash(const PageImageKey &key, size_t seed = 0)
    {
        return qHashMulti(seed, key.documentId, key.modified, key.page, key.width);
    }
};

struct CachedPageImage {
    QImage image;
    QByteArray etag;
};

// Page pictures kept in memory up to a number of bytes; the least recently used go first.
class PageImageCache {
public:
    explicit PageImageCache(qsizetype maxBytes = kDefaultMaxBytes);

    // Some ten previews at 760 px and the strips around them; with the window's own 45 MB or so,
    // a full cache keeps the client under 90 MB.
    static constexpr qsizetype kDefaultMaxBytes = 32 * 1024 * 1024;

    // A picture larger than the whole budget is not kept. The picture stored is current.
    void insert(const PageImageKey &key, const QImage &image, const QByteArray &etag);
    // The current picture under the key; a stale one is not found.
    std::optional<CachedPageImage> find(const PageImageKey &key) const;

    // The pictures of the document, or of every document, may no longer be what the service
    // draws: an edit was sent, or the user asked for what the service has now.
    void markStale(const QString &documentId);
    void markAllStale();

    // A picture of the same page at the same width that may no longer be current: the stale one
    // under this key, else one under another "modified" stamp. Its ETag asks the service whether
    // the page really changed (If-None-Match).
    std::optional<CachedPageImage> earlierVersion(const PageImageKey &key) const;

    qsizetype bytesUsed() const { return cache.totalCost(); }
    qsizetype maxBytes() const { return cache.maxCost(); }

private:
    static qsizetype costOf(const QImage &image);
    // Looks up without asking whether the picture is current.
    std::optional<CachedPageImage> stored(const PageImageKey &key) const;

    mutable QCache<PageImageKey, CachedPageImage> cache;
    QSet<PageImageKey> stale;
};
