#pragma once

#include "database.h"

#include <QList>
#include <QString>

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

struct Document {
    QString id;
    QString title;
    int pages = 0;
    QString modified;
    qint64 version = 0;
    QString fileName;
    // Encrypted with a password the service never keeps: it can be downloaded and deleted, and
    // nothing else.
    bool passwordProtected = false;
};

// How long files that no document names stay in the files folder.
struct FileRetention {
    // A file being written, or one that no row names at all, is taken by the start-up sweep once
    // it is this old: at once when this instance owns the folder, after a day when instances
    // share it and another may be writing it now.
    std::chrono::seconds unfinishedAfter{0};
    // A replaced or deleted document's file stays this long, so that a reader on another
    // instance can finish with it.
    std::chrono::seconds grace{0};
};

// The users' PDFs: one row per document in the database and one file per version in the files
// folder. File names are chosen here, never taken from a request. A file is recorded as pending
// before it is written and is complete on disk before any document names it, so a service killed
// at any moment leaves every listed document readable; files that nothing names are swept away
// by a later start, as `FileRetention` says.
class DocumentStore {
public:
    DocumentStore(Database &database, const QString &filesDir, FileRetention retention = {});

    void removeUnlistedFiles();
    // Removes the files whose grace period has passed.
    void removeRetiredFiles();

    Document add(qint64 ownerId, const QString &title, const QByteArray &pdf, int pages,
                 bool passwordProtected = false);
    // Stores `pdf` as the next version of `current`: the new file is complete on disk before the
    // row names it, and the row's file, page count, version and modified time change together.
    // Nothing, when the document was deleted or changed since `current` was read.
    std::optional<Document> replace(const Document &current, const QByteArray &pdf, int pages);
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

    QString pathOf(const Document &document) const;
    // True when the database answers and a file can be written to the files folder.
    bool answers();

private:
    struct FileRow {
        bool retired = false;
        qint64 since = 0;
    };

    QString writeNewFile(const QByteArray &pdf);
    // Within the transaction that stops naming the file: keeps it for the grace period.
    void retire(Database::Connection &db, const QString &fileName);
    // After that transaction: removes the file at once without a grace period, else whatever
    // retired file's grace has passed.
    void afterRetiring(const QString &fileName);
    // Removes a file that no document names, and its row.
    void discardFile(const QString &fileName);
    void forgetFile(const QString &fileName);
    bool expired(const FileRow &row, qint64 now) const;

    Database &database;
    const QString filesDir;
    const FileRetention retention;
    // Documents share locks by the hash of their ids: a bounded set, never cleaned up.
    std::array<std::mutex, 64> editLocks;
};

// Makes finished renames in `dir` survive a power cut as well as a killed process.
void syncDirectory(const QString &dir);

// The title shown for an uploaded file: its name without folders and without ".pdf".
QString titleFromFileName(const QString &fileName);
