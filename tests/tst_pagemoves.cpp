#include "apiclient.h"
#include "operationfixture.h"
#include "windowtest.h"

#include <QtTest>

using namespace WindowFixture;
using namespace OperationFixture;

namespace {

const QString kUp = QStringLiteral("Pg \u2191");
const QString kDown = QStringLiteral("Pg \u2193");
const QByteArray kReorder = "/api/pdf/doc-1/reorder";

QList<int> orderSent(const FakeService::Request &request)
{
    QList<int> order;
    for (const QJsonValue &page : request.json().object().value("order").toArray())
        order.append(page.isDouble() ? page.toInt() : -1);
    return order;
}

// The pages 0 to count - 1 with the two at `first` and `second` exchanged.
QList<int> exchanged(int count, int first, int second)
{
    QList<int> order;
    for (int page = 0; page < count; ++page)
        order.append(page);
    order.swapItemsAt(first, second);
    return order;
}

} // namespace

class TestPageMoves : public WindowTest {
    Q_OBJECT

public:
    TestPageMoves() : WindowTest(QStringLiteral("tok-moves")) {}

private:
    // Opens the window on one document whose page count in the list reply is `pagesListed` read
    // as JSON (a string when it is none; no count at all when null) and makes it current; then
    // the box stands at `box`. Requests so far are forgotten.
    void openWindow(const QString &pagesListed, int box, const QJsonValue &id = "doc-1")
    {
        QJsonObject document = pdf(QString(), "Report", 3);
        document["id"] = id;
        const QJsonArray number = QJsonDocument::fromJson("[" + pagesListed.toUtf8() + "]").array();
        if (pagesListed.isNull())
            document.remove("pages");
        else
            document["pages"] = number.size() == 1 ? number.first() : QJsonValue(pagesListed);
        serveList(*service, {document});
        servePageImages(*service);
        service->on("POST", kReorder,
                    FakeService::Reply::json(QJsonDocument(QJsonObject{{"ok", true}})));
        QVERIFY(WindowTest::openWindow(Opening().rows(1).select(0)));
        // Spares the requests for thousands of thumbnails.
        window->api()->askAnew(ApiClient::Question::Thumbnails);
        pageBox(*window)->setValue(box);
        QTRY_COMPARE(openReplies(*window), 0);
        service->clearRequests();
    }

    QList<QByteArray> click(const QString &button)
    {
        return targets(urlsSentBy(*window, [&] { clickRibbonButton(*window, button); }));
    }

private slots:
    // The example of a move: page 2 of 4 goes down, in the indented form of the order.
    void fourPages_secondPageDown()
    {
        openWindow("4", 2);
        // The preview shows the moved page already; it is asked for again after the reload.
        QCOMPARE(click(kDown), QList<QByteArray>({kReorder}));
        QCOMPARE(pageBox(*window)->value(), 3);
        QCOMPARE(status(*window)->text(), QString("  reorder..."));

        QTRY_COMPARE(service->requestsTo(kReorder).size(), 1);
        const FakeService::Request request = service->requestsTo(kReorder).first();
        QCOMPARE(request.header("Authorization"), QByteArray("Bearer tok-moves"));
        QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
        QCOMPARE(request.body,
                 QByteArray("{\n    \"order\": [\n        0,\n        2,\n        1,\n"
                            "        3\n    ]\n}\n"));
    }

    void move_data()
    {
        QTest::addColumn<QString>("pagesListed");
        QTest::addColumn<int>("box");
        QTest::addColumn<QString>("button");
        QTest::addColumn<QList<int>>("order");
        QTest::addColumn<int>("boxAfter");

        QTest::newRow("3 pages, first page down") << "3" << 1 << kDown << QList<int>{1, 0, 2} << 2;
        QTest::newRow("3 pages, last page up") << "3" << 3 << kUp << QList<int>{0, 2, 1} << 2;
        QTest::newRow("2 pages, second page up") << "2" << 2 << kUp << QList<int>{1, 0} << 1;
        QTest::newRow("5 pages, fourth page down")
            << "5" << 4 << kDown << QList<int>{0, 1, 2, 4, 3} << 5;
        QTest::newRow("a long document, its last page up")
            << "20000" << 20000 << kUp << exchanged(20000, 19998, 19999) << 19999;
    }
    // A possible move sends the new sequence of all pages and the box follows the page at once.
    void move()
    {
        QFETCH(QString, pagesListed);
        QFETCH(int, box);
        QFETCH(QString, button);
        QFETCH(QList<int>, order);
        QFETCH(int, boxAfter);

        openWindow(pagesListed, box);
        QCOMPARE(click(button), QList<QByteArray>({kReorder}));
        QCOMPARE(strip(*window)->currentIndex().row(), boxAfter - 1);
        QCOMPARE(pageBox(*window)->value(), boxAfter);
        QTRY_COMPARE(service->requestsTo(kReorder).size(), 1);
        QCOMPARE(orderSent(service->requestsTo(kReorder).first()), order);
    }

    void refused_data()
    {
        QTest::addColumn<QString>("pagesListed");
        QTest::addColumn<int>("box");
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("text");

        const QString first = QStringLiteral("  Already first page");
        const QString last = QStringLiteral("  Already last page");
        QTest::newRow("first page up") << "3" << 1 << kUp << first;
        QTest::newRow("last page down") << "3" << 3 << kDown << last;
        QTest::newRow("1 page, up") << "1" << 1 << kUp << first;
        QTest::newRow("1 page, down") << "1" << 1 << kDown << last;
        QTest::newRow("no pages, down") << "0" << 1 << kDown << last;
        QTest::newRow("no pages, up") << "0" << 1 << kUp << first;
        QTest::newRow("pages a text, down") << "many" << 1 << kDown << last;
        QTest::newRow("pages a text, up") << "many" << 1 << kUp << first;
        QTest::newRow("pages an empty text, down") << "" << 1 << kDown << last;
        QTest::newRow("no page count, down") << QString() << 1 << kDown << last;
        QTest::newRow("pages negative, down") << "-4" << 1 << kDown << last;
        QTest::newRow("pages not whole, down") << "3.5" << 1 << kDown << last;
        QTest::newRow("pages beyond 32 bits, down") << "4294967299" << 1 << kDown << last;
        QTest::newRow("pages beyond any document, down") << "2147483647" << 1 << kDown << last;
        QTest::newRow("pages beyond any document, up") << "2000000000" << 1 << kUp << first;
        QTest::newRow("a long document, its last page down") << "20000" << 20000 << kDown << last;
    }
    // A move that cannot be made says so by its direction, sends nothing and leaves the box.
    void refused()
    {
        QFETCH(QString, pagesListed);
        QFETCH(int, box);
        QFETCH(QString, button);
        QFETCH(QString, text);

        openWindow(pagesListed, box);
        QCOMPARE(click(button), QList<QByteArray>());
        QCOMPARE(status(*window)->text(), text);
        QCOMPARE(pageBox(*window)->value(), box);
    }

    void withoutDocument_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<bool>("rowWithoutId");
        QTest::addColumn<QString>("statusAfter");

        QTest::newRow("nothing selected, up") << kUp << false << "  Select a PDF";
        QTest::newRow("nothing selected, down") << kDown << false << "  Select a PDF";
        // An id that is no string makes no document; the move does nothing at all.
        QTest::newRow("row without an id, down") << kDown << true << "  1 PDF(s)";
        QTest::newRow("row without an id, up") << kUp << true << "  1 PDF(s)";
    }
    void withoutDocument()
    {
        QFETCH(QString, button);
        QFETCH(bool, rowWithoutId);
        QFETCH(QString, statusAfter);

        openWindow("3", 2, rowWithoutId ? QJsonValue(7) : QJsonValue("doc-1"));
        if (!rowWithoutId)
            table(*window)->setCurrentCell(-1, -1);
        QCOMPARE(status(*window)->text(), QString("  1 PDF(s)"));

        QCOMPARE(click(button), QList<QByteArray>());
        QCOMPARE(status(*window)->text(), statusAfter);
        QCOMPARE(pageBox(*window)->value(), 2);
    }

    // The "Pages" cell can be edited, but only the list reply's count decides a move.
    void editedPagesCell_changesNoMove_data()
    {
        QTest::addColumn<QString>("cell");
        QTest::addColumn<QList<int>>("order"); // empty: refused
        QTest::newRow("cell raised: last page still last") << "5" << QList<int>();
        QTest::newRow("cell lowered: every page still moved") << "1" << QList<int>{0, 1, 3, 2};
    }
    void editedPagesCell_changesNoMove()
    {
        QFETCH(QString, cell);
        QFETCH(QList<int>, order);

        openWindow(order.isEmpty() ? "3" : "4", 3);
        table(*window)->item(0, 1)->setText(cell);
        const QList<QByteArray> sent = click(kDown);
        if (order.isEmpty()) {
            QCOMPARE(sent, QList<QByteArray>());
            QCOMPARE(status(*window)->text(), QString("  Already last page"));
            return;
        }
        QCOMPARE(sent.value(0), kReorder);
        QTRY_COMPARE(service->requestsTo(kReorder).size(), 1);
        QCOMPARE(orderSent(service->requestsTo(kReorder).first()), order);
    }

    // The box has moved before the service answers; when the reorder fails, the strip goes back
    // to the old order and the box follows the page back to its place.
    void failedReorder_revertsTheStripAndTheBox()
    {
        openWindow("4", 2);
        service->on("POST", kReorder, FakeService::Reply::json(QByteArray("{}"), 422));
        QCOMPARE(click(kUp).first(), kReorder);
        QCOMPARE(pageBox(*window)->value(), 1);

        const std::shared_ptr<Aftermath> after = watchReply(*window, kReorder);
        QTRY_VERIFY(after->finished);
        QCOMPARE(after->status, QString("  reorder failed"));
        QCOMPARE(after->sent.value(0), QByteArray("/api/pdf/list"));
        QCOMPARE(pageBox(*window)->value(), 2);
        QCOMPARE(strip(*window)->currentIndex().row(), 1);
        QCOMPARE(strip(*window)->model()->index(1, 0).data(PageStripModel::PageRole).toInt(), 1);
    }
};

QTEST_MAIN(TestPageMoves)
#include "tst_pagemoves.moc"
