#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <functional>

// A document service in the test process: an HTTP/1.1 server on 127.0.0.1 that records every
// request and answers each one with the reply its test scripted.
class FakeService : public QObject {
    Q_OBJECT

public:
    struct Request {
        QByteArray method;
        QByteArray target;                    // path with query, as sent
        QMap<QByteArray, QByteArray> headers; // names in lower case
        QByteArray body;

        QByteArray path() const
        {
            return target.left(target.indexOf('?') < 0 ? target.size() : target.indexOf('?'));
        }
        QByteArray header(const QByteArray &name) const { return headers.value(name.toLower()); }
        bool hasHeader(const QByteArray &name) const { return headers.contains(name.toLower()); }
        QJsonDocument json() const { return QJsonDocument::fromJson(body); }
    };

    struct Part {
        QMap<QByteArray, QByteArray> headers; // names in lower case
        QByteArray body;
    };

    struct Reply {
        int status = 200;
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray body;
        int delayMs = 0;
        bool closeConnection = false; // drop the connection instead of answering
        // Sends the head and this many bytes of the body (after delayMs, if any), and the rest
        // only when the test calls sendHeldBody(); -1 sends the whole body.
        qsizetype bodyBytesFirst = -1;

        static Reply json(const QJsonDocument &document, int status = 200);
        static Reply json(const QByteArray &text, int status = 200);
        static Reply png(int width, int height, int status = 200);
        static Reply bytes(const QByteArray &body, int status = 200);
        static Reply redirect(const QByteArray &location);
        static Reply dropConnection();
    };

    using Handler = std::function<Reply(const Request &)>;

    explicit FakeService(QObject *parent = nullptr);
    ~FakeService() override;

    // The base address to put into CORVANE_API, without a trailing slash.
    QString baseUrl() const;

    // Answers requests whose method and path (query ignored) match; later routes win.
    void on(const QByteArray &method, const QByteArray &path, const Reply &reply);
    void on(const QByteArray &method, const QByteArray &path, Handler handler);
    // Answers everything no route matches; by default a 404 with a JSON detail.
    void otherwise(Handler handler);

    // Sends the rest of every reply to this path (query ignored) held back by bodyBytesFirst.
    void sendHeldBody(const QByteArray &path);
    // Drops the connections of those replies instead, their bodies cut off.
    void dropHeldBody(const QByteArray &path);

    const QList<Request> &requests() const { return received; }
    QList<Request> requestsTo(const QByteArray &path) const;
    void clearRequests() { received.clear(); }

    static QList<Part> multipartParts(const Request &request);

signals:
    void requestReceived(const FakeService::Request &request);

private:
    struct Route {
        QByteArray method;
        QByteArray path;
        Handler handler;
    };

    void serve(QTcpSocket *socket);
    void endHeldBody(const QByteArray &path, bool send);
    void answer(QTcpSocket *socket, const Request &request);

    QTcpServer server;
    QList<Route> routes;
    Handler fallback;
    QList<Request> received;
    QMap<QTcpSocket *, QByteArray> pending;
    struct HeldBody {
        QByteArray path;
        QPointer<QTcpSocket> socket;
        QByteArray rest;
    };
    QList<HeldBody> heldBodies;
};
