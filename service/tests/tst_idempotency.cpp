// Changing requests that carry an Idempotency-Key: a repeat of the key gets the first answer
// and changes nothing, whichever route, user, restart or race it meets.
#include "accounts.h"
#include "database.h"
#include "idempotency.h"
#include "samplepdfs.h"
#include "servicefixture.h"

#include <QJsonArray>
#include <QTemporaryDir>
#include <QTest>

#include <future>
#include <vector>

namespace {

// Adds the key to the headers that bearer makes. Headers is a multimap, so emplace adds an entry
// and would never replace one already there.
httplib::Headers keyed(const QByteArray &token, const std::string &key)
{
    httplib::Headers headers = bearer(token);
    headers.emplace("Idempotency-Key", key);
    return headers;
}

httplib::Result postKeyed(httplib::Client &client, const QByteArray &token, const std::string &path,
                          const QByteArray &body, const std::string &key)
{
    return client.Post(path, keyed(token, key), body.toStdString(),
                       body.isEmpty() ? "" : "application/json");
}

// The file name is the same for every upload, so two uploads to one path differ only in their
// content. httplib picks a new random boundary for each multipart post, so even a true repeat
// arrives with different raw bytes, and it must still count as the same request.
httplib::Result uploadKeyed(httplib::Client &client, const QByteArray &token,
                            const std::string &path, const QByteArray &content,
                            const std::string &key)
{
    const httplib::MultipartFormDataItems items{{"file", content.toStdString(), "kept.pdf", ""}};
    return client.Post(path, keyed(token, key), items);
}

// Counts the entries the service lists, so a change shows up as one more version. An answer
// without the array counts as 0.
int versionCount(httplib::Client &client, const QByteArray &token, const QByteArray &id)
{
    return int(jsonOf(client.Get(documentPath(id, "/versions"), bearer(token)))["versions"]
                   .toArray()
                   .size());
}

int documentCount(httplib::Client &client, const QByteArray &token)
{
    return int(jsonOf(client.Get("/api/pdf/list", bearer(token)))["pdfs"].toArray().size());
}

// Pages count from 0. Quarter turns add up, so the angle of the first page tells how often the
// edit ran: 90 for once, 180 for twice.
const char kRotate[] = R"({"page": 0, "deg": 90})";

} // namespace

// Qt Test calls init before and cleanup after every test function and every data row, so each one
// starts with a new service, one user and one document, and keys can be reused freely between
// tests.
class TestIdempotency : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void sameKeyTwice_changesOnce_sameAnswer_data();
    void sameKeyTwice_changesOnce_sameAnswer();
    void anotherKey_makesASecondVersion();
    void withoutKey_everyRequestRuns();
    void sameKeyFromAnotherUser_isIndependent();
    void sameKeyWithAnotherRequest_gets422_data();
    void sameKeyWithAnotherRequest_gets422();
    void sameKeyWithAnotherUploadedFile_gets422();
    void malformedKey_gets400_data();
    void malformedKey_gets400();
    void sameKeyAtOnce_changesOnce();
    void repeatWhileTheFirstRuns_gets409_thenTheAnswer();
    void refusedRequest_isAnsweredAlikeAndKept();
    void afterRestart_sameAnswer();

    // The store's bounds, on a database of its own with a clock the test sets.
    void expiredKey_runsAgainAndIsPurged();
    void keysPerUser_newestKept();
    void largeAnswer_keptAsItsStatus();

private:
    std::unique_ptr<ServiceProcess> service;
    std::unique_ptr<httplib::Client> client;
    // The token of the signed-in user, sent as bearer; id below is the three-page document that
    // init uploads for that user.
    QByteArray alma;
    QByteArray id;
};

void TestIdempotency::init()
{
    service = std::make_unique<ServiceProcess>();
    // The short time limit lets the test of a slow redaction reach its refusal within seconds.
    QVERIFY2(service->start({"--time-limit", "3"}), qPrintable(service->lastError()));
    client = service->client();
    alma = service->newSignedInUser("alma@example.com");
    id = idOf(uploadPdf(*client, alma, "report.pdf", samplePdf("Report", 3)));
    QVERIFY(!id.isEmpty());
}

void TestIdempotency::cleanup()
{
    // The client goes first, while the service it talks to still exists.
    client.reset();
    service.reset();
}

void TestIdempotency::sameKeyTwice_changesOnce_sameAnswer_data()
{
    // The rows cover the ways a request can carry its content (JSON, nothing, a form with a file)
    // and the kinds of change: a new version, a new document, a removed one.
    QTest::addColumn<QByteArray>("route");
    QTest::newRow("rotate (JSON body)") << QByteArray("rotate");
    QTest::newRow("compress (no body)") << QByteArray("compress");
    QTest::newRow("merge (multipart form)") << QByteArray("merge");
    QTest::newRow("upload (new document)") << QByteArray("upload");
    QTest::newRow("split (new document)") << QByteArray("split");
    QTest::newRow("delete the document") << QByteArray("delete");
}

void TestIdempotency::sameKeyTwice_changesOnce_sameAnswer()
{
    QFETCH(QByteArray, route);
    const std::string key = "0b9c2c1e-5f7a-4a43-9d1e-2f6b7c8d9e01";
    // Made once: a sample carries the second it was made in, and the repeat must be the same.
    const QByteArray newPdf = samplePdf("New", 2);
    const QByteArray morePdf = samplePdf("More", 2);
    // Builds the whole request anew on each call from the same values, so the second call is a
    // repeat as a client would send it after losing the first answer.
    const auto send = [&] {
        if (route == "upload")
            return uploadKeyed(*client, alma, "/api/pdf/upload", newPdf, key);
        if (route == "merge")
            return uploadKeyed(*client, alma, documentPath(id, "/merge"), morePdf, key);
        if (route == "delete")
            return client->Delete(documentPath(id), keyed(alma, key));
        const QByteArray body = route == "rotate"  ? QByteArray(kRotate)
                                : route == "split" ? QByteArray(R"({"start": 0, "end": 1})")
                                                   : QByteArray();
        return postKeyed(*client, alma, documentPath(id, '/' + route), body, key);
    };

    const httplib::Result first = send();
    // Integer division accepts any success, since routes differ: 200 / 100 and 201 / 100 are both
    // 2.
    QVERIFY(statusOf(first) / 100 == 2);
    // The state is read after the first request and before the repeat, so the comparisons at the
    // end show only what the repeat did. In the delete row the document is already gone by now,
    // and both readings are of a missing document.
    const int versions = versionCount(*client, alma, id);
    const int documents = documentCount(*client, alma);
    const QByteArray pdf = storedPdf(*client, alma, id);

    const httplib::Result repeat = send();
    QCOMPARE(statusOf(repeat), first->status);
    QCOMPARE(repeat->body, first->body);
    QCOMPARE(repeat->get_header_value("Content-Type"), first->get_header_value("Content-Type"));
    // An equal body alone could come from running the edit again; this header shows that the
    // answer was a kept one. The first answer must lack it.
    QCOMPARE(repeat->get_header_value("Idempotent-Replayed"), "true");
    QVERIFY(!first->has_header("Idempotent-Replayed"));
    QCOMPARE(versionCount(*client, alma, id), versions);
    QCOMPARE(documentCount(*client, alma), documents);
    QCOMPARE(storedPdf(*client, alma, id), pdf);
}

void TestIdempotency::anotherKey_makesASecondVersion()
{
    const std::string rotate = documentPath(id, "/rotate");
    QCOMPARE(statusOf(postKeyed(*client, alma, rotate, kRotate, "key-one")), 200);
    QCOMPARE(statusOf(postKeyed(*client, alma, rotate, kRotate, "key-two")), 200);
    QCOMPARE(statusOf(postKeyed(*client, alma, rotate, kRotate, "key-one")), 200);
    // The upload is version 1 and the two keys add one each. Had the repeat of key-one run as
    // well, there would be 4 versions and the page would stand at 270 instead of 180.
    QCOMPARE(versionCount(*client, alma, id), 3);
    QCOMPARE(pageRotations(storedPdf(*client, alma, id)), (QList<int>{180, 0, 0}));
}

void TestIdempotency::withoutKey_everyRequestRuns()
{
    for (int i = 0; i < 2; ++i)
        QCOMPARE(statusOf(postOperation(*client, alma, id, "rotate", kRotate)), 200);
    // Two identical requests without a key both take effect: 90 + 90 = 180.
    QCOMPARE(pageRotations(storedPdf(*client, alma, id)), (QList<int>{180, 0, 0}));
}

void TestIdempotency::sameKeyFromAnotherUser_isIndependent()
{
    const QByteArray bo = service->newSignedInUser("bo@example.com");
    const QByteArray bosId = idOf(uploadPdf(*client, bo, "bo.pdf", samplePdf("Bo", 2)));
    const std::string key = "shared-key";
    QCOMPARE(statusOf(postKeyed(*client, alma, documentPath(id, "/rotate"), kRotate, key)), 200);
    // Bo's request is his own, on his own document, even with the key Alma used.
    const httplib::Result bos =
        postKeyed(*client, bo, documentPath(bosId, "/rotate"), kRotate, key);
    QCOMPARE(statusOf(bos), 200);
    QVERIFY(!bos->has_header("Idempotent-Replayed"));
    // The answer names the second user's document, so it is not the one kept for the first user
    // under the same key.
    QCOMPARE(jsonOf(bos)["id"].toString().toUtf8(), bosId);
    QCOMPARE(pageRotations(storedPdf(*client, bo, bosId)), (QList<int>{90, 0}));
    QCOMPARE(pageRotations(storedPdf(*client, alma, id)), (QList<int>{90, 0, 0}));
}

void TestIdempotency::sameKeyWithAnotherRequest_gets422_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("route");
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("another route")
        << QByteArray("POST") << QByteArray("/delete-page") << QByteArray(R"({"page": 0})");
    QTest::newRow("another body") << QByteArray("POST") << QByteArray("/rotate")
                                  << QByteArray(R"({"page": 1, "deg": 90})");
    // The path and body match the first request here, so the query has to be part of what the key
    // is compared with.
    QTest::newRow("another query")
        << QByteArray("POST") << QByteArray("/rotate?x=1") << QByteArray(kRotate);
    // The route and body columns stay empty because the test sends DELETE to the document itself.
    QTest::newRow("another method") << QByteArray("DELETE") << QByteArray() << QByteArray();
}

void TestIdempotency::sameKeyWithAnotherRequest_gets422()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, route);
    QFETCH(QByteArray, body);
    const std::string key = "reused";
    QCOMPARE(statusOf(postKeyed(*client, alma, documentPath(id, "/rotate"), kRotate, key)), 200);
    // Read after the first rotation, so the later comparison shows that the refused request left
    // this result alone.
    const QByteArray before = storedPdf(*client, alma, id);

    const httplib::Result reused =
        method == "DELETE" ? client->Delete(documentPath(id), keyed(alma, key))
                           : postKeyed(*client, alma, documentPath(id, route), body, key);
    QCOMPARE(statusOf(reused), 422);
    // An edit that can't be done also gets 422, as for a page outside the document. The detail has
    // to name the header to show that the key was the reason.
    QVERIFY(jsonOf(reused)["detail"].toString().contains("Idempotency-Key"));
    QCOMPARE(storedPdf(*client, alma, id), before);
    // The document is still listed, so the DELETE row did not remove it.
    QCOMPARE(documentCount(*client, alma), 1);
}

// An upload is written to disk as it arrives; its file is part of what the key stands for.
void TestIdempotency::sameKeyWithAnotherUploadedFile_gets422()
{
    const std::string key = "upload-once";
    QCOMPARE(statusOf(uploadKeyed(*client, alma, "/api/pdf/upload", samplePdf("New", 2), key)),
             201);
    const httplib::Result other =
        uploadKeyed(*client, alma, "/api/pdf/upload", samplePdf("Other", 3), key);
    QCOMPARE(statusOf(other), 422);
    // One document from init and one from the first upload; a third would mean that the other file
    // was stored.
    QCOMPARE(documentCount(*client, alma), 2);
}

void TestIdempotency::malformedKey_gets400_data()
{
    QTest::addColumn<QByteArrayList>("keys");
    // One character past the longest key allowed, which the test sends at its end with 255.
    QTest::newRow("256 characters") << QByteArrayList{QByteArray(256, 'k')};
    QTest::newRow("a space inside") << QByteArrayList{"two words"};
    QTest::newRow("not ASCII") << QByteArrayList{"cl\xc3\xa9"};
    QTest::newRow("two headers") << QByteArrayList{"one", "two"};
}

void TestIdempotency::malformedKey_gets400()
{
    QFETCH(QByteArrayList, keys);
    httplib::Headers headers = bearer(alma);
    // With two keys in the list both headers are sent, as the multimap keeps entries of the same
    // name.
    for (const QByteArray &key : keys)
        headers.emplace("Idempotency-Key", key.toStdString());
    const httplib::Result refused =
        client->Post(documentPath(id, "/rotate"), headers, kRotate, "application/json");
    QCOMPARE(statusOf(refused), 400);
    QCOMPARE(pageRotations(storedPdf(*client, alma, id)), (QList<int>{0, 0, 0}));
    // The longest key allowed is taken.
    QCOMPARE(statusOf(postKeyed(*client, alma, documentPath(id, "/rotate"), kRotate,
                                std::string(255, 'k'))),
             200);
}

void TestIdempotency::sameKeyAtOnce_changesOnce()
{
    constexpr int kRequests = 8;
    std::vector<std::future<httplib::Result>> sent;
    for (int i = 0; i < kRequests; ++i) {
        // The async policy gives each request its own thread, and each thread makes its own
        // client, so the requests can overlap. If a check below fails and returns early, the
        // futures' destructors still wait for the threads, which use this object.
        sent.push_back(std::async(std::launch::async, [this] {
            return postKeyed(*service->client(), alma, documentPath(id, "/rotate"), kRotate,
                             "at-once");
        }));
    }
    QList<std::string> answers;
    int running = 0;
    for (std::future<httplib::Result> &future : sent) {
        const httplib::Result result = future.get();
        // A request that meets the first one still running is told to try again. How many do
        // depends on timing: with 5 turned away, the other 3 get the same 200 answer, and 3 + 5 =
        // 8.
        if (statusOf(result) == 409) {
            QCOMPARE(result->get_header_value("Retry-After"), "1");
            ++running;
            continue;
        }
        QCOMPARE(statusOf(result), 200);
        answers.append(result->body);
    }
    QVERIFY(!answers.isEmpty());
    QCOMPARE(answers.size() + running, kRequests);
    for (const std::string &answer : answers)
        QCOMPARE(answer, answers.first());
    // The upload and one rotation, however the eight requests interleaved.
    QCOMPARE(versionCount(*client, alma, id), 2);
    QCOMPARE(pageRotations(storedPdf(*client, alma, id)), (QList<int>{90, 0, 0}));
}

void TestIdempotency::repeatWhileTheFirstRuns_gets409_thenTheAnswer()
{
    // Page 3 takes minutes to draw: redacting it runs until the time limit and is refused.
    QCOMPARE(statusOf(postFile(*client, alma, documentPath(id, "/merge"), slowPdf(1))), 200);
    // Taken after the merge, which adds a version of its own. The document now has the three pages
    // from init and the slow one at index 3.
    const int versions = versionCount(*client, alma, id);
    const QByteArray boxes = R"([{"page": 3, "x": 72, "y": 72, "w": 200, "h": 40}])";
    const std::string redact = documentPath(id, "/redact");
    // The lambda uses redact and boxes by reference. They are declared before the future, so they
    // outlive it, and its destructor waits for the thread on an early return.
    std::future<httplib::Result> first = std::async(std::launch::async, [&] {
        return postKeyed(*service->client(), alma, redact, boxes, "slow");
    });
    const double cpuBefore = service->cpuSeconds();
    // Waits for the service to use processor time, as a sign that the redaction is under way. With
    // 1.2 seconds used before, it goes on once the figure passes 1.5. A repeat sent too soon could
    // arrive first and become the one that runs.
    QTRY_VERIFY(service->cpuSeconds() > cpuBefore + 0.3);

    const httplib::Result repeat = postKeyed(*client, alma, redact, boxes, "slow");
    // Checked after the repeat has returned: the first request is still unanswered, so the 409 was
    // given while it ran.
    QCOMPARE(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    QCOMPARE(statusOf(repeat), 409);
    QCOMPARE(repeat->get_header_value("Retry-After"), "1");

    const httplib::Result answered = first.get();
    QCOMPARE(statusOf(answered), 422);
    // Once the first request has its refusal, the same key gets that refusal, not another 409 and
    // not another run up to the time limit.
    const httplib::Result later = postKeyed(*client, alma, redact, boxes, "slow");
    QCOMPARE(statusOf(later), 422);
    QCOMPARE(later->body, answered->body);
    QCOMPARE(versionCount(*client, alma, id), versions);
}

void TestIdempotency::refusedRequest_isAnsweredAlikeAndKept()
{
    const std::string deletePage = documentPath(id, "/delete-page");
    // The document has pages 0 to 2, so page 7 is refused.
    const QByteArray outside = R"({"page": 7})";
    const httplib::Result refused = postKeyed(*client, alma, deletePage, outside, "refused");
    QCOMPARE(statusOf(refused), 422);
    const httplib::Result again = postKeyed(*client, alma, deletePage, outside, "refused");
    QCOMPARE(statusOf(again), 422);
    QCOMPARE(again->body, refused->body);
    // Running the request again would be refused in the same words, so only this header tells a
    // kept refusal from a second attempt.
    QCOMPARE(again->get_header_value("Idempotent-Replayed"), "true");
}

void TestIdempotency::afterRestart_sameAnswer()
{
    const std::string rotate = documentPath(id, "/rotate");
    const httplib::Result first = postKeyed(*client, alma, rotate, kRotate, "across-restarts");
    QCOMPARE(statusOf(first), 200);
    QVERIFY(service->stop());
    QVERIFY2(service->start(), qPrintable(service->lastError()));
    // A new client for the restarted process. The token and document id from before the restart
    // stay in use.
    client = service->client();

    const httplib::Result repeat = postKeyed(*client, alma, rotate, kRotate, "across-restarts");
    QCOMPARE(statusOf(repeat), 200);
    QCOMPARE(repeat->body, first->body);
    QCOMPARE(versionCount(*client, alma, id), 2);
    QCOMPARE(pageRotations(storedPdf(*client, alma, id)), (QList<int>{90, 0, 0}));
}

namespace {

// A store of keys on a fresh SQLite database with one account, whose clock the test turns.
struct KeyStoreFixture {
    // Members are destroyed in reverse order, so the store goes first, then the database, and the
    // folder with its file last. Keep this order when adding members.
    QTemporaryDir folder;
    std::unique_ptr<Database> database;
    qint64 userId = 0;
    // In milliseconds, the unit the tests add to it. It moves only when a test changes it, so
    // expiry can be tested without waiting.
    qint64 clock = 1'700'000'000'000;
    std::unique_ptr<IdempotencyKeys> keys;
    int runs = 0;

    explicit KeyStoreFixture(const IdempotencyLimits &limits)
    {
        database = std::make_unique<Database>(folder.filePath("keys.db"));
        Accounts accounts(*database);
        accounts.add({"alma@example.com", "Alma", "Free", false}, "a long password");
        userId = accounts.find("alma@example.com")->id;
        // The store reads the clock through this pointer at each call, so a change to the member
        // takes effect at once. The fixture must stay where it was built.
        keys = std::make_unique<IdempotencyKeys>(*database, limits, [this] { return clock; });
    }

    // An edit that answers with how many times an edit has run.
    httplib::Response send(const std::string &key, const std::string &body = "{}")
    {
        httplib::Request request;
        request.method = "POST";
        // The method and target never vary, so requests from this fixture differ only in key and
        // body.
        request.target = "/api/pdf/d/rotate";
        request.body = body;
        request.headers.emplace("Idempotency-Key", key);
        httplib::Response response;
        // Calls the store directly, without a server. The callback stands for the edit, and runs
        // goes up only when the store lets it through, so a replayed answer carries an old number.
        keys->serve(userId, request, response, [&] {
            ++runs;
            response.status = 200;
            // The default body gives just "r1", "r2" and so on; another body is put in front,
            // which lets a test choose the size of the answer.
            response.set_content((body == "{}" ? std::string() : body) + 'r' + std::to_string(runs),
                                 "application/json");
        });
        return response;
    }

    qint64 rowCount()
    {
        Database::Connection connection(*database);
        Statement count = connection.prepare("SELECT count(*) FROM idempotency_keys");
        return count.next() ? count.integer(0) : -1;
    }
};

} // namespace

void TestIdempotency::expiredKey_runsAgainAndIsPurged()
{
    IdempotencyLimits limits;
    limits.retention = std::chrono::hours(24);
    KeyStoreFixture store(limits);
    QCOMPARE(store.send("k").body, "r1");
    store.clock += std::chrono::milliseconds(std::chrono::hours(23)).count();
    // At 23 hours the key is within its 24, so the first answer comes back. The key "other" is
    // first used at this hour.
    QCOMPARE(store.send("k").body, "r1");
    QCOMPARE(store.send("other").body, "r2");
    QCOMPARE(store.rowCount(), 2);

    // A day after its first use, the key is new again; the purge takes what has expired.
    store.clock += std::chrono::milliseconds(std::chrono::hours(2)).count();
    // At 25 hours "k" has expired, although it was last repeated 2 hours ago: a replay does not
    // extend its life. It runs as the third edit, and its day starts again here.
    QCOMPARE(store.send("k").body, "r3");
    store.clock += std::chrono::milliseconds(std::chrono::hours(23)).count();
    store.keys->purgeExpired();
    // At 48 hours "other" is 25 hours old and goes, while the renewed "k" is 23 hours old and
    // stays. Two hours later "k" has expired too.
    QCOMPARE(store.rowCount(), 1);
    store.clock += std::chrono::milliseconds(std::chrono::hours(2)).count();
    store.keys->purgeExpired();
    QCOMPARE(store.rowCount(), 0);
}

void TestIdempotency::keysPerUser_newestKept()
{
    IdempotencyLimits limits;
    limits.keysPerUser = 3;
    KeyStoreFixture store(limits);
    for (int i = 1; i <= 5; ++i) {
        // Gives each key a time of its own, so that which keys are newest is never a tie.
        ++store.clock;
        QCOMPARE(store.send("key-" + std::to_string(i)).body, "r" + std::to_string(i));
    }
    QCOMPARE(store.rowCount(), 3);
    // The newest keys still answer as before; the oldest is forgotten and runs again.
    QCOMPARE(store.send("key-5").body, "r5");
    QCOMPARE(store.send("key-3").body, "r3");
    ++store.clock;
    QCOMPARE(store.send("key-1").body, "r6");
    // The returning key-1 counts as the newest, so an older key made way for it and the limit of 3
    // holds.
    QCOMPARE(store.rowCount(), 3);
}

void TestIdempotency::largeAnswer_keptAsItsStatus()
{
    IdempotencyLimits limits;
    limits.largestAnswer = 100;
    KeyStoreFixture store(limits);
    const std::string large(200, 'x');
    // The answer is 202 characters, over the limit of 100. The request that ran still gets it
    // whole; the limit touches only what is kept.
    QCOMPARE(store.send("large", large).body, large + "r1");
    const httplib::Response repeat = store.send("large", large);
    QCOMPARE(repeat.status, 200);
    // The repeat did not run the edit again. It gets the original status with a note in place of
    // the body.
    QCOMPARE(store.runs, 1);
    QVERIFY(QByteArray::fromStdString(repeat.body).contains("too large to keep"));
}

// Provides main. The moc output is included after it because the Q_OBJECT class is declared in
// this source file and not in a header.
QTEST_MAIN(TestIdempotency)
#include "tst_idempotency.moc"
