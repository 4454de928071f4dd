#pragma once

#include <QNetworkRequest>
#include <QString>

class QUrl;

// The signed-in user's session: one per process, never instantiated.
class Session {
public:
    static inline QString token;

    static QString apiBase();
    static QNetworkRequest authReq(const QUrl &url);

    Session() = delete;
};

// Keeps the token between runs in the operating system's credential store.
class TokenStore {
public:
    static QString load();
    static void save(const QString &token);
    // False when the credential store still holds a token it refused to delete.
    static bool clear();

    TokenStore() = delete;
};
