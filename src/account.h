#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>

class ApiClient;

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
