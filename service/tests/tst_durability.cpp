// A service killed in the middle of uploads or edits leaves every listed document readable, and
// its next start clears away the files that no document names. One data folder serves one service
// at a time.
#include "samplepdfs.h"
#include "servicefixture.h"

#include <QDir>
#include <QJsonArray>
#include <QRegularExpression>
#include <QTest>

#include <atomic>
#include <future>
#include <vector>

// Each test holds its own ServiceProcess, since killing, restarting and stopping the service is
// what they check.
class TestDurability : public QObject {
    Q_OBJECT

private slots:
    void killedDuringUploads_leavesEveryDocumentReadable();
    void killedDuringEdits_leavesEveryDocumentReadable();
    void secondInstance_refusesTheDataFolder();
};

void TestDurability::killedDuringUploads_leavesEveryDocumentReadable()
{
    // The same object is started twice: the second start must find the data that the killed
    // process left, so nothing here creates a new folder or user between the two.
    ServiceProcess service;
    QVERIFY2(service.start(), qPrintable(service.lastError()));
    const QByteArray token = service.newSignedInUser("alma@example.com");
    const QByteArray pdf = samplePdf("Durable", 120);

    // Three uploader threads raise this count while the test thread polls it, so it has to be
    // atomic.
    std::atomic<int> uploaded = 0;
    std::vector<std::future<void>> uploaders;
    for (int i = 0; i < 3; ++i) {
        // An uploader has no stop flag. It ends at the first reply that is not 201, which the kill
        // brings about.
        uploaders.push_back(std::async(std::launch::async, [&] {
            const std::unique_ptr<httplib::Client> client = service.client();
            while (statusOf(uploadPdf(*client, token, "durable.pdf", pdf)) == 201)
                ++uploaded;
        }));
    }
    // With three uploaders, four finished uploads mean that at least one thread is past its first,
    // so the kill lands in a running stream of writes.
    QTRY_VERIFY_WITH_TIMEOUT(uploaded >= 4, 60000);
    // The kill must come before the get calls, because the uploaders loop for as long as uploads
    // succeed and get would wait for them.
    service.kill();
    for (auto &uploader : uploaders)
        uploader.get();

    // What a write cut short leaves behind: a temporary file and a file no row names.
    const QDir files(service.filesDir());
    // Planted while no process runs, so that the sweep at the next start has both kinds to remove
    // even if the kill itself left none. Each holds only the first third of a PDF.
    for (const char *leftover : {"0123.pdf.a1b2c3", "4567.pdf"}) {
        QFile file(files.filePath(leftover));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(pdf.left(pdf.size() / 3));
    }

    QVERIFY2(service.start(), qPrintable(service.lastError()));
    const QJsonArray list =
        jsonOf(service.client()->Get("/api/pdf/list", bearer(token)))["pdfs"].toArray();
    // The list may be longer than the count: a document can be recorded and its 201 lost in the
    // kill. With one request in flight for each of three uploaders, 4 counted uploads allow up to
    // 7 documents.
    QVERIFY(list.size() >= uploaded);
    for (const QJsonValue &document : list) {
        const httplib::Result file = service.client()->Get(
            documentPath(document["id"].toString().toLatin1(), "/file"), bearer(token));
        QCOMPARE(statusOf(file), 200);
        // Comparing with the 120 pages uploaded catches a file that opens but lost its end.
        QCOMPARE(cleanPageCount(QByteArray::fromStdString(file->body)), 120);
    }
    // One file for each listed document, so both planted leftovers are gone. Hidden files count
    // too, or a temporary file with a leading dot would go unseen.
    QCOMPARE(files.entryList(QDir::Files | QDir::Hidden).size(), list.size());
    QVERIFY(service.stop());
}

void TestDurability::killedDuringEdits_leavesEveryDocumentReadable()
{
    ServiceProcess service;
    QVERIFY2(service.start(), qPrintable(service.lastError()));
    const QByteArray token = service.newSignedInUser("alma@example.com");
    QList<QByteArray> ids;
    // One document for each editor, so edits of different documents are under way when the kill
    // comes.
    for (int i = 0; i < 3; ++i)
        ids.append(
            idOf(uploadPdf(*service.client(), token, "edited.pdf", samplePdf("Edited", 40))));

    std::atomic<int> edited = 0;
    std::vector<std::future<void>> editors;
    for (const QByteArray &id : ids) {
        editors.push_back(std::async(std::launch::async, [&, id] {
            const std::unique_ptr<httplib::Client> client = service.client();
            // The count rises by two only after both edits succeed. If the kill falls between
            // them, the watermark stays uncounted although it may be stored.
            while (statusOf(postOperation(*client, token, id, "watermark",
                                          R"({"text": "DRAFT"})")) == 200 &&
                   statusOf(postOperation(*client, token, id, "rotate",
                                          R"({"page": 0, "deg": 90})")) == 200)
                edited += 2;
        }));
    }
    // Twelve edits are six full rounds of watermark and rotation, over all three editors together.
    QTRY_VERIFY_WITH_TIMEOUT(edited >= 12, 60000);
    service.kill();
    for (auto &editor : editors)
        editor.get();

    QVERIFY2(service.start(), qPrintable(service.lastError()));
    qsizetype states = 0;
    for (const QByteArray &id : ids) {
        const QByteArray pdf = storedPdf(*service.client(), token, id);
        // Neither edit adds or removes a page, so each document must still have the 40 it was
        // uploaded with.
        QCOMPARE(cleanPageCount(pdf), 40);
        // pdftotext reads the diagonal watermark letter by letter.
        QVERIFY(pdfToText(pdf, 5, true).remove(QRegularExpression("\\s")).contains("DRAFT"));
        // Sums the kept versions of all three documents, to be compared with the number of files
        // on disk.
        states +=
            jsonOf(service.client()->Get(documentPath(id, "/versions"), bearer(token)))["versions"]
                .toArray()
                .size();
    }
    // The sweep at start took what no row names and left every kept state's file.
    QCOMPARE(QDir(service.filesDir()).entryList(QDir::Files | QDir::Hidden).size(), states);
    // Three documents without history would give 3 states. More than that shows that the file
    // count above also covered earlier versions.
    QVERIFY(states > ids.size());
    QVERIFY(service.stop());
}

void TestDurability::secondInstance_refusesTheDataFolder()
{
    ServiceProcess service;
    QVERIFY2(service.start(), qPrintable(service.lastError()));
    const QByteArray token = service.newSignedInUser("alma@example.com");
    // A file that the running service is still writing: no row names it yet.
    const QString unrecorded = service.filesDir() + QLatin1String("/89ab.pdf");
    {
        // The inner block closes the file, so its bytes are written out before the second process
        // looks at the folder.
        QFile file(unrecorded);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(samplePdf("Unrecorded", 1));
    }

    // Port 0 lets the system pick a free port, so a clash over the port cannot be the reason for
    // the refusal.
    QVERIFY(!service.runCommand({"--listen", "127.0.0.1:0"}).has_value());
    QVERIFY2(service.log().contains(
                 QStringLiteral("is in use by process %1").arg(service.processId()).toUtf8()),
             service.log().constData());
    // The refused process must give up before it sweeps, or it would delete a file the first one
    // is still writing.
    QVERIFY(QFile::exists(unrecorded));
    QCOMPARE(statusOf(service.client()->Get("/api/pdf/list", bearer(token))), 200);

    // The lock goes with the service that held it.
    QVERIFY(service.stop());
    // The same file is now fair game: with the first process stopped, the new one owns the folder
    // and its sweep removes it.
    QVERIFY2(service.start(), qPrintable(service.lastError()));
    QVERIFY(!QFile::exists(unrecorded));
    QVERIFY(service.stop());
}

QTEST_MAIN(TestDurability)
#include "tst_durability.moc"
