#pragma once

#include <QByteArray>
#include <QCache>
#include <QHashFunctions>
#include <QImage>
#include <QString>

#include <optional>

// Identifies one rendered page picture: a document's pages only change together with its
// "modified" stamp, so a picture under the same key is still the page the service would draw.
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

    // A picture larger than the whole budget is not kept.
    void insert(const PageImageKey &key, const QImage &image, const QByteArray &etag);
    std::optional<CachedPageImage> find(const PageImageKey &key) const;

    // The same page at the same width under another "modified" stamp: after an edit, its ETag
    // asks the service whether the page really changed (If-None-Match).
    std::optional<CachedPageImage> earlierVersion(const PageImageKey &key) const;

    void remove(const PageImageKey &key);
    qsizetype bytesUsed() const { return cache.totalCost(); }
    qsizetype maxBytes() const { return cache.maxCost(); }

private:
    static qsizetype costOf(const QImage &image);

    mutable QCache<PageImageKey, CachedPageImage> cache;
};
