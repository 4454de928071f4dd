/*
 * Holds rendered page pictures in a cost-limited QCache, next to a set of keys marked stale.
 * Storing a picture clears its mark, marking leaves the picture in place, and a marked one is then
 * handed out only as an earlier version to revalidate.
 */
#include "pageimagecache.h"

#include <algorithm>

PageImageCache::PageImageCache(qsizetype maxBytes) : cache(maxBytes) {}

qsizetype PageImageCache::costOf(const QImage &image)
{
    // A null image has 0 bytes; counted as 1, such entries still use up the budget.
    return std::max<qsizetype>(1, image.sizeInBytes());
}

void PageImageCache::insert(const PageImageKey &key, const QImage &image, const QByteArray &etag)
{
    stale.remove(key);
    // The QCache owns the new entry and deletes it, at once if its cost exceeds the budget.
    cache.insert(key, new CachedPageImage{image, etag}, costOf(image));
}

std::optional<CachedPageImage> PageImageCache::stored(const PageImageKey &key) const
{
    // Looking up marks the entry as recently used.
    if (const CachedPageImage *entry = cache.object(key))
        return *entry;
    return std::nullopt;
}

std::optional<CachedPageImage> PageImageCache::find(const PageImageKey &key) const
{
    if (stale.contains(key))
        return std::nullopt;
    return stored(key);
}

void PageImageCache::markStale(const QString &documentId)
{
    QSet<PageImageKey> marked;
    const QList<PageImageKey> keys = cache.keys();
    // Keys evicted since they were marked are left behind here.
    for (const PageImageKey &key : keys) {
        if (key.documentId == documentId || stale.contains(key))
            marked.insert(key);
    }
    stale = marked;
}

void PageImageCache::markAllStale()
{
    const QList<PageImageKey> keys = cache.keys();
    stale = QSet<PageImageKey>(keys.cbegin(), keys.cend());
}

std::optional<CachedPageImage> PageImageCache::earlierVersion(const PageImageKey &key) const
{
    if (stale.contains(key))
        return stored(key);
    const QList<PageImageKey> keys = cache.keys();
    // With stamps A and B of page 3 at one width, a miss on B finds the picture under A.
    for (const PageImageKey &other : keys) {
        if (other.documentId == key.documentId && other.page == key.page &&
            other.width == key.width && other.modified != key.modified)
            return stored(other);
    }
    return std::nullopt;
}
