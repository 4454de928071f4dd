#pragma once

#include "apiclient.h"

#include <QJsonObject>
#include <QObject>
#include <QString>

// The signed-in account as the service's account reply (/api/me) describes it: who it is, and
// what the service offers it. The one reader of that reply; a member the reply lacks or mistypes
// reads as unknown or not offered.
struct Account {
    QString name;
    QString email;
    QString planLabel;
    bool included = false;
    // The service keeps earlier versions of documents: "versions" among its "features".
    bool keepsVersions = false;
    // It finds words inside documents: "search" among its "features".
    bool searches = false;
    // The largest upload it takes, in bytes; -1 when it names none.
    qint64 uploadLimit = -1;
    // Storage in use and the quota, in bytes; -1 when the service names them not.
    qint64 usedBytes = -1;
    qint64 quotaBytes = -1;

    static Account fromReply(const QJsonObject &reply);
};

// The signed-in account of a request layer, asked for once: the account menu shows it, and the
// window takes from it what the service offers. changed() tells when its reply has arrived.
class LiveAccount : public QObject {
    Q_OBJECT
public:
    // The account of the client's requests; the first use asks the service for it.
    static LiveAccount *of(ApiClient *client);

    // What the last reply said; a reply with an error reads as an account of no name that is
    // offered nothing.
    const Account &account() const { return current; }
    // The last reply came without error; its object as it came.
    bool isRead() const { return read; }
    const QJsonObject &reply() const { return replyObject; }

signals:
    void changed();

private:
    explicit LiveAccount(ApiClient *client);

    Account current;
    bool read = false;
    QJsonObject replyObject;
};

// The account's other routes: signing in and out, and this client's own download and updates.
// With the account reply's reader and DocumentApi, the only place that names paths and JSON keys.
namespace AccountApi {

ApiClient::Request signIn(const QString &email, const QString &password);
// The token of a sign-in reply; empty when it holds none.
QString tokenIn(const ApiResult &reply);
ApiClient::Request signOut();
// The address of this client's installer, asked for by its product key.
ApiClient::Request clientDownload(const QString &productKey);
// The path on the service that the download reply names, as it came.
QString downloadPathIn(const ApiResult &reply);
ApiClient::Request clientUpdates(const QString &productKey);
// The newest version that the updates reply names; empty when it names none.
QString newestVersionIn(const ApiResult &reply);

} // namespace AccountApi
