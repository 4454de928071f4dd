/*
 * Keeps accounts and their sign-in tokens in the users and tokens tables. signIn checks a password
 * against the stored hash, or against a decoy, and issues a random token of which only the SHA-256
 * is stored, with a time. userForToken finds the account through that hash and moves the time
 * forward while the token stays in use. The constructor has to run before passwords are hashed or
 * checked, as it starts libsodium.
 */
#include "accounts.h"

#include <QDateTime>

#include <algorithm>

#include <sodium.h>

namespace {

constexpr int kTokenBytes = 32;
// A token's lifetime starts again when it is used, at most this often, so that not every request
// writes to the database.
constexpr std::chrono::minutes kRenewalStep{10};

// The result is text that carries its own salt and cost settings, so passwordMatches needs nothing
// else, and one password hashes differently each time. The buffer has the longest size libsodium
// may write; cutting at the first NUL drops the unused rest.
QByteArray hashPassword(const QByteArray &password)
{
    QByteArray hash(crypto_pwhash_STRBYTES, '\0');
    if (crypto_pwhash_str(hash.data(), password.constData(), password.size(),
                          crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        throw std::runtime_error("out of memory while hashing a password");
    hash.truncate(qstrlen(hash.constData()));
    return hash;
}

bool passwordMatches(const QByteArray &hash, const QByteArray &password)
{
    return crypto_pwhash_str_verify(hash.constData(), password.constData(), password.size()) == 0;
}

// Verified against when the e-mail is unknown, so that a wrong address takes as long to refuse as
// a wrong password and does not reveal which accounts exist.
const QByteArray &decoyHash()
{
    static const QByteArray hash = hashPassword(Accounts::generatePassword());
    return hash;
}

QByteArray tokenHash(const QByteArray &token)
{
    QByteArray hash(crypto_hash_sha256_BYTES, '\0');
    crypto_hash_sha256(reinterpret_cast<unsigned char *>(hash.data()),
                       reinterpret_cast<const unsigned char *>(token.constData()), token.size());
    return hash;
}

// Tokens from signIn are 32 bytes in lower-case hex, so 64 characters of 0-9 and a-f. Anything
// else is turned away without a database query.
bool isWellFormedToken(const QByteArray &token)
{
    if (token.size() != kTokenBytes * 2)
        return false;
    return std::all_of(token.begin(), token.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Both callers must select id, email, name, plan_label and included first and in this order;
// userForToken reads its own column 5 after them.
User userFromRow(const Statement &row)
{
    return {row.integer(0), row.text(1), row.text(2), row.text(3), row.integer(4) != 0};
}

// Callers pass UTC times, which gives text of one fixed shape, so comparing two stamps as text, in
// SQL or as QString, orders them by time.
QString timestamp(const QDateTime &moment)
{
    return moment.toString(Qt::ISODateWithMs);
}

} // namespace

Accounts::Accounts(Database &database, std::chrono::seconds tokenLifetime)
    : database(database), tokenLifetime(tokenLifetime)
{
    if (sodium_init() < 0)
        throw std::runtime_error("libsodium cannot start");
}

bool Accounts::add(const NewUser &user, const QByteArray &password)
{
    // Hashing is slow by design, so it is done before the connection and the transaction are
    // opened.
    const QByteArray hash = hashPassword(password);
    Database::Connection db(database);
    Database::Transaction transaction(db);
    if (db.prepare("SELECT 1 FROM users WHERE email = ?").bind(1, user.email).next())
        return false;
    db.prepare("INSERT INTO users (email, name, plan_label, included, password_hash)"
               " VALUES (?, ?, ?, ?, ?)")
        .bind(1, user.email)
        .bind(2, user.name)
        .bind(3, user.planLabel)
        .bind(4, qint64(user.included))
        .bind(5, QString::fromLatin1(hash))
        .run();
    transaction.commit();
    return true;
}

bool Accounts::setPassword(const QString &email, const QByteArray &password)
{
    const QByteArray hash = hashPassword(password);
    Database::Connection db(database);
    Database::Transaction transaction(db);
    if (!db.prepare("SELECT 1 FROM users WHERE email = ?").bind(1, email).next())
        return false;
    db.prepare("UPDATE users SET password_hash = ? WHERE email = ?")
        .bind(1, QString::fromLatin1(hash))
        .bind(2, email)
        .run();
    // Whoever knew the old password may hold a token made with it.
    db.prepare("DELETE FROM tokens WHERE user_id = (SELECT id FROM users WHERE email = ?)")
        .bind(1, email)
        .run();
    transaction.commit();
    return true;
}

void Accounts::revoke(const QByteArray &token)
{
    Database::Connection db(database);
    db.prepare("DELETE FROM tokens WHERE hash = ?").bind(1, tokenHash(token)).run();
}

std::optional<User> Accounts::find(const QString &email)
{
    Database::Connection db(database);
    Statement row =
        db.prepare("SELECT id, email, name, plan_label, included FROM users WHERE email = ?");
    row.bind(1, email);
    if (!row.next())
        return std::nullopt;
    return userFromRow(row);
}

std::optional<QByteArray> Accounts::signIn(const QString &email, const QByteArray &password)
{
    std::optional<qint64> userId;
    QByteArray hash = decoyHash();
    {
        Database::Connection db(database);
        Statement row = db.prepare("SELECT id, password_hash FROM users WHERE email = ?");
        row.bind(1, email);
        // A password over the limit leaves userId empty and the decoy in place, just as an unknown
        // address does.
        if (row.next() && password.size() <= kMaxPasswordLength) {
            userId = row.integer(0);
            hash = row.text(1).toLatin1();
        }
    }
    // The hash check stands first because || stops early: the other way round, an unknown address
    // would skip the slow work and be answered sooner.
    if (!passwordMatches(hash, password) || !userId)
        return std::nullopt;

    QByteArray secret(kTokenBytes, '\0');
    randombytes_buf(secret.data(), secret.size());
    const QByteArray token = secret.toHex();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    Database::Connection db(database);
    // "created" holds when the token was issued or last renewed.
    db.prepare("DELETE FROM tokens WHERE created < ?")
        .bind(1, timestamp(now.addSecs(-tokenLifetime.count())))
        .run();
    db.prepare("INSERT INTO tokens (hash, user_id, created) VALUES (?, ?, ?)")
        .bind(1, tokenHash(token))
        .bind(2, *userId)
        .bind(3, timestamp(now))
        .run();
    return token;
}

std::optional<User> Accounts::userForToken(const QByteArray &token)
{
    if (!isWellFormedToken(token))
        return std::nullopt;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QByteArray hash = tokenHash(token);
    Database::Connection db(database);
    std::optional<User> user;
    QString renewed;
    {
        Statement row =
            db.prepare("SELECT u.id, u.email, u.name, u.plan_label, u.included, t.created"
                       " FROM tokens t JOIN users u ON u.id = t.user_id"
                       " WHERE t.hash = ? AND t.created >= ?");
        row.bind(1, hash).bind(2, timestamp(now.addSecs(-tokenLifetime.count())));
        if (!row.next())
            return std::nullopt;
        user = userFromRow(row);
        renewed = row.text(5);
    }
    // A token stamped 12:00 and used at 12:09 keeps its stamp; used at 12:11 it is stamped 12:11.
    // The lifetime thus counts from the last renewal, which can be some ten minutes before the
    // last use.
    if (renewed < timestamp(now.addSecs(-std::chrono::seconds(kRenewalStep).count())))
        db.prepare("UPDATE tokens SET created = ? WHERE hash = ?")
            .bind(1, timestamp(now))
            .bind(2, hash)
            .run();
    return user;
}

QByteArray Accounts::generatePassword()
{
    // 15 random bytes make 20 characters of URL-safe base64: easy to copy, about 120 bits.
    QByteArray bytes(15, '\0');
    randombytes_buf(bytes.data(), bytes.size());
    // Fifteen is a multiple of three, so the base64 ends without = padding.
    return bytes.toBase64(QByteArray::Base64UrlEncoding);
}
