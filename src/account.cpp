/*
 * Turns JSON replies of the service into plain values and builds the requests that ask for them.
 * Account::fromReply reads the account reply, and LiveAccount fetches that reply once per client
 * and keeps the outcome. The AccountApi functions send nothing themselves: they return a request
 * for the caller to send, or pick one string out of a reply.
 */
#include "account.h"

#include "apiclient.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

namespace {

// A byte count of at least `least`, or -1.
qint64 bytesIn(const QJsonValue &value, double least)
{
    // A number sent as a string, such as "100", is not a double in JSON terms and gives -1, as
    // does a missing member.
    return value.isDouble() && value.toDouble() >= least ? qint64(value.toDouble()) : -1;
}

} // namespace

Account Account::fromReply(const QJsonObject &reply)
{
    Account account;
    // Qt's JSON conversions give an empty object, an empty string or false for a missing or
    // mistyped member, so the chain needs no checks of its own.
    const QJsonObject user = reply.value(QStringLiteral("user")).toObject();
    account.name = user.value(QStringLiteral("name")).toString();
    account.email = user.value(QStringLiteral("email")).toString();
    account.planLabel = reply.value(QStringLiteral("plan_label")).toString();
    account.included = reply.value(QStringLiteral("corvane"))
                           .toObject()
                           .value(QStringLiteral("included"))
                           .toBool();
    const QJsonArray features = reply.value(QStringLiteral("features")).toArray();
    account.keepsVersions = features.contains(QJsonValue(QStringLiteral("versions")));
    account.searches = features.contains(QJsonValue(QStringLiteral("search")));
    const QJsonObject limits = reply.value(QStringLiteral("limits")).toObject();
    account.uploadLimit = bytesIn(limits.value(QStringLiteral("upload_bytes")), 0);
    // 0 is a real answer here and stays 0, while the quota below turns 0 into -1.
    account.usedBytes = bytesIn(limits.value(QStringLiteral("used_bytes")), 0);
    // A quota of nothing is no quota to show.
    account.quotaBytes = bytesIn(limits.value(QStringLiteral("quota_bytes")), 1);
    return account;
}

LiveAccount *LiveAccount::of(ApiClient *client)
{
    // The client's child list serves as the registry: the constructor makes the new object a child
    // of the client, so the next call finds it here, and it is deleted along with the client.
    if (auto *known = client->findChild<LiveAccount *>(QString(), Qt::FindDirectChildrenOnly))
        return known;
    return new LiveAccount(client);
}

LiveAccount::LiveAccount(ApiClient *client) : QObject(client)
{
    ApiClient::Request request;
    request.method = "GET";
    request.url = ApiClient::url(QStringLiteral("/api/me"));
    client->send(request, this, [this](const ApiResult &result) {
        // All three members are set before the signal, so that a slot sees them in agreement. An
        // error reply is stored and signalled too, with isRead() false. The signal comes from this
        // callback alone, so a late caller should look at isRead() as well as connect.
        replyObject = result.object();
        current = Account::fromReply(replyObject);
        read = result.ok;
        emit changed();
    });
}

namespace AccountApi {

ApiClient::Request signIn(const QString &email, const QString &password)
{
    const QJsonObject credentials{{QStringLiteral("email"), email},
                                  {QStringLiteral("password"), password}};
    ApiClient::Request request;
    request.method = "POST";
    request.url = ApiClient::url(QStringLiteral("/api/auth/native-login"));
    request.body = QJsonDocument(credentials).toJson(QJsonDocument::Indented);
    request.contentType = "application/json";
    // Signing in is what yields the token, so this request is marked as going without
    // authorisation; the other builders here leave the field at its default.
    request.authorised = false;
    return request;
}

QString tokenIn(const ApiResult &reply)
{
    return reply.object().value(QStringLiteral("token")).toString();
}

ApiClient::Request signOut()
{
    ApiClient::Request request;
    request.method = "POST";
    request.url = ApiClient::url(QStringLiteral("/api/auth/logout"));
    return request;
}

ApiClient::Request clientDownload(const QString &productKey)
{
    ApiClient::Request request;
    request.method = "POST";
    // The key is joined to the path as it stands, with no escaping at this point.
    request.url = ApiClient::url(QStringLiteral("/api/download/qt/") + productKey);
    return request;
}

QString downloadPathIn(const ApiResult &reply)
{
    // Empty when the reply names no path or gives something other than a string.
    return reply.object().value(QStringLiteral("url")).toString();
}

ApiClient::Request clientUpdates(const QString &productKey)
{
    ApiClient::Request request;
    request.method = "GET";
    request.url = ApiClient::url(QStringLiteral("/api/updates?client=qt&app=") + productKey);
    return request;
}

QString newestVersionIn(const ApiResult &reply)
{
    return reply.object().value(QStringLiteral("version")).toString();
}

} // namespace AccountApi
