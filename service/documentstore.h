#pragma once

#include "database.h"

#include <QHash>
#include <QList>
#include <QSet>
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

// The users' PDFs: one row per document in the database and one file per version in the files
// folder. File names are chosen here, never taken from a request. A file is complete on disk
// before any row names it, so a service killed at any moment leaves every listed document
// readable; files that no row names are swept away at the next start.
//
// With a history limit above 0, each document keeps up to that many states as a linear undo
// stack: an edit drops the states after the current one and pushes its result, undo and redo
// move the current one, and the oldest state goes beyond the limit. Every state has a file of its
// own, and version numbers only grow, so a version number always names the same content.
class DocumentStore {
public:
    DocumentStore(Database &database, const QString &filesDir, int historyLimit = 0);

    bool keepsHistory() const { return historyLimit > 0; }
    void removeUnlistedFiles();

    Document add(qint64 ownerId, const QString &title, const QByteArray &pdf, int pages,
                 bool passwordProtected = false,
                 const QString &operation = QStringLiteral("upload"));
    // Stores `pdf` as the next version of `current`: the new file is complete on disk before the
    // row names it, and the row's file, page count, version and modified time change together.
    // With EditHistory::Cleared every other state goes, in the same transaction.
    // Nothing, when the document was deleted or changed since `current` was read.
    std::optional<Document> replace(const Document &current, const QByteArray &pdf, int pages,
                                    const QString &operation,
                                    EditHistory history = EditHistory::Kept);
    // Makes the state before (undo) or after (redo) the current one current. Nothing, when there
    // is no such state or the document changed since `current` was read.
    std::optional<Document> undo(const Document &current);
    std::optional<Document> redo(const Document &current);
    // The kept states, newest first; at least the current one.
    QList<DocumentState> states(const Document &document);
    // Edits of one document take turns; each reads the version the one before it stored.
    std::unique_lock<std::mutex> lockForEditing(const QString &id);
    QList<Document> list(qint64 ownerId);
    // Documents of other users are not found, exactly like missing ones.
    std::optional<Document> find(qint64 ownerId, const QString &id);
    bool remove(qint64 ownerId, const QString &id);

    QString pathOf(const Document &document) const;
    QString pathOf(const DocumentState &state) const;

private:
    std::optional<Document> moveTo(const Document &current, bool back);
    std::shared_ptr<const QString> useFile(const QString &fileName);
    QString writeNewFile(const QByteArray &pdf);
    // Removes the file now, or when its last reader is done with it.
    void removeFile(const QString &fileName);
    void removeFiles(const QSet<QString> &fileNames);

    Database &database;
    const QString filesDir;
    const int historyLimit;
    std::mutex filesInUseMutex;
    QHash<QString, int> filesInUse;
    QSet<QString> removalsWaiting;
    // Documents share locks by the hash of their ids: a bounded set, never cleaned up.
    std::array<std::mutex, 64> editLocks;
};

// The title shown for an uploaded file: its name without folders and without ".pdf".
QString titleFromFileName(const QString &fileName);
