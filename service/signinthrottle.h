#pragma once

#include <QHash>
#include <QString>

#include <chrono>
#include <mutex>

class Database;

// Slows down password guessing: after a few failed sign-ins for one e-mail address, further
// attempts for it are refused for a while, right password or not. Instances that share a
// database keep the counts in it, so that a guesser gets no more tries by spreading them over the
// instances; a single instance keeps them in memory.
class SignInThrottle {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr int kFreeAttempts = 5;
    static constexpr std::chrono::seconds kLockout{30};
    static constexpr int kTrackedLimit = 10000;
    // A shared count is forgotten after this long without an attempt.
    static constexpr std::chrono::minutes kForgetAfter{15};

    SignInThrottle() = default;
    // Keeps the counts in `database` when it is shared, in memory otherwise.
    explicit SignInThrottle(Database &database);

    // How long the address must still wait; zero when it may try now. An attempt let through
    // counts as a failure until recordSuccess(), so that parallel guesses cannot all slip in
    // before the first of them has failed. Call it only for an attempt that will be checked: one
    // turned away for another reason must not take a place in the table. `now` is used by the
    // in-memory counts only; the shared ones go by the database's clock, which every instance sees
    // alike.
    std::chrono::seconds admit(const QString &email, Clock::time_point now = Clock::now());
    void recordSuccess(const QString &email);

private:
    struct Failures {
        int count = 0;
        Clock::time_point last;
    };

    std::chrono::seconds admitShared(const QString &key);
    // False when every tracked address is locked out.
    bool makeRoom(Clock::time_point now);
    Clock::time_point soonestUnlock(Clock::time_point now) const;

    Database *const shared = nullptr;
    std::mutex mutex;
    QHash<QString, Failures> failures;
};
