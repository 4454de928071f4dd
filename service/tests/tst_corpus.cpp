// Every damaged and every valid PDF of the test corpus, and the real-world ones (copied and made
// here), uploaded: each ends in a clear refusal or a sound document, and the service keeps
// answering. Every one that is accepted then goes through every operation, and every one is merged
// into another document: each operation ends in a clear refusal or a sound PDF, never a server
// error, and every answer comes within the time limit.
#include "samplepdfs.h"
#include "servicefixture.h"

#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QTest>

namespace {

constexpr int kTimeLimitSeconds = 5;
// The bounded step of a request, and the work around it that is not bounded: opening the
// document, writing the result, checking an upload.
constexpr qint64 kLongestAnswerMs = 3 * kTimeLimitSeconds * 1000;

} // namespace

class TestCorpus : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void upload_endsInRefusalOrSoundDocument_data();
    void upload_endsInRefusalOrSoundDocument();
    void everyOperation_endsInRefusalOrSoundPdf_data();
    void everyOperation_endsInRefusalOrSoundPdf();

private:
    // Sends the request and notes it when its answer took longer than kLongestAnswerMs.
    httplib::Result timed(const QString &what, const std::function<httplib::Result()> &request);

    ServiceProcess service;
    QStringList slowAnswers;
    QByteArray token;
    int accepted = 0;
    int refused = 0;
};

void TestCorpus::initTestCase()
{
    // Damaged pages may take long to draw; redactions give them up sooner.
    QVERIFY2(service.start({"--time-limit", QString::number(kTimeLimitSeconds)}),
             qPrintable(service.lastError()));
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

httplib::Result TestCorpus::timed(const QString &what,
                                  const std::function<httplib::Result()> &request)
{
    QElapsedTimer timer;
    timer.start();
    httplib::Result result = request();
    if (timer.elapsed() > kLongestAnswerMs)
        slowAnswers.append(QString("%1 took %2 ms").arg(what).arg(timer.elapsed()));
    return result;
}

void TestCorpus::upload_endsInRefusalOrSoundDocument_data()
{
    QTest::addColumn<QByteArray>("pdf");

    for (const char *folder : {"corpus/malformed", "corpus/valid", "realworld"}) {
        const QDir dir(testDataPath(folder));
        for (const QString &name : dir.entryList({"*.pdf"}, QDir::Files, QDir::Name))
            QTest::newRow(qPrintable(QString(folder).section('/', -1) + '/' + name))
                << readFile(dir.filePath(name));
    }
    for (const auto &[name, pdf] : generatedRealWorldPdfs())
        QTest::newRow(qPrintable("made here/" + name)) << pdf;
}

void TestCorpus::upload_endsInRefusalOrSoundDocument()
{
    QFETCH(QByteArray, pdf);

    slowAnswers.clear();
    const std::unique_ptr<httplib::Client> client = service.client();
    const httplib::Result upload =
        timed("upload", [&] { return uploadPdf(*client, token, "corpus.pdf", pdf); });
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
            const httplib::Result preview = timed("preview", [&] {
                return client->Get(
                    documentPath(id, "/preview/" + QByteArray::number(page) + "?w=120"),
                    bearer(token));
            });
            if (statusOf(preview) == 200)
                QCOMPARE(QImage::fromData(QByteArray::fromStdString(preview->body)).width(), 120);
            else
                QCOMPARE(statusOf(preview), 422);
        }
        QCOMPARE(
            statusOf(timed("text",
                           [&] { return client->Get(documentPath(id, "/text"), bearer(token)); })),
            200);
        ++accepted;
    }
    QCOMPARE(statusOf(client->Get("/api/me", bearer(token))), 200);
    QVERIFY2(slowAnswers.isEmpty(), qPrintable(slowAnswers.join(", ")));
}

void TestCorpus::everyOperation_endsInRefusalOrSoundPdf_data()
{
    upload_endsInRefusalOrSoundDocument_data();
}

void TestCorpus::everyOperation_endsInRefusalOrSoundPdf()
{
    QFETCH(QByteArray, pdf);

    slowAnswers.clear();
    const std::unique_ptr<httplib::Client> client = service.client();
    const QByteArray &corpusPdf = pdf;
    // Protect copies streams as they are: one that the upload could not decode stays so, and only
    // a sound input must give a sound output.
    bool protectedInputSound = true;
    const auto checkOutcome = [&](const httplib::Result &reply, const QByteArray &id,
                                  const char *operation) {
        const int status = statusOf(reply);
        QVERIFY2((status >= 200 && status < 300) || (status >= 400 && status < 500 && status != 0),
                 qPrintable(QString("%1: %2").arg(operation).arg(status)));
        if (status >= 400)
            QVERIFY2(!jsonOf(reply)["detail"].toString().isEmpty(), operation);
        else if (QByteArray(operation) == "protect")
            QVERIFY(!protectedInputSound ||
                    qpdfChecksClean(storedPdf(*client, token, id), "secret"));
        else if (!id.isEmpty())
            QVERIFY2(cleanPageCount(storedPdf(*client, token, id)) > 0, operation);
    };

    const QByteArray host = idOf(uploadPdf(*client, token, "host.pdf", samplePdf("Host", 2)));
    checkOutcome(
        timed("merge",
              [&] { return postFile(*client, token, documentPath(host, "/merge"), corpusPdf); }),
        host, "merge");

    const QByteArray id = idOf(uploadPdf(*client, token, "corpus.pdf", corpusPdf));
    if (id.isEmpty())
        return;
    const QByteArray png = QByteArray::fromBase64("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAA"
                                                  "DElEQVR4nGP4z8AAAAMBAQDJ/pLvAAAAAElFTkSuQmCC");
    const QList<std::pair<const char *, QByteArray>> operations{
        {"rotate", R"({"page": 0, "deg": 90})"},
        {"add-text", R"({"text": "Stamp", "page": 0})"},
        {"watermark", R"({"text": "CONFIDENTIAL"})"},
        {"redact", R"([{"page": 0, "x": 72, "y": 72, "w": 200, "h": 40}])"},
        {"compress", ""},
        {"reorder", R"({"order": [0]})"},
        {"split", R"({"start": 0, "end": 0})"},
        {"protect", R"({"password": "secret"})"},
        {"delete-page", R"({"page": 0})"},
    };
    for (const auto &[operation, body] : operations) {
        if (QByteArray(operation) == "protect")
            protectedInputSound = qpdfChecksClean(storedPdf(*client, token, id));
        const httplib::Result reply =
            timed(operation, [&] { return postOperation(*client, token, id, operation, body); });
        checkOutcome(reply, statusOf(reply) == 201 ? idOf(reply) : id, operation);
    }
    checkOutcome(timed("add-image",
                       [&] {
                           return postFile(
                               *client, token,
                               documentPath(id, "/add-image?page=0&x=72&y=72&w=240&h=180"), png);
                       }),
                 id, "add-image");
    for (const char *format : {"docx", "txt"}) {
        checkOutcome(timed(format,
                           [&] {
                               return client->Get(
                                   documentPath(id, QByteArray("/convert?to=") + format),
                                   bearer(token));
                           }),
                     {}, format);
    }
    QCOMPARE(statusOf(client->Get("/api/me", bearer(token))), 200);
    QVERIFY2(slowAnswers.isEmpty(), qPrintable(slowAnswers.join(", ")));
}

QTEST_MAIN(TestCorpus)
#include "tst_corpus.moc"
