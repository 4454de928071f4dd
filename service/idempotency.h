#pragma once

#include <httplib.h>

#include <QByteArray>

#include <atomic>
#include <chrono>
#include <functional>

class Database;
class QIODevice;

// How much of the kept keys there may be, and for how long.
struct IdempotencyLimits {
    std::chrono::milliseconds retention = std::chrono::hours(24);
    // A key whose request has run this long belongs to an instance that stopped in the middle
    // of it; a repeat may then run the request.
    std::chrono::milliseconds lease = std::chrono::minutes(15);
    qsizetype longestKey = 255;
    // The newest answered keys of a user that are kept; older ones go first.
    int keysPerUser = 1000;
    // An answer with a longer body is kept as its status and a detail that says so.
    qsizetype largestAnswer = 16 * 1024;
};

// Carries out a changing request that names an Idempotency-Key once, however often it arrives.
// Each key is kept per user in the database, so that every instance sharing it sees the same
// keys: first with the request's fingerprint (a SHA-256 of method, target and body) while the
// request runs, then with its answer (status, content type and body).
//
// - A repeat of an answered key gets that answer again, marked `Idempotent-Replayed: true`, and
//   changes nothing.
// - A key sent with another method, target or body gets 422.
// - A repeat that arrives while the first request still runs gets 409 with Retry-After: waiting
//   would hold a worker and a database connection for as long as the first runs, on whichever
//   instance the repeat reached; asked again, it gets the answer.
// - An answer of 500 or more is not kept (the service could not carry the request out, or turned
//   it away unread as with 503), and neither is a request that threw: the key is free again.
// - Requests without the header are served as they come.
class IdempotencyKeys {
public:
    // Milliseconds since the epoch.
    using Clock = std::function<qint64()>;

    // Makes the table in `database` if it is not there yet.
    explicit IdempotencyKeys(Database &database,
                             const IdempotencyLimits &limits = IdempotencyLimits(),
                             Clock clock = Clock());

    // Runs `handle`, which answers the request into `response`, unless the request's key has
    // been seen before; then `response` gets what the rules above say. A file that the request's
    // body was written to instead of memory counts as part of the body.
    void serve(qint64 userId, const httplib::Request &request, httplib::Response &response,
               const std::function<void()> &handle, QIODevice *spooledBody = nullptr);

    // Forgets every key older than the retention; serve() does this now and then by itself.
    void purgeExpired();

    static QByteArray fingerprintOf(const httplib::Request &request,
                                    QIODevice *spooledBody = nullptr);

private:
    enum class Seen { New, Answered, Running, OtherRequest };
    struct Lookup {
        Seen seen = Seen::New;
        int status = 0;
        QByteArray contentType;
        QByteArray body;
    };

    void createTable();
    bool isValidKey(const QByteArray &key) const;
    Lookup claim(qint64 userId, const QByteArray &key, const QByteArray &fingerprint,
                 const QByteArray &claimId);
    void keep(qint64 userId, const QByteArray &key, const QByteArray &claimId,
              const httplib::Response &response);
    void release(qint64 userId, const QByteArray &key, const QByteArray &claimId);
    void makeRoom(qint64 userId);
    void purgeNowAndThen();

    Database &database;
    const IdempotencyLimits limits;
    const Clock now;
    std::atomic<qint64> lastPurge{0};
};
