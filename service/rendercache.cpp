/*
 * Looks a picture up by key, and draws it outside the lock when it is missing. One mutex guards
 * the list, its index, the keys being drawn and the counters. The index holds iterators into the
 * list, so an entry must enter and leave both together.
 */
#include "rendercache.h"

#include "cpugate.h"
#include "requestrefused.h"

RenderCache::RenderCache(qint64 budgetBytes, int maxWaiting, std::chrono::milliseconds maxWait)
    : budgetBytes(budgetBytes), maxWaiting(maxWaiting), maxWait(maxWait)
{}

QString RenderCache::keyFor(const QString &documentId, const std::string &entityTag)
{
    return documentId + QLatin1Char('/') + QString::fromStdString(entityTag);
}

QByteArray RenderCache::fetch(const QString &key, const std::function<QByteArray()> &render,
                              bool *wasCached)
{
    std::unique_lock lock(mutex);
    if (rendering.contains(key)) {
        if (waiting >= maxWaiting)
            throw CpuGate::Busy();
        ++waiting;
        // After waking, the waiter looks the key up like a new request. If the drawing failed
        // without leaving an entry, one waiter draws it again and the others go on waiting, since
        // the condition is tested under the lock.
        const bool drawn =
            finished.wait_for(lock, maxWait, [&] { return !rendering.contains(key); });
        --waiting;
        if (!drawn)
            throw CpuGate::Busy();
    }
    const auto found = entries.constFind(key);
    if (found != entries.cend()) {
        // splice moves the node without copying it, so the iterator in the index stays valid.
        recentFirst.splice(recentFirst.begin(), recentFirst, *found);
        if (wasCached)
            *wasCached = true;
        const Entry &entry = recentFirst.front();
        if (entry.refusalStatus != 0)
            throw RequestRefused(entry.refusalStatus, entry.refusal);
        return entry.image;
    }
    if (wasCached)
        *wasCached = false;

    rendering.insert(key);
    lock.unlock();
    QByteArray image;
    try {
        image = render();
    } catch (const RequestRefused &refusal) {
        lock.lock();
        rendering.remove(key);
        store({key, {}, refusal.status, refusal.detail});
        finished.notify_all();
        throw;
    } catch (...) {
        // Other failures leave no entry; the key must still be released, or later requests would
        // wait in vain.
        lock.lock();
        rendering.remove(key);
        finished.notify_all();
        throw;
    }
    lock.lock();
    rendering.remove(key);
    store({key, image, 0, {}});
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
    return entry.image.size() + (entry.key.size() + entry.refusal.size()) * qint64(sizeof(QChar));
}

void RenderCache::store(Entry entry)
{
    recentFirst.push_front(std::move(entry));
    entries.insert(recentFirst.front().key, recentFirst.begin());
    usedBytes += costOf(recentFirst.front());
    // The newest entry stays even when it alone exceeds the budget: with a budget of 100, an entry
    // costing 150 pushes out the rest and remains.
    while (usedBytes > budgetBytes && recentFirst.size() > 1) {
        usedBytes -= costOf(recentFirst.back());
        entries.remove(recentFirst.back().key);
        recentFirst.pop_back();
    }
}
