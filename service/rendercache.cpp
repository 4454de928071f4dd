#include "rendercache.h"

RenderCache::RenderCache(qint64 budgetBytes) : budgetBytes(budgetBytes) {}

QString RenderCache::keyFor(const QString &documentId, const std::string &entityTag)
{
    return documentId + QLatin1Char('/') + QString::fromStdString(entityTag);
}

QByteArray RenderCache::fetch(const QString &key, const std::function<QByteArray()> &render,
                              bool *wasCached)
{
    std::unique_lock lock(mutex);
    finished.wait(lock, [&] { return !rendering.contains(key); });
    const auto found = entries.constFind(key);
    if (found != entries.cend()) {
        recentFirst.splice(recentFirst.begin(), recentFirst, *found);
        if (wasCached)
            *wasCached = true;
        return recentFirst.front().image;
    }
    if (wasCached)
        *wasCached = false;

    rendering.insert(key);
    lock.unlock();
    QByteArray image;
    try {
        image = render();
    } catch (...) {
        lock.lock();
        rendering.remove(key);
        finished.notify_all();
        throw;
    }
    lock.lock();
    rendering.remove(key);
    store(key, image);
    finished.notify_all();
    return image;
}

void RenderCache::forgetDocument(const QString &documentId)
{
    const QString prefix = documentId + QLatin1Char('/');
    std::lock_guard lock(mutex);
    for (auto it = recentFirst.begin(); it != recentFirst.end();) {
        if (it->key.startsWith(prefix)) {
            usedBytes -= costOf(*it);
            entries.remove(it->key);
            it = recentFirst.erase(it);
        } else {
            ++it;
        }
    }
}

qint64 RenderCache::costOf(const Entry &entry)
{
    return entry.image.size() + entry.key.size() * qint64(sizeof(QChar));
}

void RenderCache::store(const QString &key, const QByteArray &image)
{
    recentFirst.push_front({key, image});
    entries.insert(key, recentFirst.begin());
    usedBytes += costOf(recentFirst.front());
    while (usedBytes > budgetBytes && recentFirst.size() > 1) {
        usedBytes -= costOf(recentFirst.back());
        entries.remove(recentFirst.back().key);
        recentFirst.pop_back();
    }
}
