/*
 * Runs the request layer against a local fake service and checks what arrives there, how the
 * outcome is read back, and when a request is timed out, held back or abandoned. Each test gets a
 * new service and client; it registers its replies first, then sends through a helper that appends
 * each result to a shared record, and waits on that record while the event loop runs. Replies
 * whose body is held until released keep a request open, so that a test can abort it, replace it
 * or let it wait at a chosen moment.
 */
#include "apiclient.h"
#include "fakeservice.h"
#include "session.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// The results that reached their handlers, in arrival order.
struct Answers {
    // Both lists are filled together, so the same index in each belongs to the same request.
    QList<ApiResult> results;
    QList<QByteArray> names;
};

// Only describes a request and sends nothing. Tests change the method, body and other fields
// afterwards, also to POST. The address comes from the environment, so this is to be called after
// init() has set it.
ApiClient::Request get(const QString &path, ApiClient::Kind kind = ApiClient::Kind::Quick)
{
    ApiClient::Request request;
    request.url = ApiClient::url(path);
    request.kind = kind;
    return request;
}

// Accepts a random (version 4) UUID in lower case: the third group starts with 4 and the fourth
// with 8, 9, a or b. The braces that QUuid::toString() adds by default would not match.
bool isUuid(const QByteArray &key)
{
    static const QRegularExpression uuid(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    return uuid.match(QString::fromLatin1(key)).hasMatch();
}

} // namespace

// Lets the kind be a test data column; the macro has to stand at global scope.
Q_DECLARE_METATYPE(ApiClient::Kind)

class TestApiClient : public QObject {
    Q_OBJECT

private:
    // Made anew in init() and deleted in cleanup(). The client has no parent, so nothing else
    // deletes it.
    FakeService *service = nullptr;
    ApiClient *client = nullptr;
    Answers answers;

    // The test object is the context, so results keep arriving until it is destroyed. The returned
    // call goes away by itself once it is done; a test that looks at it later has to hold it in a
    // QPointer.
    ApiCall *send(const ApiClient::Request &request, const QByteArray &name)
    {
        return client->send(request, this, [this, name](const ApiResult &result) {
            answers.results.append(result);
            answers.names.append(name);
        });
    }

private slots:
    void init()
    {
        Session::token = QStringLiteral("tok-api");
        service = new FakeService(this);
        qputenv("CORVANE_API", service->baseUrl().toUtf8());
        client = new ApiClient;
        // The record outlives a single test, and the waits compare its exact size, so leftovers
        // would satisfy or spoil them.
        answers = {};
    }
    // The client is deleted first, while the service that its open requests talk to still exists.
    void cleanup()
    {
        delete client;
        delete service;
    }

    void result_readsTheReply_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("drop");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("detail");

        QTest::newRow("success") << 200 << QByteArray(R"({"pdfs":[]})") << false << true
                                 << QString();
        QTest::newRow("success with a detail")
            << 201 << QByteArray(R"({"detail":"kept"})") << false << true << QString("kept");
        QTest::newRow("refusal with a detail") << 422 << QByteArray(R"({"detail":"Bad page"})")
                                               << false << false << QString("Bad page");
        // Services may send a list of errors under this name. It is not turned into text: the
        // request counts as refused and the detail stays empty.
        QTest::newRow("detail that is no string")
            << 422 << QByteArray(R"({"detail":[{"msg":"x"}]})") << false << false << QString();
        QTest::newRow("error page")
            << 502 << QByteArray("<html>Bad gateway</html>") << false << false << QString();
        // Status 0 means that no HTTP answer came at all. Callers can tell this from a refusal,
        // which carries the service's status.
        QTest::newRow("dropped connection") << 0 << QByteArray() << true << false << QString();
    }
    void result_readsTheReply()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, drop);
        QFETCH(bool, ok);
        QFETCH(QString, detail);

        FakeService::Reply reply =
            drop ? FakeService::Reply::dropConnection() : FakeService::Reply::json(body, status);
        reply.headers.append(qMakePair(QByteArray("ETag"), QByteArray("\"v7\"")));
        service->on("GET", "/api/thing", reply);
        send(get("/api/thing"), "thing");
        QTRY_COMPARE(answers.results.size(), 1);

        const ApiResult &result = answers.results.first();
        QCOMPARE(result.ok, ok);
        QCOMPARE(result.status, status);
        QCOMPARE(result.detail, detail);
        // A dropped connection is a failure of its own kind and must not be reported as a
        // time-out.
        QVERIFY(!result.timedOut);
        if (!drop) {
            QCOMPARE(result.body, body);
            // Sent as "ETag" and looked up as "etag": header names are found whatever their case.
            QCOMPARE(result.header("etag"), QByteArray("\"v7\""));
        }
        QCOMPARE(service->requests().first().header("Authorization"), QByteArray("Bearer tok-api"));
        // The network replies live below the client and are not freed by the handler having run.
        // If they stayed, they would pile up for as long as the client lives. Deletion may take
        // another turn of the event loop, hence the wait.
        QTRY_VERIFY(client->findChildren<QNetworkReply *>().isEmpty());
    }

    // Without the request layer, Qt (6.4 at least) sends a request whose connection drops before
    // the answer a second time: the fake service below does provoke that resend.
    void plainQtPost_droppedConnection_isSentTwice()
    {
        service->on("POST", "/api/edit", FakeService::Reply::dropConnection());
        // A bare manager on purpose, without the client under test, so that the behaviour seen is
        // Qt's own.
        QNetworkAccessManager net;
        QNetworkRequest request(ApiClient::url(QStringLiteral("/api/edit")));
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        QNetworkReply *reply = net.post(request, QByteArray("{}"));
        QTRY_VERIFY(reply->isFinished());
        delete reply;
        if (service->requestsTo("/api/edit").size() == 1)
            QSKIP("This Qt sends no request twice by itself: the tests below show less with it.");
        QCOMPARE(service->requestsTo("/api/edit").size(), 2);
    }

    // The service reads each changing request and drops the connection without answering, as
    // one that fails after doing the work would: the request reached it once, and it failed.
    void changingRequest_droppedConnection_isSentOnceAndFails_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("file");
        QTest::addColumn<bool>("authorised");
        QTest::addColumn<bool>("keptAlive");

        // Every request is tried on a new connection and on a reused one, which makes 5 x 2 = 10
        // rows. The reused case matters because an HTTP client cannot tell a drop after the work
        // was done from an idle connection that the server had just closed, and is inclined to
        // send again.
        for (const bool keptAlive : {false, true}) {
            const char *connection = keptAlive ? ", kept-alive connection" : ", new connection";
            QTest::addRow("POST with a JSON body%s", connection)
                << QByteArray("POST") << QByteArray(R"({"page":0,"deg":90})") << false << true
                << keptAlive;
            QTest::addRow("POST without a body%s", connection)
                << QByteArray("POST") << QByteArray() << false << true << keptAlive;
            QTest::addRow("DELETE%s", connection)
                << QByteArray("DELETE") << QByteArray() << false << true << keptAlive;
            QTest::addRow("file upload%s", connection)
                << QByteArray("POST") << QByteArray() << true << true << keptAlive;
            // Without a token the request must still go out only once, but it is expected to carry
            // no idempotency key.
            QTest::addRow("sign-in without a token%s", connection)
                << QByteArray("POST") << QByteArray(R"({"email":"a@b.c"})") << false << false
                << keptAlive;
        }
    }
    void changingRequest_droppedConnection_isSentOnceAndFails()
    {
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, body);
        QFETCH(bool, file);
        QFETCH(bool, authorised);
        QFETCH(bool, keptAlive);

        if (keptAlive) {
            // A completed request leaves an open connection behind that the next one can reuse.
            // Its result is then cleared, so that the wait below sees the edit alone.
            service->on("GET", "/api/warm", FakeService::Reply::json("{}"));
            send(get("/api/warm"), "warm");
            QTRY_COMPARE(answers.results.size(), 1);
            answers = {};
        }
        service->on(method, "/api/edit", FakeService::Reply::dropConnection());
        ApiClient::Request request = get("/api/edit", ApiClient::Kind::Command);
        request.method = method;
        request.body = body;
        request.authorised = authorised;
        // Declared outside the condition, so the folder and the file in it last until the end of
        // the test and not just until the request is built.
        QTemporaryDir folder;
        if (file) {
            const QString path = folder.filePath("upload.pdf");
            QFile written(path);
            QVERIFY(written.open(QIODevice::WriteOnly));
            written.write(QByteArray(200 * 1024, 'p'));
            written.close();
            request.file = new FileBody(path);
            // The file is opened by the caller before sending, so a file that cannot be read is
            // noticed before a request exists.
            QVERIFY(request.file->open());
            request.fileDisposition = R"(form-data; name="file"; filename="upload.pdf")";
        } else if (!body.isEmpty()) {
            request.contentType = "application/json";
        }
        send(request, "edit");

        QTRY_COMPARE(answers.results.size(), 1);
        QVERIFY(!answers.results.first().ok);
        QCOMPARE(answers.results.first().status, 0);
        const QList<FakeService::Request> sent = service->requestsTo("/api/edit");
        // The result arrives when the request has finally failed, so a second attempt would have
        // reached the service by now and would be counted here.
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent.first().method, method);
        // An upload arrives as multipart data. Its raw body also holds boundaries and part
        // headers, so the size is compared with the first part alone: 200 * 1024 = 204800 bytes.
        if (file)
            QCOMPARE(FakeService::multipartParts(sent.first()).value(0).body.size(), 200 * 1024);
        else
            QCOMPARE(sent.first().body, body);
        // The key goes with changing requests that carry the token. The sign-in row expects none.
        QCOMPARE(sent.first().hasHeader("Idempotency-Key"), authorised);
        if (authorised)
            QVERIFY2(isUuid(sent.first().header("Idempotency-Key")),
                     sent.first().header("Idempotency-Key").constData());
        QTRY_VERIFY(client->findChildren<QNetworkReply *>().isEmpty());
    }

    void idempotencyKey_newForEachChangingRequest_noneForReads()
    {
        service->otherwise(
            [](const FakeService::Request &) { return FakeService::Reply::json("{}"); });
        for (const QByteArray &method :
             {QByteArray("POST"), QByteArray("POST"), QByteArray("DELETE"), QByteArray("GET")}) {
            // The GET is sent as a command too, so the missing key is due to its method and not to
            // its kind.
            ApiClient::Request request = get("/api/thing", ApiClient::Kind::Command);
            request.method = method;
            send(request, method);
        }
        QTRY_COMPARE(answers.results.size(), 4);
        QSet<QByteArray> keys;
        // Requests may travel over several connections and arrive in another order than they were
        // sent, so they are told apart by method and not by position.
        for (const FakeService::Request &request : service->requests()) {
            if (request.method == "GET") {
                QVERIFY(!request.hasHeader("Idempotency-Key"));
                continue;
            }
            QVERIFY(isUuid(request.header("Idempotency-Key")));
            keys.insert(request.header("Idempotency-Key"));
        }
        // Two POSTs and one DELETE make three keys. The two POSTs are otherwise identical, so a
        // key derived from the content of the request would leave only two.
        QCOMPARE(keys.size(), 3);
    }

    // init() has set a token, so its absence from the request is due to the flag and not to there
    // being none.
    void unauthorisedRequest_carriesNoToken()
    {
        service->on("POST", "/api/login", FakeService::Reply::json("{}"));
        ApiClient::Request request = get("/api/login");
        request.method = "POST";
        request.authorised = false;
        send(request, "login");
        QTRY_COMPARE(answers.results.size(), 1);
        QVERIFY(!service->requests().first().hasHeader("Authorization"));
    }

    // Time-outs of 200 ms: quick requests must be answered whole within them; commands may take
    // longer as long as something moves, and the answer may take up to 1 s to begin.
    void timeOuts_data()
    {
        // A delay holds back the whole answer; a held body starts the answer and then stops. The
        // two are separate columns because a command is allowed the first for longer than the
        // second.
        QTest::addColumn<ApiClient::Kind>("kind");
        QTest::addColumn<int>("delayMs");
        QTest::addColumn<bool>("bodyHeld");
        QTest::addColumn<bool>("timedOut");

        QTest::newRow("quick answered in time") << ApiClient::Kind::Quick << 0 << false << false;
        QTest::newRow("quick answered late") << ApiClient::Kind::Quick << 600 << false << true;
        QTest::newRow("quick body stalls") << ApiClient::Kind::Quick << 0 << true << true;
        QTest::newRow("thumbnail answered late")
            << ApiClient::Kind::Thumbnail << 600 << false << true;
        // 600 ms is longer than the 200 ms limits and shorter than the 1000 ms a command may wait
        // for its answer to begin, so this row fails if the wrong limit is applied.
        QTest::newRow("command answer begins after a while")
            << ApiClient::Kind::Command << 600 << false << false;
        QTest::newRow("command answer never begins")
            << ApiClient::Kind::Command << 3600 * 1000 << false << true;
        // Once the answer has begun, the long wait no longer applies: a command that stops
        // receiving is given up as well.
        QTest::newRow("command body stalls") << ApiClient::Kind::Command << 0 << true << true;
    }
    void timeOuts()
    {
        QFETCH(ApiClient::Kind, kind);
        QFETCH(int, delayMs);
        QFETCH(bool, bodyHeld);
        QFETCH(bool, timedOut);

        client->setTimeouts({200, 200, 1000});
        FakeService::Reply reply = FakeService::Reply::bytes(QByteArray(4096, 'x'));
        reply.delayMs = delayMs;
        if (bodyHeld)
            reply.bodyBytesFirst = 100;
        service->on("GET", "/api/slow", reply);
        send(get("/api/slow", kind), "slow");

        // Leaves room beyond the longest limit of 1000 ms, while an answer delayed by an hour can
        // never be what ends the wait.
        QTRY_COMPARE_WITH_TIMEOUT(answers.results.size(), 1, 5000);
        QCOMPARE(answers.results.first().timedOut, timedOut);
        // In these rows the service has no error to report, so a request either succeeds or has
        // timed out.
        QCOMPARE(answers.results.first().ok, !timedOut);
        QTRY_VERIFY(client->findChildren<QNetworkReply *>().isEmpty());
    }

    // After the 64 KiB body has gone out, nothing moves for 600 ms. Measured against the 200 ms
    // limit for a stalled transfer the command would fail; it has to switch to the longer wait for
    // an answer as soon as the body is sent.
    void commandWithABody_waitsForTheAnswerOnceSent()
    {
        client->setTimeouts({200, 200, 1000});
        FakeService::Reply reply = FakeService::Reply::json("{}");
        reply.delayMs = 600;
        service->on("POST", "/api/edit", reply);
        ApiClient::Request request = get("/api/edit", ApiClient::Kind::Command);
        request.method = "POST";
        request.body = QByteArray(64 * 1024, 'b');
        request.contentType = "application/json";
        send(request, "edit");
        QTRY_COMPARE_WITH_TIMEOUT(answers.results.size(), 1, 5000);
        QVERIFY(answers.results.first().ok);
        QCOMPARE(service->requests().first().body.size(), 64 * 1024);
        QCOMPARE(service->requests().first().header("Content-Type"),
                 QByteArray("application/json"));
    }

    // Thumbnails held unanswered must leave room for the list and the preview.
    void otherRequests_goBeforeWaitingThumbnails()
    {
        // Answers whatever has no route of its own, here the thumbnails, and holds the whole body
        // back. Each thumbnail sent thus keeps its place in flight until it is released.
        service->otherwise([](const FakeService::Request &) {
            FakeService::Reply reply = FakeService::Reply::png(4, 4);
            reply.bodyBytesFirst = 0;
            return reply;
        });
        service->on("GET", "/api/pdf/list", FakeService::Reply::json("{\"pdfs\":[]}"));
        // The number must be larger than kThumbnailsInFlight; otherwise no thumbnail would have to
        // wait and the test would show nothing.
        for (int page = 0; page < 12; ++page)
            send(get(QStringLiteral("/api/pdf/d/preview/%1").arg(page), ApiClient::Kind::Thumbnail),
                 "thumbnail");
        send(get("/api/pdf/list"), "list");
        // The list was asked for last and is yet the only one answered, since it does not queue
        // behind the waiting thumbnails.
        QTRY_COMPARE(answers.names, QList<QByteArray>{"list"});
        // The one on top of the limit is the list request.
        QVERIFY(service->requests().size() <= ApiClient::kThumbnailsInFlight + 1);

        // Each thumbnail answered lets the next one go.
        const bool allAnswered = QTest::qWaitFor([this] {
            // Goes over all twelve pages in each round, because thumbnails that were still queued
            // in one round reach the service in a later one. The end is reached at 12 thumbnails +
            // 1 list = 13 results.
            for (int page = 0; page < 12; ++page)
                service->sendHeldBody("/api/pdf/d/preview/" + QByteArray::number(page));
            return answers.names.size() == 13;
        });
        QVERIFY(allAnswered);
    }

    void askingAnew_answersOnlyTheNewestQuestion()
    {
        FakeService::Reply held = FakeService::Reply::json("{}");
        held.bodyBytesFirst = 0;
        service->on("GET", "/api/old", held);
        service->on("GET", "/api/new", FakeService::Reply::json("{}"));
        service->on("GET", "/api/other", held);

        ApiClient::Request old = get("/api/old");
        // The call is tagged with what it answers. Asking anew drops the calls with the same tag
        // and leaves others alone, for which the list request below is the control.
        old.question = ApiClient::Question::Preview;
        QPointer<ApiCall> oldCall = send(old, "old");
        ApiClient::Request other = get("/api/other");
        other.question = ApiClient::Question::List;
        send(other, "other");
        // Both requests must have arrived before the question is asked anew, so that the old one
        // is withdrawn while on its way.
        QTRY_COMPARE(service->requests().size(), 2);

        QSignalSpy ended(oldCall.data(), &ApiCall::ended);
        client->askAnew(ApiClient::Question::Preview);
        // Checked without running the event loop: the call has ended by the time askAnew()
        // returns.
        QCOMPARE(ended.size(), 1);
        ApiClient::Request fresh = get("/api/new");
        fresh.question = ApiClient::Question::Preview;
        send(fresh, "new");
        // The abandoned answer is released on purpose. It must not reach its handler even if it
        // still comes in, whereas the one for the other question must.
        service->sendHeldBody("/api/old");
        service->sendHeldBody("/api/other");
        // Three requests were sent and two results are expected: the new preview and the untouched
        // list.
        QTRY_COMPARE(answers.names.size(), 2);
        QVERIFY(answers.names.contains("new") && answers.names.contains("other"));
        // The withdrawn call also deletes itself, which the QPointer shows by turning null.
        QTRY_VERIFY(!oldCall);
    }

    void abortedCall_neverReachesItsHandler_data()
    {
        QTest::addColumn<bool>("waiting");
        QTest::newRow("on its way") << false;
        QTest::newRow("waiting behind thumbnails") << true;
    }
    void abortedCall_neverReachesItsHandler()
    {
        QFETCH(bool, waiting);
        service->otherwise([](const FakeService::Request &) {
            FakeService::Reply reply = FakeService::Reply::png(4, 4);
            reply.bodyBytesFirst = 0;
            return reply;
        });
        // Filling every thumbnail place makes the next thumbnail wait inside the client. With none
        // ahead it is sent at once.
        const int ahead = waiting ? ApiClient::kThumbnailsInFlight : 0;
        for (int page = 0; page < ahead; ++page)
            send(get(QStringLiteral("/api/a/%1").arg(page), ApiClient::Kind::Thumbnail), "ahead");
        ApiCall *call = send(get("/api/b", ApiClient::Kind::Thumbnail), "aborted");
        QSignalSpy ended(call, &ApiCall::ended);
        // Confirms the starting position: in the waiting case just those ahead have arrived and
        // the call to be aborted has not, otherwise it alone has.
        QTRY_COMPARE(service->requests().size(), waiting ? ahead : 1);
        call->abort();
        QCOMPARE(ended.size(), 1);

        // Frees the places in flight. A call that was merely marked as aborted but left in the
        // queue would now be sent and show up below.
        for (int page = 0; page < ahead; ++page)
            service->sendHeldBody("/api/a/" + QByteArray::number(page));
        service->sendHeldBody("/api/b");
        QTRY_COMPARE(answers.names.size(), ahead);
        QTRY_VERIFY(client->findChildren<QNetworkReply *>().isEmpty());
        QVERIFY(!answers.names.contains("aborted"));
        // Aborted while waiting, the request never reaches the service; aborted on its way, it has
        // arrived once and just its answer is dropped.
        QVERIFY(service->requestsTo("/api/b").size() == (waiting ? 0 : 1));
    }

    void contextGone_handlerNotCalled()
    {
        FakeService::Reply held = FakeService::Reply::json("{}");
        held.bodyBytesFirst = 0;
        service->on("GET", "/api/x", held);
        // A context separate from the test object, so that it can be destroyed while the request
        // is open.
        auto context = std::make_unique<QObject>();
        bool called = false;
        QPointer<ApiCall> call = client->send(get("/api/x"), context.get(),
                                              [&called](const ApiResult &) { called = true; });
        QTRY_COMPARE(service->requests().size(), 1);
        // The context goes after the request has arrived and before its answer is released, so the
        // answer comes in with nobody left to receive it.
        context.reset();
        service->sendHeldBody("/api/x");
        // The call must clean itself up even though its handler does not run. Once it is gone
        // nothing can call the handler any more, which makes the check that follows final.
        QTRY_VERIFY(!call);
        QVERIFY(!called);
    }
};

QTEST_MAIN(TestApiClient)
#include "tst_apiclient.moc"
