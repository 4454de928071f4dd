#pragma once

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <string>

// Page images kept in memory, least recently used first out. Keys name a document and what its
// page's picture depends on, so an edited page never serves an old image while the pages an edit
// left alone keep theirs; an image is drawn once: a request that arrives while the same image is
// being drawn waits for it instead of drawing it again.
class RenderCache {
public:
    explicit RenderCache(qint64 budgetBytes);

    // `entityTag` names the picture within the document, its width included.
    static QString keyFor(const QString &documentId, const std::string &entityTag);

    // The cached image for `key`, or the result of `render`, which is kept. An empty result
    // (a page that cannot be drawn) is kept too, so that such a page costs its time limit once.
    QByteArray fetch(const QString &key, const std::function<QByteArray()> &render,
                     bool *wasCached = nullptr);
    void forgetDocument(const QString &documentId);

private:
    struct Entry {
        QString key;
        QByteArray image;
    };

    static qint64 costOf(const Entry &entry);
    void store(const QString &key, const QByteArray &image);

    const qint64 budgetBytes;
    std::mutex mutex;
    std::condition_variable finished;
    std::list<Entry> recentFirst;
    QHash<QString, std::list<Entry>::iterator> entries;
    QSet<QString> rendering;
    qint64 usedBytes = 0;
};
