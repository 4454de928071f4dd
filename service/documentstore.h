#pragma once

#include "database.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QTemporaryFile>

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

class SearchIndex;
struct FileWords;

struct Document {
    QString id;
    QString title;
    int pages = 0;
    QString modified;
    qint64 version = 0;
    QString fileName;
    // Its pages are read into the search index (set by list()).
    bool indexed = false;
    // Encrypted with a password the service never keeps: it can be downloaded and deleted, and
    // nothing else.
    bool passwordProtected = false;
    // Keeps this version's file on disk for as long as a copy of the document is in use, even
    // when an edit replaces the version meanwhile.
    std::shared_ptr<const QString> fileInUse;
};

// One kept state of a document's history: `version` is the document version it holds.
struct DocumentState {
    qint64 version = 0;
    QString made;
    // The route that made it: "upload", "rotate", "restore"...
    QString operation;
    int pages = 0;
    QString fileName;
};

enum class EditHistory { Kept, Cleared };

// How long files that no document names stay in the files folder.
struct FileRetention {
    // A file being written, or one that no row names at all, is taken by the start-up sweep once
    // it is this old: at once when this instance owns the folder, after a day when instances
    // share it and another may be writing it now.
    std::chrono::seconds unfinishedAfter{0};
    // A replaced or deleted state's file stays this long, so that a reader on another instance
    // can finish with it.
    std::chrono::seconds grace{0};
};

// The users' PDFs: one row per document in the database and one file per version in the files
// folder. File names are chosen here, never taken from a request. A file is recorded as pending
// before it is written and is complete on disk before any row names it, so a service killed at
// any moment leaves every listed document readable; files that nothing names are swept away by a
// later start, as `FileRetention` says.
//
// With a history limit above 0, each document keeps up to that many states as a linear undo
// stack: an edit drops the states after the current one and pushes its result, undo and redo
// move the current one, and the oldest state goes beyond the limit. Every state has a file of its
// own, and version numbers only grow, so a version number always names the same content.
class DocumentStore {
public:
    DocumentStore(Database &database, const QString &filesDir, int historyLimit = 0,
                  FileRetention retention = {});

    bool keepsHistory() const { return historyLimit > 0; }
    // From now on every version recorded is read into `index`, in the transaction that records
    // it.
    void indexWith(SearchIndex &index) { searchIndex = &index; }
    bool isIndexed() const { return searchIndex; }
    void removeUnlistedFiles();
    // Removes the files whose grace period has passed.
    void removeRetiredFiles();

    Document add(qint64 ownerId, const QString &title, const QByteArray &pdf, int pages,
                 bool passwordProtected = false,
                 const QString &operation = QStringLiteral("upload"));
    // A file taken as it is (an upload, or what a PDF worker wrote): the complete file is moved
    // into the files folder, not copied, and is no longer temporary.
    Document add(qint64 ownerId, const QString &title, QTemporaryFile &pdf, int pages,
                 bool passwordProtected = false,
                 const QString &operation = QStringLiteral("upload"));
    // A file to receive an upload or an edit's result in, in the files folder so that add() and
    // replace() can move it in. One left behind by a killed service is swept away as any file
    // that nothing names.
    std::unique_ptr<QTemporaryFile> newSpoolFile() const;
    // Stores `pdf` as the next version of `current`: the new file is complete on disk before the
    // row names it, and the row's file, page count, version and modified time change together.
    // With EditHistory::Cleared every other state goes, in the same transaction.
    // Nothing, when the document was deleted or changed since `current` was read.
    std::optional<Document> replace(const Document &current, const QByteArray &pdf, int pages,
                                    const QString &operation,
                                    EditHistory history = EditHistory::Kept);
    // The same with a file that is moved in, as add() does.
    std::optional<Document> replace(const Document &current, QTemporaryFile &pdf, int pages,
                                    const QString &operation,
                                    EditHistory history = EditHistory::Kept);
    // Makes the state before (undo) or after (redo) the current one current. Nothing, when there
    // is no such state or the document changed since `current` was read.
    std::optional<Document> undo(const Document &current);
    std::optional<Document> redo(const Document &current);
    // The kept states, newest first; at least the current one.
    QList<DocumentState> states(const Document &document);
    // A document's turn to be edited, held for the whole edit. Edits take turns within this
    // instance on a mutex and, when instances share a PostgreSQL database, across instances on an
    // advisory lock that a connection of the turn's own holds; a killed instance's turn ends with
    // its connection.
    class EditTurn {
    public:
        EditTurn(EditTurn &&) = default;
        EditTurn &operator=(EditTurn &&) = delete;
        ~EditTurn();
        // Ends the turn early, for work that reads the document and stores nothing back.
        void end();

    private:
        friend class DocumentStore;
        EditTurn() = default;

        std::unique_lock<std::mutex> local;
        std::unique_ptr<Database::Connection> shared;
        qint64 key = 0;
    };

    // Edits of one document take turns; each reads the version the one before it stored.
    EditTurn lockForEditing(const QString &id);
    QList<Document> list(qint64 ownerId);
    // Documents of other users are not found, exactly like missing ones.
    std::optional<Document> find(qint64 ownerId, const QString &id);
    bool remove(qint64 ownerId, const QString &id);
    // The size of every file the owner's documents keep: current versions and kept states.
    qint64 bytesUsed(qint64 ownerId);

    QString pathOf(const Document &document) const;
    QString pathOf(const DocumentState &state) const;
    // True when the database answers and a file can be written to the files folder.
    bool answers();

private:
    struct FileRow {
        bool retired = false;
        qint64 since = 0;
    };

    std::optional<Document> moveTo(const Document &current, bool back);
    std::optional<Document> replaceWithFile(const Document &current, const QString &fileName,
                                            int pages, const QString &operation,
                                            EditHistory history);
    std::shared_ptr<const QString> useFile(const QString &fileName);
    Document insertDocument(qint64 ownerId, const QString &title, const QString &fileName,
                            int pages, bool passwordProtected, const QString &operation);
    // The words of a new file for the index, when there is one and they can be read now.
    std::optional<FileWords> readWords(const QString &fileName, int pages);
    // A new file is recorded as pending before it exists, so that no other instance's sweep
    // takes it for a leftover.
    void recordPending(const QString &fileName);
    QString writeNewFile(const QByteArray &pdf);
    QString moveInNewFile(QTemporaryFile &file);
    // Removes the file now, or when its last reader is done with it.
    void removeFile(const QString &fileName);
    // Within the transaction that stops naming the files: keeps them for the grace period.
    void retire(Database::Connection &db, const QSet<QString> &fileNames);
    // After that transaction: removes the files at once without a grace period, else whatever
    // retired files' grace has passed.
    void afterRetiring(const QSet<QString> &fileNames);
    // Removes the files now, or each when its last reader here is done with it.
    void removeFiles(const QSet<QString> &fileNames);
    // Removes a file that no row names, and its pending or retired row.
    void discardFile(const QString &fileName);
    void forgetFile(const QString &fileName);
    bool expired(const FileRow &row, qint64 now) const;

    Database &database;
    SearchIndex *searchIndex = nullptr;
    const QString filesDir;
    const int historyLimit;
    const FileRetention retention;
    std::mutex filesInUseMutex;
    QHash<QString, int> filesInUse;
    QSet<QString> removalsWaiting;
    // Documents share locks by the hash of their ids: a bounded set, never cleaned up.
    std::array<std::mutex, 64> editLocks;
};

// Makes finished renames in `dir` survive a power cut as well as a killed process.
void syncDirectory(const QString &dir);

// The title shown for an uploaded file: its name without folders and without ".pdf".
QString titleFromFileName(const QString &fileName);
