#pragma once

#include <QHash>
#include <QString>

#include <chrono>
#include <mutex>

// Slows down password guessing: after a few failed sign-ins for one e-mail address, further
// attempts for it are refused for a while, right password or not.
class SignInThrottle {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr int kFreeAttempts = 5;
    static constexpr std::chrono::seconds kLockout{30};
    static constexpr int kTrackedLimit = 10000;

    // How long the address must still wait; zero when it may try now. An attempt let through
    // counts as a failure until recordSuccess(), so that parallel guesses cannot all slip in
    // before the first of them has failed.
    std::chrono::seconds admit(const QString &email, Clock::time_point now = Clock::now());
    void recordSuccess(const QString &email);

private:
    struct Failures {
        int count = 0;
        Clock::time_point last;
    };

    void makeRoom(Clock::time_point now);

    std::mutex mutex;
    QHash<QString, Failures> failures;
};
