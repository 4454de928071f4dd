// A service killed in the middle of uploads leaves every listed document readable, and its next
// start clears away the files that no document names.
#include "samplepdfs.h"
#include "servicefixture.h"

#include <QDir>
#include <QJsonArray>
#include <QTest>

#include <atomic>
#include <future>
#include <vector>

class TestDurability : public QObject {
    Q_OBJECT

private slots:
    void killedDuringUploads_leavesEveryDocumentReadable();
};

void TestDurability::killedDuringUploads_leavesEveryDocumentReadable()
{
    ServiceProcess service;
    QVERIFY2(service.start(), qPrintable(service.lastError()));
    const QByteArray token = service.newSignedInUser("alma@example.com");
    const QByteArray pdf = samplePdf("Durable", 120);

    std::atomic<int> uploaded = 0;
    std::vector<std::future<void>> uploaders;
    for (int i = 0; i < 3; ++i) {
        uploaders.push_back(std::async(std::launch::async, [&] {
            const std::unique_ptr<httplib::Client> client = service.client();
            while (statusOf(uploadPdf(*client, token, "durable.pdf", pdf)) == 201)
                ++uploaded;
        }));
    }
    QTRY_VERIFY_WITH_TIMEOUT(uploaded >= 4, 60000);
    service.kill();
    for (auto &uploader : uploaders)
        uploader.get();

    // What a write cut short leaves behind: a temporary file and a file no row names.
    const QDir files(service.filesDir());
    for (const char *leftover : {"0123.pdf.a1b2c3", "4567.pdf"}) {
        QFile file(files.filePath(leftover));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(pdf.left(pdf.size() / 3));
    }

    QVERIFY2(service.start(), qPrintable(service.lastError()));
    const QJsonArray list =
        jsonOf(service.client()->Get("/api/pdf/list", bearer(token)))["pdfs"].toArray();
    QVERIFY(list.size() >= uploaded);
    for (const QJsonValue &document : list) {
        const httplib::Result file = service.client()->Get(
            documentPath(document["id"].toString().toLatin1(), "/file"), bearer(token));
        QCOMPARE(statusOf(file), 200);
        QCOMPARE(cleanPageCount(QByteArray::fromStdString(file->body)), 120);
    }
    QCOMPARE(files.entryList(QDir::Files | QDir::Hidden).size(), list.size());
    QVERIFY(service.stop());
}

QTEST_MAIN(TestDurability)
#include "tst_durability.moc"
