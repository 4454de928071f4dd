// Each document keeps its last states as a linear undo stack: edits push, undo and redo move the
// current state, restore pushes a copy of an older one, redaction leaves only its own result, and
// every state lives exactly as long as its file.
#include "samplepdfs.h"
#include "servicefixture.h"

#include <QDir>
#include <QJsonArray>
#include <QTest>

#include <future>

namespace {

// Takes documents through edits, undo, redo and restore over HTTP and compares what the service
// then reports with what it stores: the list from /versions, the PDF bytes, and the number of
// files on disk. The list comes newest first, with one state marked current; undo moves that mark
// towards the end and redo back towards the start. Many tests share one service and two signed-in
// users, each working on its own upload. Tests that need an exact file count, a restart or other
// --history settings start and stop a service of their own.
QJsonObject versionsOf(httplib::Client &client, const QByteArray &token, const QByteArray &id)
{
    return jsonOf(client.Get(documentPath(id, "/versions"), bearer(token)));
}

// Keeps the order of the reply, newest first. A reply without the list, such as an error, gives an
// empty result, so the caller's comparison fails instead of crashing.
QStringList operationsOf(const QJsonObject &versions)
{
    QStringList operations;
    for (const QJsonValue &state : versions["versions"].toArray())
        operations.append(state["operation"].toString());
    return operations;
}

// Index 0 is the newest state, not the current one; the two differ after an undo. An index past
// the end gives 0.
qint64 versionAt(const QJsonObject &versions, int index)
{
    return versions["versions"].toArray().at(index)["version"].toInteger();
}

// Hidden files count too, so a dotted leftover would show up as one file too many.
int fileCount(const ServiceProcess &service)
{
    return int(QDir(service.filesDir()).entryList(QDir::Files | QDir::Hidden).size());
}

// The number goes in bare, without quotes, as the service refuses a version sent as text. 7
// becomes {"version": 7}.
QByteArray restoreBody(qint64 version)
{
    return QByteArrayLiteral(R"({"version": )") + QByteArray::number(version) + '}';
}

} // namespace

class TestVersions : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void me_announcesVersions();
    void seriesOfEdits_stackNewestFirst();
    void undoAndRedo_moveBetweenStoredContents();
    void newEdit_dropsRedo();
    void restore_pushesOldContent_andCanBeUndone();
    void redaction_clearsOtherStates_andTheirFiles();
    void protect_touchesNoHistory();
    void deletedDocument_takesItsStatesFiles();
    void otherUsersDocument_isOutOfReach_data();
    void otherUsersDocument_isOutOfReach();
    void badRestoreBodies_areRefused_data();
    void badRestoreBodies_areRefused();
    void undoRacingEdits_keepsContentAndPointerTogether();

    void limit_dropsTheOldestState();
    void restart_keepsEveryState();
    void historyOff_noFeatureNoRoutesNoKeptFiles();

private:
    QByteArray upload(int pages);

    ServiceProcess service;
    std::unique_ptr<httplib::Client> client;
    // Session tokens. Documents on the shared service are uploaded as alma; bo is the signed-in
    // stranger who must not reach them.
    QByteArray alma;
    QByteArray bo;
};

void TestVersions::initTestCase()
{
    QVERIFY2(service.start(), qPrintable(service.lastError()));
    client = service.client();
    alma = service.newSignedInUser("alma@example.com");
    bo = service.newSignedInUser("bo@example.com");
    QVERIFY(!alma.isEmpty() && !bo.isEmpty());
}

void TestVersions::cleanupTestCase()
{
    QVERIFY(service.stop());
}

QByteArray TestVersions::upload(int pages)
{
    return idOf(uploadPdf(*client, alma, "history.pdf", samplePdf("History", pages)));
}

// The service runs with its default history here. The opposite case, where the feature must be
// missing, is in historyOff_noFeatureNoRoutesNoKeptFiles.
void TestVersions::me_announcesVersions()
{
    const QJsonObject me = jsonOf(client->Get("/api/me", bearer(alma)));
    QVERIFY(me["features"].toArray().contains(QStringLiteral("versions")));
    QCOMPARE(me["user"]["email"].toString(), "alma@example.com");
}

void TestVersions::seriesOfEdits_stackNewestFirst()
{
    const QByteArray id = upload(3);
    QCOMPARE(statusOf(postOperation(*client, alma, id, "rotate", R"({"page": 0, "deg": 90})")),
             200);
    QCOMPARE(statusOf(postOperation(*client, alma, id, "delete-page", R"({"page": 2})")), 200);
    // Two pages are left after the deletion, so the order lists just the indexes 0 and 1, swapped.
    QCOMPARE(statusOf(postOperation(*client, alma, id, "reorder", R"({"order": [1, 0]})")), 200);

    const QJsonObject versions = versionsOf(*client, alma, id);
    QCOMPARE(operationsOf(versions), (QStringList{"reorder", "delete-page", "rotate", "upload"}));
    const QJsonArray states = versions["versions"].toArray();
    // Newest first, like the list: reorder and delete-page have two pages, rotate and upload still
    // have three. Each state must keep its own count, not the count of the current document.
    const QList<int> pages{2, 2, 3, 3};
    for (int i = 0; i < states.size(); ++i) {
        QCOMPARE(states[i]["pages"].toInt(), pages[i]);
        QCOMPARE(states[i]["current"].toBool(), i == 0);
        QVERIFY(!states[i]["made"].toString().isEmpty());
        // Version numbers must fall strictly down the list. The first entry has nothing above it
        // to compare with.
        if (i > 0)
            QVERIFY(states[i]["version"].toInteger() < states[i - 1]["version"].toInteger());
    }
    QCOMPARE(versions["can_undo"].toBool(), true);
    QCOMPARE(versions["can_redo"].toBool(), false);
}

void TestVersions::undoAndRedo_moveBetweenStoredContents()
{
    const QByteArray id = upload(2);
    // The bytes are kept so that undo and redo can be compared exactly; equal page counts alone
    // would not show that the same file came back.
    const QByteArray original = storedPdf(*client, alma, id);
    QCOMPARE(statusOf(postOperation(*client, alma, id, "delete-page", R"({"page": 1})")), 200);
    const QByteArray edited = storedPdf(*client, alma, id);
    // The preview of the edited page is cached now; undo must not show it again.
    QCOMPARE(statusOf(client->Get(documentPath(id, "/preview/0?w=200"), bearer(alma))), 200);

    const httplib::Result undone = postOperation(*client, alma, id, "undo");
    QCOMPARE(statusOf(undone), 200);
    QCOMPARE(jsonOf(undone)["id"].toString().toLatin1(), id);
    QCOMPARE(jsonOf(undone)["pages"].toInt(), 2);
    QCOMPARE(storedPdf(*client, alma, id), original);
    // The document list reports a page count as well, and it has to follow the undo just like the
    // reply does.
    const QJsonArray list = jsonOf(client->Get("/api/pdf/list", bearer(alma)))["pdfs"].toArray();
    const auto listed = std::find_if(list.begin(), list.end(), [&](const QJsonValue &document) {
        return document["id"].toString().toLatin1() == id;
    });
    QVERIFY(listed != list.end());
    QCOMPARE((*listed).toObject()["pages"].toInt(), 2);
    // Page index 1 does not exist in the edited state, so this preview can only succeed if it is
    // made from the content brought back by undo.
    const httplib::Result preview = client->Get(documentPath(id, "/preview/1?w=200"), bearer(alma));
    QCOMPARE(statusOf(preview), 200);

    QJsonObject versions = versionsOf(*client, alma, id);
    QCOMPARE(versions["can_undo"].toBool(), false);
    QCOMPARE(versions["can_redo"].toBool(), true);
    // Undo removes nothing: the edit stays at index 0 for redo, and the current mark moves down to
    // the upload at index 1.
    QCOMPARE(versions["versions"].toArray().at(1)["current"].toBool(), true);
    // The upload is the lowest state, so there is nothing to go back to. That is a conflict with
    // the state of the document, 409, and not a missing route or document.
    const httplib::Result nothing = postOperation(*client, alma, id, "undo");
    QCOMPARE(statusOf(nothing), 409);
    QVERIFY(!jsonOf(nothing)["detail"].toString().isEmpty());

    const httplib::Result redone = postOperation(*client, alma, id, "redo");
    QCOMPARE(statusOf(redone), 200);
    QCOMPARE(jsonOf(redone)["pages"].toInt(), 1);
    // Redo has to bring back the stored bytes of the edit.
    QCOMPARE(storedPdf(*client, alma, id), edited);
    versions = versionsOf(*client, alma, id);
    QCOMPARE(versions["can_undo"].toBool(), true);
    QCOMPARE(versions["can_redo"].toBool(), false);
    QCOMPARE(statusOf(postOperation(*client, alma, id, "redo")), 409);
}

void TestVersions::newEdit_dropsRedo()
{
    const QByteArray id = upload(1);
    QCOMPARE(statusOf(postOperation(*client, alma, id, "rotate", R"({"page": 0, "deg": 90})")),
             200);
    // Taken before the undo, as this number can no longer be read from the list once the next edit
    // drops the state.
    const qint64 rotated = versionAt(versionsOf(*client, alma, id), 0);
    QCOMPARE(statusOf(postOperation(*client, alma, id, "undo")), 200);
    QCOMPARE(statusOf(postOperation(*client, alma, id, "watermark", R"({"text": "DRAFT"})")), 200);

    const QJsonObject versions = versionsOf(*client, alma, id);
    QCOMPARE(operationsOf(versions), (QStringList{"watermark", "upload"}));
    // Version numbers only grow: the dropped state's number is not given again.
    QVERIFY(versionAt(versions, 0) > rotated);
    QCOMPARE(versions["can_redo"].toBool(), false);
    QCOMPARE(statusOf(postOperation(*client, alma, id, "redo")), 409);
    // A turn of 0 shows that the watermark was laid over the undone content and not over the
    // rotated page.
    QCOMPARE(pageRotations(storedPdf(*client, alma, id)), QList<int>{0});
    // The dropped state is gone for restore too, not just for redo.
    QCOMPARE(statusOf(postOperation(*client, alma, id, "restore", restoreBody(rotated))), 404);
}

void TestVersions::restore_pushesOldContent_andCanBeUndone()
{
    const QByteArray id = upload(3);
    const QByteArray original = storedPdf(*client, alma, id);
    // Only the upload exists at this point, so index 0 is the first state.
    const qint64 first = versionAt(versionsOf(*client, alma, id), 0);
    QCOMPARE(statusOf(postOperation(*client, alma, id, "rotate", R"({"page": 1, "deg": 180})")),
             200);
    QCOMPARE(statusOf(postOperation(*client, alma, id, "delete-page", R"({"page": 0})")), 200);
    const QByteArray edited = storedPdf(*client, alma, id);

    const httplib::Result restored =
        postOperation(*client, alma, id, "restore", restoreBody(first));
    QCOMPARE(statusOf(restored), 200);
    QCOMPARE(jsonOf(restored)["pages"].toInt(), 3);
    QCOMPARE(storedPdf(*client, alma, id), original);
    const QJsonObject versions = versionsOf(*client, alma, id);
    // Restore adds a fourth state on top and keeps the two edits between. Moving the current mark
    // down to the upload would give the same content but a different list.
    QCOMPARE(operationsOf(versions), (QStringList{"restore", "delete-page", "rotate", "upload"}));
    QCOMPARE(versions["versions"].toArray().at(0)["pages"].toInt(), 3);

    // One step back from the restore is the state that was current before it, the deletion, and
    // not the neighbour of the restored upload.
    QCOMPARE(statusOf(postOperation(*client, alma, id, "undo")), 200);
    QCOMPARE(storedPdf(*client, alma, id), edited);
}

void TestVersions::redaction_clearsOtherStates_andTheirFiles()
{
    // A service of its own, so the file counts below are exact and not mixed with documents from
    // other tests.
    ServiceProcess own;
    QVERIFY2(own.start(), qPrintable(own.lastError()));
    const QByteArray token = own.newSignedInUser("cy@example.com");
    const std::unique_ptr<httplib::Client> ownClient = own.client();
    const QByteArray id = idOf(uploadPdf(*ownClient, token, "secret.pdf", samplePdf("Secret", 2)));
    QCOMPARE(statusOf(postOperation(*ownClient, token, id, "rotate", R"({"page": 0, "deg": 90})")),
             200);
    QCOMPARE(statusOf(postOperation(*ownClient, token, id, "add-text",
                                    R"({"text": "Hello", "page": 1})")),
             200);
    // Leaves one state above the current one and one below, so the redaction has to clear in both
    // directions.
    QCOMPARE(statusOf(postOperation(*ownClient, token, id, "undo")), 200);
    // Upload, rotate and add-text have one file each. The undone add-text still keeps its file
    // because redo may need it.
    QCOMPARE(fileCount(own), 3);

    const httplib::Result redacted = postOperation(
        *ownClient, token, id, "redact", R"([{"page": 0, "x": 0, "y": 0, "w": 600, "h": 800}])");
    QCOMPARE(statusOf(redacted), 200);
    QCOMPARE(jsonOf(redacted)["history_cleared"].toBool(), true);
    const QJsonObject versions = versionsOf(*ownClient, token, id);
    QCOMPARE(operationsOf(versions), QStringList{"redact"});
    QCOMPARE(versions["can_undo"].toBool(), false);
    QCOMPARE(versions["can_redo"].toBool(), false);
    QCOMPARE(statusOf(postOperation(*ownClient, token, id, "undo")), 409);
    // Hiding the old states from the list would not be enough: their files still hold the
    // unredacted content, so they must be gone from the disk.
    QCOMPARE(fileCount(own), 1);
    // The one file left is the redacted result, byte for byte what a download returns.
    QCOMPARE(readFile(QDir(own.filesDir()).entryInfoList(QDir::Files).first().filePath()),
             storedPdf(*ownClient, token, id));

    // Other edits say nothing about the history.
    const httplib::Result rotated =
        postOperation(*ownClient, token, id, "rotate", R"({"page": 0, "deg": 90})");
    QCOMPARE(statusOf(rotated), 200);
    QVERIFY(!jsonOf(rotated).contains("history_cleared"));
    QVERIFY(own.stop());
}

void TestVersions::protect_touchesNoHistory()
{
    const QByteArray id = upload(1);
    QCOMPARE(statusOf(postOperation(*client, alma, id, "rotate", R"({"page": 0, "deg": 90})")),
             200);
    const QJsonObject before = versionsOf(*client, alma, id);
    const httplib::Result protectedCopy =
        postOperation(*client, alma, id, "protect", R"({"password": "secret"})");
    // 201, not 200: protect creates a second document and leaves the source as it is, so nothing
    // is pushed on the source's history.
    QCOMPARE(statusOf(protectedCopy), 201);
    QVERIFY(!jsonOf(protectedCopy).contains("history_cleared"));
    // The whole reply is compared, so a new state, a moved mark or a changed flag would all show.
    QCOMPARE(versionsOf(*client, alma, id), before);

    const QByteArray copy = idOf(protectedCopy);
    // The copy starts a history of its own with a single state. It does not inherit the rotate and
    // upload of its source, so there is nothing to undo.
    QCOMPARE(operationsOf(versionsOf(*client, alma, copy)), QStringList{"protect"});
    QCOMPARE(statusOf(postOperation(*client, alma, copy, "undo")), 409);
}

void TestVersions::deletedDocument_takesItsStatesFiles()
{
    // Other tests leave documents on the shared service, so only the difference from this count
    // means anything.
    const int filesBefore = fileCount(service);
    const QByteArray id = upload(2);
    QCOMPARE(statusOf(postOperation(*client, alma, id, "rotate", R"({"page": 0, "deg": 90})")),
             200);
    QCOMPARE(statusOf(postOperation(*client, alma, id, "rotate", R"({"page": 1, "deg": 90})")),
             200);
    QCOMPARE(statusOf(postOperation(*client, alma, id, "undo")), 200);
    // One upload and two rotations; the undone rotation still counts.
    QCOMPARE(fileCount(service), filesBefore + 3);

    // Deleting must take the files of all three states, including the one above the current mark.
    QCOMPARE(statusOf(client->Delete(documentPath(id), bearer(alma))), 204);
    QCOMPARE(fileCount(service), filesBefore);
    QCOMPARE(statusOf(client->Get(documentPath(id, "/versions"), bearer(alma))), 404);
}

void TestVersions::otherUsersDocument_isOutOfReach_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("route");
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("versions") << QByteArray("GET") << QByteArray("/versions") << QByteArray();
    QTest::newRow("undo") << QByteArray("POST") << QByteArray("/undo") << QByteArray();
    QTest::newRow("redo") << QByteArray("POST") << QByteArray("/redo") << QByteArray();
    // The body is well formed, so the 404 cannot be mistaken for the refusal of a bad body, which
    // is 400.
    QTest::newRow("restore") << QByteArray("POST") << QByteArray("/restore") << restoreBody(1);
}

void TestVersions::otherUsersDocument_isOutOfReach()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, route);
    QFETCH(QByteArray, body);

    const QByteArray id = upload(1);
    QCOMPARE(statusOf(postOperation(*client, alma, id, "rotate", R"({"page": 0, "deg": 90})")),
             200);
    // Leaves a state to redo, so a redo let through for the wrong user would really change the
    // list compared at the end.
    QCOMPARE(statusOf(postOperation(*client, alma, id, "undo")), 200);
    const QJsonObject before = versionsOf(*client, alma, id);

    // The second id is made up. Both must get the same 404, so the status does not tell a stranger
    // which documents exist.
    for (const QByteArray &target : {id, QByteArray("0123456789abcdef0123456789abcdef")}) {
        const httplib::Result reply = method == "GET"
                                          ? client->Get(documentPath(target, route), bearer(bo))
                                          : client->Post(documentPath(target, route), bearer(bo),
                                                         body.toStdString(), "application/json");
        QCOMPARE(statusOf(reply), 404);
        QVERIFY(!jsonOf(reply)["detail"].toString().isEmpty());
    }
    // Without any token the answer is 401: the caller is unknown, which is a different case from a
    // known user asking for someone else's document.
    QCOMPARE(statusOf(method == "GET" ? client->Get(documentPath(id, route))
                                      : client->Post(documentPath(id, route), body.toStdString(),
                                                     "application/json")),
             401);
    QCOMPARE(versionsOf(*client, alma, id), before);
}

void TestVersions::badRestoreBodies_areRefused_data()
{
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("no body") << QByteArray();
    QTest::newRow("not json") << QByteArray("version=1");
    QTest::newRow("array") << QByteArray("[1]");
    // Valid JSON object, but the required key is missing.
    QTest::newRow("no version") << QByteArray(R"({"page": 1})");
    QTest::newRow("version as text") << QByteArray(R"({"version": "1"})");
    // Must not be cut down to version 1 and restored.
    QTest::newRow("fractional version") << QByteArray(R"({"version": 1.5})");
}

void TestVersions::badRestoreBodies_areRefused()
{
    QFETCH(QByteArray, body);

    const QByteArray id = upload(1);
    QCOMPARE(statusOf(postOperation(*client, alma, id, "rotate", R"({"page": 0, "deg": 90})")),
             200);
    const QJsonObject before = versionsOf(*client, alma, id);
    const httplib::Result reply = postOperation(*client, alma, id, "restore", body);
    // 400 is for a body that names no usable version. A proper number for a state that is gone
    // gets 404, as newEdit_dropsRedo checks.
    QCOMPARE(statusOf(reply), 400);
    QVERIFY(!jsonOf(reply)["detail"].toString().isEmpty());
    QCOMPARE(versionsOf(*client, alma, id), before);
}

void TestVersions::undoRacingEdits_keepsContentAndPointerTogether()
{
    const QByteArray id = upload(1);
    // Eight rotations and the upload make nine states at most. The final check needs the upload,
    // with its turn of 0, still at the bottom, so more rounds than the history can hold would
    // break it.
    constexpr int kRounds = 8;
    // Each thread makes its own client, so the requests run side by side and the shared client is
    // not used from two threads.
    std::future<int> rotations = std::async(std::launch::async, [&] {
        const std::unique_ptr<httplib::Client> own = service.client();
        int done = 0;
        // The comparison is evaluated before the addition, so each reply of 200 adds 1.
        for (int i = 0; i < kRounds; ++i)
            done += statusOf(postOperation(*own, alma, id, "rotate",
                                           R"({"page": 0, "deg": 90})")) == 200;
        return done;
    });
    std::future<QList<int>> undos = std::async(std::launch::async, [&] {
        const std::unique_ptr<httplib::Client> own = service.client();
        QList<int> statuses;
        for (int i = 0; i < kRounds; ++i)
            statuses.append(statusOf(postOperation(*own, alma, id, "undo")));
        return statuses;
    });
    // get() waits for the thread to finish. Each rotation has to succeed: an undo in between may
    // change what it builds on but must not make it fail.
    QCOMPARE(rotations.get(), kRounds);
    // Undo may arrive when the upload is current, before a rotation or after other undos, so 409
    // is as valid as 200. Anything else means the race broke something.
    for (const int status : undos.get())
        QVERIFY2(status == 200 || status == 409, qPrintable(QString::number(status)));

    // Each state is one quarter turn more than the state below it: the current page's turn must
    // be the number of states under the current one.
    const QJsonArray states = versionsOf(*client, alma, id)["versions"].toArray();
    // Counts up from the oldest state until the current one. With four states and the mark at
    // index 1, the loop passes indexes 3 and 2, so below is 2 and the page must be turned by 180.
    int below = 0;
    for (int i = int(states.size()) - 1; i >= 0 && !states[i]["current"].toBool(); --i)
        ++below;
    // If no state were marked current, the loop would run through the whole list and below would
    // equal its size.
    QVERIFY(below < states.size());
    // The turn comes from the stored file and the count from the list, so the two agree only if
    // content and mark moved together. Five states below give 450, which is 90 after the
    // remainder.
    QCOMPARE(pageRotations(storedPdf(*client, alma, id)), QList<int>{below * 90 % 360});
}

void TestVersions::limit_dropsTheOldestState()
{
    ServiceProcess own;
    QVERIFY2(own.start({"--history", "3"}), qPrintable(own.lastError()));
    const QByteArray token = own.newSignedInUser("cy@example.com");
    const std::unique_ptr<httplib::Client> ownClient = own.client();
    const QByteArray id = idOf(uploadPdf(*ownClient, token, "four.pdf", samplePdf("Four", 4)));
    // Deleting from the back keeps each index valid while the document shrinks from 4 pages to 3,
    // 2 and 1.
    for (const char *page : {"3", "2", "1"})
        QCOMPARE(statusOf(postOperation(*ownClient, token, id, "delete-page",
                                        QByteArray(R"({"page": )") + page + '}')),
                 200);

    const QJsonObject versions = versionsOf(*ownClient, token, id);
    QCOMPARE(operationsOf(versions), (QStringList{"delete-page", "delete-page", "delete-page"}));
    // The oldest state left has 3 pages: the upload with its 4 pages made room for the third
    // deletion.
    QCOMPARE(versions["versions"].toArray().last()["pages"].toInt(), 3);
    // The limit counts the current state as well, and the dropped state's file goes with it.
    QCOMPARE(fileCount(own), 3);
    // Three states allow two steps back. The third undo below gets 409, since the upload can no
    // longer be reached.
    QCOMPARE(statusOf(postOperation(*ownClient, token, id, "undo")), 200);
    QCOMPARE(statusOf(postOperation(*ownClient, token, id, "undo")), 200);
    QCOMPARE(cleanPageCount(storedPdf(*ownClient, token, id)), 3);
    QCOMPARE(statusOf(postOperation(*ownClient, token, id, "undo")), 409);
    QVERIFY(own.stop());
}

void TestVersions::restart_keepsEveryState()
{
    ServiceProcess own;
    QVERIFY2(own.start(), qPrintable(own.lastError()));
    const QByteArray token = own.newSignedInUser("cy@example.com");
    QByteArray id;
    QByteArray rotated;
    QJsonObject before;
    {
        // The client lives only in this block, so it is gone before the service is stopped.
        const std::unique_ptr<httplib::Client> ownClient = own.client();
        id = idOf(uploadPdf(*ownClient, token, "kept.pdf", samplePdf("Kept", 2)));
        QCOMPARE(
            statusOf(postOperation(*ownClient, token, id, "rotate", R"({"page": 0, "deg": 90})")),
            200);
        rotated = storedPdf(*ownClient, token, id);
        QCOMPARE(statusOf(postOperation(*ownClient, token, id, "delete-page", R"({"page": 1})")),
                 200);
        // Stops with the current mark in the middle, so the restart has to keep the state above it
        // as well as the one below.
        QCOMPARE(statusOf(postOperation(*ownClient, token, id, "undo")), 200);
        before = versionsOf(*ownClient, token, id);
    }
    QVERIFY(own.stop());
    // The token from the first run is used again below, so the sign-in has to outlast the restart
    // as well.
    QVERIFY2(own.start(), qPrintable(own.lastError()));

    const std::unique_ptr<httplib::Client> ownClient = own.client();
    // Equal replies cover the order, the version numbers, the times and the current mark all at
    // once.
    QCOMPARE(versionsOf(*ownClient, token, id), before);
    QCOMPARE(fileCount(own), 3);
    // The redo reaches a state that was already undone before the stop, which shows that its file
    // is still usable and not merely listed.
    QCOMPARE(statusOf(postOperation(*ownClient, token, id, "redo")), 200);
    QCOMPARE(cleanPageCount(storedPdf(*ownClient, token, id)), 1);
    QCOMPARE(statusOf(postOperation(*ownClient, token, id, "undo")), 200);
    QCOMPARE(storedPdf(*ownClient, token, id), rotated);
    QVERIFY(own.stop());
}

void TestVersions::historyOff_noFeatureNoRoutesNoKeptFiles()
{
    ServiceProcess own;
    // A history of 0 turns the feature off, rather than keeping a list with no entries.
    QVERIFY2(own.start({"--history", "0"}), qPrintable(own.lastError()));
    const QByteArray token = own.newSignedInUser("cy@example.com");
    const std::unique_ptr<httplib::Client> ownClient = own.client();
    QVERIFY(!jsonOf(ownClient->Get("/api/me", bearer(token)))["features"].toArray().contains(
        QStringLiteral("versions")));

    const QByteArray id = idOf(uploadPdf(*ownClient, token, "plain.pdf", samplePdf("Plain", 2)));
    QCOMPARE(statusOf(postOperation(*ownClient, token, id, "rotate", R"({"page": 0, "deg": 90})")),
             200);
    const httplib::Result redacted = postOperation(
        *ownClient, token, id, "redact", R"([{"page": 0, "x": 0, "y": 0, "w": 100, "h": 100}])");
    QCOMPARE(statusOf(redacted), 200);
    // There was no history to clear, so the reply does not mention one.
    QVERIFY(!jsonOf(redacted).contains("history_cleared"));
    // After two edits one file remains: without history, an edit leaves no earlier content behind.
    QCOMPARE(fileCount(own), 1);
    QCOMPARE(statusOf(ownClient->Get(documentPath(id, "/versions"), bearer(token))), 404);
    // 404, where a service with history would answer 409 when there is nothing to undo.
    QCOMPARE(statusOf(postOperation(*ownClient, token, id, "undo")), 404);
    QVERIFY(own.stop());

    // Turned on later, the history starts from each document as it is.
    QVERIFY2(own.start(), qPrintable(own.lastError()));
    const std::unique_ptr<httplib::Client> laterClient = own.client();
    const QByteArray redactedPdf = storedPdf(*laterClient, token, id);
    // The earlier rotation and redaction were not recorded, so the document as it stands becomes
    // the only state and is listed as "upload".
    QCOMPARE(operationsOf(versionsOf(*laterClient, token, id)), QStringList{"upload"});
    QCOMPARE(statusOf(postOperation(*laterClient, token, id, "delete-page", R"({"page": 1})")),
             200);
    QCOMPARE(operationsOf(versionsOf(*laterClient, token, id)),
             (QStringList{"delete-page", "upload"}));
    QCOMPARE(statusOf(postOperation(*laterClient, token, id, "undo")), 200);
    // Undo goes back to the redacted content, the first state recorded, and not to anything before
    // it.
    QCOMPARE(storedPdf(*laterClient, token, id), redactedPdf);
    // The starting state and the undone deletion, one file each.
    QCOMPARE(fileCount(own), 2);
    QVERIFY(own.stop());
}

QTEST_MAIN(TestVersions)
#include "tst_versions.moc"
