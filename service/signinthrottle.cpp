#include "signinthrottle.h"

namespace {

// Past this many tracked addresses, entries whose lockout is over are dropped, so that guesses
// at endless different addresses cannot grow the table without bound.
constexpr int kTrackedLimit = 10000;

QString keyFor(const QString &email)
{
    return email.toCaseFolded();
}

} // namespace

std::chrono::seconds SignInThrottle::waitFor(const QString &email, Clock::time_point now)
{
    std::lock_guard lock(mutex);
    const auto found = failures.constFind(keyFor(email));
    if (found == failures.cend() || found->count < kFreeAttempts)
        return std::chrono::seconds(0);
    const auto remaining = found->last + kLockout - now;
    if (remaining <= Clock::duration::zero())
        return std::chrono::seconds(0);
    return std::chrono::ceil<std::chrono::seconds>(remaining);
}

void SignInThrottle::recordFailure(const QString &email, Clock::time_point now)
{
    std::lock_guard lock(mutex);
    if (failures.size() >= kTrackedLimit)
        forgetStale(now);
    Failures &entry = failures[keyFor(email)];
    ++entry.count;
    entry.last = now;
}

void SignInThrottle::recordSuccess(const QString &email)
{
    std::lock_guard lock(mutex);
    failures.remove(keyFor(email));
}

void SignInThrottle::forgetStale(Clock::time_point now)
{
    failures.removeIf([&](const auto &entry) { return entry.value().last + kLockout <= now; });
}
