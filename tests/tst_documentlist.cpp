/*
 * Opens the main window against a fake service and checks its layout, the list request, how JSON
 * entries become table rows, and how refreshing, shortcuts, the selection and the page box behave.
 * The tests that need a list set the service's reply first, because opening the window already
 * sends the request. Replies arrive through the event loop, so the tests wait with the QTRY macros
 * for a row count or status text that only the new reply can produce, and read the other widgets
 * after that. Refresh tests then change the reply and trigger the tool bar action.
 */
#include "windowtest.h"

#include <QHeaderView>
#include <QLineEdit>
#include <QProgressBar>
#include <QSplitter>
#include <QStackedWidget>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtTest>

using namespace WindowFixture;

class TestDocumentList : public WindowTest {
    Q_OBJECT

public:
    // The token handed to the base class is the one listRequest_isAuthorisedGetWithoutBody()
    // expects after "Bearer".
    TestDocumentList() : WindowTest(QStringLiteral("tok-list")) {}

private slots:
    void window_isBuiltAsDesigned()
    {
        // No list is set up here, since nothing below looks at the table's rows.
        QVERIFY(openWindow());
        QCOMPARE(window->windowTitle(), QString("Corvane PDF"));
        QCOMPARE(window->size(), QSize(1040, 680));

        QToolBar *bar = toolBar(*window);
        QCOMPARE(bar->windowTitle(), QString("Main"));
        QCOMPARE(window->toolBarArea(bar), Qt::TopToolBarArea);
        const QList<QAction *> actions = bar->actions();
        // The entries are checked by position, so one added or moved in the tool bar shifts every
        // index after it.
        QCOMPARE(actions.size(), 7);
        // The cast gives null for any other kind of widget, and the QVERIFY then ends the test
        // before the pointer is used. The casts below follow the same pattern.
        auto *product = qobject_cast<QLabel *>(bar->widgetForAction(actions.at(0)));
        QVERIFY(product);
        QCOMPARE(product->text(), QString(" Corvane PDF   "));
        QCOMPARE(actions.at(1)->text(), QString("Open PDF..."));
        QCOMPARE(actions.at(2)->text(), QString("Refresh"));
        QCOMPARE(status(*window), bar->widgetForAction(actions.at(3)));
        QCOMPARE(status(*window)->styleSheet(), QString());
        // Beside the status line, the transfer progress, hidden while nothing is sent or fetched.
        QVERIFY(qobject_cast<QProgressBar *>(bar->widgetForAction(actions.at(4))));
        // Visibility is asked of the action, because a tool bar shows and hides an embedded widget
        // through its action.
        QVERIFY(!actions.at(4)->isVisible());
        QCOMPARE(actions.at(5)->text(), QString("Cancel"));
        QVERIFY(!actions.at(5)->isVisible());
        auto *account = qobject_cast<QToolButton *>(bar->widgetForAction(actions.at(6)));
        QVERIFY(account);
        QCOMPARE(account->toolTip(), QString("Account"));

        auto *column = qobject_cast<QVBoxLayout *>(window->centralWidget()->layout());
        QVERIFY(column);
        QCOMPARE(column->contentsMargins(), QMargins(0, 0, 0, 0));
        QCOMPARE(column->spacing(), 0);
        QCOMPARE(column->count(), 2);
        QVERIFY(qobject_cast<QTabWidget *>(column->itemAt(0)->widget()));
        // Preview, strip and the list share a splitter; the list starts with about two fifths of
        // the height under the ribbon.
        auto *splitter = qobject_cast<QSplitter *>(column->itemAt(1)->widget());
        QVERIFY(splitter);
        QCOMPARE(splitter->orientation(), Qt::Vertical);
        // The preview, under the find bar that is hidden until asked for.
        QCOMPARE(preview(*window)->parentWidget(), splitter->widget(0));
        QCOMPARE(splitter->widget(1), strip(*window));
        const QList<int> sizes = splitter->sizes();
        // Two fifths written without fractions: at a height of 600 the list needs at least 240, as
        // 240 * 5 = 1200 = 600 * 2. It is a lower bound, so a taller list passes too, and a
        // failure prints both numbers.
        QVERIFY2(sizes.at(2) * 5 >= splitter->height() * 2,
                 qPrintable(QStringLiteral("%1 of %2").arg(sizes.at(2)).arg(splitter->height())));
        // The list: the search box above the table and, in its place, what is said when it
        // would show no row.
        auto *listColumn = qobject_cast<QVBoxLayout *>(splitter->widget(2)->layout());
        QVERIFY(listColumn);
        QCOMPARE(listColumn->count(), 2);
        auto *search = qobject_cast<QLineEdit *>(listColumn->itemAt(0)->widget());
        QVERIFY(search);
        QCOMPARE(search->placeholderText(), QString("Find documents"));
        QVERIFY(search->text().isEmpty());
        auto *tableArea = qobject_cast<QStackedWidget *>(listColumn->itemAt(1)->widget());
        QVERIFY(tableArea);
        QCOMPARE(tableArea->currentWidget(), table(*window));

        QTableWidget *documents = table(*window);
        QCOMPARE(documents->columnCount(), 3);
        QCOMPARE(documents->horizontalHeaderItem(0)->text(), QString("Name"));
        QCOMPARE(documents->horizontalHeaderItem(1)->text(), QString("Pages"));
        QCOMPARE(documents->horizontalHeaderItem(2)->text(), QString("Modified"));
        // The name takes whatever width is left over, while the other two columns keep a width the
        // user can drag.
        QCOMPARE(documents->horizontalHeader()->sectionResizeMode(0), QHeaderView::Stretch);
        QCOMPARE(documents->horizontalHeader()->sectionResizeMode(1), QHeaderView::Interactive);
        QCOMPARE(documents->horizontalHeader()->sectionResizeMode(2), QHeaderView::Interactive);
        QCOMPARE(documents->selectionBehavior(), QAbstractItemView::SelectRows);

        PagePreview *picture = preview(*window);
        QCOMPARE(picture->text(), QString("Select a PDF to preview its pages"));

        PageStripView *pages = strip(*window);
        QCOMPARE(pages->flow(), QListView::LeftToRight);
        QVERIFY(!pages->isWrapping());
        // Equal minimum and maximum fix the strip's height, so dragging the splitter can't change
        // it.
        QCOMPARE(pages->minimumHeight(), 150);
        QCOMPARE(pages->maximumHeight(), 150);
    }

    void listRequest_isAuthorisedGetWithoutBody()
    {
        // Served before the window opens, as it is the opening itself that sends the request;
        // nothing is triggered here.
        serveList(*service, {});
        QVERIFY(openWindow());
        QTRY_COMPARE(service->requestsTo("/api/pdf/list").size(), 1);
        const FakeService::Request request = service->requestsTo("/api/pdf/list").first();
        QCOMPARE(request.method, QByteArray("GET"));
        // The target is compared whole, so an added query string would fail here.
        QCOMPARE(request.target, QByteArray("/api/pdf/list"));
        QCOMPARE(request.header("Authorization"), QByteArray("Bearer tok-list"));
        QVERIFY(!request.hasHeader("Content-Type"));
        QVERIFY(request.body.isEmpty());
    }

    void listRow_data()
    {
        // A QJsonValue and not an object, so that rows can also send a string or null as a list
        // element.
        QTest::addColumn<QJsonValue>("entry");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("pages");
        QTest::addColumn<QString>("modified");

        // The first 10 characters of the timestamp are its date; the time and zone are cut off.
        QTest::newRow("complete entry, modified cut to 10 characters")
            << QJsonValue(pdf("d-1", "Report.pdf", 12, "2024-05-17T09:30:00Z")) << "Report.pdf"
            << "d-1"
            << "12"
            << "2024-05-17";
        QTest::newRow("modified of exactly 10 characters is shown whole")
            << QJsonValue(pdf("d-2", "Short.pdf", 1, "2024-05-17")) << "Short.pdf"
            << "d-2"
            << "1"
            << "2024-05-17";
        QTest::newRow("modified shorter than 10 characters")
            << QJsonValue(pdf("d-3", "a", 1, "May 17")) << "a"
            << "d-3"
            << "1"
            << "May 17";
        // The entry has no modified member either, which leaves that cell empty.
        QTest::newRow("missing pages gives 0")
            << QJsonValue(QJsonObject{{"id", "d-4"}, {"title", "No pages"}}) << "No pages"
            << "d-4"
            << "0" << QString();
        QTest::newRow("pages as a string gives 0")
            << QJsonValue(QJsonObject{{"id", "d-5"}, {"title", "t"}, {"pages", "3"}}) << "t"
            << "d-5"
            << "0" << QString();
        // QJsonValue::toInt() returns its default for a number with a fraction, so 2.5 gives 0 and
        // is not rounded to 2 or 3.
        QTest::newRow("pages not a whole number gives 0")
            << QJsonValue(QJsonObject{{"id", "d-6"}, {"title", "t"}, {"pages", 2.5}}) << "t"
            << "d-6"
            << "0" << QString();
        // The table does not correct the number, whereas DocumentCursor reads a negative count as
        // no pages.
        QTest::newRow("negative pages are shown as sent")
            << QJsonValue(QJsonObject{{"id", "d-7"}, {"title", "t"}, {"pages", -2}}) << "t"
            << "d-7"
            << "-2" << QString();
        // Values of the wrong type are not converted: 42 does not become "42", and the valid page
        // count beside them is still shown.
        QTest::newRow("id and title that are not strings give empty texts")
            << QJsonValue(QJsonObject{{"id", 42}, {"title", true}, {"pages", 1}}) << QString()
            << QString() << "1" << QString();
        // An unreadable element keeps its place, so table rows and the count in the status line
        // follow the array that was sent.
        QTest::newRow("an element that is not an object still makes a row")
            << QJsonValue("not an object") << QString() << QString() << "0" << QString();
        QTest::newRow("a null element still makes a row")
            << QJsonValue(QJsonValue::Null) << QString() << QString() << "0" << QString();
    }
    void listRow()
    {
        QFETCH(QJsonValue, entry);
        QFETCH(QString, name);
        QFETCH(QString, id);
        QFETCH(QString, pages);
        QFETCH(QString, modified);

        // The entry under test comes second, after a complete one, so the checks also show that an
        // odd entry leaves its neighbour intact.
        serveList(*service, {pdf("first", "First.pdf", 2), entry});
        QVERIFY(openWindow());
        QTableWidget *documents = table(*window);
        QTRY_COMPARE(documents->rowCount(), 2);
        QCOMPARE(documents->item(0, 0)->text(), QString("First.pdf"));
        QCOMPARE(documents->item(1, 0)->text(), name);
        // selId() answers for the current row, so the row has to be made current first.
        documents->setCurrentCell(1, 0);
        QCOMPARE(window->selId(), id);
        QCOMPARE(documents->item(1, 1)->text(), pages);
        QCOMPARE(documents->item(1, 2)->text(), modified);
        QCOMPARE(status(*window)->text(), QString("  2 PDF(s)"));
    }

    // Each refresh replaces the table whole; a reply without a list empties it.
    void refreshReply_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("httpStatus");
        QTest::addColumn<bool>("drop");
        QTest::addColumn<int>("rows"); // -1: the reply is no list

        const QByteArray three =
            QJsonDocument(QJsonObject{{"pdfs", QJsonArray{pdf("a", "A", 1), pdf("b", "B", 2),
                                                          pdf("c", "C", 3)}}})
                .toJson();
        QTest::newRow("three documents") << three << 200 << false << 3;
        QTest::newRow("empty list") << QByteArray(R"({"pdfs":[]})") << 200 << false << 0;
        QTest::newRow("no pdfs member")
            << QByteArray(R"({"documents":[{"id":"a"}]})") << 200 << false << -1;
        QTest::newRow("pdfs not an array")
            << QByteArray(R"({"pdfs":{"id":"a"}})") << 200 << false << -1;
        QTest::newRow("array at the top level")
            << QByteArray(R"([{"id":"a"}])") << 200 << false << -1;
        QTest::newRow("body that is not JSON")
            << QByteArray("<html>busy</html>") << 200 << false << -1;
        QTest::newRow("rejected token")
            << QByteArray(R"({"detail":"Invalid token"})") << 401 << false << -1;
        // The HTTP status outweighs the body: even a well-formed list is not taken from a 500.
        QTest::newRow("error status with a list")
            << QByteArray(R"({"pdfs":[{"id":"a"}]})") << 500 << false << -1;
        // The body and the status of this row are unused, because the connection is dropped in
        // place of an answer.
        QTest::newRow("dropped connection") << QByteArray() << 200 << true << -1;
    }
    void refreshReply()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, httpStatus);
        QFETCH(bool, drop);
        QFETCH(int, rows);

        // Two rows to start with: no later reply holds two documents, so the count tells kept rows
        // from replaced ones.
        serveList(*service, {pdf("old-1", "Old 1", 1), pdf("old-2", "Old 2", 1)});
        QVERIFY(openWindow());
        QTRY_COMPARE(table(*window)->rowCount(), 2);

        // Changes the reply only after the first list has arrived; set earlier, it could have
        // answered the window's own request.
        service->on("GET", "/api/pdf/list",
                    drop ? FakeService::Reply::dropConnection()
                         : FakeService::Reply::json(body, httpStatus));
        toolBarAction(*window, "Refresh")->trigger();
        if (rows < 0) {
            // A failed list is no empty library: the rows stay and the status line says so.
            QTRY_COMPARE(status(*window)->text(), QString("  The list could not be loaded"));
            QCOMPARE(table(*window)->rowCount(), 2);
            QCOMPARE(table(*window)->item(1, 0)->text(), QString("Old 2"));
            return;
        }
        // The expected count is 3 or 0, so the wait can't end early on the "  2 PDF(s)" left from
        // the first list.
        QTRY_COMPARE(status(*window)->text(), QString("  %1 PDF(s)").arg(rows));
        QCOMPARE(table(*window)->rowCount(), rows);
        // An empty table has no cell to make current. Otherwise the first id is "a" and no longer
        // "old-1", which shows that the ids were replaced along with the rows.
        if (rows > 0) {
            table(*window)->setCurrentCell(0, 0);
            QCOMPARE(window->selId(), QString("a"));
        }
    }

    void refresh_keepsTheSelectionAndPreviews()
    {
        serveList(*service, {pdf("d-1", "Report.pdf", 3)});
        servePageImages(*service);
        QVERIFY(openWindow());
        QTableWidget *documents = table(*window);
        QTRY_COMPARE(documents->rowCount(), 1);
        documents->setCurrentCell(0, 0);
        // The picture has to be there before the refresh, or its presence at the end would prove
        // nothing about keeping it.
        QTRY_VERIFY(!preview(*window)->picture().isNull());
        QCOMPARE(strip(*window)->model()->rowCount(), 3);

        // Only the title changes. The id stays, and with it the selection is expected to survive
        // the new rows.
        serveList(*service, {pdf("d-1", "Renamed.pdf", 3)});
        const QList<QUrl> sent =
            urlsSentBy(*window, [this] { toolBarAction(*window, "Refresh")->trigger(); });
        // One request in all: the list is fetched again, but no page image, as the document and
        // its page count are the same.
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent.first().path(), QString("/api/pdf/list"));
        // The new name is the sign that the reply has been handled. Without this wait the checks
        // below could pass on the old state.
        QTRY_COMPARE(documents->item(0, 0)->text(), QString("Renamed.pdf"));

        QCOMPARE(documents->currentRow(), 0);
        QCOMPARE(window->selId(), QString("d-1"));
        QCOMPARE(strip(*window)->model()->rowCount(), 3);
        QVERIFY(!preview(*window)->picture().isNull());
    }

    // Every key sequence the platform gives the standard key, pressed in the document table.
    void toolBarShortcuts_triggerTheirActions_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QKeySequence>("keys");
        // The bindings differ between platforms, so the rows are made at run time and named after
        // the keys they press.
        for (const QKeySequence &keys : QKeySequence::keyBindings(QKeySequence::Open))
            QTest::addRow("Open PDF..., %s", qPrintable(keys.toString())) << "Open PDF..." << keys;
        for (const QKeySequence &keys : QKeySequence::keyBindings(QKeySequence::Refresh))
            QTest::addRow("Refresh, %s", qPrintable(keys.toString())) << "Refresh" << keys;
    }
    void toolBarShortcuts_triggerTheirActions()
    {
        QFETCH(QString, action);
        QFETCH(QKeySequence, keys);

        serveList(*service, {pdf("d-1", "Report.pdf", 0)});
        QVERIFY(openWindow());
        // Waits for the first list, so that its request is not counted among those the keys cause.
        QTRY_COMPARE(status(*window)->text(), QString("  1 PDF(s)"));
        // Shortcuts work only in the active window, and activation takes effect some time after
        // the call, hence the wait.
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window));
        // With the focus in the table the keys pass through it first, so a table that swallowed
        // them would fail the test.
        table(*window)->setFocus();
        QStringList dialogTitles;
        // Stands in for the file dialog, which would block the test: it notes the title and
        // returns at once.
        window->askForFile = [&dialogTitles](QFileDialog::AcceptMode, QWidget *,
                                             const QString &title, const QString &,
                                             const QString &) {
            dialogTitles.append(title);
            return QString();
        };
        QSignalSpy triggered(toolBarAction(*window, action), &QAction::triggered);

        const QList<QUrl> sent = urlsSentBy(*window, [&] { QTest::keySequence(window, keys); });
        // Exactly one trigger also shows that no other action claims the same keys, since Qt
        // treats a shared shortcut as ambiguous and triggers neither action.
        QCOMPARE(triggered.size(), 1);
        if (action == "Refresh") {
            QCOMPARE(sent.size(), 1);
            QCOMPARE(sent.first().path(), QString("/api/pdf/list"));
            QVERIFY(dialogTitles.isEmpty());
        } else {
            // Open has to get as far as asking for a file, and without a chosen file it must send
            // nothing.
            QCOMPARE(dialogTitles, QStringList{"Open PDF"});
            QVERIFY(sent.isEmpty());
        }
    }

    void selId_data()
    {
        QTest::addColumn<int>("row");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("statusText");

        QTest::newRow("no current row") << -1 << QString() << "  Select a PDF";
        QTest::newRow("current row") << 1 << "d-2"
                                     << "  3 PDF(s)";
        // The third entry's id is the number 7, which reads as empty. The status line keeps the
        // count, so an empty id alone does not mean that no row is current.
        QTest::newRow("current row whose id was not a string") << 2 << QString() << "  3 PDF(s)";
    }
    void selId()
    {
        QFETCH(int, row);
        QFETCH(QString, id);
        QFETCH(QString, statusText);

        serveList(*service, {pdf("d-1", "One", 1), pdf("d-2", "Two", 1),
                             QJsonObject{{"id", 7}, {"title", "Three"}, {"pages", 1}}});
        QVERIFY(openWindow());
        QTRY_COMPARE(table(*window)->rowCount(), 3);
        // Row -1 leaves no current cell. Column 2 is used on purpose of the check that any cell of
        // a row stands for its document, not just the name.
        table(*window)->setCurrentCell(row, 2);

        QCOMPARE(window->selId(), id);
        // Read after selId(), so that a message put there by the call is seen.
        QCOMPARE(status(*window)->text(), statusText);
    }

    void page_isTheBoxMinusOne_data()
    {
        QTest::addColumn<int>("box");
        QTest::addColumn<int>("page");
        QTest::newRow("first page") << 1 << 0;
        QTest::newRow("fifth page") << 5 << 4;
        // The largest value equals the page count of the document served below, so it names the
        // last page and not one beyond it.
        QTest::newRow("last page") << 20000 << 19999;
    }
    void page_isTheBoxMinusOne()
    {
        QFETCH(int, box);
        QFETCH(int, page);
        serveList(*service, {pdf("d-1", "Long.pdf", 20000)});
        QVERIFY(openWindow());
        QTRY_COMPARE(table(*window)->rowCount(), 1);
        // A document has to be current before the box is set, because its page count decides which
        // pages exist.
        table(*window)->setCurrentCell(0, 0);
        // The box counts from 1 and page() from 0; a newly selected document starts at page 0.
        QCOMPARE(window->page(), 0);
        pageBox(*window)->setValue(box);
        QCOMPARE(window->page(), page);
    }
};

QTEST_MAIN(TestDocumentList)
#include "tst_documentlist.moc"
