// The document commands without a window: which pages a page command acts on, the order a page
// move sends, which selections split, the boxes a redaction sends, and the requests and status
// texts of page runs against a fake service.
#include "commandrunner.h"
#include "documentcommands.h"
#include "documents.h"
#include "fakeservice.h"
#include "pagepreview.h"
#include "pagestripmodel.h"
#include "pagestripview.h"
#include "session.h"
#include "statusline.h"
#include "versionhistory.h"

#include <QAction>
#include <QItemSelectionModel>
#include <QJsonObject>
#include <QtTest>

#include <optional>

namespace {

// The marker can't be mistaken for a real order, which consists of page numbers and spaces.
const QString kNone = QStringLiteral("none");

// Turns an order into one text that a data row can state and a failed comparison can print. An
// order of 1, 0, 2 becomes "1 0 2"; an absent one becomes kNone, while a present but empty one
// would give an empty text, so the two stay apart.
QString orderText(const std::optional<QList<int>> &order)
{
    if (!order)
        return kNone;
    QStringList pages;
    for (int page : *order)
        pages.append(QString::number(page));
    return pages.join(QLatin1Char(' '));
}

// "rotate page=2" for each edit request the service received, in order.
QStringList editsSent(const FakeService &service)
{
    QStringList edits;
    for (const FakeService::Request &request : service.requests()) {
        // Only POST requests count as edits, so anything the commands fetch meanwhile does not
        // disturb the expected list.
        if (request.method != "POST")
            continue;
        // The edit's name is what follows the last slash of the path. Without a slash lastIndexOf
        // gives -1, and the + 1 then takes the whole path.
        const QString name =
            QString::fromUtf8(request.path().mid(request.path().lastIndexOf('/') + 1));
        // A body without a numeric page reads as 0 here, the same as an edit of the first page.
        edits.append(
            name + QStringLiteral(" page=") +
            QString::number(request.json().object().value(QStringLiteral("page")).toInt()));
    }
    return edits;
}

} // namespace

// Qt Test runs a slot once per row of the slot with the same name plus _data. The first four pairs
// call static functions with plain values; pageRuns wires up the real commands and waits for their
// requests.
class TestDocumentCommands : public QObject {
    Q_OBJECT
private slots:
    void pagesActedOn_data()
    {
        QTest::addColumn<QList<int>>("selected");
        QTest::addColumn<int>("target");
        QTest::addColumn<QList<int>>("pages");

        QTest::newRow("nothing selected: the target") << QList<int>() << 4 << QList<int>{4};
        // The selection takes over only from two pages on: with page 2 alone selected and page 4
        // as target, page 4 is acted on.
        QTest::newRow("one page selected: the target") << QList<int>{2} << 4 << QList<int>{4};
        QTest::newRow("several selected: all of them, not the target")
            << QList<int>{1, 3, 7} << 4 << QList<int>{1, 3, 7};
    }
    void pagesActedOn()
    {
        QFETCH(QList<int>, selected);
        QFETCH(int, target);
        QFETCH(QList<int>, pages);
        QCOMPARE(DocumentCommands::pagesActedOn(selected, target), pages);
    }

    void orderWithPageMoved_data()
    {
        QTest::addColumn<int>("pageCount");
        QTest::addColumn<int>("page");
        QTest::addColumn<int>("delta");
        QTest::addColumn<QString>("order");

        QTest::newRow("first page down") << 3 << 0 << 1 << "1 0 2";
        QTest::newRow("last page up") << 4 << 3 << -1 << "0 1 3 2";
        // The order lists the old page indexes in their new sequence. Page 1 taken out leaves 0 2
        // 3 4, and put back at position 1 + 2 = 3 it gives 0 2 3 1 4.
        QTest::newRow("middle page two down") << 5 << 1 << 2 << "0 2 3 1 4";
        // A destination outside the document gives no order at all rather than an unchanged one:
        // here 0 - 1 = -1, in the next row 2 + 1 = 3 of 3 pages.
        QTest::newRow("first page up: no move") << 3 << 0 << -1 << kNone;
        QTest::newRow("last page down: no move") << 3 << 2 << 1 << kNone;
        QTest::newRow("one page: no move") << 1 << 0 << 1 << kNone;
        QTest::newRow("no pages known: no move") << 0 << 0 << 1 << kNone;
        QTest::newRow("a target past the pages: no move") << 3 << 5 << -1 << kNone;
    }
    void orderWithPageMoved()
    {
        QFETCH(int, pageCount);
        QFETCH(int, page);
        QFETCH(int, delta);
        QFETCH(QString, order);
        QCOMPARE(orderText(DocumentCommands::orderWithPageMoved(pageCount, page, delta)), order);
    }

    void splittingOf_data()
    {
        QTest::addColumn<QList<int>>("pages");
        // An empty body stands for a selection that can't be split off.
        QTest::addColumn<QByteArray>("body");

        QTest::newRow("one page") << QList<int>{3} << QByteArray(R"({"end":3,"start":3})");
        QTest::newRow("pages next to each other")
            << QList<int>{2, 3, 4} << QByteArray(R"({"end":4,"start":2})");
        QTest::newRow("a gap") << QList<int>{2, 4} << QByteArray();
        // Last minus first is 3, the same as the number of pages, whereas three neighbours would
        // differ by 2. The row catches a gap check that is off by one.
        QTest::newRow("a gap within as many pages as the span")
            << QList<int>{1, 2, 4} << QByteArray();
        QTest::newRow("no page") << QList<int>() << QByteArray();
    }
    void splittingOf()
    {
        QFETCH(QList<int>, pages);
        QFETCH(QByteArray, body);
        const std::optional<DocumentApi::Edit> splitting = DocumentCommands::splittingOf(pages);
        QCOMPARE(splitting.has_value(), !body.isEmpty());
        if (splitting) {
            QCOMPARE(splitting->name, QStringLiteral("split"));
            // Parsing and writing the body again makes the comparison independent of spacing and
            // key order: QJsonObject keeps its keys sorted, so "end" comes before "start" in the
            // expected text.
            QCOMPARE(QJsonDocument::fromJson(splitting->body).toJson(QJsonDocument::Compact), body);
        }
    }

    void redactionBoxes_data()
    {
        QTest::addColumn<QList<QRectF>>("drawn");
        QTest::addColumn<QList<QRect>>("sent");

        // Must equal the box that redactionBoxes() passes in, since the first drawn box is
        // replaced by it whatever was drawn.
        const QRect confirmed(10, 20, 30, 40);
        QTest::newRow("none drawn: the dialog's box") << QList<QRectF>() << QList<QRect>{confirmed};
        QTest::newRow("one drawn: the dialog's box in its place")
            << QList<QRectF>{QRectF(1.4, 1.6, 5, 5)} << QList<QRect>{confirmed};
        // The second box goes from 100.4, 200.6, 50.5, 20.2 to 100, 201, 51, 20.
        QTest::newRow("several drawn: the rest rounded to whole points")
            << QList<QRectF>{QRectF(1, 1, 5, 5), QRectF(100.4, 200.6, 50.5, 20.2)}
            << QList<QRect>{confirmed, QRect(100, 201, 51, 20)};
    }
    void redactionBoxes()
    {
        QFETCH(QList<QRectF>, drawn);
        QFETCH(QList<QRect>, sent);
        QCOMPARE(DocumentCommands::redactionBoxes(drawn, QRect(10, 20, 30, 40)), sent);
    }

    // A page command on a document of 6 pages with the target on page 3 (index 2): the requests
    // it sends, in order, and what the status line says once the service has answered. The
    // service refuses the edit of the page `failingPage` (-1: none).
    void pageRuns_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QList<int>>("selected");
        QTest::addColumn<int>("failingPage");
        QTest::addColumn<QStringList>("edits");
        QTest::addColumn<QString>("status");

        QTest::newRow("rotate the target")
            << "rotate" << QList<int>() << -1 << QStringList{"rotate page=2"} << "  rotate done";
        QTest::newRow("rotate a selection, in page order")
            << "rotate" << QList<int>{0, 4, 5} << -1
            << QStringList{"rotate page=0", "rotate page=4", "rotate page=5"} << "  rotate done";
        // The run stops at the first refusal, so page 5 is never asked for. Requests count pages
        // from 0 but the status line from 1, hence index 4 reads as p.5.
        QTest::newRow("rotate a selection that fails on its second page")
            << "rotate" << QList<int>{0, 4, 5} << 4 << QStringList{"rotate page=0", "rotate page=4"}
            << "  rotate failed (p.5)";
        // Deleting from the end keeps the remaining indexes valid: with page 0 gone first, the old
        // page 4 would have become page 3.
        QTest::newRow("delete a selection, last page first")
            << "delete" << QList<int>{0, 4, 5} << -1
            << QStringList{"delete-page page=5", "delete-page page=4", "delete-page page=0"}
            << "  delete-page done";
        QTest::newRow("delete a selection that fails on its first page")
            << "delete" << QList<int>{1, 3} << 3 << QStringList{"delete-page page=3"}
            << "  delete-page failed (p.4)";
        QTest::newRow("split pages apart: nothing sent")
            << "split" << QList<int>{1, 3} << -1 << QStringList()
            << "  Split needs pages next to each other";
    }
    void pageRuns()
    {
        QFETCH(QString, command);
        QFETCH(QList<int>, selected);
        QFETCH(int, failingPage);
        QFETCH(QStringList, edits);
        QFETCH(QString, status);

        FakeService service;
        // A request without a page in its body reads as page 0, which no row names as failing, so
        // it gets a 200.
        service.otherwise([failingPage](const FakeService::Request &request) {
            const bool fails =
                request.json().object().value(QStringLiteral("page")).toInt() == failingPage;
            return FakeService::Reply::json(QByteArray("{}"), fails ? 500 : 200);
        });
        // The service's address and the token are process-wide, so each row sets them again,
        // before its client is built.
        qputenv("CORVANE_API", service.baseUrl().toUtf8());
        Session::token = QStringLiteral("tok-commands");

        // Locals are destroyed in reverse order, so the commands go before the runner, models and
        // widgets they were given pointers to. Keep them declared last of these.
        QWidget window;
        ApiClient client;
        DocumentApi documents(&client);
        StatusLine statusLine;
        VersionHistory history(documents, nullptr);
        CommandRunner runner(&statusLine, &history, nullptr);
        DocumentCursor cursor;
        cursor.select(0, {QStringLiteral("doc-1"), QStringLiteral("Doc"), 6, QString()});
        // Set after select(), because the cursor holds the target within the pages of its
        // document.
        cursor.setPage(2);
        PageStripModel stripModel;
        stripModel.setPageCount(6);
        PageStripView strip;
        strip.setStripModel(&stripModel);
        // The strip needs its page count first, as index() is valid only for existing rows. The
        // plain Select flag adds each row to the selection instead of replacing it.
        for (int row : selected)
            strip.selectionModel()->select(stripModel.index(row, 0), QItemSelectionModel::Select);
        PagePreview preview;
        DocumentCommands commands(
            documents, &runner,
            {&window, &statusLine, &cursor, &strip, &stripModel, &preview, &history});
        QSignalSpy ended(&runner, &CommandRunner::documentChanged);

        // Delete is called directly with the pages worked out here; rotate and split go through
        // their actions and find the pages themselves from the strip and the cursor.
        if (command == "delete")
            commands.deletePages(DocumentCommands::pagesActedOn(strip.selectedRows(), 2), false);
        else
            (command == "rotate" ? commands.rotate : commands.split)->trigger();
        // A run that sends requests ends with a single documentChanged, not one per page, and it
        // comes even when the first edit was refused. A run that sends nothing has no signal to
        // wait for, and its status text must be there at once.
        if (!edits.isEmpty()) {
            QVERIFY(ended.wait(10000));
            QCOMPARE(ended.size(), 1);
            QCOMPARE(ended.first().first().toString(), QStringLiteral("doc-1"));
        }
        QCOMPARE(editsSent(service), edits);
        QCOMPARE(statusLine.text(), status);
    }
};

// The tests create widgets, so they need the QApplication that this macro sets up.
QTEST_MAIN(TestDocumentCommands)
#include "tst_documentcommands.moc"
