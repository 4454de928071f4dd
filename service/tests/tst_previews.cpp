// Page images: sizes, page bounds, rotated pages and the render cache.
#include "pageimages.h"
#include "samplepdfs.h"
#include "servicefixture.h"

#include <QElapsedTimer>
#include <QImage>
#include <QTest>

#include <future>
#include <vector>

class TestPreviews : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void width_isClampedToASaneRange_data();
    void width_isClampedToASaneRange();
    void pages_outsideTheDocument_areNotFound_data();
    void pages_outsideTheDocument_areNotFound();
    void rotatedPage_isDrawnUpright();
    void repeatedPreview_comesFromTheCache();
    void simultaneousRequests_drawThePageOnce();
    void unchangedImage_isNotSentAgain();
    void slowPage_isGivenUpAtTheTimeLimitOnce();

private:
    httplib::Result preview(const QByteArray &id, const QByteArray &pathAndQuery,
                            const httplib::Headers &extra = {});

    ServiceProcess service;
    QByteArray token;
    QByteArray sampleId;
};

void TestPreviews::initTestCase()
{
    QVERIFY2(service.start(), qPrintable(service.lastError()));
    token = service.newSignedInUser("alma@example.com");
    const httplib::Result upload =
        uploadPdf(*service.client(), token, "sample.pdf", samplePdf("Sample", 5));
    QCOMPARE(statusOf(upload), 201);
    sampleId = jsonOf(upload)["id"].toString().toLatin1();
}

void TestPreviews::cleanupTestCase()
{
    QVERIFY(service.stop());
}

httplib::Result TestPreviews::preview(const QByteArray &id, const QByteArray &pathAndQuery,
                                      const httplib::Headers &extra)
{
    httplib::Headers headers = bearer(token);
    headers.insert(extra.begin(), extra.end());
    return service.client()->Get(documentPath(id, "/preview/" + pathAndQuery), headers);
}

void TestPreviews::width_isClampedToASaneRange_data()
{
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("width");

    QTest::newRow("preview") << QByteArray("?w=760") << 200 << 760;
    QTest::newRow("thumbnail") << QByteArray("?w=120") << 200 << 120;
    QTest::newRow("no width") << QByteArray() << 200 << 760;
    QTest::newRow("zero") << QByteArray("?w=0") << 200 << PageImages::kMinWidth;
    QTest::newRow("huge") << QByteArray("?w=2000000") << 200 << PageImages::kMaxWidth;
    QTest::newRow("past int") << QByteArray("?w=99999999999999999999") << 400 << 0;
    QTest::newRow("negative") << QByteArray("?w=-120") << 400 << 0;
    QTest::newRow("not a number") << QByteArray("?w=wide") << 400 << 0;
    QTest::newRow("fraction") << QByteArray("?w=120.5") << 400 << 0;
}

void TestPreviews::width_isClampedToASaneRange()
{
    QFETCH(QByteArray, query);
    QFETCH(int, status);
    QFETCH(int, width);

    const httplib::Result reply = preview(sampleId, "1" + query);
    QCOMPARE(statusOf(reply), status);
    if (status != 200) {
        QVERIFY(!jsonOf(reply)["detail"].toString().isEmpty());
        return;
    }
    QCOMPARE(reply->get_header_value("Content-Type"), "image/png");
    const QImage image = QImage::fromData(QByteArray::fromStdString(reply->body), "PNG");
    QCOMPARE(image.width(), width);
    // A4 portrait keeps its proportions.
    QVERIFY(qAbs(image.height() - qRound(width * 842.0 / 595.0)) <= 2);
}

void TestPreviews::pages_outsideTheDocument_areNotFound_data()
{
    QTest::addColumn<QByteArray>("page");
    QTest::addColumn<int>("status");

    QTest::newRow("first") << QByteArray("0") << 200;
    QTest::newRow("last") << QByteArray("4") << 200;
    QTest::newRow("one past the last") << QByteArray("5") << 404;
    QTest::newRow("far past") << QByteArray("2147483647") << 404;
    QTest::newRow("past int") << QByteArray("99999999999999999999") << 404;
    QTest::newRow("negative") << QByteArray("-1") << 404;
    QTest::newRow("not a number") << QByteArray("first") << 404;
}

void TestPreviews::pages_outsideTheDocument_areNotFound()
{
    QFETCH(QByteArray, page);
    QFETCH(int, status);

    const httplib::Result reply = preview(sampleId, page + "?w=120");
    QCOMPARE(statusOf(reply), status);
    if (status == 404)
        QVERIFY(!jsonOf(reply)["detail"].toString().isEmpty());
}

void TestPreviews::rotatedPage_isDrawnUpright()
{
    // A letter page (612 x 792) with /Rotate 90 shows landscape.
    const httplib::Result upload =
        uploadPdf(*service.client(), token, "rotated.pdf",
                  readFile(testDataPath("corpus/valid/annotations-rotated-90.pdf")));
    QCOMPARE(statusOf(upload), 201);
    const httplib::Result reply = preview(jsonOf(upload)["id"].toString().toLatin1(), "0?w=792");
    QCOMPARE(statusOf(reply), 200);
    const QImage image = QImage::fromData(QByteArray::fromStdString(reply->body), "PNG");
    QCOMPARE(image.width(), 792);
    QVERIFY(qAbs(image.height() - 612) <= 1);
}

void TestPreviews::repeatedPreview_comesFromTheCache()
{
    const httplib::Result first = preview(sampleId, "2?w=333");
    const httplib::Result second = preview(sampleId, "2?w=333");
    const httplib::Result otherWidth = preview(sampleId, "2?w=334");
    QCOMPARE(statusOf(first), 200);
    QCOMPARE(statusOf(second), 200);
    QCOMPARE(first->get_header_value("X-Cache"), "miss");
    QCOMPARE(second->get_header_value("X-Cache"), "hit");
    QCOMPARE(second->body, first->body);
    QVERIFY(!first->get_header_value("ETag").empty());
    QCOMPARE(second->get_header_value("ETag"), first->get_header_value("ETag"));
    QCOMPARE(otherWidth->get_header_value("X-Cache"), "miss");
    QVERIFY(otherWidth->get_header_value("ETag") != first->get_header_value("ETag"));
}

void TestPreviews::simultaneousRequests_drawThePageOnce()
{
    std::vector<std::future<std::string>> replies;
    for (int i = 0; i < 8; ++i) {
        replies.push_back(std::async(std::launch::async, [&] {
            const httplib::Result reply = preview(sampleId, "3?w=900");
            return statusOf(reply) == 200 ? reply->get_header_value("X-Cache") : std::string();
        }));
    }
    int misses = 0;
    int hits = 0;
    for (auto &reply : replies) {
        const std::string cache = reply.get();
        misses += cache == "miss";
        hits += cache == "hit";
    }
    QCOMPARE(misses, 1);
    QCOMPARE(hits, 7);
}

void TestPreviews::unchangedImage_isNotSentAgain()
{
    const httplib::Result first = preview(sampleId, "4?w=120");
    QCOMPARE(statusOf(first), 200);
    const std::string etag = first->get_header_value("ETag");

    const httplib::Result again = preview(sampleId, "4?w=120", {{"If-None-Match", etag}});
    QCOMPARE(statusOf(again), 304);
    QVERIFY(again->body.empty());
    const httplib::Result stale =
        preview(sampleId, "4?w=120", {{"If-None-Match", "\"v0-p4-w120\""}});
    QCOMPARE(statusOf(stale), 200);
    QCOMPARE(stale->body, first->body);
}

void TestPreviews::slowPage_isGivenUpAtTheTimeLimitOnce()
{
    ServiceProcess limited;
    QVERIFY2(limited.start({"--time-limit", "1"}), qPrintable(limited.lastError()));
    const QByteArray slowToken = limited.newSignedInUser("alma@example.com");
    const httplib::Result upload = uploadPdf(*limited.client(), slowToken, "slow.pdf", slowPdf(2));
    QCOMPARE(statusOf(upload), 201);
    const QByteArray id = jsonOf(upload)["id"].toString().toLatin1();
    const std::string path = documentPath(id, "/preview/0?w=760");

    // Drawn in full, the page would take minutes.
    QElapsedTimer timer;
    timer.start();
    const httplib::Result first = limited.client()->Get(path, bearer(slowToken));
    QCOMPARE(statusOf(first), 422);
    QVERIFY(!jsonOf(first)["detail"].toString().isEmpty());
    QVERIFY2(timer.elapsed() < 15000, qPrintable(QString::number(timer.elapsed())));

    const httplib::Result again = limited.client()->Get(path, bearer(slowToken));
    QCOMPARE(statusOf(again), 422);
    QCOMPARE(again->get_header_value("X-Cache"), "hit");

    const httplib::Result text =
        limited.client()->Get(documentPath(id, "/text"), bearer(slowToken));
    QCOMPARE(statusOf(text), 422);
    QVERIFY(!jsonOf(text)["detail"].toString().isEmpty());
    QVERIFY(limited.stop());
}

QTEST_MAIN(TestPreviews)
#include "tst_previews.moc"
