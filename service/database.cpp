/*
 * Wraps SQLite for use from several threads. A Connection takes an idle handle from the Database's
 * pool, or opens a new one, and puts it back when destroyed. Statements run on that handle and
 * turn unexpected result codes into DatabaseError. A Transaction must end before its Connection,
 * so that its rollback happens while the handle is still borrowed.
 */
#include "database.h"

#include <sqlite3.h>

namespace {

// Runs at each start, so every statement must tolerate what already exists. NOCASE makes addresses
// that differ only in ASCII case count as duplicates.
const char kSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS users (
    id INTEGER PRIMARY KEY,
    email TEXT NOT NULL UNIQUE COLLATE NOCASE,
    name TEXT NOT NULL,
    plan_label TEXT NOT NULL,
    included INTEGER NOT NULL,
    password_hash TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS tokens (
    hash BLOB PRIMARY KEY,
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    created TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS documents (
    id TEXT PRIMARY KEY,
    owner_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    title TEXT NOT NULL,
    pages INTEGER NOT NULL,
    modified TEXT NOT NULL,
    version INTEGER NOT NULL,
    file_name TEXT NOT NULL UNIQUE,
    password_protected INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS documents_by_owner ON documents(owner_id, modified);
CREATE TABLE IF NOT EXISTS versions (
    document_id TEXT NOT NULL REFERENCES documents(id) ON DELETE CASCADE,
    version INTEGER NOT NULL,
    file_name TEXT NOT NULL UNIQUE,
    made TEXT NOT NULL,
    operation TEXT NOT NULL,
    pages INTEGER NOT NULL,
    PRIMARY KEY (document_id, version)
);
)sql";

void closeHandle(sqlite3 *handle)
{
    sqlite3_close_v2(handle);
}

} // namespace

Statement::Statement(sqlite3 *db, const char *sql) : db(db)
{
    // A failed prepare leaves `statement` null, so throwing here, which skips the destructor,
    // leaks nothing.
    check(sqlite3_prepare_v2(db, sql, -1, &statement, nullptr), SQLITE_OK);
}

Statement::~Statement()
{
    sqlite3_finalize(statement);
}

Statement &Statement::bind(int index, const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    // SQLITE_TRANSIENT makes SQLite copy the bytes, as `utf8` is gone when this returns.
    check(sqlite3_bind_text(statement, index, utf8.constData(), utf8.size(), SQLITE_TRANSIENT),
          SQLITE_OK);
    return *this;
}

Statement &Statement::bind(int index, const QByteArray &blob)
{
    check(sqlite3_bind_blob(statement, index, blob.constData(), blob.size(), SQLITE_TRANSIENT),
          SQLITE_OK);
    return *this;
}

Statement &Statement::bind(int index, qint64 value)
{
    check(sqlite3_bind_int64(statement, index, value), SQLITE_OK);
    return *this;
}

bool Statement::next()
{
    const int result = sqlite3_step(statement);
    if (result == SQLITE_ROW)
        return true;
    check(result, SQLITE_DONE);
    return false;
}

void Statement::run()
{
    // A row counts as a failure here too, since only SQLITE_DONE is accepted.
    check(sqlite3_step(statement), SQLITE_DONE);
}

QString Statement::text(int column) const
{
    // The text is fetched before its length, so that the length is that of the UTF-8 form. A NULL
    // column gives a null pointer and length 0, hence an empty string.
    const auto *utf8 = reinterpret_cast<const char *>(sqlite3_column_text(statement, column));
    return QString::fromUtf8(utf8, sqlite3_column_bytes(statement, column));
}

qint64 Statement::integer(int column) const
{
    return sqlite3_column_int64(statement, column);
}

void Statement::check(int result, int expected) const
{
    if (result != expected)
        throw DatabaseError(sqlite3_errmsg(db));
}

Database::Database(const QString &path) : path(path.toUtf8())
{
    sqlite3 *handle = open();
    try {
        createSchema(handle);
    } catch (...) {
        // The destructor does not run when the constructor throws, so the handle is closed here.
        closeHandle(handle);
        throw;
    }
    idle.push_back(handle);
}

Database::~Database()
{
    // Only returned handles are closed, so every Connection must be gone by now.
    for (sqlite3 *handle : idle)
        closeHandle(handle);
}

sqlite3 *Database::open()
{
    sqlite3 *handle = nullptr;
    // NOMUTEX drops SQLite's own locking per connection, which holds as long as one thread at a
    // time uses a handle.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path.constData(), &handle, flags, nullptr) != SQLITE_OK) {
        // A failed open usually still yields a handle that must be closed; its message is copied
        // first, because closing frees it.
        const std::string message = handle ? sqlite3_errmsg(handle) : "out of memory";
        closeHandle(handle);
        throw DatabaseError("cannot open the database: " + message);
    }
    // A statement that meets another connection's lock retries for up to 10 seconds before it
    // fails.
    sqlite3_busy_timeout(handle, 10000);
    // Foreign keys are set per connection and are normally off; without them the ON DELETE CASCADE
    // clauses do nothing.
    const char *settings = "PRAGMA foreign_keys = ON; PRAGMA synchronous = FULL;";
    if (sqlite3_exec(handle, settings, nullptr, nullptr, nullptr) != SQLITE_OK) {
        const std::string message = sqlite3_errmsg(handle);
        closeHandle(handle);
        throw DatabaseError(message);
    }
    return handle;
}

void Database::createSchema(sqlite3 *handle)
{
    // WAL lets readers carry on while one connection writes.
    for (const char *sql : {"PRAGMA journal_mode = WAL;", kSchema}) {
        if (sqlite3_exec(handle, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
            throw DatabaseError(sqlite3_errmsg(handle));
    }
    // Databases made before documents could be protected lack the column.
    bool hasProtectedColumn = false;
    {
        // The inner block finalizes this query before the table is altered.
        Statement column(handle, "SELECT 1 FROM pragma_table_info('documents')"
                                 " WHERE name = 'password_protected'");
        hasProtectedColumn = column.next();
    }
    if (!hasProtectedColumn)
        Statement(handle, "ALTER TABLE documents ADD COLUMN password_protected INTEGER NOT NULL "
                          "DEFAULT 0")
            .run();
}

Database::Connection::Connection(Database &database) : database(database), handle(nullptr)
{
    {
        std::lock_guard lock(database.mutex);
        if (!database.idle.empty()) {
            handle = database.idle.back();
            database.idle.pop_back();
        }
    }
    // Opened outside the mutex, so that a slow open does not hold up other borrowers. Nothing caps
    // the count: the pool grows to the most connections in use at once.
    if (!handle)
        handle = database.open();
}

Database::Connection::~Connection()
{
    std::lock_guard lock(database.mutex);
    database.idle.push_back(handle);
}

void Database::Connection::execute(const char *sql)
{
    prepare(sql).run();
}

Database::Transaction::Transaction(Connection &connection) : connection(connection)
{
    // IMMEDIATE takes the write lock at the start, where the busy timeout applies. A deferred
    // transaction that reads first can fail at its first write without waiting.
    connection.execute("BEGIN IMMEDIATE");
}

Database::Transaction::~Transaction()
{
    if (!done) {
        try {
            connection.execute("ROLLBACK");
        } catch (const DatabaseError &) {
            // SQLite has already rolled the transaction back when ROLLBACK itself fails.
        }
    }
}

void Database::Transaction::commit()
{
    connection.execute("COMMIT");
    // Set only once COMMIT succeeds, so a failed one is still rolled back by the destructor.
    done = true;
}
