#pragma once

#include "database.h"

#include <QString>

#include <chrono>
#include <optional>

struct User {
    qint64 id = 0;
    QString email;
    QString name;
    QString planLabel;
    bool included = false;
};

struct NewUser {
    QString email;
    QString name;
    QString planLabel;
    bool included = false;
};

// Accounts and their sign-ins. Passwords are kept only as argon2id hashes and tokens only as
// their SHA-256, so a copy of the database gives away neither.
class Accounts {
public:
    static constexpr int kMinPasswordLength = 8;
    static constexpr int kMaxPasswordLength = 1024;
    static constexpr std::chrono::hours kDefaultTokenLifetime{24 * 30};

    // A token lapses when it has not been used for `tokenLifetime`.
    explicit Accounts(Database &database,
                      std::chrono::seconds tokenLifetime = kDefaultTokenLifetime);

    // False when the e-mail address is taken.
    bool add(const NewUser &user, const QByteArray &password);
    // False when there is no such account. Every token of the account ends with the old password.
    bool setPassword(const QString &email, const QByteArray &password);
    std::optional<User> find(const QString &email);

    // A new bearer token for the account, or nothing when the e-mail or password is wrong. Every
    // attempt costs one password hash check, whatever is wrong with it.
    std::optional<QByteArray> signIn(const QString &email, const QByteArray &password);
    std::optional<User> userForToken(const QByteArray &token);
    // The token is no longer valid.
    void revoke(const QByteArray &token);

    static QByteArray generatePassword();

private:
    Database &database;
    const std::chrono::seconds tokenLifetime;
};
