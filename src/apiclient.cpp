#include "apiclient.h"

#include "session.h"
#include "trace.h"

#include <QHttpMultiPart>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QSaveFile>
#include <QTimer>
#include <QUuid>

#include <algorithm>

namespace {

constexpr qint64 kSaveBufferBytes = 1024 * 1024;

// The bytes of a changing request, read once from start to end; see ApiClient.
class OnceBody : public QIODevice {
public:
    OnceBody(const QByteArray &bytes, QObject *parent) : QIODevice(parent), bytes(bytes)
    {
        QIODevice::open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }

    bool isSequential() const override { return false; }
    qint64 size() const override { return bytes.size(); }
    bool seek(qint64 to) override { return to == pos() && QIODevice::seek(to); }
    bool reset() override { return false; }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 count = std::min(maxSize, bytes.size() - pos());
        std::copy_n(bytes.constData() + pos(), count, data);
        return count;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    const QByteArray bytes;
};

} // namespace

FileBody::FileBody(const QString &path, QObject *parent) : QIODevice(parent), file(path) {}

bool FileBody::open()
{
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return false;
    // Some files open but cannot be read, and some that claim no size hold bytes: one byte read
    // now tells both apart from a plain file.
    char first = 0;
    fixedSize = file.size();
    const qint64 read = file.read(&first, 1);
    if (read < 0 || (read == 0) != (fixedSize == 0) || !file.seek(0))
        return false;
    return QIODevice::open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

bool FileBody::seek(qint64 pos)
{
    return pos == this->pos() && QIODevice::seek(pos);
}

qint64 FileBody::readData(char *data, qint64 maxSize)
{
    if (changed)
        return -1;
    const qint64 wanted = std::min(maxSize, fixedSize - pos());
    const qint64 read = wanted > 0 ? file.read(data, wanted) : 0;
    if (file.size() == fixedSize && read == wanted)
        return read;
    // Nothing more goes out; whoever sends this body ends the request.
    changed = true;
    emit sizeChanged();
    return -1;
}

qint64 FileBody::writeData(const char *, qint64)
{
    return -1;
}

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

void ApiCall::saveArrived()
{
    if (fileError != ApiResult::FileError::None ||
        reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() / 100 != 2)
        return;
    if (!saveFile->isOpen()) {
        if (!saveFile->open(QIODevice::WriteOnly)) {
            failOnFile(ApiResult::FileError::Unwritable);
            return;
        }
        // Unbounded, the reply keeps whatever arrives faster than it is written, up to the whole
        // file, and it slows down as it grows. An error's body is kept whole: it is small.
        reply->setReadBufferSize(kSaveBufferBytes);
    }
    const QByteArray arrived = reply->readAll();
    if (saveFile->write(arrived) != arrived.size())
        failOnFile(ApiResult::FileError::Unwritable);
}

void ApiCall::failOnFile(ApiResult::FileError error)
{
    if (done)
        return;
    fileError = error;
    reply->abort();
}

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

bool ApiClient::isChanging(const QByteArray &method)
{
    return method != "GET";
}

QUrl ApiClient::url(const QString &path)
{
    return QUrl(Session::apiBase() + path, QUrl::TolerantMode);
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
    // One key for each request sent: a step of a longer run is an action of its own.
    const QByteArray key = isChanging(request.method) && request.authorised
                               ? QUuid::createUuid().toByteArray(QUuid::WithoutBraces)
                               : QByteArray();
    const Pending pending{call, request, context, std::move(handler), key};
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
    if (!pending.idempotencyKey.isEmpty())
        networkRequest.setRawHeader("Idempotency-Key", pending.idempotencyKey);

    QNetworkReply *reply = nullptr;
    if (request.method == "GET") {
        reply = net->get(networkRequest);
    } else if (request.file) {
        QHttpMultiPart *form = fileForm(request);
        reply = net->sendCustomRequest(networkRequest, request.method, form);
        form->setParent(reply);
    } else {
        // Even an empty body goes as a device: without one, nothing would refuse the resend.
        auto *body = new OnceBody(request.body, nullptr);
        reply = net->sendCustomRequest(networkRequest, request.method, body);
        body->setParent(reply);
    }

    ApiCall *call = pending.call;
    call->reply = reply;
    Trace::event("request", request.url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority));
    if (request.file) {
        // Queued: the body is read deep inside the network code, which must not end the reply.
        connect(
            request.file, &FileBody::sizeChanged, call,
            [call] { call->failOnFile(ApiResult::FileError::Changed); }, Qt::QueuedConnection);
    }
    if (!request.saveTo.isEmpty()) {
        call->saveFile = new QSaveFile(request.saveTo, call);
        connect(reply, &QNetworkReply::readyRead, call, &ApiCall::saveArrived);
    }
    if (request.kind == Kind::Thumbnail)
        ++thumbnailsInFlight;
    connect(reply, &QNetworkReply::uploadProgress, call, &ApiCall::uploadProgress);
    connect(reply, &QNetworkReply::downloadProgress, call, &ApiCall::downloadProgress);
    watchTime(call, request);
    connect(reply, &QNetworkReply::finished, this,
            [this, call, kind = request.kind, question = request.question,
             context = pending.context, handler = pending.handler] {
                if (kind == Kind::Thumbnail) {
                    --thumbnailsInFlight;
                    startWaitingThumbnails();
                }
                const QByteArray target =
                    call->reply->url().toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority);
                Trace::event("reply", target);
                // Page images are on screen once their handler has run.
                const bool handled = finish(call, context, handler);
                if (handled && question == Question::Preview)
                    Trace::event("preview-shown", target);
                else if (handled && question == Question::Thumbnails)
                    Trace::event("thumbnail-shown", target);
            });
}

bool ApiClient::finish(ApiCall *call, const QPointer<QObject> &context, const Handler &handler)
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
        if (result.ok && call->saveFile)
            result.ok = commitSaved(call);
        else
            result.body = reply->readAll();
        result.fileError = call->fileError;
        result.headers = reply->rawHeaderPairs();
        result.detail = result.object().value(QStringLiteral("detail")).toString();
        handler(result);
    }
    emit call->ended();
    return !aborted && context;
}

QHttpMultiPart *ApiClient::fileForm(const Request &request)
{
    auto *form = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    QHttpPart part;
    part.setRawHeader("Content-Disposition", request.fileDisposition);
    part.setBodyDevice(request.file);
    form->append(part);
    request.file->setParent(form);
    return form;
}

bool ApiClient::commitSaved(ApiCall *call)
{
    QSaveFile *file = call->saveFile;
    const QByteArray rest = call->reply->readAll();
    // An empty answer has not opened the file yet.
    if ((file->isOpen() || file->open(QIODevice::WriteOnly)) && file->write(rest) == rest.size() &&
        file->commit())
        return true;
    call->fileError = ApiResult::FileError::Unwritable;
    return false;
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
    const bool hasBody = request.file || !request.body.isEmpty();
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
