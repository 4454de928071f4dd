/*
 * Runs a small HTTP/1.1 server inside the test process. Bytes from each socket collect in a buffer
 * of their own until a whole request is there; the request is then recorded, announced by signal
 * and matched against the scripted routes, with a fallback if none fits. The chosen handler's
 * reply is sent at once, after a delay or in two pieces, or the connection is aborted instead.
 * Everything runs from socket and timer events, so the test's event loop must be running for
 * replies to go out.
 */
#include "fakeservice.h"

#include <QBuffer>
#include <QImage>
#include <QJsonObject>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

namespace {

// A status outside the table still gets a well-formed status line: 418 goes out as "418 Status".
QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 404:
        return "Not Found";
    case 422:
        return "Unprocessable Entity";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

// Header lines up to the blank line; names folded to lower case.
QMap<QByteArray, QByteArray> parseHeaders(const QList<QByteArray> &lines)
{
    QMap<QByteArray, QByteArray> headers;
    for (const QByteArray &line : lines) {
        const int colon = line.indexOf(':');
        // Skips lines with no colon or nothing before it. A repeated name keeps only its last
        // value, because insert() replaces.
        if (colon > 0)
            headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
    }
    return headers;
}

} // namespace

FakeService::Reply FakeService::Reply::json(const QJsonDocument &document, int status)
{
    return json(document.toJson(QJsonDocument::Compact), status);
}

FakeService::Reply FakeService::Reply::json(const QByteArray &text, int status)
{
    Reply reply;
    reply.status = status;
    reply.headers = {{"Content-Type", "application/json"}};
    reply.body = text;
    return reply;
}

FakeService::Reply FakeService::Reply::png(int width, int height, int status)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    Reply reply = Reply::bytes(bytes, status);
    reply.headers = {{"Content-Type", "image/png"}};
    return reply;
}

FakeService::Reply FakeService::Reply::bytes(const QByteArray &body, int status)
{
    Reply reply;
    reply.status = status;
    reply.body = body;
    return reply;
}

FakeService::Reply FakeService::Reply::redirect(const QByteArray &location)
{
    Reply reply;
    reply.status = 302;
    reply.headers = {{"Location", location}};
    return reply;
}

FakeService::Reply FakeService::Reply::dropConnection()
{
    // Status and body keep their defaults, since answer() aborts the socket before it builds a
    // head.
    Reply reply;
    reply.closeConnection = true;
    return reply;
}

FakeService::FakeService(QObject *parent) : QObject(parent)
{
    fallback = [](const Request &) {
        return Reply::json(QJsonDocument(QJsonObject{{"detail", "Not found"}}), 404);
    };
    connect(&server, &QTcpServer::newConnection, this, [this] {
        // One newConnection signal may stand for several waiting sockets, so the queue is drained.
        while (QTcpSocket *socket = server.nextPendingConnection()) {
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { serve(socket); });
            connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
                pending.remove(socket);
                socket->deleteLater();
            });
        }
    });
    // Port 0 lets the system pick a free port, which baseUrl() then reads back.
    server.listen(QHostAddress::LocalHost, 0);
}

FakeService::~FakeService()
{
    // The sockets outlive this object's members otherwise, and their disconnection would reach
    // handlers that use them.
    for (QTcpSocket *socket : server.findChildren<QTcpSocket *>()) {
        // Disconnecting comes first because abort() can emit disconnected before it returns.
        socket->disconnect(this);
        socket->abort();
    }
}

QString FakeService::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort());
}

void FakeService::on(const QByteArray &method, const QByteArray &path, const Reply &reply)
{
    on(method, path, [reply](const Request &) { return reply; });
}

void FakeService::on(const QByteArray &method, const QByteArray &path, Handler handler)
{
    // answer() stops at the first match, so prepending lets a test override a route it set
    // earlier.
    routes.prepend({method, path, std::move(handler)});
}

void FakeService::otherwise(Handler handler)
{
    fallback = std::move(handler);
}

QList<FakeService::Request> FakeService::requestsTo(const QByteArray &path) const
{
    QList<Request> matching;
    for (const Request &request : received)
        if (request.path() == path)
            matching.append(request);
    return matching;
}

void FakeService::serve(QTcpSocket *socket)
{
    QByteArray &buffer = pending[socket];
    buffer += socket->readAll();
    // One read can hold several requests, or only part of one. Each pass consumes one complete
    // request; an incomplete one stays in the buffer and is parsed again from its start when more
    // bytes arrive.
    for (;;) {
        const int headerEnd = buffer.indexOf("\r\n\r\n");
        if (headerEnd < 0)
            return;
        QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
        for (QByteArray &line : lines)
            line = line.trimmed();
        const QList<QByteArray> requestLine = lines.takeFirst().split(' ');
        Request request;
        request.method = requestLine.value(0);
        request.target = requestLine.value(1);
        request.headers = parseHeaders(lines);
        // Without a Content-Length header this is 0, and the request has no body.
        const qsizetype length = request.header("content-length").toLongLong();
        // The 4 is the blank line's CRLF CRLF. With headerEnd 60 and length 10, the request is
        // complete at 74 bytes.
        if (buffer.size() < headerEnd + 4 + length)
            return;
        request.body = buffer.mid(headerEnd + 4, length);
        buffer.remove(0, headerEnd + 4 + length);
        // Recorded before the signal and the handler, so both already find this request in
        // requests().
        received.append(request);
        emit requestReceived(request);
        answer(socket, request);
        // A dropped connection has already removed the socket's buffer.
        if (!pending.contains(socket))
            return;
    }
}

void FakeService::answer(QTcpSocket *socket, const Request &request)
{
    // Works on a copy, so a handler may replace routes or the fallback while it runs.
    Handler handler = fallback;
    for (const Route &route : routes) {
        if (route.method == request.method && route.path == request.path()) {
            handler = route.handler;
            break;
        }
    }
    // The handler runs as soon as the request is complete; delayMs postpones only the sending.
    const Reply reply = handler(request);

    // The client may hang up during the delay, and the socket is then deleted; the guarded pointer
    // turns null and nothing is sent.
    QPointer<QTcpSocket> guarded(socket);
    auto send = [this, guarded, reply, path = request.path()] {
        if (!guarded)
            return;
        if (reply.closeConnection) {
            guarded->abort();
            return;
        }
        QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' +
                          reasonPhrase(reply.status) + "\r\n";
        for (const auto &[name, value] : reply.headers)
            head += name + ": " + value + "\r\n";
        // Announces the full size even when part of the body is held back, so the client keeps
        // waiting. For a 10-byte body with bodyBytesFirst 4, the head says 10, 4 bytes go out and
        // 6 are held.
        head += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n\r\n";
        if (reply.bodyBytesFirst < 0) {
            guarded->write(head + reply.body);
            return;
        }
        guarded->write(head + reply.body.left(reply.bodyBytesFirst));
        heldBodies.append({path, guarded, reply.body.mid(reply.bodyBytesFirst)});
    };
    if (reply.delayMs > 0)
        QTimer::singleShot(reply.delayMs, this, send);
    else
        send();
}

void FakeService::sendHeldBody(const QByteArray &path)
{
    endHeldBody(path, true);
}

void FakeService::dropHeldBody(const QByteArray &path)
{
    endHeldBody(path, false);
}

void FakeService::endHeldBody(const QByteArray &path, bool send)
{
    // Runs backwards because takeAt() shifts the entries after i. Entries whose socket is gone are
    // discarded too.
    for (qsizetype i = heldBodies.size() - 1; i >= 0; --i) {
        if (heldBodies[i].path != path)
            continue;
        const HeldBody held = heldBodies.takeAt(i);
        if (held.socket && send)
            held.socket->write(held.rest);
        else if (held.socket)
            held.socket->abort();
    }
}

QList<FakeService::Part> FakeService::multipartParts(const Request &request)
{
    QList<Part> parts;
    const QByteArray type = request.header("content-type");
    const int at = type.indexOf("boundary=");
    if (at < 0)
        return parts;
    QByteArray boundary = type.mid(at + 9);
    if (boundary.startsWith('"'))
        boundary = boundary.mid(1, boundary.indexOf('"', 1) - 1);
    const QByteArray delimiter = "--" + boundary;

    const QByteArray &body = request.body;
    qsizetype pos = body.indexOf(delimiter);
    while (pos >= 0) {
        pos += delimiter.size();
        if (body.mid(pos, 2) == "--")
            break;
        pos += 2; // CRLF after the delimiter
        const qsizetype headerEnd = body.indexOf("\r\n\r\n", pos);
        // The CRLF before a delimiter belongs to the delimiter, so it is left out of the part's
        // body.
        const qsizetype next = body.indexOf("\r\n" + delimiter, headerEnd);
        if (headerEnd < 0 || next < 0)
            break;
        Part part;
        part.headers = parseHeaders(body.mid(pos, headerEnd - pos).split('\n'));
        // With headerEnd 100 and next 110, the body is the 6 bytes from 104.
        part.body = body.mid(headerEnd + 4, next - headerEnd - 4);
        parts.append(part);
        // Steps over that CRLF to the delimiter itself, where the loop expects pos to be.
        pos = next + 2;
    }
    return parts;
}
