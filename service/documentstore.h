#pragma once

#include "database.h"

#include <QList>
#include <QString>

#include <array>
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

// The users' PDFs: one row per document in the database and one file per version in the files
// folder. File names are chosen here, never taken from a request. A file is complete on disk
// before any row names it, so a service killed at any moment leaves every listed document
// readable; files that no row names are swept away at the next start.
class DocumentStore {
public:
    DocumentStore(Database &database, const QString &filesDir);

    void removeUnlistedFiles();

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
    QString writeNewFile(const QByteArray &pdf);
    void removeFile(const QString &fileName);

    Database &database;
    const QString filesDir;
    // Documents share locks by the hash of their ids: a bounded set, never cleaned up.
    std::array<std::mutex, 64> editLocks;
};

// Makes finished renames in `dir` survive a power cut as well as a killed process.
void syncDirectory(const QString &dir);

// The title shown for an uploaded file: its name without folders and without ".pdf".
QString titleFromFileName(const QString &fileName);
