#include "signinthrottle.h"

#include <algorithm>

namespace {

QString keyFor(const QString &email)
{
    return email.toCaseFolded();
}

} // namespace

std::chrono::seconds SignInThrottle::admit(const QString &email, Clock::time_point now)
{
    std::lock_guard lock(mutex);
    const QString key = keyFor(email);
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

void SignInThrottle::recordSuccess(const QString &email)
{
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
