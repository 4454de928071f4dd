#pragma once

#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QUrl>

#include <functional>

class QHttpMultiPart;
class QNetworkAccessManager;
class QSaveFile;
class QTimer;

// A file to upload, read as it is sent. Its size is fixed when it is opened: once the file is
// longer or shorter than that, reading stops and sizeChanged() is emitted, so a file that changes
// while it is sent never goes out as a mixture of two versions. It is read once, from start to
// end: like every changing request's body (see ApiClient), it cannot be rewound.
class FileBody : public QIODevice {
    Q_OBJECT

public:
    explicit FileBody(const QString &path, QObject *parent = nullptr);

    // False when the file cannot be opened or its first byte not read.
    bool open();

    bool isSequential() const override { return false; }
    qint64 size() const override { return fixedSize; }
    bool seek(qint64 pos) override;
    bool reset() override { return false; }

signals:
    void sizeChanged();

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 maxSize) override;

private:
    QFile file;
    qint64 fixedSize = 0;
    bool changed = false;
};

// What one request came to: the service's answer, or why there was none.
struct ApiResult {
    bool ok = false;       // a 2xx answer arrived whole
    int status = 0;        // the HTTP status; 0 when no answer came
    bool timedOut = false; // given up by the time-out rules
    QString detail;        // the service's "detail" text, when the body is a JSON object with one
    QByteArray body;
    QList<QNetworkReply::RawHeaderPair> headers;
    // A file of the request that let it down: the upload changed size while it was sent, or the
    // answer could not be written.
    enum class FileError { None, Changed, Unwritable };
    FileError fileError = FileError::None;

    QByteArray header(const QByteArray &name) const;
    // The body as a JSON object; empty when it is none.
    QJsonObject object() const;
};

class ApiClient;

// One request on its way. It deletes itself once it has ended; keep it in a QPointer.
class ApiCall : public QObject {
    Q_OBJECT

public:
    // Ends the request at once; its handler is never called.
    void abort();

signals:
    // Bytes sent, for a request with a body, then bytes received; total is -1 while unknown.
    void uploadProgress(qint64 done, qint64 total);
    void downloadProgress(qint64 done, qint64 total);
    // Emitted once, however the request ended (answered, failed, timed out, aborted).
    void ended();

private:
    friend class ApiClient;
    explicit ApiCall(ApiClient *client);

    void saveArrived();
    void failOnFile(ApiResult::FileError error);

    ApiClient *client;
    QNetworkReply *reply = nullptr;
    QTimer *timer = nullptr;
    QSaveFile *saveFile = nullptr;
    bool done = false;
    bool timedOut = false;
    ApiResult::FileError fileError = ApiResult::FileError::None;
};

// The one way this client talks to the service: it owns the network access manager, builds
// every request (bearer token, same-origin redirects only, time-outs, priorities), reads every
// reply into an ApiResult and releases it. A window asks and shows what the result says.
//
// A changing request (any method but GET) goes out exactly once. Qt's HTTP layer sends
// a request again by itself when its connection closes before the answer begins, which for an
// edit the service may already have made would make it twice; it rewinds the body first, and a
// changing request's body refuses to be rewound, so such a request fails instead. A signed-in
// changing request also carries an Idempotency-Key, a new random UUID for each send(): the
// service answers a repeat of that key with the first answer and changes nothing.
class ApiClient : public QObject {
    Q_OBJECT

public:
    // How long a request may take, and how urgent it is.
    enum class Kind {
        Quick,     // the list, a page image, the account: answered whole within the quick limit
        Command,   // an edit, upload or download: given up only when it stops moving
        Thumbnail, // a Quick request that waits while more urgent ones run
    };
    // Requests whose answers a newer request of the same question makes pointless.
    enum class Question { None, List, Preview, Thumbnails, Search, Find };

    struct Timeouts {
        int quickMs = 30'000;
        int stallMs = 30'000;   // no byte sent or received for this long
        int answerMs = 120'000; // no answer begun this long after the last byte was sent
    };

    struct Request {
        QByteArray method = "GET";
        QUrl url;
        Kind kind = Kind::Quick;
        Question question = Question::None;
        QByteArray body;
        QByteArray contentType; // sent only when set
        // Instead of body: a form with this file as its one part, under this
        // Content-Disposition, streamed from disk. The call takes the file over.
        FileBody *file = nullptr;
        QByteArray fileDisposition;
        // A 2xx answer's body is written here as it arrives, and the file replaced only once it
        // is whole; any other outcome leaves it as it was. The result's body is then empty.
        QString saveTo;
        QList<QNetworkReply::RawHeaderPair> headers;
        bool authorised = true; // carries the bearer token
    };

    using Handler = std::function<void(const ApiResult &result)>;

    explicit ApiClient(QObject *parent = nullptr);
    ~ApiClient() override;

    // Session::apiBase() + path.
    static QUrl url(const QString &path);

    // Sends the request; handler runs with context alive, unless the call was aborted or its
    // question was asked anew meanwhile.
    ApiCall *send(const Request &request, QObject *context, Handler handler);
    // Every request still open about the question is aborted: only what is asked from now on
    // answers it.
    void askAnew(Question question);

    void setTimeouts(const Timeouts &timeouts);
    // Thumbnail requests sent at once; the rest wait, so other requests keep free connections.
    static constexpr int kThumbnailsInFlight = 2;
    // Whether a request of this method may change something on the service.
    static bool isChanging(const QByteArray &method);

private:
    friend class ApiCall;
    struct Pending {
        QPointer<ApiCall> call;
        Request request;
        QPointer<QObject> context;
        Handler handler;
        QByteArray idempotencyKey; // empty for a request that changes nothing
    };

    void start(const Pending &pending);
    static QHttpMultiPart *fileForm(const Request &request);
    static bool commitSaved(ApiCall *call);
    // True when the handler ran.
    bool finish(ApiCall *call, const QPointer<QObject> &context, const Handler &handler);
    void watchTime(ApiCall *call, const Request &request);
    void startWaitingThumbnails();

    QNetworkAccessManager *net;
    Timeouts timeouts;
    QHash<Question, QList<QPointer<ApiCall>>> open;
    QList<Pending> waitingThumbnails;
    int thumbnailsInFlight = 0;
};
