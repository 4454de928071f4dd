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
        makeRoom(now);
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
// lockout is over go first; when every entry is recent, the oldest goes. Every attempt costs a
// password hash, so filling the table within one lockout to push out an address under attack is
// far beyond what the cores can hash.
void SignInThrottle::makeRoom(Clock::time_point now)
{
    if (failures.size() < kTrackedLimit)
        return;
    failures.removeIf([&](const auto &entry) { return entry.value().last + kLockout <= now; });
    if (failures.size() < kTrackedLimit)
        return;
    const auto oldest =
        std::min_element(failures.begin(), failures.end(),
                         [](const Failures &a, const Failures &b) { return a.last < b.last; });
    failures.erase(oldest);
}
