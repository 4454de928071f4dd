// Every document's words can be searched, in every script and on scanned pages, by their owner
// only, and the index follows each change of the document at once.
#include "database.h"
#include "pagewords.h"
#include "servicefixture.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QFont>
#include <QFontMetricsF>
#include <QImage>
#include <QJsonArray>
#include <QPainter>
#include <QPdfWriter>
#include <QTest>
#include <QUrl>

namespace {

// Where the words under test stand: page 1, in points from the top-left corner.
constexpr double kWordLeft = 100;
// QPainter::drawText places text by its baseline, so nearly all of the ink lies above y = 300.
constexpr double kWordBaseline = 300;
// Scanned pages are drawn at this resolution.
constexpr double kScanDpi = 150;

// What `twoPagePdf` hands back: the finished file, and where the ink of its text lies on page 1,
// in points from the top-left corner. The box means the same for drawn text and for a scan, so
// both are checked alike.
struct Drawn {
    QByteArray pdf;
    QRectF wordBox;
};

QFont fontFor(const QString &family, double points)
{
    // Qt puts another font in place of a family that is not installed, without failing, so a
    // missing font shows only later, as glyphs or boxes that do not match.
    QFont font(family);
    font.setPointSizeF(points);
    return font;
}

// Two A4 pages in points: filler on the first, `text` on the second at a known place, as text or
// as a picture of it.
Drawn twoPagePdf(const QString &text, const QString &family, bool scanned)
{
    QByteArray pdf;
    QBuffer buffer(&pdf);
    buffer.open(QIODevice::WriteOnly);
    QPdfWriter writer(&buffer);
    // At 72 dots per inch one painter unit is one point, so the coordinates used here can be
    // compared directly with the boxes the service returns.
    writer.setResolution(72);
    writer.setPageSize(QPageSize(QPageSize::A4));
    // Without margins the painter's origin is the corner of the page. With them, all that is drawn
    // would be shifted against `wordBox`.
    writer.setPageMargins(QMarginsF(0, 0, 0, 0));
    QPainter painter(&writer);
    painter.setFont(fontFor(QStringLiteral("DejaVu Sans"), 14));
    painter.drawText(QPointF(72, 100), QStringLiteral("Nothing to see on this page"));
    writer.newPage();
    const QFont font = fontFor(family, 24);
    // Measured for the writer, not the screen, so that 24 points come out at 72 dpi. The rectangle
    // is relative to the start of the baseline, hence the move to where the text is drawn.
    QRectF box = QFontMetricsF(font, &writer).tightBoundingRect(text);
    box.translate(kWordLeft, kWordBaseline);
    if (scanned) {
        // 150 / 72 is about 2.083 pixels to a point, so the A4 page of 595 x 842 points becomes an
        // image of 1239 x 1754 pixels.
        const double scale = kScanDpi / 72;
        QImage scan(int(595 * scale), int(842 * scale), QImage::Format_RGB32);
        // A new QImage holds uninitialized memory, so the paper has to be painted before the text.
        scan.fill(Qt::white);
        QPainter scanPainter(&scan);
        QFont scanFont = font;
        // A size in pixels does not depend on the resolution the image claims to have: 24 points
        // become 50 pixels.
        scanFont.setPixelSize(int(24 * scale));
        scanPainter.setFont(scanFont);
        scanPainter.setPen(Qt::black);
        scanPainter.drawText(QPointF(kWordLeft * scale, kWordBaseline * scale), text);
        // The scan's font is measured anew, since glyphs at 50 pixels need not have exactly the
        // proportions measured for the writer. Dividing by the scale brings the box back to
        // points.
        const QRectF pixels = QFontMetricsF(scanFont).tightBoundingRect(text).translated(
            kWordLeft * scale, kWordBaseline * scale);
        box = QRectF(pixels.topLeft() / scale, pixels.size() / scale);
        // Painting on the image has to be over before the image itself is drawn on the page.
        scanPainter.end();
        // The picture fills the whole page, which has no text of its own, so the word can be found
        // only by recognizing it in the image.
        painter.drawImage(QRectF(0, 0, 595, 842), scan);
    } else {
        painter.setFont(font);
        painter.drawText(QPointF(kWordLeft, kWordBaseline), text);
    }
    // Ending the painter completes the PDF in the buffer. It must come before `pdf` is copied into
    // the result, or the copy would be an unfinished file.
    painter.end();
    return {pdf, box};
}

// A4 pages in points, each with its line of text.
QByteArray pagesPdf(const QStringList &lines)
{
    // The writer's default margins stay in place here, as callers check only page numbers and
    // never positions.
    QByteArray pdf;
    QBuffer buffer(&pdf);
    buffer.open(QIODevice::WriteOnly);
    QPdfWriter writer(&buffer);
    writer.setResolution(72);
    writer.setPageSize(QPageSize(QPageSize::A4));
    QPainter painter(&writer);
    painter.setFont(fontFor(QStringLiteral("DejaVu Sans"), 14));
    for (qsizetype page = 0; page < lines.size(); ++page) {
        // The writer starts out on its first page. Calling newPage() there too would put a blank
        // page in front and shift every page number by one.
        if (page > 0)
            writer.newPage();
        painter.drawText(QPointF(72, 100), lines[page]);
    }
    painter.end();
    return pdf;
}

QByteArray uploaded(httplib::Client &client, const QByteArray &token, const QString &name,
                    const QByteArray &pdf)
{
    return idOf(uploadPdf(client, token, name + QLatin1String(".pdf"), pdf));
}

// Gives an empty object when the document is not listed. Its "indexed" then reads as false, so
// `waitUntilIndexed` treats a missing document as one that is not ready.
QJsonObject listEntry(httplib::Client &client, const QByteArray &token, const QByteArray &id)
{
    const QJsonArray pdfs = jsonOf(client.Get("/api/pdf/list", bearer(token)))["pdfs"].toArray();
    for (const QJsonValue &pdf : pdfs) {
        if (pdf["id"].toString().toLatin1() == id)
            return pdf.toObject();
    }
    return {};
}

// Asks the list every 200 ms for up to two minutes, as an upload may be answered before its words
// are indexed. Tests call this before their first search; without it a missing hit could just mean
// that indexing is still under way.
bool waitUntilIndexed(httplib::Client &client, const QByteArray &token, const QByteArray &id)
{
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 120000) {
        if (listEntry(client, token, id)["indexed"].toBool())
            return true;
        QTest::qWait(200);
    }
    return false;
}

// Encodes the text as UTF-8 percent escapes, so that spaces, "&" and any script reach the service
// as one value: "he quagga" becomes "?q=he%20quagga".
std::string query(const char *path, const QString &q)
{
    return std::string(path) + "?q=" + QUrl::toPercentEncoding(q).toStdString();
}

// Searches all documents of the token's user, while `findIn` looks inside a single one.
QJsonObject searchFor(httplib::Client &client, const QByteArray &token, const QString &q)
{
    return jsonOf(client.Get(query("/api/pdf/search", q), bearer(token)));
}

// The pages of the search result for document `id`, or empty when it is not among the results.
QList<int> hitPages(const QJsonObject &reply, const QByteArray &id)
{
    QList<int> pages;
    for (const QJsonValue &result : reply["results"].toArray()) {
        if (result["id"].toString().toLatin1() != id)
            continue;
        for (const QJsonValue &hit : result["hits"].toArray())
            pages.append(hit["page"].toInt());
        // A result without hits gives {-1}, so a test that expects an empty list also fails when
        // the document is still listed with nothing to show.
        if (pages.isEmpty())
            pages.append(-1);
    }
    return pages;
}

QJsonObject findIn(httplib::Client &client, const QByteArray &token, const QByteArray &id,
                   const QString &q)
{
    return jsonOf(client.Get(query(documentPath(id, "/find").c_str(), q), bearer(token)));
}

// Keeps the order of the reply, so comparing with a list checks the order of the pages as well.
QList<int> foundPages(const QJsonObject &reply)
{
    QList<int> pages;
    for (const QJsonValue &page : reply["pages"].toArray())
        pages.append(page["page"].toInt());
    return pages;
}

// A missing member reads as 0, so an incomplete box becomes an empty or misplaced rectangle and
// fails the checks on its position.
QRectF boxOf(const QJsonValue &box)
{
    return QRectF(box["x"].toDouble(), box["y"].toDouble(), box["w"].toDouble(),
                  box["h"].toDouble());
}

} // namespace

// The tests share one running service and two users, and most documents stay in alma's account
// until the end. A test that counts results therefore needs a word that no other test uses, as
// "quagga" is.
class TestSearch : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void me_announcesSearch();
    void everyScript_isFoundBySearchAndFind_data();
    void everyScript_isFoundBySearchAndFind();
    void otherUsers_findNothing();
    void results_comeBestFirstWithTheirFirstPages();
    void index_followsEveryChange();
    void redactedWord_isNeverFoundAgain();
    void badQueries_areRefused_data();
    void badQueries_areRefused();
    void slowStatement_endsAtTheDeadline();
    void storedWords_readBackAsWritten_data();
    void storedWords_readBackAsWritten();

private:
    // Declared before `client`, so that it is destroyed after it.
    ServiceProcess service;
    std::unique_ptr<httplib::Client> client;
    // The tokens sent with requests. Alma uploads every document; bruno never uploads one, so
    // whatever he finds belongs to somebody else.
    QByteArray alma;
    QByteArray bruno;
};

// When a check fails here, Qt Test runs none of the tests, so they can rely on the client and both
// tokens.
void TestSearch::initTestCase()
{
    QVERIFY2(service.start(), qPrintable(service.lastError()));
    client = service.client();
    // In seconds. Work on a document may take a while, and a read that times out would look like a
    // failed request.
    client->set_read_timeout(60);
    alma = service.newSignedInUser(QStringLiteral("alma@example.com"));
    bruno = service.newSignedInUser(QStringLiteral("bruno@example.com"));
    QVERIFY(!alma.isEmpty() && !bruno.isEmpty());
}

void TestSearch::cleanupTestCase()
{
    QVERIFY(service.stop());
}

void TestSearch::me_announcesSearch()
{
    const QJsonObject me = jsonOf(client->Get("/api/me", bearer(alma)));
    QVERIFY(me["features"].toArray().contains(QStringLiteral("search")));
}

// Each row gives the text to draw, its font, whether to draw it as a picture, and the query that
// must find it. The row's name also becomes the name of the uploaded file.
void TestSearch::everyScript_isFoundBySearchAndFind_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("family");
    QTest::addColumn<bool>("scanned");
    QTest::addColumn<QString>("query");

    const QString latin = QStringLiteral("DejaVu Sans");
    const QString cjk = QStringLiteral("Noto Sans CJK SC");
    // The query matches only the first of the two words, so this row also shows whether the box is
    // limited to the matching part.
    QTest::newRow("latin, accents ignored")
        << QStringLiteral("Résumé Überblick") << latin << false << QStringLiteral("resume");
    QTest::newRow("latin, case ignored")
        << QStringLiteral("Überblick") << latin << false << QStringLiteral("UBERBLICK");
    QTest::newRow("cyrillic") << QStringLiteral("Договор аренды") << latin << false
                              << QStringLiteral("ДОГОВОР");
    QTest::newRow("greek") << QStringLiteral("Καλημέρα κόσμε") << latin << false
                           << QStringLiteral("καλημερα");
    // The two characters end a run written without spaces, so they must be found inside it and not
    // as a word of their own.
    QTest::newRow("chinese, two characters")
        << QStringLiteral("这是中文文档") << cjk << false << QStringLiteral("文档");
    QTest::newRow("japanese") << QStringLiteral("日本語のテキスト") << cjk << false
                              << QStringLiteral("テキスト");
    QTest::newRow("scanned page") << QStringLiteral("INVOICE") << latin << true
                                  << QStringLiteral("invoice");
}

// Takes each row the whole way: draw, upload, wait for the index, then ask both the search over
// all documents and the one inside this document. Both must name page 1 alone, as page 0 has only
// filler.
void TestSearch::everyScript_isFoundBySearchAndFind()
{
    QFETCH(QString, text);
    QFETCH(QString, family);
    QFETCH(bool, scanned);
    QFETCH(QString, query);

    const Drawn drawn = twoPagePdf(text, family, scanned);
    const QByteArray id =
        uploaded(*client, alma, QString::fromLatin1(QTest::currentDataTag()), drawn.pdf);
    QVERIFY(!id.isEmpty());
    QVERIFY(waitUntilIndexed(*client, alma, id));

    const QJsonObject found = searchFor(*client, alma, query);
    QCOMPARE(hitPages(found, id), QList<int>{1});
    // The document has to be picked out by its id, as those of earlier rows stay: "UBERBLICK" also
    // matches the "Résumé Überblick" of the first row.
    for (const QJsonValue &result : found["results"].toArray()) {
        if (result["id"].toString().toLatin1() == id) {
            QCOMPARE(result["total_hits"].toInt(), 1);
            // This is the length of the document, not the number of pages that match.
            QCOMPARE(result["pages"].toInt(), 2);
            // Fonts may map CJK characters to their compatibility forms (radicals).
            const QString snippet = result["hits"][0]["snippet"].toString();
            // Spaces are removed on both sides, since they may be read differently from how they
            // were drawn. Only the snippet is normalized, so the text of a new row must already be
            // in its KC form.
            QVERIFY2(snippet.normalized(QString::NormalizationForm_KC)
                         .remove(QLatin1Char(' '))
                         .contains(QString(text).remove(QLatin1Char(' '))),
                     qPrintable(snippet));
        }
    }

    const QJsonObject inDocument = findIn(*client, alma, id, query);
    QVERIFY(inDocument["indexed"].toBool());
    QCOMPARE(foundPages(inDocument), QList<int>{1});
    const QJsonArray boxes = inDocument["pages"][0]["boxes"].toArray();
    QCOMPARE(boxes.size(), 1);
    const QRectF box = boxOf(boxes[0]);
    // The hit covers the part of the drawn text that matches, and nothing far from it; fonts
    // give their glyphs more height than the ink takes.
    const QRectF word = drawn.wordBox;
    // Shown when a check on the box fails, with both rectangles in points.
    const QString where = QStringLiteral("box %1,%2 %3x%4, drawn %5,%6 %7x%8")
                              .arg(box.x())
                              .arg(box.y())
                              .arg(box.width())
                              .arg(box.height())
                              .arg(word.x())
                              .arg(word.y())
                              .arg(word.width())
                              .arg(word.height());
    QVERIFY2(box.left() >= word.left() - 6 && box.right() <= word.right() + 6, qPrintable(where));
    // The match should take about its share of the characters, and half of that is enough, as
    // letters differ in width. "resume" is 6 of 16 characters, so its box must be wider than 6 /
    // 16 / 2, about 19%, of the drawn text.
    QVERIFY2(box.width() > word.width() * query.size() / text.size() / 2, qPrintable(where));
    // The box must cross the middle of the ink, yet stay under twice its height, so one that
    // reaches over neighbouring lines fails.
    QVERIFY2(box.top() < word.center().y() && box.bottom() > word.center().y(), qPrintable(where));
    QVERIFY2(box.height() < 2 * word.height(), qPrintable(where));
}

// Alma finds the word first, which proves that it is indexed. Bruno's empty result then comes from
// who owns the document, not from an index that lags behind.
void TestSearch::otherUsers_findNothing()
{
    const QByteArray id =
        uploaded(*client, alma, QStringLiteral("private"),
                 twoPagePdf(QStringLiteral("Geheimnis"), QStringLiteral("DejaVu Sans"), false).pdf);
    QVERIFY(waitUntilIndexed(*client, alma, id));
    QCOMPARE(hitPages(searchFor(*client, alma, QStringLiteral("geheimnis")), id), QList<int>{1});

    QCOMPARE(searchFor(*client, bruno, QStringLiteral("geheimnis"))["results"].toArray().size(), 0);
    // The same status as for an id that does not exist, so the reply does not tell bruno that the
    // document is there.
    QCOMPARE(
        statusOf(client->Get(query(documentPath(id, "/find").c_str(), QStringLiteral("geheimnis")),
                             bearer(bruno))),
        404);
    QCOMPARE(statusOf(client->Get(query("/api/pdf/search", QStringLiteral("geheimnis")))), 401);
}

void TestSearch::results_comeBestFirstWithTheirFirstPages()
{
    const QString word = QStringLiteral("Quagga");
    const QString other = QStringLiteral("Nothing here");
    const QByteArray once = uploaded(*client, alma, QStringLiteral("once"),
                                     pagesPdf({other, word + QLatin1String(" once"), other}));
    // "Quagga" stands on pages 1, 3, 4 and 5. Page 4 has it twice in one run but counts once,
    // which makes `total_hits` 4 and not 5.
    const QByteArray often =
        uploaded(*client, alma, QStringLiteral("often"),
                 pagesPdf({other, word, other, QLatin1String("the ") + word, word + word, word}));
    QVERIFY(waitUntilIndexed(*client, alma, once) && waitUntilIndexed(*client, alma, often));

    // The document with more pages that match comes first, with its first three of them; a term
    // too short for the index narrows the pages down with it.
    const QJsonArray results =
        searchFor(*client, alma, QStringLiteral("quagga"))["results"].toArray();
    QCOMPARE(results.size(), 2);
    QCOMPARE(results[0]["id"].toString().toLatin1(), often);
    QCOMPARE(results[0]["total_hits"].toInt(), 4);
    QCOMPARE(hitPages(QJsonObject{{"results", results}}, often), (QList<int>{1, 3, 4}));
    QCOMPARE(hitPages(QJsonObject{{"results", results}}, once), QList<int>{1});
    // Both terms must be on the same page. "he" is part of "the" on page 3 of `often`, but also of
    // "here" on the filler pages of both documents, so matching by document would wrongly keep
    // `once`.
    const QJsonObject shortToo = searchFor(*client, alma, QStringLiteral("quagga he"));
    QCOMPARE(shortToo["results"].toArray().size(), 1);
    QCOMPARE(hitPages(shortToo, often), QList<int>{3});
    QCOMPARE(foundPages(findIn(*client, alma, often, QStringLiteral("he quagga"))), QList<int>{3});

    // The limit must apply after ranking: the one result left is the best, not just any match.
    const QJsonArray first =
        jsonOf(client->Get("/api/pdf/search?q=quagga&limit=1", bearer(alma)))["results"].toArray();
    QCOMPARE(first.size(), 1);
    QCOMPARE(first[0]["id"].toString().toLatin1(), often);
}

void TestSearch::index_followsEveryChange()
{
    const QByteArray id =
        uploaded(*client, alma, QStringLiteral("changes"),
                 twoPagePdf(QStringLiteral("Kumquat"), QStringLiteral("DejaVu Sans"), false).pdf);
    QVERIFY(waitUntilIndexed(*client, alma, id));
    const QString word = QStringLiteral("kumquat");
    // Sends a new search on each call. An empty list means that the document is gone from the
    // results altogether, not merely listed without hits.
    const auto pagesNow = [&] { return hitPages(searchFor(*client, alma, word), id); };
    QCOMPARE(pagesNow(), QList<int>{1});

    // Each step's effect is visible in the reply to the very next request.
    QCOMPARE(statusOf(postOperation(*client, alma, id, "reorder", R"({"order": [1, 0]})")), 200);
    // The order [1, 0] puts the old page 1 first, so the word moves to page 0, which is the page
    // deleted next.
    QCOMPARE(pagesNow(), QList<int>{0});
    QCOMPARE(foundPages(findIn(*client, alma, id, word)), QList<int>{0});
    QCOMPARE(statusOf(postOperation(*client, alma, id, "delete-page", R"({"page": 0})")), 200);
    QCOMPARE(pagesNow(), QList<int>{});
    QCOMPARE(foundPages(findIn(*client, alma, id, word)), QList<int>{});
    // Undo takes back only the deletion, so the word returns to page 0 of the reordered document
    // and not to page 1 of the upload.
    QCOMPARE(statusOf(postOperation(*client, alma, id, "undo")), 200);
    QCOMPARE(pagesNow(), QList<int>{0});
    QCOMPARE(statusOf(postOperation(*client, alma, id, "redo")), 200);
    QCOMPARE(pagesNow(), QList<int>{});
    // Version 1 has the pages as uploaded, with the word on page 1 again.
    QCOMPARE(statusOf(postOperation(*client, alma, id, "restore", R"({"version": 1})")), 200);
    QCOMPARE(pagesNow(), QList<int>{1});
    QCOMPARE(foundPages(findIn(*client, alma, id, word)), QList<int>{1});
    // No wait comes before this: the changes must not leave the document marked as unindexed.
    QVERIFY(listEntry(*client, alma, id)["indexed"].toBool());

    QCOMPARE(statusOf(client->Delete(documentPath(id), bearer(alma))), 204);
    QCOMPARE(pagesNow(), QList<int>{});
}

void TestSearch::redactedWord_isNeverFoundAgain()
{
    const Drawn drawn =
        twoPagePdf(QStringLiteral("Passport"), QStringLiteral("DejaVu Sans"), false);
    const QByteArray id = uploaded(*client, alma, QStringLiteral("redacted"), drawn.pdf);
    QVERIFY(waitUntilIndexed(*client, alma, id));
    QCOMPARE(hitPages(searchFor(*client, alma, QStringLiteral("passport")), id), QList<int>{1});

    // Four points more on each side, so that the redaction covers the glyphs whole, beyond the ink
    // that was measured.
    const QRectF cover = drawn.wordBox.adjusted(-4, -4, 4, 4);
    // arg() writes numbers with a decimal point whatever the system's locale, as JSON requires.
    const QByteArray boxes = QStringLiteral(R"([{"page": 1, "x": %1, "y": %2, "w": %3, "h": %4}])")
                                 .arg(cover.x())
                                 .arg(cover.y())
                                 .arg(cover.width())
                                 .arg(cover.height())
                                 .toLatin1();
    QCOMPARE(statusOf(postOperation(*client, alma, id, "redact", boxes)), 200);
    QCOMPARE(hitPages(searchFor(*client, alma, QStringLiteral("passport")), id), QList<int>{});
    QCOMPARE(foundPages(findIn(*client, alma, id, QStringLiteral("passport"))), QList<int>{});
    // Nor through an older state: redaction keeps none.
    QCOMPARE(statusOf(postOperation(*client, alma, id, "undo")), 409);
    // The refused undo must not have brought the word back into the index either.
    QCOMPARE(hitPages(searchFor(*client, alma, QStringLiteral("passport")), id), QList<int>{});
}

void TestSearch::badQueries_areRefused_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("status");

    // One character over the longest query accepted; the row with 200 tests the other side of that
    // limit.
    const QString tooLong = QUrl::toPercentEncoding(QString(201, QLatin1Char('a')));
    QTest::newRow("search without q") << QStringLiteral("/api/pdf/search") << 400;
    QTest::newRow("search, empty q") << QStringLiteral("/api/pdf/search?q=") << 400;
    QTest::newRow("search, only spaces") << QStringLiteral("/api/pdf/search?q=%20%20") << 400;
    QTest::newRow("search, 201 characters")
        << QStringLiteral("/api/pdf/search?q=") + tooLong << 400;
    QTest::newRow("search, 200 characters")
        << QStringLiteral("/api/pdf/search?q=") + QString(200, QLatin1Char('a')) << 200;
    QTest::newRow("search, limit 0") << QStringLiteral("/api/pdf/search?q=a&limit=0") << 400;
    QTest::newRow("search, limit not a number")
        << QStringLiteral("/api/pdf/search?q=a&limit=ten") << 400;
    // Unlike 0, a limit that is far too large is no error.
    QTest::newRow("search, huge limit")
        << QStringLiteral("/api/pdf/search?q=a&limit=99999999") << 200;
    // Quotes, wildcards and operator words are text to look for like any other, so the reply is a
    // normal one and not an error from the database.
    QTest::newRow("search, SQL and operators")
        << QStringLiteral("/api/pdf/search?q=%22%20OR%20%27%25_%5C%20NEAR(") << 200;
    // The query is judged before the document: the same unknown id gives 404 once there is a word
    // to look for.
    QTest::newRow("find, empty q") << QStringLiteral("/api/pdf/nosuchid/find?q=") << 400;
    QTest::newRow("find, no such document")
        << QStringLiteral("/api/pdf/nosuchid/find?q=word") << 404;
}

// The paths are percent-encoded already and go out as they are; passing them through `query` would
// encode them twice.
void TestSearch::badQueries_areRefused()
{
    QFETCH(QString, path);
    QFETCH(int, status);
    QCOMPARE(statusOf(client->Get(path.toStdString(), bearer(alma))), status);
}

// Opens the service's database directly from the test process, as no request could bring about a
// statement that runs forever.
void TestSearch::slowStatement_endsAtTheDeadline()
{
    // What bounds a search that would read too much: here a statement that never ends by itself.
    Database database(service.databaseLocation());
    QElapsedTimer clock;
    clock.start();
    {
        // The inner block ends the loan of the connection. The statement, declared later, is
        // destroyed before it.
        Database::Connection connection(database);
        connection.limitTime(std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
        // count(*) has to read every row before it gives one, and the recursion has no end, so the
        // first next() can return only by being stopped.
        Statement endless = connection.prepare("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL"
                                               " SELECT x + 1 FROM n) SELECT count(*) FROM n");
        QVERIFY_THROWS_EXCEPTION(DatabaseError, endless.next());
    }
    // Ten times the limit of 300 ms, so a busy machine does not fail the test while a deadline
    // that is ignored does.
    QCOMPARE_LT(clock.elapsed(), 3000);
    // The limit ends with the loan: the next borrower of the same connection is not stopped.
    QTest::qWait(50);
    // By now the deadline has passed, so if it were still set on the connection, even this short
    // statement would be stopped.
    Database::Connection next(database);
    Statement one = next.prepare("SELECT 1");
    QVERIFY(one.next());
    QCOMPARE(one.integer(0), 1);
}

void TestSearch::storedWords_readBackAsWritten_data()
{
    QTest::addColumn<PageWords>("words");

    QTest::newRow("no words") << PageWords{};
    // Covers text outside ASCII, an empty word with an empty box, a negative position and a very
    // large width. The fractions are halves, quarters and eighths, which binary floating point
    // holds exactly, so rounding cannot explain a difference.
    QTest::newRow("words of every kind") << PageWords{
        {QStringLiteral("Résumé"), QRectF(72.5, 100.25, 40.75, 12), true},
        {QStringLiteral("文档"), QRectF(120, 100, 24, 12), false},
        {QString(), QRectF(0, 0, 0, 0), true},
        {QStringLiteral("end."), QRectF(-3, 841.5, 1e6, 0.125), false},
    };
}

void TestSearch::storedWords_readBackAsWritten()
{
    QFETCH(PageWords, words);
    // A failed decoding counts as different. Sizes are compared first, so the loop never reads
    // past the end of the shorter list.
    const auto same = [&](const std::optional<PageWords> &read) {
        if (!read || read->size() != words.size())
            return false;
        for (qsizetype i = 0; i < words.size(); ++i) {
            const Word &a = (*read)[i];
            const Word &b = words[i];
            if (a.text != b.text || a.box != b.box || a.spaceAfter != b.spaceAfter)
                return false;
        }
        return true;
    };
    const QByteArray bytes = encodeWords(words);
    QVERIFY(same(decodeWords(bytes)));
    // Cut short anywhere, the bytes are damaged, never read as fewer words.
    for (qsizetype length = 0; length < bytes.size(); ++length)
        QVERIFY2(!decodeWords(bytes.left(length)), qPrintable(QString::number(length)));

    // The empty page in the middle must keep its place; if it were dropped, the words after it
    // would move to the wrong page number.
    const QByteArray document = encodeDocumentWords({words, {}, words});
    const std::optional<QList<PageWords>> pages = decodeDocumentWords(document);
    QVERIFY(pages && pages->size() == 3 && (*pages)[1].isEmpty());
    QVERIFY(same((*pages)[0]) && same((*pages)[2]));
    // With a single byte missing the whole document is refused, instead of coming back without its
    // last page.
    QVERIFY(!decodeDocumentWords(document.left(document.size() - 1)));
}

// Fonts and painting need the application object that this main() creates. The moc file is
// included below because the class with Q_OBJECT is defined in a source file, not in a header.
QTEST_MAIN(TestSearch)
#include "tst_search.moc"
