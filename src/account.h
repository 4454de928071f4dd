#pragma once

#include <QJsonObject>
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
