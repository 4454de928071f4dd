#include "pageimagecache.h"

#include <algorithm>

PageImageCache::PageImageCache(qsizetype maxBytes) : cache(maxBytes) {}

qsizetype PageImageCache::costOf(const QImage &image)
{
    return std::max<qsizetype>(1, image.sizeInBytes());
}

void PageImageCache::insert(const PageImageKey &key, const QImage &image, const QByteArray &etag)
{
    cache.insert(key, new CachedPageImage{image, etag}, costOf(image));
}

std::optional<CachedPageImage> PageImageCache::find(const PageImageKey &key) const
{
    // Looking up marks the entry as recently used.
    if (const CachedPageImage *entry = cache.object(key))
        return *entry;
    return std::nullopt;
}

std::optional<CachedPageImage> PageImageCache::earlierVersion(const PageImageKey &key) const
{
    const QList<PageImageKey> keys = cache.keys();
    for (const PageImageKey &other : keys) {
        if (other.documentId == key.documentId && other.page == key.page &&
            other.width == key.width && other.modified != key.modified)
            return find(other);
    }
    return std::nullopt;
}

void PageImageCache::remove(const PageImageKey &key)
{
    cache.remove(key);
}
