/*
 * Answers a repeated request from what was stored for the first one, with one database row per
 * user and key. serve() hashes the request, claims the row, runs the handler, then stores the
 * answer or deletes the row so that the key is free again. A row without a status stands for a
 * request still running, one with a status for an answer to replay. All of this is in the
 * database, so instances sharing one agree on who holds a key. Expired rows are deleted at
 * construction and, now and then, as requests with keys arrive.
 */
#include "idempotency.h"

#include "apireplies.h"
#include "database.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QIODevice>
#include <QUuid>

namespace {

const char kHeader[] = "Idempotency-Key";
// Taken on PostgreSQL while the table is made, so that instances starting together do not race.
constexpr qint64 kTableLockKey = 0x636f7276616e6502;
constexpr std::chrono::minutes kPurgeEvery{1};
// A claim that finds the key gone between its two statements tries again this often.
constexpr int kClaimAttempts = 3;

// The primary key is what the ON CONFLICT in claim() relies on to let one request win a key. The
// index by user and time suits makeRoom(), the one by time alone the purges.
const char *const kSqliteTable[] = {
    R"sql(CREATE TABLE IF NOT EXISTS idempotency_keys (
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    idem_key TEXT NOT NULL,
    fingerprint BLOB NOT NULL,
    claim BLOB NOT NULL,
    created INTEGER NOT NULL,
    status INTEGER,
    content_type TEXT,
    body BLOB,
    PRIMARY KEY (user_id, idem_key)
))sql",
    "CREATE INDEX IF NOT EXISTS idempotency_keys_by_user ON idempotency_keys(user_id, created)",
    "CREATE INDEX IF NOT EXISTS idempotency_keys_by_age ON idempotency_keys(created)",
};

// The same columns as for SQLite, since the statements further down run on both. IF NOT EXISTS
// leaves an existing table as it is, so a column added here does not reach a database that already
// has one.
const char *const kSharedTable[] = {
    R"sql(CREATE TABLE IF NOT EXISTS idempotency_keys (
    user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    idem_key TEXT NOT NULL,
    fingerprint BYTEA NOT NULL,
    claim BYTEA NOT NULL,
    created BIGINT NOT NULL,
    status BIGINT,
    content_type TEXT,
    body BYTEA,
    PRIMARY KEY (user_id, idem_key)
))sql",
    "CREATE INDEX IF NOT EXISTS idempotency_keys_by_user ON idempotency_keys(user_id, created)",
    "CREATE INDEX IF NOT EXISTS idempotency_keys_by_age ON idempotency_keys(created)",
};

// Feeds the length, a colon and the bytes: "ab" then "c" becomes 2:ab1:c, while "a" then "bc"
// becomes 1:a2:bc.
void addField(QCryptographicHash &hash, const std::string &field)
{
    hash.addData(QByteArray::number(qsizetype(field.size())) + ':');
    hash.addData(QByteArrayView(field.data(), qsizetype(field.size())));
}

} // namespace

IdempotencyKeys::IdempotencyKeys(Database &database, const IdempotencyLimits &limits, Clock clock)
    : database(database), limits(limits),
      now(clock ? std::move(clock) : [] { return QDateTime::currentMSecsSinceEpoch(); })
{
    // The table must exist before the purge deletes from it. The purge also sets lastPurge, from
    // which purgeNowAndThen() counts.
    createTable();
    purgeExpired();
}

void IdempotencyKeys::createTable()
{
    Database::Connection connection(database);
    if (!connection.isShared()) {
        for (const char *sql : kSqliteTable)
            connection.execute(sql);
        return;
    }
    // On PostgreSQL, IF NOT EXISTS alone is not enough: two sessions can both find the table
    // absent, and the slower one then fails on a duplicate.
    connection.lockShared(kTableLockKey);
    try {
        for (const char *sql : kSharedTable)
            connection.execute(sql);
    } catch (...) {
        connection.unlockShared(kTableLockKey);
        throw;
    }
    connection.unlockShared(kTableLockKey);
}

QByteArray IdempotencyKeys::fingerprintOf(const httplib::Request &request, QIODevice *spooledBody)
{
    // Every field with its length in front, so that no two requests run together alike. A form's
    // parts are compared as parsed: the boundary around them is no part of what was asked.
    QCryptographicHash hash(QCryptographicHash::Sha256);
    addField(hash, request.method);
    addField(hash, request.target);
    addField(hash, request.body);
    for (const auto &[name, part] : request.files) {
        addField(hash, name);
        addField(hash, part.filename);
        addField(hash, part.content_type);
        addField(hash, part.content);
    }
    // A spooled body enters as its own 32-byte digest, so the file is never held in memory whole.
    // Hashing reads the device to its end, so a handler that reads it afterwards has to seek
    // first.
    if (spooledBody && spooledBody->seek(0)) {
        QCryptographicHash file(QCryptographicHash::Sha256);
        file.addData(spooledBody);
        addField(hash, file.result().toStdString());
    }
    return hash.result();
}

bool IdempotencyKeys::isValidKey(const QByteArray &key) const
{
    // The range leaves out the space (0x20), DEL (0x7f) and every byte above ASCII, so the Latin-1
    // conversions in the statements below keep the key exactly.
    return !key.isEmpty() && key.size() <= limits.longestKey &&
           std::all_of(key.begin(), key.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

void IdempotencyKeys::serve(qint64 userId, const httplib::Request &request,
                            httplib::Response &response, const std::function<void()> &handle,
                            QIODevice *spooledBody)
{
    const size_t headers = request.get_header_value_count(kHeader);
    if (headers == 0) {
        handle();
        return;
    }
    const QByteArray key = QByteArray::fromStdString(request.get_header_value(kHeader)).trimmed();
    if (headers > 1 || !isValidKey(key)) {
        sendError(response, 400,
                  QStringLiteral("Send one Idempotency-Key of 1 to %1 visible ASCII characters.")
                      .arg(limits.longestKey));
        return;
    }
    purgeNowAndThen();

    // New for each call, even for repeats of one key. keep() and release() match on it, so a
    // request that has lost its row to a later one changes nothing there.
    const QByteArray claimId = QUuid::createUuid().toRfc4122();
    const Lookup found = claim(userId, key, fingerprintOf(request, spooledBody), claimId);
    switch (found.seen) {
    case Seen::OtherRequest:
        sendError(response, 422,
                  QStringLiteral("This Idempotency-Key was sent with another request."));
        return;
    case Seen::Running:
        response.set_header("Retry-After", "1");
        sendError(response, 409,
                  QStringLiteral("The request with this Idempotency-Key is still being carried "
                                 "out. Ask again in a moment for its answer."));
        return;
    case Seen::Answered:
        response.status = found.status;
        response.set_header("Idempotent-Replayed", "true");
        // An answer kept without a content type, such as a bare 204, is replayed as its status
        // alone.
        if (!found.contentType.isEmpty())
            response.set_content(found.body.toStdString(), found.contentType.toStdString());
        return;
    case Seen::New:
        break;
    }

    // Comes after the claim, whose own row has no status yet and so is spared.
    makeRoom(userId);
    // A throw or a 5xx gives the key back, so that a repeat runs the handler again. Any lower
    // status, a 404 as much as a 200, is kept and replayed.
    try {
        handle();
    } catch (...) {
        release(userId, key, claimId);
        throw;
    }
    // The library answers 200 for a handler that sets no status.
    if (response.status >= 500)
        release(userId, key, claimId);
    else
        keep(userId, key, claimId, response);
}

IdempotencyKeys::Lookup IdempotencyKeys::claim(qint64 userId, const QByteArray &key,
                                               const QByteArray &fingerprint,
                                               const QByteArray &claimId)
{
    Database::Connection connection(database);
    // Taken once for all attempts. It becomes the row's created time, so retention and lease both
    // run from the claim and not from the answer.
    const qint64 at = now();
    for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
        // One statement, so that requests racing on any number of instances take turns on the
        // row: a new key, an expired one or one whose instance stopped is taken; any other is
        // left to the request that holds it.
        Statement taken = connection.prepare(
            "INSERT INTO idempotency_keys AS k (user_id, idem_key, fingerprint, claim, created)"
            " VALUES (?, ?, ?, ?, ?)"
            " ON CONFLICT (user_id, idem_key) DO UPDATE SET fingerprint = excluded.fingerprint,"
            " claim = excluded.claim, created = excluded.created, status = NULL,"
            " content_type = NULL, body = NULL"
            " WHERE k.created < ? OR (k.status IS NULL AND k.created < ?"
            " AND k.fingerprint = excluded.fingerprint)"
            " RETURNING user_id");
        // The last two values are cutoffs. With the clock at 100000 and a lease of 30000, a
        // running row created at 69999 can be taken over by the same request, one created at 70000
        // cannot.
        taken.bind(1, userId)
            .bind(2, QString::fromLatin1(key))
            .bind(3, fingerprint)
            .bind(4, claimId)
            .bind(5, at)
            .bind(6, at - qint64(limits.retention.count()))
            .bind(7, at - qint64(limits.lease.count()));
        // RETURNING yields a row only if the insert or the takeover happened; when the WHERE
        // spares the existing row, nothing comes back.
        if (taken.next())
            return {};

        Statement kept = connection.prepare(
            "SELECT fingerprint, COALESCE(status, 0), COALESCE(content_type, ''), body"
            " FROM idempotency_keys WHERE user_id = ? AND idem_key = ?");
        kept.bind(1, userId).bind(2, QString::fromLatin1(key));
        // Gone meanwhile: its request failed and gave the key back.
        if (!kept.next())
            continue;
        // Checked before the status, so another request under this key is turned down even while
        // the first is running.
        if (kept.blob(0) != fingerprint)
            return {Seen::OtherRequest};
        const int status = int(kept.integer(1));
        if (status == 0)
            return {Seen::Running};
        return {Seen::Answered, status, kept.text(2).toUtf8(), kept.blob(3)};
    }
    // The key vanished on every attempt; the client is told to ask again shortly, as for a running
    // request.
    return {Seen::Running};
}

void IdempotencyKeys::keep(qint64 userId, const QByteArray &key, const QByteArray &claimId,
                           const httplib::Response &response)
{
    // A stored 0 would read as still running in claim(), so an unset status is written as the 200
    // the client gets.
    const int status = response.status > 0 ? response.status : 200;
    QByteArray contentType = QByteArray::fromStdString(response.get_header_value("Content-Type"));
    QByteArray body = QByteArray::fromStdString(response.body);
    // Only the body and its type are replaced: the repeat still gets the real status, and the
    // handler is not run again.
    if (body.size() > limits.largestAnswer) {
        contentType = "application/json";
        body = R"({"detail":"This request was carried out; its answer was too large to keep."})";
    }
    Database::Connection connection(database);
    // Only this request's own claim: one taken over after its lease belongs to another.
    connection
        .prepare("UPDATE idempotency_keys SET status = ?, content_type = ?, body = ?"
                 " WHERE user_id = ? AND idem_key = ? AND claim = ?")
        .bind(1, qint64(status))
        .bind(2, QString::fromLatin1(contentType))
        .bind(3, body)
        .bind(4, userId)
        .bind(5, QString::fromLatin1(key))
        .bind(6, claimId)
        .run();
}

void IdempotencyKeys::release(qint64 userId, const QByteArray &key, const QByteArray &claimId)
{
    Database::Connection connection(database);
    connection
        .prepare("DELETE FROM idempotency_keys WHERE user_id = ? AND idem_key = ? AND claim = ?")
        .bind(1, userId)
        .bind(2, QString::fromLatin1(key))
        .bind(3, claimId)
        .run();
}

// Keys still running are never dropped: their repeats must keep finding them.
void IdempotencyKeys::makeRoom(qint64 userId)
{
    Database::Connection connection(database);
    // With keysPerUser at 3 the offset is 2: the third newest answered row and all older ones go,
    // leaving two beside the one just claimed. With fewer than three the subquery is NULL and
    // nothing is deleted.
    connection
        .prepare("DELETE FROM idempotency_keys WHERE user_id = ? AND status IS NOT NULL"
                 " AND created <= (SELECT created FROM idempotency_keys"
                 " WHERE user_id = ? AND status IS NOT NULL"
                 " ORDER BY created DESC LIMIT 1 OFFSET ?)")
        .bind(1, userId)
        .bind(2, userId)
        .bind(3, qint64(std::max(0, limits.keysPerUser - 1)))
        .run();
}

void IdempotencyKeys::purgeExpired()
{
    const qint64 at = now();
    // Set before the delete, so a purge that fails is next tried after the usual interval and not
    // by the very next request.
    lastPurge = at;
    Database::Connection connection(database);
    connection.prepare("DELETE FROM idempotency_keys WHERE created < ?")
        .bind(1, at - qint64(limits.retention.count()))
        .run();
}

void IdempotencyKeys::purgeNowAndThen()
{
    const qint64 last = lastPurge;
    const qint64 at = now();
    if (at - last < std::chrono::milliseconds(kPurgeEvery).count())
        return;
    // One request of many racing here does the purge.
    qint64 expected = last;
    // If two threads both read 1000000 and one stores 1060000 first, the other's exchange finds a
    // changed value and fails, so it skips the purge.
    if (lastPurge.compare_exchange_strong(expected, at))
        purgeExpired();
}
