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

    // How long the address must still wait; zero when it may try now.
    std::chrono::seconds waitFor(const QString &email, Clock::time_point now = Clock::now());
    void recordFailure(const QString &email, Clock::time_point now = Clock::now());
    void recordSuccess(const QString &email);

private:
    struct Failures {
        int count = 0;
        Clock::time_point last;
    };

    void forgetStale(Clock::time_point now);

    std::mutex mutex;
    QHash<QString, Failures> failures;
};
