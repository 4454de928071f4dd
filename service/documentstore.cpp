#include "documentstore.h"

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
    const qsizetype end = fileName.indexOf(QLatin1String(".pdf"));
    return end < 0 ? fileName : fileName.left(end + 4);
}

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
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

Document documentFromRow(const Statement &row)
{
    return {row.text(0),    row.text(1), int(row.integer(2)), row.text(3),
            row.integer(4), row.text(5), row.integer(6) != 0};
}

} // namespace

void syncDirectory(const QString &dir)
{
    const int fd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

QString titleFromFileName(const QString &fileName)
{
    QString title = fileName.section(QLatin1Char('/'), -1).section(QLatin1Char('\\'), -1);
    if (title.endsWith(QLatin1String(".pdf"), Qt::CaseInsensitive))
        title.chop(4);
    title.removeIf([](QChar c) { return c.category() == QChar::Other_Control; });
    title = title.trimmed().left(kMaxTitleLength);
    return title.isEmpty() ? QStringLiteral("Untitled") : title;
}

DocumentStore::DocumentStore(Database &database, const QString &filesDir, FileRetention retention)
    : database(database), filesDir(filesDir), retention(retention)
{
    if (!QDir().mkpath(filesDir))
        throw std::runtime_error("cannot create the files folder");
}

void DocumentStore::removeUnlistedFiles()
{
    QSet<QString> listed;
    QHash<QString, FileRow> recorded;
    {
        Database::Connection db(database);
        Statement document = db.prepare("SELECT file_name FROM documents");
        while (document.next())
            listed.insert(document.text(0));
        Statement file = db.prepare("SELECT name, state, since FROM files");
        while (file.next())
            recorded.insert(file.text(0),
                            {file.text(1) == QLatin1String("retired"), file.integer(2)});
    }
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    QDir dir(filesDir);
    for (const QFileInfo &file : dir.entryInfoList(QDir::Files | QDir::Hidden)) {
        if (listed.contains(file.fileName()))
            continue;
        const auto row = recorded.constFind(recordedName(file.fileName()));
        // A file without any row may be one that another instance has just begun to write.
        const FileRow unrecorded{false, file.lastModified().toSecsSinceEpoch()};
        if (expired(row == recorded.cend() ? unrecorded : *row, now))
            dir.remove(file.fileName());
    }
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
        Statement row = db.prepare("SELECT name FROM files WHERE state = 'retired' AND since <= ?");
        row.bind(1, QDateTime::currentSecsSinceEpoch() - retention.grace.count());
        while (row.next())
            names.append(row.text(0));
    }
    for (const QString &name : names)
        discardFile(name);
}

Document DocumentStore::add(qint64 ownerId, const QString &title, const QByteArray &pdf, int pages,
                            bool passwordProtected)
{
    Document document{randomHex(16), title, pages, now(), 1, writeNewFile(pdf), passwordProtected};
    try {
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
        db.prepare("DELETE FROM files WHERE name = ?").bind(1, document.fileName).run();
        transaction.commit();
    } catch (...) {
        discardFile(document.fileName);
        throw;
    }
    return document;
}

std::optional<Document> DocumentStore::replace(const Document &current, const QByteArray &pdf,
                                               int pages)
{
    Document next = current;
    next.fileName = writeNewFile(pdf);
    next.pages = pages;
    next.modified = now();
    next.version = current.version + 1;
    bool updated = false;
    try {
        Database::Connection db(database);
        Database::Transaction transaction(db);
        Statement row = db.prepare("UPDATE documents SET file_name = ?, pages = ?, modified = ?,"
                                   " version = ? WHERE id = ? AND version = ? RETURNING id");
        row.bind(1, next.fileName)
            .bind(2, qint64(next.pages))
            .bind(3, next.modified)
            .bind(4, next.version)
            .bind(5, current.id)
            .bind(6, current.version);
        updated = row.next();
        while (row.next()) {
        }
        if (updated) {
            db.prepare("DELETE FROM files WHERE name = ?").bind(1, next.fileName).run();
            retire(db, current.fileName);
        }
        transaction.commit();
    } catch (...) {
        discardFile(next.fileName);
        throw;
    }
    if (!updated) {
        discardFile(next.fileName);
        return std::nullopt;
    }
    afterRetiring(current.fileName);
    return next;
}

DocumentStore::EditTurn DocumentStore::lockForEditing(const QString &id)
{
    EditTurn turn;
    turn.local = std::unique_lock(editLocks[qHash(id) % editLocks.size()]);
    if (database.isShared()) {
        // The same key in every instance: qHash is seeded per process, a digest is not.
        const QByteArray utf8 = id.toUtf8();
        crypto_generichash(reinterpret_cast<unsigned char *>(&turn.key), sizeof turn.key,
                           reinterpret_cast<const unsigned char *>(utf8.constData()), utf8.size(),
                           nullptr, 0);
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
    Statement row = db.prepare(
        (QByteArray(kSelectColumns) + " WHERE owner_id = ? ORDER BY modified DESC, rowid DESC")
            .constData());
    row.bind(1, ownerId);
    QList<Document> documents;
    while (row.next())
        documents.append(documentFromRow(row));
    return documents;
}

std::optional<Document> DocumentStore::find(qint64 ownerId, const QString &id)
{
    Database::Connection db(database);
    Statement row =
        db.prepare((QByteArray(kSelectColumns) + " WHERE id = ? AND owner_id = ?").constData());
    row.bind(1, id).bind(2, ownerId);
    if (!row.next())
        return std::nullopt;
    return documentFromRow(row);
}

bool DocumentStore::remove(qint64 ownerId, const QString &id)
{
    QString fileName;
    {
        Database::Connection db(database);
        Database::Transaction transaction(db);
        Statement row =
            db.prepare("DELETE FROM documents WHERE id = ? AND owner_id = ? RETURNING file_name");
        row.bind(1, id).bind(2, ownerId);
        if (!row.next())
            return false;
        fileName = row.text(0);
        while (row.next()) {
        }
        retire(db, fileName);
        transaction.commit();
    }
    afterRetiring(fileName);
    return true;
}

QString DocumentStore::pathOf(const Document &document) const
{
    return filesDir + QLatin1Char('/') + document.fileName;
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
    QTemporaryFile probe(filesDir + QLatin1String("/.probe-XXXXXX"));
    return probe.open() && probe.write("1", 1) == 1 && probe.flush();
}

QString DocumentStore::writeNewFile(const QByteArray &pdf)
{
    const QString fileName = randomHex(16) + QLatin1String(".pdf");
    // Recorded before it exists, so that no other instance's sweep takes it for a leftover.
    {
        Database::Connection db(database);
        db.prepare("INSERT INTO files (name, state, since) VALUES (?, 'pending', ?)")
            .bind(1, fileName)
            .bind(2, QDateTime::currentSecsSinceEpoch())
            .run();
    }
    QSaveFile file(filesDir + QLatin1Char('/') + fileName);
    if (!file.open(QIODevice::WriteOnly) || file.write(pdf) != pdf.size() || !file.commit()) {
        discardFile(fileName);
        throw std::runtime_error("cannot write a document file");
    }
    syncDirectory(filesDir);
    return fileName;
}

void DocumentStore::retire(Database::Connection &db, const QString &fileName)
{
    if (retention.grace.count() == 0)
        return;
    db.prepare("INSERT INTO files (name, state, since) VALUES (?, 'retired', ?)")
        .bind(1, fileName)
        .bind(2, QDateTime::currentSecsSinceEpoch())
        .run();
}

void DocumentStore::afterRetiring(const QString &fileName)
{
    if (retention.grace.count() == 0)
        QFile::remove(filesDir + QLatin1Char('/') + fileName);
    else
        removeRetiredFiles();
}

void DocumentStore::discardFile(const QString &fileName)
{
    QFile::remove(filesDir + QLatin1Char('/') + fileName);
    forgetFile(fileName);
}

void DocumentStore::forgetFile(const QString &fileName)
{
    try {
        Database::Connection db(database);
        db.prepare("DELETE FROM files WHERE name = ?").bind(1, fileName).run();
    } catch (const DatabaseError &) {
        // The row outlives its file; the start-up sweep forgets it later.
    }
}

bool DocumentStore::expired(const FileRow &row, qint64 now) const
{
    const std::chrono::seconds keep = row.retired ? retention.grace : retention.unfinishedAfter;
    return now - row.since >= keep.count();
}
