#include "signinthrottle.h"

#include "database.h"

#include <algorithm>

namespace {

QString keyFor(const QString &email)
{
    return email.toCaseFolded();
}

} // namespace

SignInThrottle::SignInThrottle(Database &database)
    : shared(database.isShared() ? &database : nullptr)
{}

std::chrono::seconds SignInThrottle::admit(const QString &email, Clock::time_point now)
{
    const QString key = keyFor(email);
    if (shared)
        return admitShared(key);
    std::lock_guard lock(mutex);
    auto found = failures.find(key);
    if (found != failures.end() && found->count >= kFreeAttempts) {
        const auto remaining = found->last + kLockout - now;
        if (remaining > Clock::duration::zero())
            return std::chrono::ceil<std::chrono::seconds>(remaining);
    }
    if (found == failures.end()) {
        if (!makeRoom(now))
            return std::chrono::ceil<std::chrono::seconds>(soonestUnlock(now) - now);
        found = failures.insert(key, {});
    }
    ++found->count;
    found->last = now;
    return std::chrono::seconds(0);
}

// One statement counts the attempt unless the address is locked out, so that attempts racing on
// any number of instances take turns on the row and none of them reads a stale count. Times are
// the database's, in milliseconds since the epoch.
std::chrono::seconds SignInThrottle::admitShared(const QString &key)
{
    using std::chrono::milliseconds;
    Database::Connection connection(*shared);
    connection
        .prepare("DELETE FROM signin_failures WHERE last < (extract(epoch FROM"
                 " statement_timestamp()) * 1000)::bigint - ?")
        .bind(1, qint64(milliseconds(kForgetAfter).count()))
        .run();
    Statement attempt = connection.prepare(
        "INSERT INTO signin_failures AS f (email, count, last)"
        " VALUES (?, 1, (extract(epoch FROM statement_timestamp()) * 1000)::bigint)"
        " ON CONFLICT (email) DO UPDATE SET count = f.count + 1, last = excluded.last"
        " WHERE f.count < ? OR f.last + ? <= excluded.last RETURNING count");
    attempt.bind(1, key)
        .bind(2, qint64(kFreeAttempts))
        .bind(3, qint64(milliseconds(kLockout).count()));
    if (attempt.next())
        return std::chrono::seconds(0);
    Statement lockedOut = connection.prepare(
        "SELECT last + ? - (extract(epoch FROM statement_timestamp()) * 1000)::bigint"
        " FROM signin_failures WHERE email = ?");
    lockedOut.bind(1, qint64(milliseconds(kLockout).count())).bind(2, key);
    // The row can be gone by now, cleared by a success on another instance.
    const qint64 remaining = lockedOut.next() ? lockedOut.integer(0) : 0;
    return std::max(std::chrono::seconds(1),
                    std::chrono::ceil<std::chrono::seconds>(milliseconds(remaining)));
}

void SignInThrottle::recordSuccess(const QString &email)
{
    if (shared) {
        Database::Connection connection(*shared);
        connection.prepare("DELETE FROM signin_failures WHERE email = ?")
            .bind(1, keyFor(email))
            .run();
        return;
    }
    std::lock_guard lock(mutex);
    failures.remove(keyFor(email));
}

// Guesses at endless different addresses must not grow the table without bound. Entries whose
// lockout is over go first; then the oldest that is not locked out. An address under lockout is
// never dropped before its lockout ends, or a flood of junk addresses would reset its count: when
// every entry is locked out, nothing new is tracked (nor let through) until the first lock ends.
bool SignInThrottle::makeRoom(Clock::time_point now)
{
    if (failures.size() < kTrackedLimit)
        return true;
    failures.removeIf([&](const auto &entry) { return entry.value().last + kLockout <= now; });
    if (failures.size() < kTrackedLimit)
        return true;
    auto oldest = failures.end();
    for (auto entry = failures.begin(); entry != failures.end(); ++entry) {
        if (entry->count < kFreeAttempts &&
            (oldest == failures.end() || entry->last < oldest->last))
            oldest = entry;
    }
    if (oldest == failures.end())
        return false;
    failures.erase(oldest);
    return true;
}

SignInThrottle::Clock::time_point SignInThrottle::soonestUnlock(Clock::time_point now) const
{
    Clock::time_point soonest = now + kLockout;
    for (const Failures &entry : failures)
        soonest = std::min(soonest, entry.last + kLockout);
    return std::max(soonest, now + std::chrono::seconds(1));
}
