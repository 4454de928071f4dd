/*
 * Drives the main window's search field against a fake service and checks which table rows stay
 * visible, which note takes the table's place and what happens to the selection. The service
 * builds its list reply from a member that init() resets, so a test changes that member before it
 * opens or refreshes the window. After a refresh the test waits for the replies to finish before
 * it looks at the window.
 */
#include "windowtest.h"

#include <QLineEdit>
#include <QStackedWidget>
#include <QtTest>

using namespace WindowFixture;

namespace {

// What the table area says instead of the table; empty while the table is shown.
QString emptyNote(const MainWindow &window)
{
    // The table and the note take turns in one stacked area.
    const auto *area = qobject_cast<const QStackedWidget *>(table(window)->parentWidget());
    if (area->currentWidget() == table(window))
        return QString();
    // A label gives its text; anything else gives a text no test expects, so the comparison fails
    // instead of reading through a null pointer.
    const auto *note = qobject_cast<const QLabel *>(area->currentWidget());
    return note ? note->text() : QStringLiteral("(something else)");
}

const QJsonArray kLibrary{pdf("d-1", "Annual Report.pdf", 3), pdf("d-2", "Invoice 7.pdf", 1),
                          pdf("d-3", "report-draft.pdf", 2)};

} // namespace

class TestDocumentSearch : public WindowTest {
    Q_OBJECT

public:
    TestDocumentSearch() : WindowTest(QStringLiteral("tok-search")) {}

private:
    QJsonArray listed;

    bool openWindow(const QString &expectedStatus)
    {
        return WindowTest::openWindow(Opening().status(expectedStatus).settled());
    }

    void refreshAndWait()
    {
        // Taking the count before the trigger makes the wait fit any number of earlier requests.
        // The second wait is needed because a request that has reached the service may not have
        // been answered yet.
        const int before = listRequests();
        toolBarAction(*window, "Refresh")->trigger();
        QTRY_COMPARE(listRequests(), before + 1);
        QTRY_COMPARE(openReplies(*window), 0);
    }

private slots:
    void init()
    {
        WindowTest::init();
        // Qt Test runs all tests on one object, so a list set by an earlier test would still be
        // here.
        listed = kLibrary;
        service->on("GET", "/api/pdf/list", [this](const FakeService::Request &) {
            return FakeService::Reply::json(QJsonDocument(QJsonObject{{"pdfs", listed}}));
        });
        servePageImages(*service);
    }

    void typing_hidesRowsWhoseNameDoesNotMatch_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QStringList>("shown");
        QTest::addColumn<QString>("note");

        const QStringList all{"Annual Report.pdf", "Invoice 7.pdf", "report-draft.pdf"};
        QTest::newRow("nothing typed") << "" << all << "";
        QTest::newRow("any case, service's order kept")
            << "REPORT" << QStringList{"Annual Report.pdf", "report-draft.pdf"} << "";
        QTest::newRow("part of a word") << "voice" << QStringList{"Invoice 7.pdf"} << "";
        // Trimmed to "7" this finds "Invoice 7.pdf"; with its spaces kept it would match nothing.
        QTest::newRow("spaces around ignored") << "  7 " << QStringList{"Invoice 7.pdf"} << "";
        QTest::newRow("every name") << ".pdf" << all << "";
        QTest::newRow("no hit") << "budget" << QStringList() << "No PDF name contains \"budget\"";
    }
    void typing_hidesRowsWhoseNameDoesNotMatch()
    {
        QFETCH(QString, typed);
        QFETCH(QStringList, shown);
        QFETCH(QString, note);

        QVERIFY(openWindow("  3 PDF(s)"));
        QTest::keyClicks(searchField(*window), typed);
        // There is no wait here: the rows must be filtered by the time the key events return.
        QCOMPARE(shownNames(*window), shown);
        QCOMPARE(emptyNote(*window), note);

        // Clearing the field shows every row again.
        searchField(*window)->clear();
        QCOMPARE(shownNames(*window).size(), 3);
        QCOMPARE(emptyNote(*window), QString());
    }

    void filter_holdsAcrossReloads()
    {
        QVERIFY(openWindow("  3 PDF(s)"));
        QTest::keyClicks(searchField(*window), "report");
        // Row numbers count hidden rows: "Invoice 7.pdf" is hidden at row 1, so row 2 is still
        // d-3.
        table(*window)->setCurrentCell(2, 0);

        listed = QJsonArray{pdf("d-4", "Report 2025.pdf", 1), kLibrary.at(1), kLibrary.at(2),
                            pdf("d-5", "Notes.pdf", 1)};
        refreshAndWait();
        QCOMPARE(searchField(*window)->text(), QString("report"));
        QCOMPARE(shownNames(*window), QStringList({"Report 2025.pdf", "report-draft.pdf"}));
        QCOMPARE(window->selId(), QString("d-3"));
        // The status counts the whole list, 4, not the 2 rows the filter lets through.
        QCOMPARE(status(*window)->text(), QString("  4 PDF(s)"));

        // A reload that leaves nothing to show says so.
        listed = QJsonArray{kLibrary.at(1)};
        refreshAndWait();
        QCOMPARE(shownNames(*window), QStringList());
        QCOMPARE(emptyNote(*window), QString("No PDF name contains \"report\""));
    }

    void emptyLibrary_saysSo()
    {
        listed = QJsonArray();
        QVERIFY(openWindow("  0 PDF(s)"));
        QCOMPARE(emptyNote(*window), QString("No PDFs yet: open one or drop it onto the window"));
        // A search in an empty library still says the library is empty.
        QTest::keyClicks(searchField(*window), "x");
        QCOMPARE(emptyNote(*window), QString("No PDFs yet: open one or drop it onto the window"));

        // No name in kLibrary contains an "x", so with the field left as it was the reload would
        // show no rows.
        searchField(*window)->clear();
        listed = kLibrary;
        refreshAndWait();
        QCOMPARE(emptyNote(*window), QString());
        QCOMPARE(shownNames(*window).size(), 3);
    }

    // A document the filter hides is no longer the one commands act on, and its pages go.
    void hidingTheSelectedDocument_clearsTheSelection()
    {
        QVERIFY(openWindow("  3 PDF(s)"));
        table(*window)->setCurrentCell(1, 0);
        // Wait for a page picture first, so that the checks below prove the pages were removed,
        // not that they never came.
        QTRY_VERIFY(!preview(*window)->picture().isNull());

        QTest::keyClicks(searchField(*window), "report");
        QCOMPARE(table(*window)->currentRow(), -1);
        QCOMPARE(window->selId(), QString());
        QCOMPARE(preview(*window)->text(), QString("Select a PDF to preview its pages"));
        QCOMPARE(strip(*window)->model()->rowCount(), 0);
    }
};

QTEST_MAIN(TestDocumentSearch)
#include "tst_documentsearch.moc"
