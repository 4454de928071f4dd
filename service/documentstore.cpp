/*
 * Stores PDF files in one folder and their rows in a database, and keeps the two in step across
 * failures. A new file gets a pending row, is written in full, and is then named by a transaction
 * that deletes the pending row. A transaction that stops naming files collects their names, and
 * the files go only after its commit, at once or after a grace period. Edits compare the version
 * they read with the row's, so a stale one changes nothing. Files that find() has handed out are
 * counted, and their removal waits for the last user in this process.
 */
#include "documentstore.h"

#include "searchindex.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QSaveFile>
#include <QSet>
#include <QTemporaryFile>

#include <sodium.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int kMaxTitleLength = 200;

// QSaveFile writes NAME.XXXXXX and then renames it to NAME: both belong to NAME's row.
QString recordedName(const QString &fileName)
{
    // "ab12.pdf.Xy3Kq9" gives "ab12.pdf"; a name without ".pdf", such as that of a spool file, is
    // returned whole.
    const qsizetype end = fileName.indexOf(QLatin1String(".pdf"));
    return end < 0 ? fileName : fileName.left(end + 4);
}

// documentFromRow() reads these columns by position, and list() repeats them in the same order
// with one more at the end: change all three together.
const char kSelectColumns[] =
    "SELECT id, title, pages, modified, version, file_name, password_protected FROM documents";

QString randomHex(int bytes)
{
    QByteArray random(bytes, '\0');
    randombytes_buf(random.data(), random.size());
    return QString::fromLatin1(random.toHex());
}

QString now()
{
    // Always UTC and in one fixed layout, so that the text order list() sorts by is the order in
    // time.
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

Document documentFromRow(const Statement &row)
{
    return {row.text(0), row.text(1), int(row.integer(2)), row.text(3), row.integer(4),
            row.text(5), false,       row.integer(6) != 0, {}};
}

// Points the document's row at `next`'s file, pages, version and time, when the row still holds
// `current`'s version.
bool updateCurrent(Database::Connection &db, const Document &current, const Document &next)
{
    // The version in the WHERE clause is what detects a competing edit: if another one has moved
    // the row on, nothing matches, RETURNING gives no row and the caller must store nothing else.
    Statement row = db.prepare("UPDATE documents SET file_name = ?, pages = ?, modified = ?,"
                               " version = ? WHERE id = ? AND version = ? RETURNING id");
    row.bind(1, next.fileName)
        .bind(2, qint64(next.pages))
        .bind(3, next.modified)
        .bind(4, next.version)
        .bind(5, current.id)
        .bind(6, current.version);
    const bool updated = row.next();
    // Reads to the end, so that the statement is finished before the caller goes on with its
    // transaction.
    while (row.next()) {
    }
    return updated;
}

// Records the document as it is now as one of its states, unless that state is kept already.
void recordState(Database::Connection &db, const Document &document, const QString &operation)
{
    db.prepare("INSERT INTO versions (document_id, version, file_name, made, operation, pages)"
               " VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (document_id, version) DO NOTHING")
        .bind(1, document.id)
        .bind(2, document.version)
        .bind(3, document.fileName)
        .bind(4, document.modified)
        .bind(5, operation)
        .bind(6, qint64(document.pages))
        .run();
}

// Runs a DELETE ... RETURNING file_name on states and gives the names of their files.
template<typename... Values>
QSet<QString> dropStates(Database::Connection &db, const char *sql, const Values &...values)
{
    // The values are bound to the placeholders from left to right, starting at 1. The names come
    // back as a set, so a file is handled once even if several deleted rows name it.
    Statement row = db.prepare(sql);
    int index = 0;
    (row.bind(++index, values), ...);
    QSet<QString> fileNames;
    while (row.next())
        fileNames.insert(row.text(0));
    return fileNames;
}

} // namespace

void syncDirectory(const QString &dir)
{
    // A rename changes the directory, not the file, so the directory itself has to be synced. This
    // is best effort: a failure is not reported.
    const int fd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

QString titleFromFileName(const QString &fileName)
{
    // Cuts at both kinds of slash, since the name may come from another system:
    // "C:\scans\Bill.PDF" becomes "Bill". A name that is only ".pdf" ends up empty and becomes
    // "Untitled".
    QString title = fileName.section(QLatin1Char('/'), -1).section(QLatin1Char('\\'), -1);
    if (title.endsWith(QLatin1String(".pdf"), Qt::CaseInsensitive))
        title.chop(4);
    // Controls, and the marks that reorder or hide text so that a title shows other than it reads;
    // the joiners that Persian, Indic and emoji text need stay.
    title.removeIf([](QChar c) {
        const char16_t u = c.unicode();
        return c.category() == QChar::Other_Control || (u >= 0x202A && u <= 0x202E) ||
               (u >= 0x2066 && u <= 0x2069) || u == 0x200B || u == 0xFEFF;
    });
    title = title.trimmed().left(kMaxTitleLength);
    return title.isEmpty() ? QStringLiteral("Untitled") : title;
}

DocumentStore::DocumentStore(Database &database, const QString &filesDir, int historyLimit,
                             FileRetention retention)
    : database(database), filesDir(filesDir), historyLimit(historyLimit), retention(retention)
{
    if (!QDir().mkpath(filesDir))
        throw std::runtime_error("cannot create the files folder");
}

void DocumentStore::removeUnlistedFiles()
{
    QSet<QString> listed;
    QHash<QString, FileRow> recorded;
    {
        // The names and rows are read first and the connection is closed before the folder is
        // touched, because forgetFile() below opens one of its own.
        Database::Connection db(database);
        Statement named =
            db.prepare("SELECT file_name FROM documents UNION SELECT file_name FROM versions");
        while (named.next())
            listed.insert(named.text(0));
        Statement file = db.prepare("SELECT name, state, since FROM files");
        while (file.next())
            recorded.insert(file.text(0),
                            {file.text(1) == QLatin1String("retired"), file.integer(2)});
    }
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    QDir dir(filesDir);
    // Hidden files are included so that a probe left behind by answers() is swept as well.
    for (const QFileInfo &file : dir.entryInfoList(QDir::Files | QDir::Hidden)) {
        if (listed.contains(file.fileName()))
            continue;
        // A half-written "NAME.pdf.XXXXXX" is judged by the age in the row of "NAME.pdf", so a
        // save still under way in another instance is left alone until that row expires.
        const auto row = recorded.constFind(recordedName(file.fileName()));
        // A file without any row may be one that another instance has just begun to write.
        const FileRow unrecorded{false, file.lastModified().toSecsSinceEpoch()};
        if (expired(row == recorded.cend() ? unrecorded : *row, now))
            dir.remove(file.fileName());
    }
    // Now the rows without a file, including those whose file the loop above has just removed. A
    // row whose file is still there stays, since it holds the age that the next sweep needs.
    for (auto row = recorded.cbegin(); row != recorded.cend(); ++row) {
        if (expired(*row, now) && !QFile::exists(dir.filePath(row.key())))
            forgetFile(row.key());
    }
}

void DocumentStore::removeRetiredFiles()
{
    QStringList names;
    {
        Database::Connection db(database);
        // The same limit as expired() applies to retired rows: with a grace of 600 seconds and the
        // clock at 5000, rows since 4400 or earlier are due. The names are collected first, as
        // discardFile() opens its own connection.
        Statement row = db.prepare("SELECT name FROM files WHERE state = 'retired' AND since <= ?");
        row.bind(1, QDateTime::currentSecsSinceEpoch() - retention.grace.count());
        while (row.next())
            names.append(row.text(0));
    }
    for (const QString &name : names)
        discardFile(name);
}

Document DocumentStore::add(qint64 ownerId, const QString &title, const QByteArray &pdf, int pages,
                            bool passwordProtected, const QString &operation)
{
    return insertDocument(ownerId, title, writeNewFile(pdf), pages, passwordProtected, operation);
}

Document DocumentStore::add(qint64 ownerId, const QString &title, QTemporaryFile &pdf, int pages,
                            bool passwordProtected, const QString &operation)
{
    return insertDocument(ownerId, title, moveInNewFile(pdf), pages, passwordProtected, operation);
}

std::unique_ptr<QTemporaryFile> DocumentStore::newSpoolFile() const
{
    // The spool file has to be in the files folder itself: moveInNewFile() uses rename, which does
    // not work across file systems.
    return std::make_unique<QTemporaryFile>(filesDir + QLatin1String("/upload-XXXXXX.part"));
}

Document DocumentStore::insertDocument(qint64 ownerId, const QString &title,
                                       const QString &fileName, int pages, bool passwordProtected,
                                       const QString &operation)
{
    // Expects a file that is complete on disk and has a pending row. From here on this method owns
    // it: either the commit names it or the catch block discards it.
    Document document{randomHex(16),     title, pages, now(), 1, fileName, false,
                      passwordProtected, {}};
    try {
        // Read before the transaction begins, so that going through a long PDF does not hold up
        // other writers.
        const std::optional<FileWords> words = readWords(fileName, pages);
        Database::Connection db(database);
        Database::Transaction transaction(db);
        db.prepare("INSERT INTO documents (id, owner_id, title, pages, modified, version, "
                   "file_name, password_protected) VALUES (?, ?, ?, ?, ?, ?, ?, ?)")
            .bind(1, document.id)
            .bind(2, ownerId)
            .bind(3, document.title)
            .bind(4, qint64(document.pages))
            .bind(5, document.modified)
            .bind(6, document.version)
            .bind(7, document.fileName)
            .bind(8, qint64(document.passwordProtected))
            .run();
        // In the same transaction as the insert, so that at any moment the file is either pending
        // or named by a document, and a sweep cannot find it in between.
        db.prepare("DELETE FROM files WHERE name = ?").bind(1, document.fileName).run();
        if (keepsHistory())
            recordState(db, document, operation);
        if (searchIndex)
            searchIndex->record(db, document.id, document.fileName, words);
        transaction.commit();
    } catch (...) {
        // The connection and transaction of the try block are already gone here, so discardFile()
        // can open its own connection without meeting them.
        discardFile(document.fileName);
        throw;
    }
    return document;
}

std::optional<Document> DocumentStore::replace(const Document &current, const QByteArray &pdf,
                                               int pages, const QString &operation,
                                               EditHistory history)
{
    return replaceWithFile(current, writeNewFile(pdf), pages, operation, history);
}

std::optional<Document> DocumentStore::replace(const Document &current, QTemporaryFile &pdf,
                                               int pages, const QString &operation,
                                               EditHistory history)
{
    return replaceWithFile(current, moveInNewFile(pdf), pages, operation, history);
}

std::optional<Document> DocumentStore::replaceWithFile(const Document &current,
                                                       const QString &fileName, int pages,
                                                       const QString &operation,
                                                       EditHistory history)
{
    Document next = current;
    next.fileName = fileName;
    next.pages = pages;
    next.modified = now();
    // The copy would otherwise keep the old version's file in use. The returned document holds no
    // file in use; only find() sets that.
    next.fileInUse.reset();
    QSet<QString> unnamed;
    bool updated = false;
    try {
        const std::optional<FileWords> words = readWords(next.fileName, pages);
        Database::Connection db(database);
        Database::Transaction transaction(db);
        // Looks past the current version because an undo may have left later states. With version
        // 3 current and states up to 5, the next is 6 and not 4, so a number is never given to
        // different content.
        Statement newest = db.prepare("SELECT MAX(version) FROM versions WHERE document_id = ?");
        newest.bind(1, current.id);
        next.version = std::max(current.version, newest.next() ? newest.integer(0) : 0) + 1;
        updated = updateCurrent(db, current, next);
        if (updated) {
            db.prepare("DELETE FROM files WHERE name = ?").bind(1, next.fileName).run();
            // Every state goes. The current file is added by hand, because a document without
            // recorded states has no row in versions that would return its name.
            if (!keepsHistory() || history == EditHistory::Cleared) {
                unnamed =
                    dropStates(db, "DELETE FROM versions WHERE document_id = ? RETURNING file_name",
                               current.id);
                unnamed.insert(current.fileName);
            } else {
                // A document from before history was kept gets its current state first.
                recordState(db, current, QStringLiteral("upload"));
                // The states that a redo could have reached end here: after an undo from 5 to 3,
                // an edit drops 4 and 5.
                unnamed = dropStates(db,
                                     "DELETE FROM versions WHERE document_id = ? AND version > ?"
                                     " RETURNING file_name",
                                     current.id, current.version);
            }
            // Has to come after the deletion above, which would take the new state too, since its
            // version is higher than the current one.
            if (keepsHistory())
                recordState(db, next, operation);
            // The subquery skips the newest historyLimit states and gives the next one. With a
            // limit of 3 and states 7, 6, 5 and 4 it gives 4, so 4 and anything older go. With no
            // more than 3 states it gives nothing, the comparison is never true and no state is
            // deleted.
            unnamed += dropStates(db,
                                  "DELETE FROM versions WHERE document_id = ? AND version <= "
                                  "(SELECT version FROM versions WHERE document_id = ?"
                                  " ORDER BY version DESC LIMIT 1 OFFSET ?) RETURNING file_name",
                                  current.id, current.id, qint64(historyLimit));
            if (searchIndex) {
                searchIndex->record(db, current.id, next.fileName, words);
                searchIndex->forget(db, unnamed);
            }
            // What a redaction removed must not stay on disk, not even for a reader elsewhere.
            if (history == EditHistory::Kept)
                retire(db, unnamed);
            transaction.commit();
        }
    } catch (...) {
        discardFile(next.fileName);
        throw;
    }
    // Once the transaction is over: it held the database's write lock.
    if (!updated) {
        // The document was edited or deleted meanwhile. Nothing was committed, so only the new
        // file and its pending row are left to clear up.
        discardFile(next.fileName);
        return std::nullopt;
    }
    // Kept files have been retired and may have to wait out their grace period. Cleared ones have
    // no retired row and go now, or when their last reader in this process is done.
    if (history == EditHistory::Kept)
        afterRetiring(unnamed);
    else
        removeFiles(unnamed);
    return next;
}

std::optional<Document> DocumentStore::undo(const Document &current)
{
    return moveTo(current, true);
}

std::optional<Document> DocumentStore::redo(const Document &current)
{
    return moveTo(current, false);
}

// Moves to the nearest kept state and writes no file. With states 1, 2 and 4 and 4 current, undo
// gives 2, and redo from there gives 4 again. The states stay as they are; only the document's row
// changes, and it gets a new modified time. Returning before the commit leaves everything
// unchanged.
std::optional<Document> DocumentStore::moveTo(const Document &current, bool back)
{
    Database::Connection db(database);
    Database::Transaction transaction(db);
    Statement state = db.prepare(
        back
            ? "SELECT version, file_name, pages FROM versions WHERE document_id = ? AND version < ?"
              " ORDER BY version DESC LIMIT 1"
            : "SELECT version, file_name, pages FROM versions WHERE document_id = ? AND version > ?"
              " ORDER BY version LIMIT 1");
    state.bind(1, current.id).bind(2, current.version);
    if (!state.next())
        return std::nullopt;
    Document next = current;
    next.version = state.integer(0);
    next.fileName = state.text(1);
    next.pages = int(state.integer(2));
    next.modified = now();
    next.fileInUse.reset();
    if (!updateCurrent(db, current, next))
        return std::nullopt;
    if (searchIndex)
        searchIndex->follow(db, current.id, next.fileName);
    transaction.commit();
    return next;
}

QList<DocumentState> DocumentStore::states(const Document &document)
{
    Database::Connection db(database);
    Statement row = db.prepare("SELECT version, made, operation, pages, file_name FROM versions"
                               " WHERE document_id = ? ORDER BY version DESC");
    row.bind(1, document.id);
    QList<DocumentState> states;
    while (row.next())
        states.append({row.integer(0), row.text(1), row.text(2), int(row.integer(3)), row.text(4)});
    // No states are recorded while history is off, or for a document that has not been edited
    // since it was turned on, so the current version stands in as the only one.
    if (states.isEmpty())
        states.append({document.version, document.modified, QStringLiteral("upload"),
                       document.pages, document.fileName});
    return states;
}

DocumentStore::EditTurn DocumentStore::lockForEditing(const QString &id)
{
    EditTurn turn;
    // Different ids can fall on the same one of the 64 mutexes. That only makes unrelated edits
    // wait for each other, but a thread that already holds a turn must not ask for another: it
    // could block on its own mutex.
    turn.local = std::unique_lock(editLocks[qHash(id) % editLocks.size()]);
    if (database.isShared()) {
        // The same key in every instance: qHash is seeded per process, a digest is not.
        const QByteArray utf8 = id.toUtf8();
        crypto_generichash(reinterpret_cast<unsigned char *>(&turn.key), sizeof turn.key,
                           reinterpret_cast<const unsigned char *>(utf8.constData()), utf8.size(),
                           nullptr, 0);
        // Taken after the mutex, so that threads of this instance queue there first instead of
        // each holding a database connection while it waits. The connection stays open as long as
        // the turn, because the advisory lock belongs to it.
        turn.shared = std::make_unique<Database::Connection>(database);
        turn.shared->lockShared(turn.key);
    }
    return turn;
}

DocumentStore::EditTurn::~EditTurn()
{
    end();
}

void DocumentStore::EditTurn::end()
{
    // Can run twice, first when called and then from the destructor: the reset pointer and
    // owns_lock() make the second run do nothing. The same goes for a turn that has been moved
    // from. The locks are released in the reverse of the order they were taken in.
    if (shared) {
        try {
            shared->unlockShared(key);
        } catch (const DatabaseError &) {
            // The lock went with the connection that held it.
        }
        shared.reset();
    }
    if (local.owns_lock())
        local.unlock();
}

QList<Document> DocumentStore::list(qint64 ownerId)
{
    Database::Connection db(database);
    Statement row =
        db.prepare((QByteArray("SELECT d.id, d.title, d.pages, d.modified, d.version, d.file_name,"
                               " d.password_protected, ") +
                    SearchIndex::kIndexedSql +
                    " FROM documents d WHERE d.owner_id = ? ORDER BY d.modified DESC, d.rowid DESC")
                       .constData());
    row.bind(1, ownerId);
    QList<Document> documents;
    while (row.next()) {
        Document document = documentFromRow(row);
        // PostgreSQL writes a true boolean as "t"; a database that has numbers for truth values
        // gives "1".
        document.indexed = row.text(7) == QLatin1String("1") || row.text(7) == QLatin1String("t");
        documents.append(document);
    }
    return documents;
}

std::optional<FileWords> DocumentStore::readWords(const QString &fileName, int pages)
{
    if (!searchIndex)
        return std::nullopt;
    return searchIndex->read(filesDir + QLatin1Char('/') + fileName, pages);
}

qint64 DocumentStore::bytesUsed(qint64 ownerId)
{
    QStringList fileNames;
    {
        Database::Connection db(database);
        // With history on, the current file is named both by the document and by its state. UNION
        // removes the duplicate, so its size counts once. The sizes are read after the connection
        // is closed, and a file that is gone counts as 0.
        Statement row = db.prepare(
            "SELECT file_name FROM documents WHERE owner_id = ? UNION SELECT v.file_name FROM"
            " versions v JOIN documents d ON d.id = v.document_id WHERE d.owner_id = ?");
        row.bind(1, ownerId).bind(2, ownerId);
        while (row.next())
            fileNames.append(row.text(0));
    }
    qint64 bytes = 0;
    for (const QString &fileName : fileNames)
        bytes += QFileInfo(filesDir + QLatin1Char('/') + fileName).size();
    return bytes;
}

std::optional<Document> DocumentStore::find(qint64 ownerId, const QString &id)
{
    // An edit that commits between reading the row and marking its file in use may have removed
    // the file already: then the row names the next version, and reading it again finds that.
    for (int attempt = 0;; ++attempt) {
        std::optional<Document> document;
        {
            Database::Connection db(database);
            Statement row = db.prepare(
                (QByteArray(kSelectColumns) + " WHERE id = ? AND owner_id = ?").constData());
            row.bind(1, id).bind(2, ownerId);
            if (!row.next())
                return std::nullopt;
            document = documentFromRow(row);
        }
        // Has to come before the check that the file exists. Once it is counted, removeFile() puts
        // off its removal, so a file seen after this stays for as long as the document is held, as
        // far as this process is concerned.
        document->fileInUse = useFile(document->fileName);
        // Three reads at most. The third result is returned even without its file, so a row whose
        // file is really lost does not loop forever, and opening the file can still fail for the
        // caller.
        if (attempt == 2 || QFile::exists(pathOf(*document)))
            return document;
    }
}

bool DocumentStore::remove(qint64 ownerId, const QString &id)
{
    QSet<QString> unnamed;
    {
        Database::Connection db(database);
        Database::Transaction transaction(db);
        // The states go first, because the owner is checked through the documents row, which the
        // next statement deletes. For another user's document neither statement matches, and the
        // method returns false without a commit.
        unnamed = dropStates(db,
                             "DELETE FROM versions WHERE document_id = ? AND document_id IN"
                             " (SELECT id FROM documents WHERE owner_id = ?) RETURNING file_name",
                             id, ownerId);
        Statement row =
            db.prepare("DELETE FROM documents WHERE id = ? AND owner_id = ? RETURNING file_name");
        row.bind(1, id).bind(2, ownerId);
        if (!row.next())
            return false;
        unnamed.insert(row.text(0));
        while (row.next()) {
        }
        if (searchIndex) {
            searchIndex->drop(db, id);
            searchIndex->forget(db, unnamed);
        }
        // Part of the same transaction, so a deletion that is rolled back does not leave its files
        // marked as retired.
        retire(db, unnamed);
        transaction.commit();
    }
    afterRetiring(unnamed);
    return true;
}

QString DocumentStore::pathOf(const Document &document) const
{
    return filesDir + QLatin1Char('/') + document.fileName;
}

QString DocumentStore::pathOf(const DocumentState &state) const
{
    return filesDir + QLatin1Char('/') + state.fileName;
}

bool DocumentStore::answers()
{
    try {
        Database::Connection db(database);
        if (!db.prepare("SELECT 1").next())
            return false;
    } catch (const DatabaseError &) {
        return false;
    }
    // Writes a byte and flushes it, since a folder can accept a new file and still have no room
    // for data. The probe removes itself when it goes out of scope.
    QTemporaryFile probe(filesDir + QLatin1String("/.probe-XXXXXX"));
    return probe.open() && probe.write("1", 1) == 1 && probe.flush();
}

std::shared_ptr<const QString> DocumentStore::useFile(const QString &fileName)
{
    {
        std::lock_guard lock(filesInUseMutex);
        // Each call adds one use, and the copies of the pointer it returns share that use. The
        // deleter runs when the last copy goes; it uses this store, so no such pointer may outlive
        // it.
        ++filesInUse[fileName];
    }
    return std::shared_ptr<const QString>(new QString(fileName), [this](const QString *name) {
        {
            std::lock_guard lock(filesInUseMutex);
            if (--filesInUse[*name] == 0) {
                filesInUse.remove(*name);
                // The last use is over: a removal that removeFile() put off meanwhile is done now.
                // The mutex is still held, so no new use can begin between the count and the
                // removal.
                if (removalsWaiting.remove(*name))
                    QFile::remove(filesDir + QLatin1Char('/') + *name);
            }
        }
        delete name;
    });
}

void DocumentStore::recordPending(const QString &fileName)
{
    // Outside any larger transaction, so the row is visible to other instances before the caller
    // creates the file. It stays until the transaction that names the file, or discardFile(),
    // deletes it.
    Database::Connection db(database);
    db.prepare("INSERT INTO files (name, state, since) VALUES (?, 'pending', ?)")
        .bind(1, fileName)
        .bind(2, QDateTime::currentSecsSinceEpoch())
        .run();
}

QString DocumentStore::writeNewFile(const QByteArray &pdf)
{
    const QString fileName = randomHex(16) + QLatin1String(".pdf");
    recordPending(fileName);
    // The data goes to a temporary name and commit() renames it, so the final name never shows a
    // partial PDF. A short write counts as a failure too.
    QSaveFile file(filesDir + QLatin1Char('/') + fileName);
    if (!file.open(QIODevice::WriteOnly) || file.write(pdf) != pdf.size() || !file.commit()) {
        discardFile(fileName);
        throw std::runtime_error("cannot write a document file");
    }
    syncDirectory(filesDir);
    return fileName;
}

QString DocumentStore::moveInNewFile(QTemporaryFile &file)
{
    const QString fileName = randomHex(16) + QLatin1String(".pdf");
    recordPending(fileName);
    const QString target = filesDir + QLatin1Char('/') + fileName;
    // The order matters: Qt's buffer is flushed to the system, the content is synced to disk, and
    // only then does the file get its final name. Renamed earlier, it could be left under that
    // name without its content after a power cut.
    if (!file.flush() || ::fsync(file.handle()) != 0 ||
        ::rename(QFile::encodeName(file.fileName()).constData(),
                 QFile::encodeName(target).constData()) != 0) {
        discardFile(fileName);
        throw std::runtime_error("cannot store a document file");
    }
    // The file has left its temporary path, so there is nothing to remove there. On a failure
    // above this is not reached, and the temporary file still cleans up after itself.
    file.setAutoRemove(false);
    syncDirectory(filesDir);
    return fileName;
}

void DocumentStore::removeFile(const QString &fileName)
{
    // Held across both the check and the removal; otherwise useFile() could count a new reader in
    // between, and that reader would lose its file.
    std::lock_guard lock(filesInUseMutex);
    if (filesInUse.contains(fileName))
        removalsWaiting.insert(fileName);
    else
        QFile::remove(filesDir + QLatin1Char('/') + fileName);
}

void DocumentStore::retire(Database::Connection &db, const QSet<QString> &fileNames)
{
    if (retention.grace.count() == 0)
        return;
    // These names have no row yet: their pending rows were deleted when a document first named
    // them.
    for (const QString &fileName : fileNames) {
        db.prepare("INSERT INTO files (name, state, since) VALUES (?, 'retired', ?)")
            .bind(1, fileName)
            .bind(2, QDateTime::currentSecsSinceEpoch())
            .run();
    }
}

void DocumentStore::afterRetiring(const QSet<QString> &fileNames)
{
    // With a grace period the names just retired are usually not due yet; this call takes those
    // that earlier edits and deletions left behind.
    if (retention.grace.count() > 0)
        removeRetiredFiles();
    else
        removeFiles(fileNames);
}

void DocumentStore::removeFiles(const QSet<QString> &fileNames)
{
    for (const QString &fileName : fileNames)
        removeFile(fileName);
}

void DocumentStore::discardFile(const QString &fileName)
{
    // The file goes before its row. Stopped in between, this leaves a row without a file, which
    // removeUnlistedFiles() clears once it has expired.
    removeFile(fileName);
    forgetFile(fileName);
}

void DocumentStore::forgetFile(const QString &fileName)
{
    // Also called while another exception is being handled, so a database error must not get out
    // and replace the one that tells what went wrong.
    try {
        Database::Connection db(database);
        db.prepare("DELETE FROM files WHERE name = ?").bind(1, fileName).run();
    } catch (const DatabaseError &) {
        // The row outlives its file; the start-up sweep forgets it later.
    }
}

bool DocumentStore::expired(const FileRow &row, qint64 now) const
{
    // The limit itself counts as expired: with 60 seconds to keep and since at 1000, a row is kept
    // at 1059 and expired at 1060. With 0 seconds it expires at once.
    const std::chrono::seconds keep = row.retired ? retention.grace : retention.unfinishedAfter;
    return now - row.since >= keep.count();
}
