#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <variant>
#include <vector>

struct sqlite3;
struct pg_conn;

class DatabaseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One prepared statement; every value goes in through bind(), never into the SQL text. Parameters
// are written `?` and numbered from 1 in either store.
class Statement {
public:
    class Backend;

    Statement(sqlite3 *db, const char *sql);
    Statement(pg_conn *db, const char *sql);
    ~Statement();
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    Statement &bind(int index, const QString &text);
    Statement &bind(int index, const QByteArray &blob);
    Statement &bind(int index, qint64 value);

    // Steps once: true while a row is available.
    bool next();
    // Runs a statement that returns no rows.
    void run();

    QString text(int column) const;
    qint64 integer(int column) const;
    QByteArray blob(int column) const;

private:
    std::unique_ptr<Backend> backend;
};

// The service's database, used from many worker threads: each thread borrows a connection of its
// own from a small pool for as long as it needs one. A `postgresql://` (or `postgres://`) location
// is a PostgreSQL server that several instances of the service share; anything else is the path
// of a SQLite file that one instance owns.
class Database {
public:
    explicit Database(const QString &location);
    ~Database();
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;

    static bool isServerLocation(const QString &location);
    bool isShared() const { return shared; }

    class Connection {
    public:
        explicit Connection(Database &database);
        ~Connection();
        Connection(const Connection &) = delete;
        Connection &operator=(const Connection &) = delete;

        Statement prepare(const char *sql);
        // Runs SQL that returns no rows; on PostgreSQL it may hold several statements.
        void execute(const char *sql);
        bool isShared() const { return database.shared; }
        // PostgreSQL only: waits for the advisory lock `key` and holds it until unlockShared() or
        // until this connection ends.
        void lockShared(qint64 key);
        void unlockShared(qint64 key);
        // Statements on this connection fail with DatabaseError once `deadline` has passed,
        // until the connection goes back to the pool. PostgreSQL bounds each statement by the
        // time left when this is called.
        void limitTime(std::chrono::steady_clock::time_point deadline);

    private:
        friend class Database;
        Database &database;
        std::variant<sqlite3 *, pg_conn *> handle;
        std::optional<std::chrono::steady_clock::time_point> timeLimit;
    };

    // Groups writes so that they land together or not at all; rolls back unless committed.
    class Transaction {
    public:
        explicit Transaction(Connection &connection);
        ~Transaction();
        void commit();

    private:
        Connection &connection;
        bool done = false;
    };

private:
    using Handle = std::variant<sqlite3 *, pg_conn *>;

    Handle open();
    static void close(Handle handle);
    void createSchema(Connection &connection);
    void upgradeSharedSchema(Connection &connection);

    const QByteArray location;
    const bool shared;
    std::mutex mutex;
    std::vector<Handle> idle;
};
