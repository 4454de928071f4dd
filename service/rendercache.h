#pragma once

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <string>

// Page images kept in memory, least recently used first out. Keys name a document and what its
// page's picture depends on, so an edited page never serves an old image while the pages an edit
// left alone keep theirs; an image is drawn once: a request that arrives while the same image is
// being drawn waits for it instead of drawing it again. Few requests may wait so, and not for
// long: the others are turned away (CpuGate::Busy).
class RenderCache {
public:
    RenderCache(qint64 budgetBytes, int maxWaiting, std::chrono::milliseconds maxWait);

    // `entityTag` names the picture within the document, its width included.
    static QString keyFor(const QString &documentId, const std::string &entityTag);

    // The cached image for `key`, or the result of `render`, which is kept. A page that cannot be
    // drawn is kept too, empty or as the RequestRefused that `render` threw and that is thrown
    // again, so that such a page costs its time limit once.
    QByteArray fetch(const QString &key, const std::function<QByteArray()> &render,
                     bool *wasCached = nullptr);
    void forgetDocument(const QString &documentId);

private:
    struct Entry {
        QString key;
        QByteArray image;
        int refusalStatus = 0;
        QString refusal;
    };

    static qint64 costOf(const Entry &entry);
    void store(Entry entry);

    const qint64 budgetBytes;
    const int maxWaiting;
    const std::chrono::milliseconds maxWait;
    int waiting = 0;
    std::mutex mutex;
    std::condition_variable finished;
    std::list<Entry> recentFirst;
    QHash<QString, std::list<Entry>::iterator> entries;
    QSet<QString> rendering;
    qint64 usedBytes = 0;
};
