#pragma once

#include "database.h"
#include "documentstore.h"
#include "pagewords.h"

#include <QList>
#include <QRectF>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

class WorkerPool;

// The words of a file as read for the index: every page's words, or none at all when the file
// cannot be read (damaged, locked with a password, too slow). Nothing when no worker was free.
struct FileWords {
    QList<PageWords> pages;
};

struct SearchHit {
    int page = 0;
    QString snippet;
};

struct SearchResult {
    Document document;
    // The first pages that match, in page order.
    QList<SearchHit> hits;
    qint64 totalHits = 0;
};

struct FoundPage {
    int page = 0;
    QList<QRectF> boxes;
};

struct FindResult {
    QList<FoundPage> pages;
    bool indexed = false;
};

// The words of every version's pages and an index of the text of every document's current
// version. The document store keeps both in step with the versions it records, in the same
// transactions: words are stored per file (one file per version), and the index always holds the
// current file's pages. Pages without a text layer go to a bounded queue in the database, which
// readInBackground() works through with OCR.
//
// SQLite: an FTS5 table with the trigram tokenizer over the folded page texts. Trigrams find any
// part of a word, so Chinese and Japanese text, which has no spaces between words, is found as
// well as the rest; folding before indexing (the trigram tokenizer of this SQLite only folds
// case) makes search ignore accents. Terms shorter than three characters, which trigrams cannot
// find, are matched by scanning the pages that the other terms found, or the owner's pages.
// PostgreSQL: the same folded texts with a pg_trgm GIN index, for the same reasons; a full-text
// vector of the words ranks pages where a term stands as a whole word above those where it is
// part of a longer one.
class SearchIndex {
public:
    // SQL that is true when the current file of document `d` is read, OCR included.
    static constexpr const char *kIndexedSql =
        "(EXISTS (SELECT 1 FROM page_words w WHERE w.file_name = d.file_name) AND NOT EXISTS"
        " (SELECT 1 FROM ocr_queue q WHERE q.file_name = d.file_name))";
    static constexpr int kMaxQueryLength = 200;
    static constexpr int kMaxTerms = 10;
    static constexpr int kMaxLimit = 100;
    static constexpr int kHitsPerDocument = 3;
    static constexpr int kMaxBoxes = 5000;
    // Documents longer or larger than this, or that take longer than kReadAtOnceTime to read, are
    // read in the background, not while an upload or edit waits.
    static constexpr int kPagesReadAtOnce = 200;
    static constexpr qint64 kBytesReadAtOnce = 32 * 1024 * 1024;
    // Short enough that a request that waited for its edit or upload check (killed half a second
    // past the time limit at worst) is still answered within the limit and a second.
    static constexpr std::chrono::milliseconds kReadAtOnceTime{500};

    // `workers` read the text of new versions while a request waits; the files are in
    // `filesDir`.
    SearchIndex(Database &database, WorkerPool &workers, const QString &filesDir);

    // The folded, distinct terms of a query; empty when it holds none.
    static QStringList termsOf(const QString &query);

    // Reads a new file with the request workers; nothing when none is free or the file is too
    // long to read now.
    std::optional<FileWords> read(const QString &path, int pages);

    // Within the transaction that makes `fileName` a document's current file: stores its words
    // (when read), queues its pages without text for OCR, and indexes it.
    void record(Database::Connection &db, const QString &documentId, const QString &fileName,
                const std::optional<FileWords> &words);
    // Within the transaction that makes an older file current again.
    void follow(Database::Connection &db, const QString &documentId, const QString &fileName);
    // Within the transaction that removes the document.
    void drop(Database::Connection &db, const QString &documentId);
    // Within the transaction after which nothing names the files.
    void forget(Database::Connection &db, const QSet<QString> &fileNames);

    // Both throw RequestRefused (422) once `deadline` has passed.
    QList<SearchResult> search(qint64 ownerId, const QStringList &terms, int limit,
                               std::chrono::steady_clock::time_point deadline);
    // Nothing when the owner has no such document.
    std::optional<FindResult> find(qint64 ownerId, const QString &documentId,
                                   const QStringList &terms,
                                   std::chrono::steady_clock::time_point deadline);

    // One step of background work with `workers` (which should yield to requests): reads one
    // current file that is not read yet, or one queued page with OCR. False when there was
    // nothing to do, or no worker was free. What is read after `stopping` is set is dropped.
    bool readInBackground(WorkerPool &workers, const std::atomic<bool> &stopping);

private:
    void unindex(Database::Connection &db, const QString &documentId,
                 std::optional<int> page = std::nullopt);
    using NumberedPages = std::vector<std::pair<int, PageWords>>;
    // Adds the pages' texts; `page` when only that page of the document is new.
    void indexPages(Database::Connection &db, const QString &documentId, const NumberedPages &pages,
                    std::optional<int> page = std::nullopt);
    bool readUnreadFile(WorkerPool &workers, const std::atomic<bool> &stopping);
    bool readQueuedPage(WorkerPool &workers, const std::atomic<bool> &stopping);
    QString pathOf(const QString &fileName) const;

    Database &database;
    WorkerPool &workers;
    const QString filesDir;
};
