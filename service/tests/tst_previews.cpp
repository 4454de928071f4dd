// Page images: sizes, page bounds, rotated pages, the render cache, entity tags that survive edits
// and the visible page size sent with every image.
#include "pageimages.h"
#include "samplepdfs.h"
#include "servicefixture.h"

#include <QElapsedTimer>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QTest>

#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

#include <future>
#include <vector>

namespace {

// The same PDF with every stream stored unfiltered, as some writers leave them.
QByteArray withPlainStreams(const QByteArray &pdf)
{
    // qpdf reads objects from this memory as it needs them and makes no copy, so the bytes must
    // stay alive until the writer is done.
    QPDF reader;
    reader.processMemoryFile("sample", pdf.constData(), size_t(pdf.size()));
    QPDFWriter writer(reader);
    writer.setOutputMemory();
    // Both settings are needed: this one stops the writer from compressing streams, and the decode
    // level makes it undo filters such as Flate that are already there.
    writer.setCompressStreams(false);
    writer.setDecodeLevel(qpdf_dl_generalized);
    writer.write();
    // The buffer exists only once write() has run. The returned array copies its bytes, so it does
    // not depend on the writer.
    const std::shared_ptr<Buffer> buffer = writer.getBufferSharedPointer();
    return QByteArray(reinterpret_cast<const char *>(buffer->getBuffer()),
                      qsizetype(buffer->getSize()));
}

} // namespace

// Asks a running service for page images and checks picture, status and headers together. Requests
// go through preview(), which signs them; entityTags() collects the tags of a document's pages,
// and drawnSoFar() tells from the request log whether an image was drawn or came from elsewhere.
// The service and its render cache live on from test to test, so a test that expects a cache miss
// has to use a page and width that no other test asks for, or a document of its own.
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
    void entityTags_surviveEditsOnlyOnUntouchedPages_data();
    void entityTags_surviveEditsOnlyOnUntouchedPages();
    void ifNoneMatch_acceptsListsAndWeakForms_data();
    void ifNoneMatch_acceptsListsAndWeakForms();
    void notModified_isAnsweredWithoutDrawing();
    void entityTags_differBetweenDocuments();
    void pageSize_isTheVisiblePageInPoints_data();
    void pageSize_isTheVisiblePageInPoints();
    void protectedPage_hasATagButNoPageSize();

private:
    // The path part starts with the page, counted from 0, and may carry a query, as in "2?w=333".
    httplib::Result preview(const QByteArray &id, const QByteArray &pathAndQuery,
                            const httplib::Headers &extra = {});
    QList<std::string> entityTags(const QByteArray &id, int pages);
    qsizetype drawnSoFar() const;

    ServiceProcess service;
    QByteArray token;
    // Five A4 pages used by many tests. None of them edits it, so its tags and sizes stay the same
    // whatever the order of the tests; protecting it makes a separate copy.
    QByteArray sampleId;
};

void TestPreviews::initTestCase()
{
    QVERIFY2(service.start(), qPrintable(service.lastError()));
    token = service.newSignedInUser("alma@example.com");
    // Five pages are what the page bounds tests rely on: 4 is the last page and 5 is one too many.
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
    // The headers are a multimap, so inserting keeps several lines with the same name, which the
    // If-None-Match test needs.
    headers.insert(extra.begin(), extra.end());
    // Takes a client of its own for each request, so calls from several threads do not share one.
    return service.client()->Get(documentPath(id, "/preview/" + pathAndQuery), headers);
}

QList<std::string> TestPreviews::entityTags(const QByteArray &id, int pages)
{
    // Tags differ by width, so a later request can only match these if it asks for w=120 too. A
    // failed request leaves an empty string in its place, which callers look for before they use
    // the list.
    QList<std::string> tags;
    for (int page = 0; page < pages; ++page) {
        const httplib::Result reply = preview(id, QByteArray::number(page) + "?w=120");
        tags.append(statusOf(reply) == 200 ? reply->get_header_value("ETag") : std::string());
    }
    return tags;
}

// The count includes the draws of earlier tests, so callers compare two readings. A line may
// appear shortly after the reply has arrived, which is why they wait for the number with
// QTRY_COMPARE.
qsizetype TestPreviews::drawnSoFar() const
{
    // The request log marks every page image that a request had to draw.
    return service.log().count(" drawn\n");
}

void TestPreviews::width_isClampedToASaneRange_data()
{
    // Numbers that can be read are moved into the allowed range; what cannot be read as a width
    // gets 400. The 0 in the width column of those rows is not used, as the test ends before it
    // looks at an image.
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("width");

    QTest::newRow("preview") << QByteArray("?w=760") << 200 << 760;
    QTest::newRow("thumbnail") << QByteArray("?w=120") << 200 << 120;
    // Without a width the image is 760 pixels wide, the same as asking for w=760.
    QTest::newRow("no width") << QByteArray() << 200 << 760;
    QTest::newRow("zero") << QByteArray("?w=0") << 200 << PageImages::kMinWidth;
    QTest::newRow("huge") << QByteArray("?w=2000000") << 200 << PageImages::kMaxWidth;
    // Too large for an int, so it is refused, while 2000000 in the row above still fits and is
    // brought down to the maximum.
    QTest::newRow("past int") << QByteArray("?w=99999999999999999999") << 400 << 0;
    // Zero is raised to the minimum, but a negative number is refused.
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
        // An error must not carry a tag, or a client could hold on to it as if it named an image.
        QVERIFY(!reply->has_header("ETag"));
        return;
    }
    QCOMPARE(reply->get_header_value("Content-Type"), "image/png");
    const QImage image = QImage::fromData(QByteArray::fromStdString(reply->body), "PNG");
    // The width must be exact; the height may be off by two pixels from rounding. For 760 the
    // expected height is 760 * 842 / 595 = 1075.5, rounded to 1075.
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
    // The largest int: adding 1 to it before comparing with the page count would overflow.
    QTest::newRow("far past") << QByteArray("2147483647") << 404;
    // The page is part of the path, so one that cannot be read is simply not found: 404, where an
    // unreadable width gets 400.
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
    // The two headers describe an image, so a reply without one has neither; a page that exists
    // has both, even at the edges of the document.
    if (status == 404) {
        QVERIFY(!jsonOf(reply)["detail"].toString().isEmpty());
        QVERIFY(!reply->has_header("ETag"));
        QVERIFY(!reply->has_header("Corvane-Page-Size"));
    } else {
        QVERIFY(!reply->get_header_value("ETag").empty());
        QCOMPARE(reply->get_header_value("Corvane-Page-Size"), "595x842");
    }
}

void TestPreviews::rotatedPage_isDrawnUpright()
{
    // A letter page (612 x 792) with /Rotate 90 shows landscape.
    const httplib::Result upload =
        uploadPdf(*service.client(), token, "rotated.pdf",
                  readFile(testDataPath("corpus/valid/annotations-rotated-90.pdf")));
    QCOMPARE(statusOf(upload), 201);
    // At 792 pixels for 792 points the picture has one pixel per point, so its height must be 612.
    // If the rotation were ignored, the height would be 792 * 792 / 612, about 1025.
    const httplib::Result reply = preview(jsonOf(upload)["id"].toString().toLatin1(), "0?w=792");
    QCOMPARE(statusOf(reply), 200);
    const QImage image = QImage::fromData(QByteArray::fromStdString(reply->body), "PNG");
    QCOMPARE(image.width(), 792);
    QVERIFY(qAbs(image.height() - 612) <= 1);
}

void TestPreviews::repeatedPreview_comesFromTheCache()
{
    // No other test asks for the widths 333 and 334. If one did, the first request could already
    // be a hit.
    const httplib::Result first = preview(sampleId, "2?w=333");
    const httplib::Result second = preview(sampleId, "2?w=333");
    const httplib::Result otherWidth = preview(sampleId, "2?w=334");
    QCOMPARE(statusOf(first), 200);
    QCOMPARE(statusOf(second), 200);
    QCOMPARE(first->get_header_value("X-Cache"), "miss");
    QCOMPARE(second->get_header_value("X-Cache"), "hit");
    // The cached reply has to be the same image byte for byte, under the same tag.
    QCOMPARE(second->body, first->body);
    QVERIFY(!first->get_header_value("ETag").empty());
    QCOMPARE(second->get_header_value("ETag"), first->get_header_value("ETag"));
    QCOMPARE(otherWidth->get_header_value("X-Cache"), "miss");
    // One pixel more is another image, so it needs its own cache entry and its own tag.
    QVERIFY(otherWidth->get_header_value("ETag") != first->get_header_value("ETag"));
}

void TestPreviews::simultaneousRequests_drawThePageOnce()
{
    std::vector<std::future<std::string>> replies;
    for (int i = 0; i < 8; ++i) {
        // The async policy gives each request its own thread. Without it, the library could put
        // the requests off until get() and run them one after the other, and nothing would be
        // simultaneous.
        replies.push_back(std::async(std::launch::async, [&] {
            const httplib::Result reply = preview(sampleId, "3?w=900");
            // A failed request gives an empty string, which counts as neither miss nor hit, so the
            // totals below would no longer add up to eight.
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
    // Whoever comes first draws the page. The other seven must be served from that one drawing and
    // report a hit, even when they arrive before it is finished. Page 3 at width 900 is asked for
    // nowhere else, so it is not cached beforehand.
    QCOMPARE(misses, 1);
    QCOMPARE(hits, 7);
}

void TestPreviews::unchangedImage_isNotSentAgain()
{
    const httplib::Result first = preview(sampleId, "4?w=120");
    QCOMPARE(statusOf(first), 200);
    const std::string etag = first->get_header_value("ETag");

    // Sending back the tag just received gives 304 and no body, so the client keeps using the
    // image it has.
    const httplib::Result again = preview(sampleId, "4?w=120", {{"If-None-Match", etag}});
    QCOMPARE(statusOf(again), 304);
    QVERIFY(again->body.empty());
    // This tag is not the one the service gave for the image, although it names the same page and
    // width, so the whole image is sent again.
    const httplib::Result stale =
        preview(sampleId, "4?w=120", {{"If-None-Match", "\"v1-p4-w120\""}});
    QCOMPARE(statusOf(stale), 200);
    QCOMPARE(stale->body, first->body);
}

void TestPreviews::slowPage_isGivenUpAtTheTimeLimitOnce()
{
    // A separate process, so the short time limit does not touch the tests that share the other
    // one. It needs its own user and token too.
    ServiceProcess limited;
    QVERIFY2(limited.start({"--time-limit", "1"}), qPrintable(limited.lastError()));
    const QByteArray slowToken = limited.newSignedInUser("alma@example.com");
    const httplib::Result upload = uploadPdf(*limited.client(), slowToken, "slow.pdf", slowPdf(2));
    QCOMPARE(statusOf(upload), 201);
    const QByteArray id = jsonOf(upload)["id"].toString().toLatin1();
    const std::string path = documentPath(id, "/preview/0?w=760");

    // Drawn in full, the page would take minutes.
    QElapsedTimer timer;
    // Started after the upload, so the time covers the preview requests alone.
    timer.start();
    const httplib::Result first = limited.client()->Get(path, bearer(slowToken));
    QCOMPARE(statusOf(first), 422);
    QVERIFY(!jsonOf(first)["detail"].toString().isEmpty());
    // Giving up is an answer about the page, not an image, so it has a message but neither tag nor
    // page size.
    QVERIFY(!first->has_header("ETag"));
    QVERIFY(!first->has_header("Corvane-Page-Size"));
    // Far above the limit, to leave room for a busy machine, and far below the time a full drawing
    // needs.
    QVERIFY2(timer.elapsed() < 15000, qPrintable(QString::number(timer.elapsed())));

    const httplib::Result again = limited.client()->Get(path, bearer(slowToken));
    QCOMPARE(statusOf(again), 422);
    // The failure itself is cached: asking again is answered at once and does not use up the time
    // limit a second time.
    QCOMPARE(again->get_header_value("X-Cache"), "hit");

    // Reading the text of the same document is bound by the limit as well and fails in the same
    // way.
    const httplib::Result text =
        limited.client()->Get(documentPath(id, "/text"), bearer(slowToken));
    QCOMPARE(statusOf(text), 422);
    QVERIFY(!jsonOf(text)["detail"].toString().isEmpty());
    // Stopped here because cleanupTestCase() stops just the shared process.
    QVERIFY(limited.stop());
}

void TestPreviews::entityTags_surviveEditsOnlyOnUntouchedPages_data()
{
    QTest::addColumn<QByteArray>("operation");
    QTest::addColumn<QByteArray>("body");
    // For each page after the edit: the page before it that it still is, or -1 when it changed.
    QTest::addColumn<QList<int>>("sameAs");
    // When set, the PDF is uploaded with its streams uncompressed, so the first edit rewrites even
    // the streams of pages it does not touch.
    QTest::addColumn<bool>("plainStreams");

    // Page 1 is turned and so becomes a new image; the other three keep both their place and their
    // tag.
    QTest::newRow("rotate") << QByteArray("rotate") << QByteArray(R"({"page": 1, "deg": 90})")
                            << QList<int>{0, -1, 2, 3} << false;
    // The expected list equals the order sent, since both name the old page for each new place. No
    // page stays where it was, yet none may be drawn again.
    QTest::newRow("reorder") << QByteArray("reorder") << QByteArray(R"({"order": [3, 0, 1, 2]})")
                             << QList<int>{3, 0, 1, 2} << false;
    // Three entries for the three pages left: old pages 2 and 3 move up by one and take their tags
    // with them.
    QTest::newRow("delete-page") << QByteArray("delete-page") << QByteArray(R"({"page": 1})")
                                 << QList<int>{0, 2, 3} << false;
    QTest::newRow("add-text on another page")
        << QByteArray("add-text") << QByteArray(R"({"text": "Approved", "page": 2})")
        << QList<int>{0, 1, -1, 3} << false;
    QTest::newRow("redact") << QByteArray("redact")
                            << QByteArray(R"([{"page": 3, "x": 40, "y": 40, "w": 300, "h": 120}])")
                            << QList<int>{0, 1, 2, -1} << false;
    // No page is named, so all four are marked and every tag must change.
    QTest::newRow("watermark") << QByteArray("watermark") << QByteArray(R"({"text": "Draft"})")
                               << QList<int>{-1, -1, -1, -1} << false;
    // An upload is stored as sent, and the first edit compresses the streams that came plain.
    QTest::newRow("rotate, streams uploaded plain")
        << QByteArray("rotate") << QByteArray(R"({"page": 1, "deg": 90})")
        << QList<int>{0, -1, 2, 3} << true;
    // The page tags must depend on what the streams hold and not on how they are stored, or pages
    // 0, 1 and 3 would get new tags here.
    QTest::newRow("add-text, streams uploaded plain")
        << QByteArray("add-text") << QByteArray(R"({"text": "Approved", "page": 2})")
        << QList<int>{0, 1, -1, 3} << true;
}

void TestPreviews::entityTags_surviveEditsOnlyOnUntouchedPages()
{
    QFETCH(QByteArray, operation);
    QFETCH(QByteArray, body);
    QFETCH(QList<int>, sameAs);
    QFETCH(bool, plainStreams);

    const QByteArray pdf = samplePdf("Tags", 4);
    const QByteArray id = idOf(uploadPdf(*service.client(), token, "tags.pdf",
                                         plainStreams ? withPlainStreams(pdf) : pdf));
    const qsizetype drawnAtStart = drawnSoFar();
    const QList<std::string> before = entityTags(id, 4);
    // A request is logged once its reply is sent.
    QTRY_COMPARE(drawnSoFar() - drawnAtStart, 4);
    QVERIFY(!before.contains(std::string()));
    // If two pages shared a tag, the checks below could not tell which of them had moved.
    QCOMPARE(QSet<std::string>(before.begin(), before.end()).size(), 4);
    QCOMPARE(statusOf(postOperation(*service.client(), token, id, operation, body)), 200);

    // What a client does after an edit: it asks again for each page with the tag it holds.
    const qsizetype drawnBefore = drawnSoFar();
    for (int page = 0; page < sameAs.size(); ++page) {
        const httplib::Result reply =
            preview(id, QByteArray::number(page) + "?w=120", {{"If-None-Match", before[page]}});
        // A 304 is right only if the same page is still in the same place. After deleting page 1,
        // place 1 shows old page 2: the client sends the tag of old page 1, gets 200, and the
        // reply carries the tag of old page 2.
        QCOMPARE(statusOf(reply), sameAs[page] == page ? 304 : 200);
        const std::string tag = reply->get_header_value("ETag");
        if (sameAs[page] >= 0) {
            QCOMPARE(tag, before[sameAs[page]]);
        } else {
            // A changed page needs a tag that none of the old pages had, or a client could show
            // the wrong image for it.
            QVERIFY(!tag.empty());
            QVERIFY(!before.contains(tag));
        }
    }
    // Only the pages that really changed were drawn again; moved pages come from the cache.
    QTRY_COMPARE(drawnSoFar() - drawnBefore, sameAs.count(-1));
}

void TestPreviews::ifNoneMatch_acceptsListsAndWeakForms_data()
{
    // "TAG" stands for the page's current entity tag, with its quotes.
    QTest::addColumn<QList<QByteArray>>("headers");
    QTest::addColumn<int>("status");

    QTest::newRow("exact") << QList<QByteArray>{"TAG"} << 304;
    // If-None-Match compares weakly, so the W/ prefix makes no difference.
    QTest::newRow("weak") << QList<QByteArray>{"W/TAG"} << 304;
    QTest::newRow("list, last") << QList<QByteArray>{R"("old", W/"older",TAG)"} << 304;
    // Blanks around the commas do not count; the row above has none before the tag.
    QTest::newRow("list, first") << QList<QByteArray>{R"(TAG , "old")"} << 304;
    // The comma within the quotes belongs to the first tag and does not separate entries.
    QTest::newRow("comma inside a tag") << QList<QByteArray>{R"("a,b", TAG)"} << 304;
    // Two header lines with the same name count as one list, so a match in the second is enough.
    QTest::newRow("second header line") << QList<QByteArray>{R"("old")", "TAG"} << 304;
    // The star matches whatever image there is, without naming a tag.
    QTest::newRow("any") << QList<QByteArray>{"*"} << 304;
    QTest::newRow("other tags") << QList<QByteArray>{R"("old", W/"older")"} << 200;
    QTest::newRow("unquoted") << QList<QByteArray>{"UNQUOTED"} << 200;
    // One more character before the closing quote makes it a different tag; comparing beginnings
    // would wrongly give 304.
    QTest::newRow("tag as a prefix") << QList<QByteArray>{"TAGX"} << 200;
    QTest::newRow("empty") << QList<QByteArray>{""} << 200;
    // A value that cannot be read as a tag matches nothing and is no error: the image is sent as
    // if there were no condition.
    QTest::newRow("unterminated") << QList<QByteArray>{R"("old)"} << 200;
}

void TestPreviews::ifNoneMatch_acceptsListsAndWeakForms()
{
    QFETCH(QList<QByteArray>, headers);
    QFETCH(int, status);

    const httplib::Result first = preview(sampleId, "0?w=200");
    QCOMPARE(statusOf(first), 200);
    const QByteArray tag = QByteArray::fromStdString(first->get_header_value("ETag"));
    // The replacements below cut off the first and last character, so both must be quotes.
    QVERIFY(tag.size() > 2 && tag.startsWith('"') && tag.endsWith('"'));

    httplib::Headers conditions;
    // Taken by value, since replace() changes the header in place.
    for (QByteArray header : headers) {
        // The order matters: "TAGX" contains "TAG", so replacing "TAG" first would leave the X
        // outside the closing quote and test something else.
        header.replace("UNQUOTED", tag.mid(1, tag.size() - 2))
            .replace("TAGX", tag.chopped(1) + "x\"")
            .replace("TAG", tag);
        conditions.emplace("If-None-Match", header.toStdString());
    }
    const httplib::Result reply = preview(sampleId, "0?w=200", conditions);
    QCOMPARE(statusOf(reply), status);
    // Tag and page size come with both answers, so a client that gets 304 still learns them; just
    // the body is left out.
    QCOMPARE(reply->get_header_value("ETag"), tag.toStdString());
    QCOMPARE(reply->get_header_value("Corvane-Page-Size"), "595x842");
    QCOMPARE(reply->body.empty(), status == 304);
}

void TestPreviews::notModified_isAnsweredWithoutDrawing()
{
    const QByteArray id =
        idOf(uploadPdf(*service.client(), token, "restart.pdf", samplePdf("Restart", 3)));
    // Draws each page once and keeps its tag from before the restart.
    const QList<std::string> tags = entityTags(id, 3);
    QVERIFY(!tags.contains(std::string()));

    // A new start has an empty render cache, and the same tags.
    QVERIFY(service.stop());
    // The document, its id and the token are used again after the restart, so all three must
    // outlive the process.
    QVERIFY2(service.start(), qPrintable(service.lastError()));
    // Read after the restart, so the three drawings from before it do not count.
    const qsizetype drawnBefore = drawnSoFar();
    for (int page = 0; page < 3; ++page) {
        const httplib::Result reply =
            preview(id, QByteArray::number(page) + "?w=120", {{"If-None-Match", tags[page]}});
        QCOMPARE(statusOf(reply), 304);
    }
    // Without a condition the page has to be drawn. The miss shows that the cache really was
    // empty, so the three 304 replies cannot have come from it.
    const httplib::Result drawn = preview(id, "0?w=120");
    QCOMPARE(statusOf(drawn), 200);
    QCOMPARE(drawn->get_header_value("X-Cache"), "miss");
    QCOMPARE(drawn->get_header_value("ETag"), tags[0]);
    // The one drawing is this last request; none of the three conditional ones added any.
    QTRY_COMPARE(drawnSoFar() - drawnBefore, 1);
}

void TestPreviews::entityTags_differBetweenDocuments()
{
    // The same bytes are uploaded twice, so equal content alone must not lead to equal tags.
    const QByteArray pdf = samplePdf("Twice", 1);
    const QByteArray first = idOf(uploadPdf(*service.client(), token, "first.pdf", pdf));
    const QByteArray second = idOf(uploadPdf(*service.client(), token, "second.pdf", pdf));
    const std::string firstTag = entityTags(first, 1).constFirst();
    const std::string secondTag = entityTags(second, 1).constFirst();
    QVERIFY(!firstTag.empty());
    QVERIFY(!secondTag.empty());
    QVERIFY(firstTag != secondTag);
    // A tag from the first document must not be accepted for the second, even though both show the
    // same page.
    QCOMPARE(statusOf(preview(second, "0?w=120", {{"If-None-Match", firstTag}})), 200);
}

void TestPreviews::pageSize_isTheVisiblePageInPoints_data()
{
    // The crop box in PDF points from the bottom-left corner; the sample pages are A4
    // (595.28 x 841.89 points).
    QTest::addColumn<QRectF>("cropBox");
    QTest::addColumn<int>("rotate");
    QTest::addColumn<QByteArray>("size");

    // Lies inside the page at its corner, so nothing is cut off and the rows below differ in
    // rotation alone.
    const QRectF portrait(0, 0, 500, 700);
    QTest::newRow("whole page") << QRectF(0, 0, 595.28, 841.89) << 0 << QByteArray("595x842");
    QTest::newRow("portrait") << portrait << 0 << QByteArray("500x700");
    // A quarter turn swaps width and height, and so do 270 and -90; a half turn leaves them as
    // they are.
    QTest::newRow("portrait, 90") << portrait << 90 << QByteArray("700x500");
    QTest::newRow("portrait, 180") << portrait << 180 << QByteArray("500x700");
    QTest::newRow("portrait, 270") << portrait << 270 << QByteArray("700x500");
    QTest::newRow("portrait, -90") << portrait << -90 << QByteArray("700x500");
    // The offset does not count, and each side is rounded to the nearest point: 300.4 gives 300
    // and 400.6 gives 401.
    QTest::newRow("offset, fractions")
        << QRectF(50.2, 60, 300.4, 400.6) << 0 << QByteArray("300x401");
    QTest::newRow("offset, fractions, 90")
        << QRectF(50.2, 60, 300.4, 400.6) << 90 << QByteArray("401x300");
    // Only the part on the page counts: from -100 to 200 across leaves 0 to 200, while 400 to 700
    // up the page lies fully inside.
    QTest::newRow("partly off the media box")
        << QRectF(-100, 400, 300, 300) << 0 << QByteArray("200x300");
    QTest::newRow("larger than the media box")
        << QRectF(-100, 400, 2000, 1000) << 0 << QByteArray("595x842");
    // Cut to the page width of 595.28 by 300 points first, then turned, which gives 300x595.
    QTest::newRow("wider than the media box")
        << QRectF(-100, 100, 2000, 300) << 90 << QByteArray("300x595");
}

void TestPreviews::pageSize_isTheVisiblePageInPoints()
{
    QFETCH(QRectF, cropBox);
    QFETCH(int, rotate);
    QFETCH(QByteArray, size);

    const QByteArray pdf = withPageBoxes(samplePdf("Boxes", 1), cropBox, rotate);
    const QByteArray id = idOf(uploadPdf(*service.client(), token, "boxes.pdf", pdf));
    QVERIFY(!id.isEmpty());
    // The header names the page in points and not the picture in pixels, so it must be the same
    // for both widths.
    for (const QByteArray &width : {QByteArray("120"), QByteArray("760")}) {
        const httplib::Result reply = preview(id, "0?w=" + width);
        QCOMPARE(statusOf(reply), 200);
        QCOMPARE(QByteArray::fromStdString(reply->get_header_value("Corvane-Page-Size")), size);
        // The picture has the proportions of the size it names.
        const QImage image = QImage::fromData(QByteArray::fromStdString(reply->body), "PNG");
        // For "500x700" at width 120 the height must be 120 * 700 / 500 = 168, give or take two
        // pixels.
        const QList<QByteArray> points = size.split('x');
        QVERIFY2(
            qAbs(image.height() - image.width() * points[1].toDouble() / points[0].toDouble()) <= 2,
            qPrintable(QStringLiteral("%1x%2").arg(image.width()).arg(image.height())));
        // A client that already has the image gets the page size with the 304 as well.
        const httplib::Result again =
            preview(id, "0?w=" + width, {{"If-None-Match", reply->get_header_value("ETag")}});
        QCOMPARE(statusOf(again), 304);
        QCOMPARE(QByteArray::fromStdString(again->get_header_value("Corvane-Page-Size")), size);
    }
}

void TestPreviews::protectedPage_hasATagButNoPageSize()
{
    // The page boxes of a protected copy are encrypted with it; what is shown is a padlock.
    const QByteArray body =
        QJsonDocument(QJsonObject{{"password", "Unforgettable-Pw-4711"}}).toJson();
    const httplib::Result protectedCopy =
        postOperation(*service.client(), token, sampleId, "protect", body);
    // Protecting creates a new document and leaves the shared sample open, so the other tests can
    // go on using it.
    QCOMPARE(statusOf(protectedCopy), 201);
    const QByteArray id = idOf(protectedCopy);
    const httplib::Result reply = preview(id, "0?w=120");
    QCOMPARE(statusOf(reply), 200);
    QVERIFY(!reply->has_header("Corvane-Page-Size"));
    const std::string tag = reply->get_header_value("ETag");
    QVERIFY(!tag.empty());
    // Even without a page size the image can be asked for again by its tag.
    QCOMPARE(statusOf(preview(id, "0?w=120", {{"If-None-Match", tag}})), 304);
    // The tag of the protected copy must not match the same page and width of the open document,
    // whose image is a different one.
    QCOMPARE(statusOf(preview(sampleId, "0?w=120", {{"If-None-Match", tag}})), 200);
}

QTEST_MAIN(TestPreviews)
#include "tst_previews.moc"
