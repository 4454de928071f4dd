// Protecting a document makes an AES-256 copy beside it that opens only with the password; the
// service keeps no trace of the password and refuses to change or read the copy.
#include "samplepdfs.h"
#include "servicefixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

namespace {

// The leak test searches the service's stored bytes for this value, so it has to be a string that
// would not turn up there by chance.
const QByteArray kPassword = "Unforgettable-Pw-4711";

// The password goes through QJsonDocument, so characters that JSON needs escaped arrive escaped.
// Rows that need a malformed or hand-escaped body write their JSON themselves.
QByteArray protectBody(const QByteArray &password)
{
    return QJsonDocument(QJsonObject{{"password", QString::fromUtf8(password)}}).toJson();
}

} // namespace

// One service, one user and one protected copy serve all tests: initTestCase() makes them and the
// tests compare against the bytes it kept. Qt Test runs the slots in the order declared here, and
// the order matters, because protect_leavesTheOriginalAsItWas() rotates page 0 of the original,
// after which the stored file is no longer originalPdf.
class TestProtection : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void protect_makesACopyThatOpensOnlyWithThePassword();
    void protect_leavesTheOriginalAsItWas();
    void password_isKeptNowhere();
    void protectedCopy_showsALockInItsPreviews();
    void protectedCopy_refusesEveryChangeAndRead_data();
    void protectedCopy_refusesEveryChangeAndRead();
    void protectedCopy_canBeDownloadedAndDeleted();
    void protect_refusesUnusablePasswords_data();
    void protect_refusesUnusablePasswords();

private:
    ServiceProcess service;
    std::unique_ptr<httplib::Client> client;
    QByteArray token;
    QByteArray originalId;
    QByteArray originalPdf;
    QByteArray protectedId;
    QByteArray protectedPdf;
};

void TestProtection::initTestCase()
{
    QVERIFY2(service.start(), qPrintable(service.lastError()));
    client = service.client();
    token = service.newSignedInUser("alma@example.com");
    originalId = idOf(uploadPdf(*client, token, "Contract.pdf", samplePdf("Contract", 3)));
    QVERIFY(!originalId.isEmpty());
    // Read back from the service instead of keeping the uploaded bytes, so later comparisons are
    // with what was stored before protecting.
    originalPdf = storedPdf(*client, token, originalId);

    const httplib::Result reply =
        postOperation(*client, token, originalId, "protect", protectBody(kPassword));
    QCOMPARE(statusOf(reply), 201);
    protectedId = idOf(reply);
    QVERIFY(!protectedId.isEmpty() && protectedId != originalId);
    QCOMPARE(jsonOf(reply)["title"].toString(), "Contract (protected)");
    QCOMPARE(jsonOf(reply)["pages"].toInt(), 3);
    protectedPdf = storedPdf(*client, token, protectedId);
}

void TestProtection::cleanupTestCase()
{
    QVERIFY(service.stop());
}

void TestProtection::protect_makesACopyThatOpensOnlyWithThePassword()
{
    // Three tries are needed: no password and a wrong one must both fail, and the right one must
    // work. Without the last, a damaged file would pass the first two.
    QVERIFY(!qpdfChecksClean(protectedPdf));
    QVERIFY(!qpdfChecksClean(protectedPdf, "wrong password"));
    QVERIFY(qpdfChecksClean(protectedPdf, kPassword));
    const std::optional<QByteArray> encryption =
        runTool("qpdf", {"--password=" + kPassword, "--show-encryption", "{}"}, protectedPdf);
    QVERIFY(encryption);
    // Revision 6 of the standard security handler with the AESv3 method is how a PDF declares
    // AES-256; other strengths show different values.
    QVERIFY2(encryption->contains("R = 6") && encryption->contains("AESv3"),
             encryption->constData());

    QVERIFY(!runTool("pdftotext", {"{}", "-"}, protectedPdf));
    const std::optional<QByteArray> text =
        runTool("pdftotext", {"-upw", kPassword, "{}", "-"}, protectedPdf);
    QVERIFY(text);
    // Equal text shows that encrypting lost or changed none of the words.
    QCOMPARE(QString::fromUtf8(*text), pdfToText(originalPdf));
}

void TestProtection::protect_leavesTheOriginalAsItWas()
{
    // This comparison has to come before the rotation below, which changes the stored original.
    QCOMPARE(storedPdf(*client, token, originalId), originalPdf);
    QCOMPARE(
        statusOf(postOperation(*client, token, originalId, "rotate", R"({"page": 0, "deg": 90})")),
        200);
    const QJsonArray list = jsonOf(client->Get("/api/pdf/list", bearer(token)))["pdfs"].toArray();
    // The original and its one copy. The original can still be edited, and rotating it replaces
    // the file in place without adding a document.
    QCOMPARE(list.size(), 2);
}

void TestProtection::password_isKeptNowhere()
{
    // By now initTestCase() has sent the password in a request body, so a log or table that kept
    // bodies would hold it. The positive checks come first because a missing password means
    // nothing unless each kind of storage was really searched.
    const QByteArray stored = service.storedBytes();
    // The database (with its write-ahead log), the log and the stored files were all read.
    QVERIFY(stored.contains("$argon2id$"));
    QVERIFY(stored.contains("%PDF-"));
    QVERIFY(stored.contains("POST /api/pdf/"));
    QVERIFY(!stored.contains(kPassword));
}

void TestProtection::protectedCopy_showsALockInItsPreviews()
{
    // Pages count from zero here, so this is the second of three. The original's page 0 has been
    // rotated by an earlier test; page 1 has not.
    const httplib::Result preview =
        client->Get(documentPath(protectedId, "/preview/1?w=240"), bearer(token));
    QCOMPARE(statusOf(preview), 200);
    const QImage lock = QImage::fromData(QByteArray::fromStdString(preview->body));
    // Data that does not decode gives a null image of width 0, so this also shows that the body is
    // a picture.
    QCOMPARE(lock.width(), 240);
    const httplib::Result page =
        client->Get(documentPath(originalId, "/preview/1?w=240"), bearer(token));
    QVERIFY(QImage::fromData(QByteArray::fromStdString(page->body)) != lock);
    // A padlock in the middle of a blank sheet.
    QVERIFY(qGray(lock.pixel(120, lock.height() / 2)) < 160);
    // Near the corner the sheet has to be light, which tells a padlock on a blank page from a
    // picture that is dark all over.
    QVERIFY(qGray(lock.pixel(10, 10)) > 200);
    // The copy has pages 0 to 2, so page 3 must be missing. The lock is not handed out for page
    // numbers that do not exist.
    QCOMPARE(statusOf(client->Get(documentPath(protectedId, "/preview/3?w=120"), bearer(token))),
             404);
}

// The method column also picks the way to send: "POST FILE" is no HTTP method but makes the test
// go through postFile().
void TestProtection::protectedCopy_refusesEveryChangeAndRead_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("text") << QByteArray("GET") << QByteArray("/text") << QByteArray();
    QTest::newRow("word") << QByteArray("GET") << QByteArray("/convert?to=docx") << QByteArray();
    QTest::newRow("plain text") << QByteArray("GET") << QByteArray("/convert?to=txt")
                                << QByteArray();
    // The bodies suit the three-page copy, for example an order that names pages 0, 1 and 2 once
    // each, so that the refusal is due to the protection and not to a bad request.
    const QList<std::pair<const char *, QByteArray>> operations{
        {"rotate", R"({"page": 0, "deg": 90})"},
        {"delete-page", R"({"page": 0})"},
        {"reorder", R"({"order": [2, 1, 0]})"},
        {"split", R"({"start": 0, "end": 0})"},
        {"compress", ""},
        {"add-text", R"({"text": "Hello", "page": 0})"},
        {"watermark", R"({"text": "CONFIDENTIAL"})"},
        {"protect", R"({"password": "another"})"},
        {"redact", R"([{"page": 0, "x": 72, "y": 72, "w": 200, "h": 40}])"},
    };
    // The name serves as row tag and as path, so "rotate" posts to "/rotate".
    for (const auto &[name, body] : operations)
        QTest::newRow(name) << QByteArray("POST") << '/' + QByteArray(name) << body;
    QTest::newRow("merge") << QByteArray("POST FILE") << QByteArray("/merge")
                           << samplePdf("Other", 1);
}

void TestProtection::protectedCopy_refusesEveryChangeAndRead()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, body);

    const std::string target = documentPath(protectedId, path);
    // Only "compress" has no body among the POST rows, and it is sent without a content type.
    const httplib::Result reply = method == "GET" ? client->Get(target, bearer(token))
                                  : method == "POST"
                                      ? client->Post(target, bearer(token), body.toStdString(),
                                                     body.isEmpty() ? "" : "application/json")
                                      : postFile(*client, token, target, body);
    QCOMPARE(statusOf(reply), 422);
    // Other faults answer 422 too, such as an empty password, so the message has to name the
    // protection.
    QVERIFY(jsonOf(reply)["detail"].toString().contains("protected"));
    // All rows share the one copy, so it is compared after each request: an operation that refused
    // but still wrote would show here.
    QCOMPARE(storedPdf(*client, token, protectedId), protectedPdf);
}

void TestProtection::protectedCopy_canBeDownloadedAndDeleted()
{
    QCOMPARE(storedPdf(*client, token, protectedId), protectedPdf);
    // A second copy is made for deleting, so that the shared one stays for the other tests.
    const QByteArray copyId =
        idOf(postOperation(*client, token, originalId, "protect", protectBody(kPassword)));
    QVERIFY(!copyId.isEmpty());
    QCOMPARE(statusOf(client->Delete(documentPath(copyId), bearer(token))), 204);
    QCOMPARE(statusOf(client->Get(documentPath(copyId, "/file"), bearer(token))), 404);
}

// The two statuses divide the cases: 422 for a password that is a string but cannot be used, 400
// for a body that has no string under "password".
void TestProtection::protect_refusesUnusablePasswords_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");

    QTest::newRow("empty") << protectBody("") << 422;
    // AES-256 passwords in PDF take at most 127 bytes, so 128 is the first length over the limit.
    QTest::newRow("longer than AES-256 takes") << protectBody(QByteArray(128, 'p')) << 422;
    QTest::newRow("a null character") << QByteArray(R"({"password": "ab\u0000cd"})") << 422;
    QTest::newRow("no password") << QByteArray(R"({"secret": "abc"})") << 400;
    QTest::newRow("a number") << QByteArray(R"({"password": 1234})") << 400;
}

void TestProtection::protect_refusesUnusablePasswords()
{
    QFETCH(QByteArray, body);
    QFETCH(int, status);

    // Counted afresh in each row, so the check does not depend on how many documents other tests
    // left.
    const qsizetype documentsBefore =
        jsonOf(client->Get("/api/pdf/list", bearer(token)))["pdfs"].toArray().size();
    const httplib::Result reply = postOperation(*client, token, originalId, "protect", body);
    QCOMPARE(statusOf(reply), status);
    QVERIFY(!jsonOf(reply)["detail"].toString().isEmpty());
    QCOMPARE(jsonOf(client->Get("/api/pdf/list", bearer(token)))["pdfs"].toArray().size(),
             documentsBefore);
}

// Q_OBJECT stands in a .cpp file here, so the moc output has to be included after the class for
// the test to link.
QTEST_MAIN(TestProtection)
#include "tst_protection.moc"
