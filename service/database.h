#pragma once

#include <QByteArray>
#include <QString>

#include <mutex>
#include <stdexcept>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

class DatabaseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One prepared statement; every value goes in through bind(), never into the SQL text.
class Statement {
public:
    Statement(sqlite3 *db, const char *sql);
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

private:
    void check(int result, int expected) const;

    sqlite3 *db;
    sqlite3_stmt *statement = nullptr;
};

// The service's SQLite database, used from many worker threads: each thread borrows a connection
// of its own from a small pool for as long as it needs one.
class Database {
public:
    explicit Database(const QString &path);
    ~Database();
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;

    class Connection {
    public:
        explicit Connection(Database &database);
        ~Connection();
        Connection(const Connection &) = delete;
        Connection &operator=(const Connection &) = delete;

        Statement prepare(const char *sql) { return Statement(handle, sql); }
        void execute(const char *sql);

    private:
        Database &database;
        sqlite3 *handle;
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
    sqlite3 *open();
    void createSchema(sqlite3 *handle);

    const QByteArray path;
    std::mutex mutex;
    std::vector<sqlite3 *> idle;
};
