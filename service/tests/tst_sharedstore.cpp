// Several instances of the service on one PostgreSQL database and one files folder: they start
// together, take turns on a document, never sweep each other's files, and carry on without an
// instance that dies.
#include "database.h"
#include "postgresserver.h"
#include "samplepdfs.h"
#include "servicefixture.h"
#include "signinthrottle.h"

#include <QDateTime>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>
#include <QTest>

#include <atomic>
#include <future>
#include <vector>

// Runs real service processes against databases on one PostgreSQL server that the whole test
// program shares, and checks the outcome over HTTP, in the files folder and by SQL. Each test
// takes a fresh database from newService(), so no test depends on what another left behind. A
// further instance is built with SameStoreAs, which gives it the database and files folder of the
// first. Instances are started separately from being built, so a test can choose their options,
// overlap their starts or run a command before them. One test stops the shared server and has to
// start it again, because the tests after it need it.
class TestSharedStore : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void manyInstancesStartingAtOnce_buildTheSchemaOnce();
    void oneDocumentEditedThroughTwoInstances_bothEditsLand();
    void secondInstanceStartingWhileFirstWrites_sweepsNothing();
    void startupSweep_takesOnlyWhatNoInstanceCanStillBeWriting();
    void replacedFile_staysForTheGracePeriod();
    void redaction_leavesNoEarlierFileForTheGracePeriod();
    void instanceKilledDuringEdit_otherCarriesOn();
    void migration_copiesEveryObjectOfASingleMachineService();
    void health_followsTheDatabase();
    void wrongPasswordsSpreadOverInstances_countTogether();
    void parallelWrongPasswordsOnTwoInstances_getNoMoreGuessesThanOne();
    void sameIdempotencyKeyThroughTwoInstances_changesOnce();

private:
    // A service on a fresh database of the test's server.
    std::unique_ptr<ServiceProcess> newService();
};

// Qt Test runs this before the other slots. A skip or a failure here keeps all of them from
// running, so a machine without the server programs reports a skip instead of a row of failures.
void TestSharedStore::initTestCase()
{
    if (PostgresServer::binDir().isEmpty())
        QSKIP("The PostgreSQL server programs are not installed (scripts/setup installs them).");
    PostgresServer &server = PostgresServer::forTests();
    QVERIFY2(server.isRunning(), qPrintable(server.lastError()));
}

namespace {

// Gives the HTTP status rather than a token, so that a wrong password (401) and a lockout (429)
// can be told apart. Each call makes its own client, so several threads can call it for the same
// service.
int signInStatus(const ServiceProcess &service, const QString &email, const QString &password)
{
    const QJsonObject body{{"email", email}, {"password", password}};
    return statusOf(service.client()->Post(
        "/api/auth/native-login", QJsonDocument(body).toJson().toStdString(), "application/json"));
}

} // namespace

// The service is returned without being started: callers pass their own options to start(), launch
// several at once, or run a command on the empty database first.
std::unique_ptr<ServiceProcess> TestSharedStore::newService()
{
    auto service = std::make_unique<ServiceProcess>();
    service->useDatabase(PostgresServer::forTests().newDatabase());
    return service;
}

// Six processes find the same empty database at nearly the same moment. Each has to come up, and
// the schema steps have to be recorded once, whichever process ran them.
void TestSharedStore::manyInstancesStartingAtOnce_buildTheSchemaOnce()
{
    const std::unique_ptr<ServiceProcess> first = newService();
    std::vector<std::unique_ptr<ServiceProcess>> others;
    for (int i = 0; i < 5; ++i)
        others.push_back(std::make_unique<ServiceProcess>(ServiceProcess::SameStoreAs{*first}));

    // Launching and waiting are separate loops on purpose. Waiting for each instance before
    // launching the next would let the first finish the schema alone, and nothing would race.
    QVERIFY2(first->launch(), qPrintable(first->lastError()));
    for (const auto &service : others)
        QVERIFY2(service->launch(), qPrintable(service->lastError()));
    QVERIFY2(first->waitUntilListening(), qPrintable(first->lastError()));
    for (const auto &service : others)
        QVERIFY2(service->waitUntilListening(), qPrintable(service->lastError()));

    // An account made through one instance signs in through every other.
    const QByteArray token = first->newSignedInUser("alma@example.com");
    QVERIFY(!token.isEmpty());
    // The document goes in through the last instance and is then listed through each of the five
    // others built on the first one's store, so a listing that knew just its own uploads would
    // fail.
    const QByteArray id =
        idOf(uploadPdf(*others.back()->client(), token, "shared.pdf", samplePdf("Shared", 2)));
    QVERIFY(!id.isEmpty());
    for (const auto &service : others) {
        // The address is matched without regard to case, but the password is not: it keeps the
        // lower-case spelling the account was made with.
        QCOMPARE(service->signIn("ALMA@example.com", "password-of-alma@example.com").isEmpty(),
                 false);
        QCOMPARE(
            jsonOf(service->client()->Get("/api/pdf/list", bearer(token)))["pdfs"].toArray().size(),
            1);
    }

    Database database(first->databaseUrl());
    Database::Connection connection(database);
    // Equal counts mean that no version was recorded twice. The minimum of 1 shows that the steps
    // begin with the first, and rules out an empty table, whose two counts would agree at 0.
    Statement steps = connection.prepare("SELECT count(*), count(DISTINCT version),"
                                         " min(version) FROM schema_version");
    QVERIFY(steps.next());
    QCOMPARE(steps.integer(0), steps.integer(1));
    QCOMPARE(steps.integer(2), 1);
}

// Six edits of one document run at once, three through each instance. If two of them started from
// the same version and the later one simply replaced the earlier, a rotation or a word would be
// missing at the end.
void TestSharedStore::oneDocumentEditedThroughTwoInstances_bothEditsLand()
{
    const std::unique_ptr<ServiceProcess> first = newService();
    ServiceProcess second(ServiceProcess::SameStoreAs{*first});
    QVERIFY2(first->start(), qPrintable(first->lastError()));
    QVERIFY2(second.start(), qPrintable(second.lastError()));
    const QByteArray token = first->newSignedInUser("alma@example.com");
    const QByteArray id =
        idOf(uploadPdf(*first->client(), token, "busy.pdf", samplePdf("Busy", 2)));

    // A future from std::async waits for its thread when destroyed. This vector is declared after
    // both services, so it goes first if a check returns early, and no thread is left using a
    // service that is gone.
    std::vector<std::future<int>> edits;
    const auto edit = [&](const ServiceProcess &through, const QByteArray &operation,
                          const QByteArray &body) {
        // The token, id, operation and body are copied because the arguments are temporaries that
        // end before the thread does. The service is captured by reference and outlives the
        // futures.
        edits.push_back(std::async(std::launch::async, [&through, token, id, operation, body] {
            return statusOf(postOperation(*through.client(), token, id, operation, body));
        }));
    };
    // Rotations add up and each word is different, so the result does not depend on the order in
    // which the edits land, yet a lost one still shows.
    for (const char *word : {"Alpha", "Bravo", "Charlie"}) {
        edit(*first, "rotate", R"({"page": 0, "deg": 90})");
        edit(second, "add-text", QByteArray(R"({"page": 1, "text": ")") + word + "\"}");
    }
    for (std::future<int> &status : edits)
        QCOMPARE(status.get(), 200);

    // The result is read through both instances, so one that went on serving an older version of
    // its own would be noticed.
    for (const ServiceProcess *through : {first.get(), &second}) {
        const QByteArray pdf = storedPdf(*through->client(), token, id);
        QVERIFY(qpdfChecksClean(pdf));
        // Three turns of 90 degrees make 270 on page 0; with one lost it would be 180. Page 1 got
        // text but no rotation. Pages are counted from 0 in the requests.
        QCOMPARE(pageRotations(pdf), (QList<int>{270, 0}));
        const QString text = pdfToText(pdf, 1);
        for (const char *word : {"Alpha", "Bravo", "Charlie"})
            QVERIFY2(text.contains(word), word);
    }
}

// Two threads upload without a pause while a second instance starts and stops three times on the
// same folder. An upload whose file was swept would show as a failed request, a missing document
// or a damaged file.
void TestSharedStore::secondInstanceStartingWhileFirstWrites_sweepsNothing()
{
    const std::unique_ptr<ServiceProcess> first = newService();
    QVERIFY2(first->start(), qPrintable(first->lastError()));
    const QByteArray token = first->newSignedInUser("alma@example.com");
    const QByteArray pdf = samplePdf("Written", 150);

    // Both are shared between the uploading threads and the test thread, hence atomic. The counter
    // goes up after each answer, whatever its status; the statuses are checked later.
    std::atomic<bool> writing = true;
    std::atomic<int> uploaded = 0;
    std::vector<std::future<QList<int>>> uploaders;
    for (int i = 0; i < 2; ++i) {
        uploaders.push_back(std::async(std::launch::async, [&] {
            const std::unique_ptr<httplib::Client> client = first->client();
            QList<int> statuses;
            while (writing) {
                // Statuses are collected here and compared in the test function, because QCOMPARE
                // only leaves the function it stands in and could not end the test from this
                // thread.
                statuses.append(statusOf(uploadPdf(*client, token, "written.pdf", pdf)));
                ++uploaded;
            }
            return statuses;
        }));
    }
    // Each start sweeps the folder while uploads are half-written in it.
    for (int start = 0; start < 3; ++start) {
        // Read before the second instance starts, so that the wait below counts uploads that ended
        // during or after that start. With 7 finished here, it goes on until there are 9.
        const int before = uploaded;
        ServiceProcess second(ServiceProcess::SameStoreAs{*first});
        QVERIFY2(second.start(), qPrintable(second.lastError()));
        QTRY_VERIFY_WITH_TIMEOUT(uploaded >= before + 2, 60000);
        QVERIFY(second.stop());
    }
    // Each thread finishes the upload it is in and then leaves its loop; get() below waits for
    // that, so the counter no longer changes when it is compared with the list.
    writing = false;
    for (auto &uploader : uploaders) {
        for (int status : uploader.get())
            QCOMPARE(status, 201);
    }

    const QJsonArray list =
        jsonOf(first->client()->Get("/api/pdf/list", bearer(token)))["pdfs"].toArray();
    // Each answered upload has to be listed: none lost, and none there twice.
    QCOMPARE(list.size(), qsizetype(uploaded));
    for (const QJsonValue &document : list) {
        const QByteArray stored =
            storedPdf(*first->client(), token, document["id"].toString().toLatin1());
        // A listed document could still have lost its file or part of it, so each is fetched and
        // has to have its 150 pages.
        QCOMPARE(cleanPageCount(stored), 150);
    }
}

// Plants files and rows by hand in the states an instance can leave behind, then starts a second
// instance and looks at what its sweep took. The first instance keeps running, as it would in a
// shared setup.
void TestSharedStore::startupSweep_takesOnlyWhatNoInstanceCanStillBeWriting()
{
    const std::unique_ptr<ServiceProcess> first = newService();
    QVERIFY2(first->start(), qPrintable(first->lastError()));
    const QByteArray token = first->newSignedInUser("alma@example.com");
    const QByteArray id =
        idOf(uploadPdf(*first->client(), token, "kept.pdf", samplePdf("Kept", 1)));

    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const qint64 twoDaysAgo = now - 2 * 24 * 3600;
    // One planted file with the outcome expected for it. A null state means that it gets no row in
    // the files table, and since is then unused; oldFile moves the file's own modification time
    // two days back.
    struct Planted {
        const char *file;
        const char *state;
        qint64 since;
        bool oldFile;
        bool kept;
    };
    // Without a row the file's own time decides; with one, the row's time does: retired-new.pdf
    // stays although its file is old, and pending-old.pdf goes although its file is new. The
    // limits differ by state. After an hour a pending file stays and a retired one goes, so the
    // pending limit lies between an hour and two days, the retired one between ten seconds and an
    // hour.
    const Planted planted[] = {
        {"unrecorded-new.pdf", nullptr, 0, false, true},
        {"unrecorded-old.pdf", nullptr, 0, true, false},
        {"pending-new.pdf.a1B2c3", "pending", now - 3600, false, true},
        {"pending-old.pdf", "pending", twoDaysAgo, false, false},
        {"retired-new.pdf", "retired", now - 10, true, true},
        {"retired-old.pdf", "retired", now - 3600, false, false},
    };
    Database database(first->databaseUrl());
    for (const Planted &file : planted) {
        QFile written(first->filesDir() + '/' + file.file);
        QVERIFY(written.open(QIODevice::WriteOnly));
        written.write("%PDF-1.7 half written");
        // The data has to reach the file before its time is set. Left in the buffer, it would be
        // written on closing and make the file new again.
        written.flush();
        if (file.oldFile)
            QVERIFY(written.setFileTime(QDateTime::fromSecsSinceEpoch(twoDaysAgo),
                                        QFileDevice::FileModificationTime));
        if (file.state) {
            Database::Connection connection(database);
            // The row holds the final name even where the file on disk still has a temporary one:
            // "pending-new.pdf.a1B2c3" is cut at ".pdf" and recorded as "pending-new.pdf". The
            // sweep has to connect the two to keep that file. Parameters are numbered from 1,
            // result columns from 0.
            connection.prepare("INSERT INTO files (name, state, since) VALUES (?, ?, ?)")
                .bind(1, QString::fromLatin1(file.file).section(".pdf", 0, 0) + ".pdf")
                .bind(2, QString::fromLatin1(file.state))
                .bind(3, file.since)
                .run();
        }
    }

    ServiceProcess second(ServiceProcess::SameStoreAs{*first});
    QVERIFY2(second.start(), qPrintable(second.lastError()));
    for (const Planted &file : planted)
        QVERIFY2(QFile::exists(first->filesDir() + '/' + file.file) == file.kept, file.file);
    // The uploaded document is untouched by the sweep and can be read through the instance that
    // did it.
    QCOMPARE(cleanPageCount(storedPdf(*second.client(), token, id)), 1);
    Database::Connection connection(database);
    Statement rows = connection.prepare("SELECT name FROM files ORDER BY name");
    QStringList names;
    while (rows.next())
        names.append(rows.text(0));
    // The rows of swept files went with them. The uploaded file, though in use, is not listed
    // either: a finished upload leaves no row in this table.
    QCOMPARE(names, (QStringList{"pending-new.pdf", "retired-new.pdf"}));
}

// A file that no document names any more stays on disk for a while, because another instance may
// be in the middle of reading it. Both ways of losing the name are tried: an edit and a deletion.
void TestSharedStore::replacedFile_staysForTheGracePeriod()
{
    // Without a history, an edit no longer names the version it replaced.
    const std::unique_ptr<ServiceProcess> first = newService();
    QVERIFY2(first->start({"--history", "0"}), qPrintable(first->lastError()));
    const QByteArray token = first->newSignedInUser("alma@example.com");
    const std::unique_ptr<httplib::Client> client = first->client();
    const QByteArray edited = idOf(uploadPdf(*client, token, "edited.pdf", samplePdf("Edited", 2)));
    const QByteArray deleted = idOf(uploadPdf(*client, token, "gone.pdf", samplePdf("Gone", 1)));
    QCOMPARE(statusOf(postOperation(*client, token, edited, "rotate", R"({"page": 0, "deg": 90})")),
             200);
    QCOMPARE(statusOf(client->Delete(documentPath(deleted), bearer(token))), 204);
    // One file named, and the two that a reader elsewhere may still be reading.
    const QDir files(first->filesDir());
    // The rotation wrote a new file beside the old one, and the deleted document's file is still
    // there: 1 + 1 + 1 = 3.
    QCOMPARE(files.entryList(QDir::Files).size(), 3);

    // For an instance without a grace period, their time is up.
    ServiceProcess second(ServiceProcess::SameStoreAs{*first});
    // The sweep at this start uses the second instance's own grace period of 0 minutes, so both
    // retired files go at once although the first instance is still running with its longer one.
    QVERIFY2(second.start({"--history", "0", "--file-grace-minutes", "0"}),
             qPrintable(second.lastError()));
    QCOMPARE(files.entryList(QDir::Files).size(), 1);
    // The one file left has to be the current version: it opens and carries the rotation.
    QCOMPARE(pageRotations(storedPdf(*second.client(), token, edited)), (QList<int>{90, 0}));
}

// Redaction is the exception to the grace period: an earlier file would still hold what was
// redacted, so it must not stay, neither as history nor for a slow reader.
void TestSharedStore::redaction_leavesNoEarlierFileForTheGracePeriod()
{
    const std::unique_ptr<ServiceProcess> service = newService();
    QVERIFY2(service->start(), qPrintable(service->lastError()));
    const QByteArray token = service->newSignedInUser("alma@example.com");
    const std::unique_ptr<httplib::Client> client = service->client();
    const QByteArray id = idOf(uploadPdf(*client, token, "secret.pdf", samplePdf("Secret", 1)));
    QCOMPARE(statusOf(postOperation(*client, token, id, "rotate", R"({"page": 0, "deg": 90})")),
             200);
    // With the default history, the uploaded version and the rotated one are both kept.
    QCOMPARE(QDir(service->filesDir()).entryList(QDir::Files).size(), 2);

    const httplib::Result redacted = postOperation(
        *client, token, id, "redact", R"([{"page": 0, "x": 0, "y": 0, "w": 2000, "h": 2000}])");
    QCOMPARE(statusOf(redacted), 200);
    QVERIFY(jsonOf(redacted)["history_cleared"].toBool());
    // Counted straight after the answer, without waiting, so the earlier files have to be gone by
    // the time the service replies. Only the redacted version remains of what would otherwise be
    // three.
    QCOMPARE(QDir(service->filesDir()).entryList(QDir::Files).size(), 1);
}

// The first instance is killed while it holds a document for a long redaction. Whatever it held
// has to be released by its death, or the second instance could not edit that document.
void TestSharedStore::instanceKilledDuringEdit_otherCarriesOn()
{
    const std::unique_ptr<ServiceProcess> first = newService();
    ServiceProcess second(ServiceProcess::SameStoreAs{*first});
    // Only the first instance gets this time limit, as it runs the redaction that still has to be
    // going when the kill comes.
    QVERIFY2(first->start({"--time-limit", "120"}), qPrintable(first->lastError()));
    QVERIFY2(second.start(), qPrintable(second.lastError()));
    const QByteArray token = first->newSignedInUser("alma@example.com");
    // Page 2 takes minutes to draw, so redacting it holds the document for as long.
    const QByteArray id =
        idOf(uploadPdf(*first->client(), token, "slow.pdf", samplePdf("Quick", 2)));
    // The merge puts the slow page after the two quick ones, so it becomes page 2 counted from 0,
    // and the document has three pages.
    QCOMPARE(statusOf(postFile(*first->client(), token, documentPath(id, "/merge"), slowPdf(1))),
             200);

    const double cpuBefore = first->cpuSeconds();
    std::future<int> redaction = std::async(std::launch::async, [&] {
        return statusOf(postOperation(*first->client(), token, id, "redact",
                                      R"([{"page": 2, "x": 72, "y": 72, "w": 200, "h": 40}])"));
    });
    // Half a second of extra processor time shows that the first instance is at work on the
    // redaction. A kill right after sending could come before the document was held, and the test
    // would prove nothing.
    QTRY_VERIFY(first->cpuSeconds() > cpuBefore + 0.5);
    first->kill();
    // Status 0 stands for no HTTP answer at all: the connection broke. Any other value would mean
    // that the redaction had ended before the kill.
    QCOMPARE(redaction.get(), 0);

    const httplib::Result rotated =
        postOperation(*second.client(), token, id, "rotate", R"({"page": 0, "deg": 90})");
    QCOMPARE(statusOf(rotated), 200);
    // qpdf --check would take minutes over the slow page: its structure is checked instead.
    const QByteArray pdf = storedPdf(*second.client(), token, id);
    QCOMPARE(cleanPageCount(pdf), 3);
    QCOMPARE(pageRotations(pdf), (QList<int>{90, 0, 0}));
}

namespace {

// The documents a search finds with their pages, in any order.
QStringList searchResults(httplib::Client &client, const QByteArray &token, const char *query)
{
    QStringList results;
    const QJsonObject reply =
        jsonOf(client.Get(std::string("/api/pdf/search?q=") + query, bearer(token)));
    for (const QJsonValue &result : reply["results"].toArray())
        results.append(result["id"].toString() + ' ' +
                       QString::number(result["total_hits"].toInt()));
    results.sort();
    return results;
}

} // namespace

// Fills a service that runs on its own data folder, notes what it answers, moves everything into
// PostgreSQL with the migrate command, and expects the same answers from there. The refused
// attempts in between also have to leave the target empty, since migration goes only into an empty
// database.
void TestSharedStore::migration_copiesEveryObjectOfASingleMachineService()
{
    ServiceProcess single;
    QVERIFY2(single.start(), qPrintable(single.lastError()));
    // Mixed case on purpose: after the move, this account has to be found by its lower-case
    // address.
    const QByteArray alma = single.newSignedInUser("Alma@Example.com");
    const QByteArray bo = single.newSignedInUser("bo@example.com");
    QVERIFY(!alma.isEmpty() && !bo.isEmpty());
    const std::unique_ptr<httplib::Client> client = single.client();
    QList<QByteArray> ids;
    for (int pages : {1, 3, 5})
        ids.append(idOf(uploadPdf(*client, alma, "kept.pdf", samplePdf("Kept", pages))));
    ids.append(idOf(uploadPdf(*client, bo, "bo.pdf", samplePdf("Bo's", 2))));
    QCOMPARE(statusOf(postOperation(*client, alma, ids[1], "rotate", R"({"page": 1, "deg": 90})")),
             200);
    // Protecting gives a document of its own with a new id, so ids[4] is the protected copy and
    // ids[2] stays as it was. Bo's document is ids[3], which the owner lookups below rely on.
    ids.append(idOf(postOperation(*client, alma, ids[2], "protect", R"({"password": "secret"})")));
    const QByteArray gone = idOf(uploadPdf(*client, alma, "gone.pdf", samplePdf("Gone", 1)));
    QCOMPARE(statusOf(client->Delete(documentPath(gone), bearer(alma))), 204);

    // Answers are kept as raw bytes and compared byte for byte after the move, so a changed id,
    // date or order shows as well as a missing document.
    QMap<QByteArray, QByteArray> lists;
    QMap<QByteArray, QByteArray> files;
    for (const QByteArray &token : {alma, bo})
        lists[token] = QByteArray::fromStdString(client->Get("/api/pdf/list", bearer(token))->body);
    const QByteArray history = QByteArray::fromStdString(
        client->Get(documentPath(ids[1], "/versions"), bearer(alma))->body);
    const QStringList found = searchResults(*client, alma, "previews");
    // Alma's three plain documents are found. The protected copy has no readable text, and the
    // deleted document is gone.
    QCOMPARE(found.size(), 3);
    for (const QByteArray &id : ids) {
        const QByteArray owner = id == ids[3] ? bo : alma;
        files[id] = storedPdf(*client, owner, id);
        QVERIFY(!files[id].isEmpty());
    }
    // Not while the single-machine service still runs on it.
    auto shared = newService();
    QVERIFY(!shared->runCommand({"migrate", "--from-sqlite", single.serviceDataDir()}));
    QVERIFY(single.stop());

    // A file missing from the source: the migration says so and commits nothing.
    const QString aside = single.filesDir() + QLatin1String("/../aside.pdf");
    // Any stored file will do. It is moved to the parent folder, outside the files folder, and put
    // back under the same name for the attempt that has to succeed.
    const QString fileName = QDir(single.filesDir()).entryList(QDir::Files).first();
    QVERIFY(QFile::rename(single.filesDir() + '/' + fileName, aside));
    QVERIFY(!shared->runCommand({"migrate", "--from-sqlite", single.serviceDataDir()}));
    QVERIFY(QFile::rename(aside, single.filesDir() + '/' + fileName));

    const std::optional<QByteArray> report =
        shared->runCommand({"migrate", "--from-sqlite", single.serviceDataDir()});
    QVERIFY2(report, shared->log().constData());
    // Five documents, each with the state it was made in, and one rotation.
    for (const char *line :
         {"users: 2 rows, 2 copied", "tokens: 2 rows, 2 copied", "documents: 5 rows, 5 copied",
          "versions: 6 rows, 6 copied", "document files: 6, 6 copied",
          // Every page of the current versions but the protected one's, which cannot be read.
          "search_pages: 11 rows, 11 copied"})
        QVERIFY2(report->contains(line), report->constData());
    // Only into an empty database.
    QVERIFY(!shared->runCommand({"migrate", "--from-sqlite", single.serviceDataDir()}));

    QVERIFY2(shared->start(), qPrintable(shared->lastError()));
    const std::unique_ptr<httplib::Client> moved = shared->client();
    // The tokens handed out by the old service are used as they are, so signed-in users stay
    // signed in across the move.
    for (const QByteArray &token : {alma, bo})
        QCOMPARE(QByteArray::fromStdString(moved->Get("/api/pdf/list", bearer(token))->body),
                 lists[token]);
    for (const QByteArray &id : ids)
        QCOMPARE(storedPdf(*moved, id == ids[3] ? bo : alma, id), files[id]);
    QCOMPARE(QByteArray::fromStdString(
                 moved->Get(documentPath(ids[1], "/versions"), bearer(alma))->body),
             history);
    // The index came along: found without reading anything again.
    QCOMPARE(searchResults(*moved, alma, "previews"), found);
    // Undo needs the earlier version's row and its file, so it shows that the history is usable
    // and not just listed.
    QCOMPARE(statusOf(postOperation(*moved, alma, ids[1], "undo")), 200);
    QCOMPARE(pageRotations(storedPdf(*moved, alma, ids[1])), (QList<int>{0, 0, 0}));
    QVERIFY(!shared->signIn("alma@example.com", "password-of-Alma@Example.com").isEmpty());
    QVERIFY(shared->signIn("alma@example.com", "password-of-bo@example.com").isEmpty());
    // New rows take identities after the copied ones.
    const QByteArray carla = shared->newSignedInUser("carla@example.com");
    QVERIFY(!carla.isEmpty());
    QVERIFY(!idOf(uploadPdf(*moved, carla, "new.pdf", samplePdf("New", 1))).isEmpty());
    // Alma still has her three documents and the protected copy; Carla's upload made a new
    // document and did not land among hers.
    QCOMPARE(jsonOf(moved->Get("/api/pdf/list", bearer(alma)))["pdfs"].toArray().size(), 4);
}

// The service has to outlive its database: it reports the outage with 503 and a reason, and
// recovers without being restarted.
void TestSharedStore::health_followsTheDatabase()
{
    const std::unique_ptr<ServiceProcess> service = newService();
    QVERIFY2(service->start(), qPrintable(service->lastError()));
    const std::unique_ptr<httplib::Client> client = service->client();
    QCOMPARE(statusOf(client->Get("/healthz")), 200);

    PostgresServer &server = PostgresServer::forTests();
    // This is the server the other tests use too, so it must be running again before this test
    // ends.
    QVERIFY(server.stop());
    const httplib::Result down = client->Get("/healthz");
    QCOMPARE(statusOf(down), 503);
    QVERIFY(!jsonOf(down)["detail"].toString().isEmpty());

    QVERIFY2(server.start(), qPrintable(server.lastError()));
    // Asked repeatedly, because the service may need more than one request to get a working
    // connection again.
    QTRY_COMPARE(statusOf(client->Get("/healthz")), 200);
}

// Failures are counted in the shared database, so spreading guesses over instances gains nothing,
// and a success on one instance counts for both.
void TestSharedStore::wrongPasswordsSpreadOverInstances_countTogether()
{
    const std::unique_ptr<ServiceProcess> first = newService();
    ServiceProcess second(ServiceProcess::SameStoreAs{*first});
    QVERIFY2(first->start(), qPrintable(first->lastError()));
    QVERIFY2(second.start(), qPrintable(second.lastError()));
    QVERIFY(first->addUser("guarded@example.com", "Guarded", "the right password"));
    const ServiceProcess *const through[] = {first.get(), &second};

    // A success on one instance clears the failures counted through the other.
    for (int i = 0; i < SignInThrottle::kFreeAttempts - 1; ++i)
        QCOMPARE(signInStatus(*through[i % 2], "guarded@example.com", "wrong"), 401);
    QVERIFY(!second.signIn("guarded@example.com", "the right password").isEmpty());

    for (int i = 0; i < SignInThrottle::kFreeAttempts; ++i)
        QCOMPARE(signInStatus(*through[i % 2], "Guarded@Example.com", "wrong"), 401);
    // The password is right here, so 429 can only come from the lockout. Each instance has to
    // refuse, also the one that did not see the last failure.
    for (const ServiceProcess *service : through) {
        const httplib::Result refused = service->client()->Post(
            "/api/auth/native-login",
            R"({"email": "guarded@example.com", "password": "the right password"})",
            "application/json");
        QCOMPARE(statusOf(refused), 429);
        const int wait = std::stoi(refused->get_header_value("Retry-After"));
        QVERIFY2(wait > 0 && wait <= SignInThrottle::kLockout.count(),
                 qPrintable(QString::number(wait)));
    }
}

// Attempts arriving together must not all be let in before the first failure is counted. The 24
// guesses go half to each instance, and the limit holds for their sum.
void TestSharedStore::parallelWrongPasswordsOnTwoInstances_getNoMoreGuessesThanOne()
{
    const std::unique_ptr<ServiceProcess> first = newService();
    ServiceProcess second(ServiceProcess::SameStoreAs{*first});
    QVERIFY2(first->start(), qPrintable(first->lastError()));
    QVERIFY2(second.start(), qPrintable(second.lastError()));
    QVERIFY(first->addUser("guarded@example.com", "Guarded", "the right password"));

    std::vector<std::future<int>> guesses;
    for (int i = 0; i < 24; ++i) {
        const ServiceProcess &service = i % 2 ? second : *first;
        guesses.push_back(std::async(std::launch::async, [&service, i] {
            return signInStatus(service, "guarded@example.com", QStringLiteral("guess %1").arg(i));
        }));
    }
    int checked = 0;
    for (auto &guess : guesses) {
        const int status = guess.get();
        // 401 means that the password was looked at. The other two are refusals without a verdict
        // on it, so only 401 counts as a guess used.
        QVERIFY2(status == 401 || status == 429 || status == 503,
                 qPrintable(QString::number(status)));
        checked += status == 401;
    }
    QVERIFY2(checked <= SignInThrottle::kFreeAttempts, qPrintable(QString::number(checked)));
    QVERIFY(first->signIn("guarded@example.com", "the right password").isEmpty());
    QVERIFY(second.signIn("guarded@example.com", "the right password").isEmpty());
}

// A client that gets no answer repeats its request with the same key, perhaps at another instance.
// Rotation shows a second run plainly, because two turns would give 180 degrees instead of 90.
void TestSharedStore::sameIdempotencyKeyThroughTwoInstances_changesOnce()
{
    const std::unique_ptr<ServiceProcess> first = newService();
    ServiceProcess second(ServiceProcess::SameStoreAs{*first});
    QVERIFY2(first->start(), qPrintable(first->lastError()));
    QVERIFY2(second.start(), qPrintable(second.lastError()));
    const QByteArray token = first->newSignedInUser("alma@example.com");
    const QByteArray id =
        idOf(uploadPdf(*first->client(), token, "keyed.pdf", samplePdf("Keyed", 2)));
    const auto rotate = [&](const ServiceProcess &through, int page, const std::string &key) {
        httplib::Headers headers = bearer(token);
        headers.emplace("Idempotency-Key", key);
        return through.client()->Post(
            documentPath(id, "/rotate"), headers,
            QStringLiteral(R"({"page": %1, "deg": 90})").arg(page).toStdString(),
            "application/json");
    };

    // The second instance answers a repeat from what the first kept.
    const httplib::Result answered = rotate(*first, 0, "one-after-the-other");
    QCOMPARE(statusOf(answered), 200);
    const httplib::Result repeated = rotate(second, 0, "one-after-the-other");
    QCOMPARE(statusOf(repeated), 200);
    QCOMPARE(repeated->body, answered->body);
    // The header marks an answer that was given again, which the body alone cannot show.
    QCOMPARE(repeated->get_header_value("Idempotent-Replayed"), "true");

    // Repeats racing through both instances: one of them runs; the others get its answer or are
    // told that it is still running.
    std::vector<std::future<httplib::Result>> racing;
    for (int i = 0; i < 8; ++i) {
        // The counter is copied, since the loop changes it while the threads start. The rest is
        // captured by reference and was declared before the futures, which wait for their threads
        // when destroyed.
        racing.push_back(std::async(
            std::launch::async, [&, i] { return rotate(i % 2 ? second : *first, 1, "at-once"); }));
    }
    QList<std::string> bodies;
    for (std::future<httplib::Result> &future : racing) {
        const httplib::Result result = future.get();
        if (statusOf(result) == 409)
            continue;
        QCOMPARE(statusOf(result), 200);
        bodies.append(result->body);
    }
    // At least one request has to succeed; with nothing but 409 the comparison below would have
    // nothing to compare.
    QVERIFY(!bodies.isEmpty());
    for (const std::string &body : bodies)
        QCOMPARE(body, bodies.first());
    QCOMPARE(pageRotations(storedPdf(*second.client(), token, id)), (QList<int>{90, 90}));
    // The upload and one rotation for each of the two keys make three versions, although ten
    // requests were sent.
    QCOMPARE(jsonOf(first->client()->Get(documentPath(id, "/versions"), bearer(token)))["versions"]
                 .toArray()
                 .size(),
             3);
}

QTEST_MAIN(TestSharedStore)
#include "tst_sharedstore.moc"
