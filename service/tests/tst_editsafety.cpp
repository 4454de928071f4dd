// What every edit shares: page numbers checked, malformed requests refused, other users'
// documents out of reach, simultaneous edits of one document all applied in turn, and pages of a
// document still drawn while it is being edited. A refused request leaves the document as it was.
#include "samplepdfs.h"
#include "servicefixture.h"

#include <QDir>
#include <QJsonArray>
#include <QTest>
#include <QThread>

#include <atomic>
#include <future>

namespace {

// One call, kept apart from the document it is for: send puts the document's id in front of the
// path.
struct Request {
    // GET, POST, or the marker POST FILE, which is no HTTP method but tells send to upload the
    // body as a file.
    QByteArray method;
    QByteArray path;
    // JSON text, or the bytes of the file for POST FILE. Empty for requests that carry nothing.
    QByteArray body;
};

// Every route that changes or converts a document, as the client calls it.
QList<std::pair<const char *, Request>> everyOperation()
{
    const QByteArray pdf = samplePdf("Other", 1);
    const QByteArray png =
        QByteArray::fromBase64("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4z8AA"
                               "AAMBAQDJ/pLvAAAAAElFTkSuQmCC");
    // The bodies suit a document of three pages, such as the order [2, 1, 0], and the callers
    // upload just that. A refusal then comes from the user or the token, not from a bad page
    // number.
    return {
        {"rotate", {"POST", "/rotate", R"({"page": 0, "deg": 90})"}},
        {"delete-page", {"POST", "/delete-page", R"({"page": 0})"}},
        {"reorder", {"POST", "/reorder", R"({"order": [2, 1, 0]})"}},
        {"split", {"POST", "/split", R"({"start": 0, "end": 1})"}},
        {"compress", {"POST", "/compress", ""}},
        {"add-text", {"POST", "/add-text", R"({"text": "Hello", "page": 0})"}},
        {"watermark", {"POST", "/watermark", R"({"text": "CONFIDENTIAL"})"}},
        {"protect", {"POST", "/protect", R"({"password": "secret"})"}},
        {"redact", {"POST", "/redact", R"([{"page": 0, "x": 72, "y": 72, "w": 200, "h": 40}])"}},
        {"merge", {"POST FILE", "/merge", pdf}},
        {"add-image", {"POST FILE", "/add-image?page=0&x=72&y=72&w=240&h=180", png}},
        {"word", {"GET", "/convert?to=docx", {}}},
        {"text", {"GET", "/convert?to=txt", {}}},
    };
}

httplib::Result send(httplib::Client &client, const QByteArray &token, const QByteArray &id,
                     const Request &request)
{
    const std::string path = documentPath(id, request.path);
    if (request.method == "GET")
        return client.Get(path, bearer(token));
    if (request.method == "POST FILE")
        return postFile(client, token, path, request.body);
    // An empty body, as for compress, goes out without a JSON content type, because empty text is
    // not valid JSON.
    return client.Post(path, bearer(token), request.body.toStdString(),
                       request.body.isEmpty() ? "" : "application/json");
}

} // namespace

// The tests share one service but upload their own documents, so none depends on what another did
// to a file. The last test starts a second service because it needs a different setting.
class TestEditSafety : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void pagesOutsideTheDocument_areRefused_data();
    void pagesOutsideTheDocument_areRefused();
    void malformedBodies_areRefused_data();
    void malformedBodies_areRefused();
    void otherUsersDocument_isOutOfReach_data();
    void otherUsersDocument_isOutOfReach();
    void withoutToken_nothingHappens();
    void simultaneousEdits_areAllApplied();
    void pagesAreDrawnWhileAnEditRuns();
    void readersRacingCommits_stillReadTheirVersion();

private:
    ServiceProcess service;
    // For the test's own thread. Work on other threads asks the service for a client of its own,
    // so that requests really overlap instead of sharing one connection.
    std::unique_ptr<httplib::Client> client;
    // Both users are kept as tokens. Uploads to the shared service go to alma; bo uploads nothing,
    // and otherUsersDocument_isOutOfReach relies on his list being empty.
    QByteArray alma;
    QByteArray bo;
};

void TestEditSafety::initTestCase()
{
    // pagesAreDrawnWhileAnEditRuns needs the short limit: its redaction ends only when the limit
    // cuts it off.
    QVERIFY2(service.start({"--time-limit", "3"}), qPrintable(service.lastError()));
    client = service.client();
    alma = service.newSignedInUser("alma@example.com");
    bo = service.newSignedInUser("bo@example.com");
    // Without this check, an empty token would show up later as puzzling 401 replies in every
    // test.
    QVERIFY(!alma.isEmpty() && !bo.isEmpty());
}

void TestEditSafety::cleanupTestCase()
{
    QVERIFY(service.stop());
}

void TestEditSafety::pagesOutsideTheDocument_areRefused_data()
{
    QTest::addColumn<QByteArray>("operation");
    QTest::addColumn<QByteArray>("body");

    // %1 stands for the page number. Everything else in a body is valid, so the page is the one
    // reason to refuse it.
    const QList<std::pair<const char *, const char *>> operations{
        {"rotate", R"({"page": %1, "deg": 90})"},
        {"delete-page", R"({"page": %1})"},
        {"split", R"({"start": %1, "end": %1})"},
        {"add-text", R"({"text": "Hello", "page": %1})"},
        {"redact", R"([{"page": %1, "x": 72, "y": 72, "w": 200, "h": 40}])"},
    };
    for (const auto &[operation, body] : operations) {
        // The uploaded document has pages 0 to 2, so 3 is the first one past the end and -1 lies
        // just before the start. The last value exceeds 2147483647, the largest 32-bit int, and
        // must not be cut down to some other number.
        for (const char *page : {"3", "-1", "99999999999"}) {
            // arg fills every %1 in the body, so split with page -1 becomes start -1 and end -1.
            QTest::addRow("%s page %s", operation, page)
                << QByteArray(operation) << QString::fromLatin1(body).arg(page).toLatin1();
        }
    }
}

void TestEditSafety::pagesOutsideTheDocument_areRefused()
{
    QFETCH(QByteArray, operation);
    QFETCH(QByteArray, body);

    const QByteArray id = idOf(uploadPdf(*client, alma, "three.pdf", samplePdf("Three", 3)));
    const QByteArray before = storedPdf(*client, alma, id);
    // Counted as well as compared, so that a refused request which still added a document fails
    // the test.
    const qsizetype documents =
        jsonOf(client->Get("/api/pdf/list", bearer(alma)))["pdfs"].toArray().size();
    const httplib::Result reply = postOperation(*client, alma, id, operation, body);
    // 422 is for a well-formed body with a page the document lacks. A body of the wrong shape gets
    // 400, as malformedBodies_areRefused checks.
    QCOMPARE(statusOf(reply), 422);
    QVERIFY(!jsonOf(reply)["detail"].toString().isEmpty());
    // Compares the stored bytes, so even a rewrite that looks the same on the page counts as a
    // change.
    QCOMPARE(storedPdf(*client, alma, id), before);
    QCOMPARE(jsonOf(client->Get("/api/pdf/list", bearer(alma)))["pdfs"].toArray().size(),
             documents);
}

void TestEditSafety::malformedBodies_areRefused_data()
{
    QTest::addColumn<QByteArray>("operation");
    QTest::addColumn<QByteArray>("body");

    // Each row breaks one thing in a request to an existing document: the JSON itself, its outer
    // type, a missing field or a field of the wrong type.
    QTest::newRow("no body") << QByteArray("rotate") << QByteArray();
    QTest::newRow("not json") << QByteArray("rotate") << QByteArray("page=0&deg=90");
    QTest::newRow("an array") << QByteArray("rotate") << QByteArray("[0, 90]");
    QTest::newRow("page as text") << QByteArray("rotate")
                                  << QByteArray(R"({"page": "0", "deg": 90})");
    QTest::newRow("no angle") << QByteArray("rotate") << QByteArray(R"({"page": 0})");
    QTest::newRow("null angle") << QByteArray("rotate")
                                << QByteArray(R"({"page": 0, "deg": null})");
    // Rounded down, 0.5 would be page 0 and the wrong page would be deleted. The next row guards
    // against true being read as a number in the same way.
    QTest::newRow("page a fraction") << QByteArray("delete-page") << QByteArray(R"({"page": 0.5})");
    QTest::newRow("page true") << QByteArray("delete-page") << QByteArray(R"({"page": true})");
    QTest::newRow("no end") << QByteArray("split") << QByteArray(R"({"start": 0})");
    QTest::newRow("no text") << QByteArray("add-text") << QByteArray(R"({"page": 0})");
    QTest::newRow("text a number") << QByteArray("watermark") << QByteArray(R"({"text": 7})");
    // The text breaks off inside a string, as when a request is cut short. The part that did
    // arrive must not be used as the watermark.
    QTest::newRow("truncated") << QByteArray("watermark") << QByteArray(R"({"text": "CONF)");
}

void TestEditSafety::malformedBodies_areRefused()
{
    QFETCH(QByteArray, operation);
    QFETCH(QByteArray, body);

    const QByteArray id = idOf(uploadPdf(*client, alma, "three.pdf", samplePdf("Three", 3)));
    const QByteArray before = storedPdf(*client, alma, id);
    const httplib::Result reply = postOperation(*client, alma, id, operation, body);
    QCOMPARE(statusOf(reply), 400);
    // The reply has to carry an explanation for the client, not just a status.
    QVERIFY(!jsonOf(reply)["detail"].toString().isEmpty());
    QCOMPARE(storedPdf(*client, alma, id), before);
}

void TestEditSafety::otherUsersDocument_isOutOfReach_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("body");

    // The columns are the three fields of Request, so the test can put the row together again and
    // hand it to send.
    for (const auto &[name, request] : everyOperation())
        QTest::newRow(name) << request.method << request.path << request.body;
}

void TestEditSafety::otherUsersDocument_isOutOfReach()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, body);

    const QByteArray id = idOf(uploadPdf(*client, alma, "mine.pdf", samplePdf("Mine", 3)));
    const QByteArray before = storedPdf(*client, alma, id);
    const httplib::Result reply = send(*client, bo, id, {method, path, body});
    // The same request for an id that names no document, as the pattern for the reply above.
    const httplib::Result missing =
        send(*client, bo, "0123456789abcdef0123456789abcdef", {method, path, body});
    QCOMPARE(statusOf(reply), 404);
    // Status and body must match those for a missing document, or bo could learn from the
    // difference that the id exists.
    QCOMPARE(reply->body, missing->body);
    QCOMPARE(storedPdf(*client, alma, id), before);
    // bo must not end up with a copy either, for instance from split or a conversion.
    QVERIFY(jsonOf(client->Get("/api/pdf/list", bearer(bo)))["pdfs"].toArray().isEmpty());
}

void TestEditSafety::withoutToken_nothingHappens()
{
    const QByteArray id = idOf(uploadPdf(*client, alma, "mine.pdf", samplePdf("Mine", 3)));
    const QByteArray before = storedPdf(*client, alma, id);
    // All 13 operations run against one document, twice each, so 26 refusals must leave it
    // untouched. The comparison after the loop covers them together.
    for (const auto &[name, request] : everyOperation()) {
        QCOMPARE(statusOf(send(*client, "", id, request)), 401);
        // A token that was never issued must be treated just like an absent one.
        QCOMPARE(statusOf(send(*client, "forged-token", id, request)), 401);
    }
    QCOMPARE(storedPdf(*client, alma, id), before);
}

void TestEditSafety::simultaneousEdits_areAllApplied()
{
    const QByteArray id = idOf(uploadPdf(*client, alma, "busy.pdf", samplePdf("Busy", 2)));
    std::vector<std::future<int>> edits;
    // Starts one edit on its own thread and keeps its future, so that the six calls below overlap.
    const auto edit = [&](const QByteArray &operation, const QByteArray &body) {
        // Captures by value because operation and body are parameters of edit, which returns while
        // the request is still running.
        edits.push_back(std::async(std::launch::async, [=, this] {
            return statusOf(postOperation(*service.client(), alma, id, operation, body));
        }));
    };
    // Six edits in all: three quarter turns of page 0 and three texts on page 1. Each leaves its
    // own trace, so a lost one can be told from the result.
    for (const char *word : {"Alpha", "Bravo", "Charlie"}) {
        edit("rotate", R"({"page": 0, "deg": 90})");
        edit("add-text", QByteArray(R"({"page": 1, "text": ")") + word + "\"}");
    }
    for (std::future<int> &status : edits)
        QCOMPARE(status.get(), 200);

    const QByteArray pdf = storedPdf(*client, alma, id);
    QVERIFY(qpdfChecksClean(pdf));
    // Three turns of 90 degrees add up to 270. Had two edits started from the same version, one
    // turn would be lost and the page would stand at 180.
    QCOMPARE(pageRotations(pdf), (QList<int>{270, 0}));
    const QString text = pdfToText(pdf, 1);
    for (const char *word : {"Alpha", "Bravo", "Charlie"})
        QVERIFY2(text.contains(word), word);
}

void TestEditSafety::pagesAreDrawnWhileAnEditRuns()
{
    // On a single core, the preview would compete with the redaction for time, and the checks on
    // their order would mean nothing.
    if (QThread::idealThreadCount() < 2)
        QSKIP("An edit and a page render run side by side only with two cores.");
    // Page 2 takes minutes to draw: redacting it runs until the time limit and is refused.
    const QByteArray id = idOf(uploadPdf(*client, alma, "slow.pdf", samplePdf("Quick", 2)));
    // The merge puts the slow page behind the two quick ones, which makes it page 2.
    QCOMPARE(statusOf(postFile(*client, alma, documentPath(id, "/merge"), slowPdf(1))), 200);
    const QByteArray before = storedPdf(*client, alma, id);

    const double cpuBefore = service.cpuSeconds();
    std::future<httplib::Result> redaction = std::async(std::launch::async, [&] {
        return postOperation(*service.client(), alma, id, "redact",
                             R"([{"page": 2, "x": 72, "y": 72, "w": 200, "h": 40}])");
    });
    // Drawing the slow page keeps a core busy: the redaction holds the document.
    QTRY_VERIFY(service.cpuSeconds() > cpuBefore + 0.5);
    // Sent only once the redaction is known to be at work, so that the rotation has to queue
    // behind it.
    std::future<httplib::Result> rotation = std::async(std::launch::async, [&] {
        return postOperation(*service.client(), alma, id, "rotate", R"({"page": 0, "deg": 90})");
    });
    // Waits for the whole reply, so the checks below see the state after the page was drawn. No
    // earlier request asked for this document at this width.
    const httplib::Result preview = client->Get(documentPath(id, "/preview/0?w=333"), bearer(alma));
    QCOMPARE(statusOf(preview), 200);
    // A hit would prove nothing, since a cached picture needs no access to the document.
    QCOMPARE(preview->get_header_value("X-Cache"), "miss");
    // The page was drawn while the redaction ran; the next edit waits for it.
    QCOMPARE(redaction.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    // Waiting for zero seconds only asks whether the reply is there. A timeout means that the edit
    // is still pending.
    QCOMPARE(rotation.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    const httplib::Result refused = redaction.get();
    QCOMPARE(statusOf(refused), 422);
    QVERIFY(jsonOf(refused)["detail"].toString().contains("in time"));
    // The refused redaction must let go of the document, or the edit queued behind it would never
    // finish.
    QCOMPARE(statusOf(rotation.get()), 200);
    const QByteArray after = storedPdf(*client, alma, id);
    // Only the rotation took effect: page 0 is turned, and the slow page is still there as the
    // third entry.
    QCOMPARE(pageRotations(after), (QList<int>{90, 0, 0}));
    QCOMPARE(pdfToText(after, 1), pdfToText(before, 1));
}

void TestEditSafety::readersRacingCommits_stillReadTheirVersion()
{
    // Without a history every edit removes the version it replaces.
    ServiceProcess own;
    // With a history, the replaced files would stay on disk and a slow reader could never lose the
    // one it had opened.
    QVERIFY2(own.start({"--history", "0"}), qPrintable(own.lastError()));
    const QByteArray token = own.newSignedInUser("alma@example.com");
    // The edits turn page 0 while the previews draw page 5, so readers and editor meet in the file
    // and not on the page.
    const QByteArray id = idOf(uploadPdf(*own.client(), token, "busy.pdf", samplePdf("Busy", 6)));

    // Keeps the readers going for as long as the edits run. Three threads read it while the editor
    // clears it, hence atomic.
    std::atomic<bool> editing = true;
    std::future<int> edits = std::async(std::launch::async, [&] {
        const std::unique_ptr<httplib::Client> editor = own.client();
        int done = 0;
        // A failed edit adds nothing to done but does not stop the loop, so editing is cleared in
        // any case and the readers come to an end.
        for (int i = 0; i < 12; ++i)
            done += statusOf(postOperation(*editor, token, id, "rotate",
                                           R"({"page": 0, "deg": 90})")) == 200;
        editing = false;
        return done;
    });
    // Starts a reader that repeats one route until the edits are over and returns each status
    // other than 200. The route is copied, as the parameter is gone when read returns.
    const auto read = [&](const QByteArray &route) {
        return std::async(std::launch::async, [&, route] {
            const std::unique_ptr<httplib::Client> reader = own.client();
            QList<int> refused;
            // Each preview a new width, so that each one draws from the file.
            for (int width = 200; editing; ++width) {
                const int status = statusOf(reader->Get(
                    documentPath(id, route + QByteArray::number(width)), bearer(token)));
                if (status != 200)
                    refused.append(status);
            }
            return refused;
        });
    };
    // The width is added to each route, so all three end in w= and one lambda serves them, though
    // only the preview is about width.
    std::future<QList<int>> previews = read("/preview/5?w=");
    std::future<QList<int>> texts = read("/text?w=");
    std::future<QList<int>> conversions = read("/convert?to=txt&w=");
    // Waits for the editor first. The readers stop only after it clears the flag.
    QCOMPARE(edits.get(), 12);
    QCOMPARE(previews.get(), QList<int>());
    QCOMPARE(texts.get(), QList<int>());
    QCOMPARE(conversions.get(), QList<int>());
    // Twelve versions were replaced and one is current, so a single file may remain. This is
    // checked after the readers have returned, when no request can still need an older one.
    QCOMPARE(QDir(own.filesDir()).entryList(QDir::Files).size(), 1);
    QVERIFY(own.stop());
}

QTEST_MAIN(TestEditSafety)
#include "tst_editsafety.moc"
