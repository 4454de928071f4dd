/*
 * Copies the tables and then the document files of a SQLite store to a PostgreSQL one, comparing
 * digests of both sides. One transaction on each store spans the whole run: copyRows inserts
 * through the target connection and summarise reads the rows back through it. The commit comes
 * last, so a return before it skips the commit. Files are written outside the transaction and stay
 * in the target folder when a run fails.
 */
#include "migration.h"

#include "database.h"
#include "documentstore.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>
#include <optional>
#include <vector>

namespace {

struct Table {
    const char *name;
    // The same names in both stores: PostgreSQL's documents keep SQLite's rowid as a column.
    const char *columns;
    // Zero-based position of the binary column within columns, or -1 for none; in page_words it is
    // 3, words.
    int blobColumn;
};

// Rows are copied in this order, so users precede the tokens and documents that carry their ids,
// and documents precede versions and search_pages.
const Table kTables[] = {
    {"users", "id, email, name, plan_label, included, password_hash", -1},
    {"tokens", "hash, user_id, created", 0},
    {"documents",
     "rowid, id, owner_id, title, pages, modified, version, file_name, password_protected", -1},
    {"versions", "document_id, version, file_name, made, operation, pages", -1},
    {"files", "name, state, since", -1},
    // The search index: every version's words, the OCR still to do, and the current versions'
    // page texts (PostgreSQL derives its full-text vectors from them).
    {"page_words", "file_name, page, source, words", 3},
    {"ocr_queue", "file_name, page, queued, claimed_until", -1},
    {"search_pages", "id, document_id, page, text, folded", -1},
};

// Identity columns, whose next value must follow the rows copied in.
const char *const kIdentities[] = {
    "SELECT setval(pg_get_serial_sequence('users', 'id'), max(id)) FROM users",
    "SELECT setval(pg_get_serial_sequence('documents', 'rowid'), max(rowid)) FROM documents",
    "SELECT setval(pg_get_serial_sequence('search_pages', 'id'), max(id)) FROM search_pages",
};

struct Summary {
    qint64 rows = 0;
    QByteArray checksum;
};

int columnCount(const Table &table)
{
    // Counts commas, so columns must stay a list of plain names: "hash, user_id, created" has two
    // commas and gives 3.
    return int(QByteArray(table.columns).count(',')) + 1;
}

// Everything but the blob is read as text, so a number enters the digest as characters, not in a
// store's binary form.
QByteArray valueOf(const Statement &row, const Table &table, int column)
{
    return column == table.blobColumn ? row.blob(column) : row.text(column).toUtf8();
}

QByteArray selectAll(const Table &table)
{
    return QByteArray("SELECT ") + table.columns + " FROM " + table.name;
}

// A digest of every row that does not depend on the order the store returns them in.
Summary summarise(Database::Connection &db, const Table &table)
{
    std::vector<QByteArray> digests;
    Statement row = db.prepare(selectAll(table).constData());
    while (row.next()) {
        QCryptographicHash hash(QCryptographicHash::Sha256);
        for (int column = 0; column < columnCount(table); ++column) {
            const QByteArray value = valueOf(row, table, column);
            // The length prefix keeps column borders in the digest: "ab", "c" hashes as 2:ab1:c
            // and "a", "bc" as 1:a2:bc, which would otherwise both be abc.
            hash.addData(QByteArray::number(value.size()) + ':');
            hash.addData(value);
        }
        digests.push_back(hash.result());
    }
    // Identical rows keep a digest each, so a lost duplicate still changes the result.
    std::sort(digests.begin(), digests.end());
    QCryptographicHash all(QCryptographicHash::Sha256);
    for (const QByteArray &digest : digests)
        all.addData(digest);
    return {qint64(digests.size()), all.result().toHex()};
}

void copyRows(Database::Connection &from, Database::Connection &to, const Table &table)
{
    QByteArray insert =
        QByteArray("INSERT INTO ") + table.name + " (" + table.columns + ") VALUES (";
    for (int column = 0; column < columnCount(table); ++column)
        insert += column == 0 ? "?" : ", ?";
    insert += ')';
    Statement row = from.prepare(selectAll(table).constData());
    while (row.next()) {
        Statement copy = to.prepare(insert.constData());
        for (int column = 0; column < columnCount(table); ++column) {
            // Parameters are numbered from one, columns from zero.
            if (column == table.blobColumn)
                copy.bind(column + 1, row.blob(column));
            else
                copy.bind(column + 1, row.text(column));
        }
        copy.run();
    }
}

// No value when the file cannot be opened or read; an empty file still has a digest.
std::optional<QByteArray> fileChecksum(const QString &path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return std::nullopt;
    return hash.result().toHex();
}

// QSaveFile puts the new file in place only on commit(), so a failure part way leaves a file
// already at the target path untouched.
bool copyFile(const QString &from, const QString &to)
{
    QFile source(from);
    QSaveFile target(to);
    if (!source.open(QIODevice::ReadOnly) || !target.open(QIODevice::WriteOnly))
        return false;
    while (!source.atEnd()) {
        const QByteArray chunk = source.read(1024 * 1024);
        // An empty chunk before the end means that reading failed; going on would loop forever.
        if (chunk.isEmpty() || target.write(chunk) != chunk.size())
            return false;
    }
    return target.commit();
}

} // namespace

bool migrateFromSqlite(const QString &sourceDir, const QString &databaseUrl,
                       const QString &targetDataDir, std::ostream &report)
{
    const QString sourceFiles = sourceDir + QLatin1String("/files");
    const QString targetFiles = targetDataDir + QLatin1String("/files");
    if (!QFile::exists(sourceDir + QLatin1String("/corvane.db"))) {
        report << "no service database in " << sourceDir.toStdString() << std::endl;
        return false;
    }
    Database source(sourceDir + QLatin1String("/corvane.db"));
    Database target(databaseUrl);
    Database::Connection from(source);
    Database::Connection to(target);
    // The source stays still while it is read: a service still running on it waits.
    Database::Transaction reading(from);
    Database::Transaction writing(to);

    // All tables are checked before the first row is inserted.
    for (const Table &table : kTables) {
        Statement count =
            to.prepare((QByteArray("SELECT count(*) FROM ") + table.name).constData());
        if (count.next() && count.integer(0) > 0) {
            report << "the database already holds " << table.name << "; migrate into an empty one"
                   << std::endl;
            return false;
        }
    }

    // A mismatch does not end the loop, so the report covers every table.
    bool same = true;
    for (const Table &table : kTables) {
        copyRows(from, to, table);
        const Summary before = summarise(from, table);
        const Summary after = summarise(to, table);
        const bool match = before.rows == after.rows && before.checksum == after.checksum;
        report << table.name << ": " << before.rows << " rows, " << after.rows << " copied, sha256 "
               << before.checksum.toStdString() << (match ? " matches" : " DIFFERS") << std::endl;
        same = same && match;
    }
    // Inserting explicit ids does not advance a sequence. With a highest id of 41, setval makes
    // the next one 42; for an empty table max is NULL and setval does nothing.
    for (const char *identity : kIdentities)
        to.prepare(identity).next();

    if (!QDir().mkpath(targetFiles)) {
        report << "cannot make the files folder " << targetFiles.toStdString() << std::endl;
        return false;
    }
    // Compared after mkpath because canonicalFilePath is empty for a missing path. In a shared
    // folder nothing is copied, but each file must still be readable.
    const bool sameFolder =
        QFileInfo(sourceFiles).canonicalFilePath() == QFileInfo(targetFiles).canonicalFilePath();
    qint64 files = 0;
    qint64 matching = 0;
    // UNION drops duplicates, so a file named by both a document and a version is counted once.
    Statement named =
        from.prepare("SELECT file_name FROM documents UNION SELECT file_name FROM versions");
    while (named.next()) {
        const QString name = named.text(0);
        // File names were chosen by the service, but a damaged database must not reach outside.
        if (name.contains(QLatin1Char('/')) || name.startsWith(QLatin1Char('.'))) {
            report << "a document names the file \"" << name.toStdString() << "\"" << std::endl;
            return false;
        }
        ++files;
        const QString sourcePath = sourceFiles + QLatin1Char('/') + name;
        const QString targetPath = targetFiles + QLatin1Char('/') + name;
        const std::optional<QByteArray> original = fileChecksum(sourcePath);
        const bool copied = sameFolder || (original && copyFile(sourcePath, targetPath));
        const std::optional<QByteArray> copy = fileChecksum(targetPath);
        // Two missing checksums compare equal, so original must be tested as well.
        if (copied && original && copy == original)
            ++matching;
        else
            report << "file " << name.toStdString() << (original ? " differs" : " is missing")
                   << std::endl;
    }
    report << "document files: " << files << ", " << matching << " copied with matching sha256"
           << std::endl;
    // Done before the commit, so that no committed row is ahead of the files it names.
    syncDirectory(targetFiles);
    // A store without documents passes with 0 of 0 files.
    if (!same || matching != files) {
        report << "nothing was committed" << std::endl;
        return false;
    }
    writing.commit();
    report << "done" << std::endl;
    return true;
}
