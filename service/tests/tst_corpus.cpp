// Every damaged and every valid PDF of the test corpus, uploaded: each ends in a clear refusal or
// a sound document, and the service keeps answering.
#include "servicefixture.h"

#include <QDir>
#include <QImage>
#include <QTest>

class TestCorpus : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void upload_endsInRefusalOrSoundDocument_data();
    void upload_endsInRefusalOrSoundDocument();

private:
    ServiceProcess service;
    QByteArray token;
    int accepted = 0;
    int refused = 0;
};

void TestCorpus::initTestCase()
{
    QVERIFY2(service.start(), qPrintable(service.lastError()));
    token = service.newSignedInUser("alma@example.com");
    QVERIFY(!token.isEmpty());
}

void TestCorpus::cleanupTestCase()
{
    qInfo("%d accepted, %d refused", accepted, refused);
    QVERIFY(accepted > 0);
    QVERIFY(refused > 0);
    QVERIFY(service.stop());
}

void TestCorpus::upload_endsInRefusalOrSoundDocument_data()
{
    QTest::addColumn<QString>("path");

    for (const char *folder : {"corpus/malformed", "corpus/valid"}) {
        const QDir dir(testDataPath(folder));
        for (const QString &name : dir.entryList({"*.pdf"}, QDir::Files, QDir::Name))
            QTest::newRow(qPrintable(QString(folder).section('/', 1) + '/' + name))
                << dir.filePath(name);
    }
}

void TestCorpus::upload_endsInRefusalOrSoundDocument()
{
    QFETCH(QString, path);

    const std::unique_ptr<httplib::Client> client = service.client();
    const httplib::Result upload = uploadPdf(*client, token, "corpus.pdf", readFile(path));
    const int status = statusOf(upload);
    if (status != 201) {
        QVERIFY2(status == 415 || status == 422, qPrintable(QString::number(status)));
        QVERIFY(!jsonOf(upload)["detail"].toString().isEmpty());
        ++refused;
    } else {
        const QByteArray id = jsonOf(upload)["id"].toString().toLatin1();
        const int pages = jsonOf(upload)["pages"].toInt();
        QVERIFY(pages > 0);
        const httplib::Result file = client->Get(documentPath(id, "/file"), bearer(token));
        QCOMPARE(statusOf(file), 200);
        QCOMPARE(cleanPageCount(QByteArray::fromStdString(file->body)), pages);

        for (int page : {0, pages - 1}) {
            const httplib::Result preview = client->Get(
                documentPath(id, "/preview/" + QByteArray::number(page) + "?w=120"), bearer(token));
            if (statusOf(preview) == 200)
                QCOMPARE(QImage::fromData(QByteArray::fromStdString(preview->body)).width(), 120);
            else
                QCOMPARE(statusOf(preview), 422);
        }
        QCOMPARE(statusOf(client->Get(documentPath(id, "/text"), bearer(token))), 200);
        ++accepted;
    }
    QCOMPARE(statusOf(client->Get("/api/me", bearer(token))), 200);
}

QTEST_GUILESS_MAIN(TestCorpus)
#include "tst_corpus.moc"
