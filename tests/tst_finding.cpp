// Words found inside documents: the "Find documents" field asks the service once typing pauses,
// and the find bar above the preview walks through the hits of the shown document.
#include "windowtest.h"

#include <QAccessible>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include "findbar.h"
#include "pagestripmodel.h"

using namespace WindowFixture;

namespace {

// The tests rely on these values: "d-1" has six pages, which gives six strip rows, and only "d-2"
// has "invoice" in its name.
const QJsonArray kLibrary{pdf("d-1", "Annual Report.pdf", 6), pdf("d-2", "Invoice 7.pdf", 1),
                          pdf("d-3", "Minutes.pdf", 2)};

FindBar *findBar(const MainWindow &window)
{
    return window.findChild<FindBar *>();
}

QLineEdit *findField(const MainWindow &window)
{
    return findBar(window)->findChild<QLineEdit *>();
}

// Takes everything after "?q=" and decodes it, so q has to be the first and only parameter:
// "/api/pdf/search?q=invoice" gives "invoice".
QByteArray queryOf(const FakeService::Request &request)
{
    return QUrl::fromPercentEncoding(request.target.mid(request.target.indexOf("?q=") + 3))
        .toUtf8();
}

// Hits on pages 1 (two) and 4 (one) of "d-1", in points of a 612 x 792 page.
const QJsonObject kHits{
    {"pages",
     QJsonArray{
         QJsonObject{
             {"page", 1},
             {"boxes", QJsonArray{QJsonObject{{"x", 61.2}, {"y", 79.2}, {"w", 122.4}, {"h", 39.6}},
                                  QJsonObject{{"x", 306}, {"y", 396}, {"w", 61.2}, {"h", 79.2}}}}},
         QJsonObject{
             {"page", 4},
             {"boxes", QJsonArray{QJsonObject{{"x", 0}, {"y", 0}, {"w", 612}, {"h", 79.2}}}}}}},
    {"indexed", true}};

} // namespace

class TestFinding : public WindowTest {
    Q_OBJECT

public:
    TestFinding() : WindowTest(QStringLiteral("tok-finding")) {}

private:
    // Read by the "/api/me" handler at each request, so a test has to change it before it opens
    // the window.
    bool searchOffered = true;

private slots:
    void init()
    {
        WindowTest::init();
        searchOffered = true;
        service->on("GET", "/api/me", [this](const FakeService::Request &) {
            QJsonObject me{{"user", QJsonObject{{"name", "Ada"}, {"email", "ada@example.com"}}}};
            if (searchOffered)
                me.insert("features", QJsonArray{"search"});
            return FakeService::Reply::json(QJsonDocument(me));
        });
        serveList(*service, kLibrary);
        // Answers whatever has no handler of its own with a page image: 12 x 16 for a thumbnail of
        // width 120, else 612 x 792. The header gives the page size in the units the hit boxes
        // use, so the highlights can be compared with the numbers in the reply.
        service->otherwise([](const FakeService::Request &request) {
            FakeService::Reply reply =
                FakeService::Reply::png(request.target.endsWith("?w=120") ? 12 : 612,
                                        request.target.endsWith("?w=120") ? 16 : 792);
            reply.headers.append({QByteArray("Corvane-Page-Size"), QByteArray("612x792")});
            return reply;
        });
        service->on("GET", "/api/pdf/d-1/find", FakeService::Reply::json(QJsonDocument(kHits)));
    }

    void documentSearch_showsNameAndContentMatches_newestQueryWins()
    {
        // The first query's answer comes last: it must not be shown.
        service->on("GET", "/api/pdf/search", [](const FakeService::Request &request) {
            // "=inv" with the equals sign matches the first query only, as "invoice" ends
            // differently. The two answers name different documents, so a late old one would bring
            // "Annual Report.pdf" into the list.
            const bool old = request.target.endsWith("=inv");
            QJsonArray results;
            results.append(QJsonObject{
                {"id", old ? "d-1" : "d-3"},
                {"hits", QJsonArray{QJsonObject{
                             {"page", 0}, {"snippet", old ? "old" : "…the invoice was paid…"}}}}});
            FakeService::Reply reply =
                FakeService::Reply::json(QJsonDocument(QJsonObject{{"results", results}}));
            reply.delayMs = old ? 800 : 0;
            return reply;
        });
        QVERIFY(openWindow(Opening().rows(3).settled().forgetRequests()));
        searchField(*window)->setText("inv");
        QTRY_COMPARE(service->requestsTo("/api/pdf/search").size(), 1);
        // Typed only after the first request has arrived, so that its slow answer is still on the
        // way when the second query is sent.
        searchField(*window)->setText("invoice");
        // Nothing is asked while typing goes on.
        QTest::qWait(100);
        QCOMPARE(service->requestsTo("/api/pdf/search").size(), 1);
        QTRY_COMPARE(service->requestsTo("/api/pdf/search").size(), 2);
        QCOMPARE(queryOf(service->requestsTo("/api/pdf/search").last()), QByteArray("invoice"));
        // "Invoice 7.pdf" matches by its name and "Minutes.pdf" only by the hit the service
        // reports, so the list has to show both kinds together.
        QTRY_COMPARE(shownNames(*window), (QStringList{"Invoice 7.pdf", "Minutes.pdf"}));
        // Row 2 is still "Minutes.pdf" although only two names are shown: filtered documents keep
        // their rows. The snippet becomes the tooltip of the content match, while the match by
        // name has none.
        QCOMPARE(table(*window)->item(2, 0)->toolTip(), QStringLiteral("…the invoice was paid…"));
        QCOMPARE(table(*window)->item(1, 0)->toolTip(), QString());
        // Longer than the 800 ms delay of the old answer, so it has arrived by now and must have
        // changed nothing.
        QTest::qWait(1000);
        QCOMPARE(shownNames(*window), (QStringList{"Invoice 7.pdf", "Minutes.pdf"}));

        searchField(*window)->clear();
        QCOMPARE(shownNames(*window),
                 (QStringList{"Annual Report.pdf", "Invoice 7.pdf", "Minutes.pdf"}));
    }

    // Without the feature the field still filters by name, but neither it nor Ctrl+F may lead to a
    // request.
    void withoutTheFeature_thereIsNoSearchInside()
    {
        searchOffered = false;
        QVERIFY(openWindow(Opening().rows(3).select(0).settled().forgetRequests()));
        searchField(*window)->setText("invoice");
        QTest::keyClick(window, Qt::Key_F, Qt::ControlModifier);
        // Twice the pause after typing, so a request that was going to be sent would have been
        // sent by now.
        QTest::qWait(2 * FindBar::kPauseMs);
        QVERIFY(findBar(*window)->isHidden());
        QCOMPARE(service->requestsTo("/api/pdf/search").size(), 0);
        QCOMPARE(service->requestsTo("/api/pdf/d-1/find").size(), 0);
        QCOMPARE(shownNames(*window), QStringList{"Invoice 7.pdf"});
    }

    void findBar_walksThroughTheHits()
    {
        QVERIFY(openWindow(Opening().rows(3).select(0).settled().forgetRequests()));
        // Whether the bar is offered depends on the reply to "/api/me", so Ctrl+F must not be
        // pressed before that has been handled.
        QTRY_VERIFY(findBar(*window)->isOffered());
        QTest::keyClick(window, Qt::Key_F, Qt::ControlModifier);
        QVERIFY(findBar(*window)->isVisible());
        QTest::keyClicks(findField(*window), "Budget");
        // Six key presses must give one request, carrying the whole word.
        QTRY_COMPARE(service->requestsTo("/api/pdf/d-1/find").size(), 1);
        QCOMPARE(queryOf(service->requestsTo("/api/pdf/d-1/find").first()), QByteArray("Budget"));

        // The first hit: page 2 shown, its boxes drawn where the reply says, the first stronger.
        QTRY_COMPARE(findBar(*window)->countText(), QStringLiteral("1 of 3"));
        // The service counts pages from 0 and the page box from 1, so the hits on pages 1 and 4
        // appear as pages 2 and 5.
        QCOMPARE(pageBox(*window)->value(), 2);
        QTRY_COMPARE(preview(*window)->highlights(), (QList<QRectF>{QRectF(61.2, 79.2, 122.4, 39.6),
                                                                    QRectF(306, 396, 61.2, 79.2)}));
        QCOMPARE(preview(*window)->currentHighlight(), 0);
        const QAbstractItemModel *pages = strip(*window)->model();
        QList<bool> marked;
        for (int row = 0; row < pages->rowCount(); ++row)
            marked.append(pages->index(row, 0).data(PageStripModel::HitsRole).toBool());
        // Rows count from 0 like the service, so rows 1 and 4 are marked. The mark is per page:
        // the two hits on page 1 give one.
        QCOMPARE(marked, (QList<bool>{false, true, false, false, true, false}));
        QCOMPARE(findBar(*window)->accessibleDescription(), QStringLiteral("Hit 1 of 3, page 2"));

        QTest::keyClick(findField(*window), Qt::Key_Return);
        // Read without waiting, since all hits came with one reply and stepping needs no further
        // request. Both hits lie on the same page, so only the current highlight moves.
        QCOMPARE(findBar(*window)->countText(), QStringLiteral("2 of 3"));
        QTRY_COMPARE(preview(*window)->currentHighlight(), 1);
        QTest::keyClick(window, Qt::Key_F3);
        QCOMPARE(findBar(*window)->countText(), QStringLiteral("3 of 3"));
        QCOMPARE(pageBox(*window)->value(), 5);
        QTRY_COMPARE(preview(*window)->highlights(), QList<QRectF>{QRectF(0, 0, 612, 79.2)});
        QCOMPARE(findBar(*window)->accessibleDescription(), QStringLiteral("Hit 3 of 3, page 5"));
        // Stepping wraps around: F3 on hit 3 leads to hit 1 and back to page 2, and Shift+Return
        // from there leads to hit 3 again.
        QTest::keyClick(window, Qt::Key_F3);
        QCOMPARE(findBar(*window)->countText(), QStringLiteral("1 of 3"));
        QCOMPARE(pageBox(*window)->value(), 2);
        QTest::keyClick(findField(*window), Qt::Key_Return, Qt::ShiftModifier);
        QCOMPARE(findBar(*window)->countText(), QStringLiteral("3 of 3"));
        QTest::keyClick(window, Qt::Key_F3, Qt::ShiftModifier);
        QCOMPARE(findBar(*window)->countText(), QStringLiteral("2 of 3"));
        // The first button in the bar steps back, here from hit 2 to hit 1.
        findBar(*window)->findChildren<QPushButton *>().at(0)->click();
        QCOMPARE(findBar(*window)->countText(), QStringLiteral("1 of 3"));

        // Escape closes the bar and takes the marks away.
        QTest::keyClick(findField(*window), Qt::Key_Escape);
        QVERIFY(findBar(*window)->isHidden());
        QCOMPARE(preview(*window)->highlights(), QList<QRectF>{});
        QVERIFY(!pages->index(1, 0).data(PageStripModel::HitsRole).toBool());
    }

    void findBar_asksAgainAfterAChange_andSaysWhileReading()
    {
        // No pages together with "indexed" false means that the service has not finished reading
        // the document, which must be shown differently from a search without hits.
        service->on("GET", "/api/pdf/d-1/find",
                    FakeService::Reply::json(
                        QJsonDocument(QJsonObject{{"pages", QJsonArray()}, {"indexed", false}})));
        service->on("POST", "/api/pdf/d-1/rotate",
                    FakeService::Reply::json(QJsonDocument(pdf("d-1", "Annual Report.pdf", 6))));
        QVERIFY(openWindow(Opening().rows(3).select(0).settled().forgetRequests()));
        QTRY_VERIFY(findBar(*window)->isOffered());
        QTest::keyClick(window, Qt::Key_F, Qt::ControlModifier);
        QTest::keyClicks(findField(*window), "Budget");
        QTRY_COMPARE(findBar(*window)->countText(), QStringLiteral("  Still reading this PDF"));

        // Replaced before the rotation, so that the request the change causes gets the hits. The
        // count is taken relative to now, because the number of requests made so far is not fixed.
        service->on("GET", "/api/pdf/d-1/find", FakeService::Reply::json(QJsonDocument(kHits)));
        const qsizetype asked = service->requestsTo("/api/pdf/d-1/find").size();
        ribbonButton(*window, "Rotate")->click();
        QTRY_VERIFY(service->requestsTo("/api/pdf/d-1/find").size() > asked);
        QTRY_COMPARE(findBar(*window)->countText(), QStringLiteral("1 of 3"));
    }
};

QTEST_MAIN(TestFinding)
#include "tst_finding.moc"
