#include "apiclient.h"

#include "session.h"

#include <QHttpMultiPart>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QTimer>

QByteArray ApiResult::header(const QByteArray &name) const
{
    for (const QNetworkReply::RawHeaderPair &pair : headers) {
        if (pair.first.compare(name, Qt::CaseInsensitive) == 0)
            return pair.second;
    }
    return QByteArray();
}

QJsonObject ApiResult::object() const
{
    return QJsonDocument::fromJson(body).object();
}

ApiCall::ApiCall(ApiClient *client) : QObject(client), client(client) {}

void ApiCall::abort()
{
    if (done)
        return;
    done = true;
    if (reply) {
        // Finishes the reply at once; its handler sees the call done and only releases it.
        reply->abort();
        return;
    }
    client->waitingThumbnails.removeIf(
        [this](const ApiClient::Pending &pending) { return pending.call == this; });
    emit ended();
    deleteLater();
}

ApiClient::ApiClient(QObject *parent) : QObject(parent), net(new QNetworkAccessManager(this)) {}

ApiClient::~ApiClient()
{
    // The replies end with their manager; none may reach a handler while its window goes.
    for (QNetworkReply *reply : net->findChildren<QNetworkReply *>())
        disconnect(reply, nullptr, this, nullptr);
}

QUrl ApiClient::url(const QString &path)
{
    return QUrl(Session::apiBase() + path, QUrl::TolerantMode);
}

QUrl ApiClient::docUrl(const QString &id, const QString &tail)
{
    // Percent-encoding cannot hide a dot segment: "%2E%2E" means ".." to every URL normaliser.
    if (id.isEmpty() || id == QLatin1String(".") || id == QLatin1String(".."))
        return QUrl();
    return url(QStringLiteral("/api/pdf/") + QString::fromLatin1(QUrl::toPercentEncoding(id)) +
               tail);
}

void ApiClient::setTimeouts(const Timeouts &newTimeouts)
{
    timeouts = newTimeouts;
}

ApiCall *ApiClient::send(const Request &request, QObject *context, Handler handler)
{
    auto *call = new ApiCall(this);
    if (request.question != Question::None) {
        QList<QPointer<ApiCall>> &calls = open[request.question];
        calls.removeAll(nullptr);
        calls.append(call);
    }
    const Pending pending{call, request, context, std::move(handler)};
    if (request.kind == Kind::Thumbnail && thumbnailsInFlight >= kThumbnailsInFlight)
        waitingThumbnails.append(pending);
    else
        start(pending);
    return call;
}

void ApiClient::askAnew(Question question)
{
    for (const QPointer<ApiCall> &call : open.take(question)) {
        if (call)
            call->abort();
    }
}

void ApiClient::start(const Pending &pending)
{
    const Request &request = pending.request;
    QNetworkRequest networkRequest =
        request.authorised ? Session::authReq(request.url) : QNetworkRequest(request.url);
    // Qt would follow a redirect anywhere with every header, credentials included.
    networkRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                                QNetworkRequest::SameOriginRedirectPolicy);
    networkRequest.setPriority(request.kind == Kind::Thumbnail ? QNetworkRequest::LowPriority
                                                               : QNetworkRequest::HighPriority);
    if (!request.contentType.isEmpty())
        networkRequest.setRawHeader("Content-Type", request.contentType);
    for (const QNetworkReply::RawHeaderPair &header : request.headers)
        networkRequest.setRawHeader(header.first, header.second);

    QNetworkReply *reply = nullptr;
    if (request.method == "GET")
        reply = net->get(networkRequest);
    else if (request.method == "DELETE")
        reply = net->deleteResource(networkRequest);
    else if (request.form)
        reply = net->sendCustomRequest(networkRequest, request.method, request.form);
    else if (request.method == "POST")
        reply = net->post(networkRequest, request.body);
    else
        reply = net->sendCustomRequest(networkRequest, request.method, request.body);
    if (request.form)
        request.form->setParent(reply);

    ApiCall *call = pending.call;
    call->reply = reply;
    if (request.kind == Kind::Thumbnail)
        ++thumbnailsInFlight;
    connect(reply, &QNetworkReply::uploadProgress, call, &ApiCall::uploadProgress);
    connect(reply, &QNetworkReply::downloadProgress, call, &ApiCall::downloadProgress);
    watchTime(call, request);
    connect(
        reply, &QNetworkReply::finished, this,
        [this, call, kind = request.kind, context = pending.context, handler = pending.handler] {
            if (kind == Kind::Thumbnail) {
                --thumbnailsInFlight;
                startWaitingThumbnails();
            }
            finish(call, context, handler);
        });
}

void ApiClient::finish(ApiCall *call, const QPointer<QObject> &context, const Handler &handler)
{
    QNetworkReply *reply = call->reply;
    reply->deleteLater();
    call->deleteLater();
    const bool aborted = call->done;
    call->done = true;
    call->timer->stop();
    if (!aborted && context) {
        ApiResult result;
        result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        result.ok = reply->error() == QNetworkReply::NoError && result.status / 100 == 2;
        result.timedOut = call->timedOut;
        result.body = reply->readAll();
        result.headers = reply->rawHeaderPairs();
        result.detail = result.object().value(QStringLiteral("detail")).toString();
        handler(result);
    }
    emit call->ended();
}

void ApiClient::watchTime(ApiCall *call, const Request &request)
{
    call->timer = new QTimer(call);
    call->timer->setSingleShot(true);
    connect(call->timer, &QTimer::timeout, call, [call] {
        call->timedOut = true;
        call->reply->abort();
    });
    if (request.kind != Kind::Command) {
        call->timer->start(timeouts.quickMs);
        return;
    }

    // A command may take long, but not stand still: each byte that moves restarts the clock,
    // and once the last byte is sent the service has longer to begin its answer.
    const bool hasBody = request.form || !request.body.isEmpty();
    call->timer->start(hasBody ? timeouts.stallMs : timeouts.answerMs);
    connect(
        call->reply, &QNetworkReply::uploadProgress, call, [this, call](qint64 done, qint64 total) {
            call->timer->start(total >= 0 && done == total ? timeouts.answerMs : timeouts.stallMs);
        });
    const auto answerMoved = [this, call] { call->timer->start(timeouts.stallMs); };
    connect(call->reply, &QNetworkReply::metaDataChanged, call, answerMoved);
    connect(call->reply, &QNetworkReply::downloadProgress, call, answerMoved);
}

void ApiClient::startWaitingThumbnails()
{
    while (thumbnailsInFlight < kThumbnailsInFlight && !waitingThumbnails.isEmpty()) {
        const Pending next = waitingThumbnails.takeFirst();
        if (next.call)
            start(next);
    }
}
