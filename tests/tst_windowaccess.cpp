// The window as a new user and assistive technology meet it: the table readable at the start
// size, every view reached with Tab, the strip driven by keys, and a preview that says what it
// shows through the accessibility interface.
#include "windowtest.h"

#include <QAccessible>
#include <QLineEdit>
#include <QProgressBar>
#include <QScrollBar>
#include <QtTest>

using namespace WindowFixture;

namespace {

// Rows of the table that the user sees whole.
int wholeRowsShown(const QTableWidget &table)
{
    const QRect room = table.viewport()->rect();
    int whole = 0;
    // A row cut off at the viewport's edge adds 0 and a whole one adds 1; the cell in column 0
    // stands for its row.
    for (int row = 0; row < table.rowCount(); ++row)
        whole += room.contains(table.visualRect(table.model()->index(row, 0)));
    return whole;
}

QString accessibleName(QWidget *widget)
{
    return QAccessible::queryAccessibleInterface(widget)->text(QAccessible::Name);
}

QAccessible::Role accessibleRole(QWidget *widget)
{
    return QAccessible::queryAccessibleInterface(widget)->role();
}

} // namespace

class TestWindowAccess : public WindowTest {
    Q_OBJECT

public:
    TestWindowAccess() : WindowTest(QStringLiteral("tok-access")) {}

private:
    // Serves documents d1, d2 and so on, three pages each, before the window is made, so that its
    // first request for the list already gets them. This function hides the overloads of
    // WindowTest, hence the qualified call.
    void openWindow(int documents)
    {
        QJsonArray pdfs;
        for (int index = 1; index <= documents; ++index)
            pdfs.append(
                pdf(QStringLiteral("d%1").arg(index), QStringLiteral("Report %1").arg(index), 3));
        serveList(*service, pdfs);
        QVERIFY(WindowTest::openWindow(Opening().rows(documents)));
    }

private slots:
    void init()
    {
        // The base init() makes the service, so it must run before page images can be set on it.
        WindowTest::init();
        servePageImages(*service);
    }

    void startSize_tableShowsFourWholeRows()
    {
        openWindow(8);
        QCOMPARE(window->size(), QSize(1040, 680));
        QVERIFY(searchField(*window)->isVisible());
        // Rows get their places only after the list has arrived and been laid out, so the count is
        // taken again until it reaches four.
        QTRY_VERIFY2(wholeRowsShown(*table(*window)) >= 4,
                     qPrintable(QString::number(wholeRowsShown(*table(*window)))));
        // The room came from the preview's area; the strip keeps its height, and a page still
        // gets its least height in the preview, which scrolls it.
        QCOMPARE(strip(*window)->height(), 150);
        PagePreview *area = preview(*window);
        QVERIFY(area->height() < PagePreview::kMinimumPictureHeight);
        // The reply must be set before the row is chosen, since choosing it asks for the page. The
        // picture is wide and low, so its own shape asks for little height.
        service->on("GET", "/api/pdf/d1/preview/0", FakeService::Reply::png(760, 200));
        table(*window)->setCurrentCell(0, 0);
        QTRY_VERIFY(!area->picture().isNull());
        QCOMPARE(area->widget()->height(), PagePreview::kMinimumPictureHeight);
        QVERIFY(area->verticalScrollBar()->maximum() > 0);
    }

    void tab_visitsEveryView()
    {
        openWindow(2);
        QWidget *order[] = {preview(*window), strip(*window), searchField(*window), table(*window)};
        // Each pass tries one pair of neighbours both ways, Tab forward and Backtab back. Three
        // passes cover the four views, and setting the focus anew keeps each pass independent of
        // the one before.
        for (int index = 0; index < 3; ++index) {
            order[index]->setFocus(Qt::TabFocusReason);
            // A widget gets the focus only once its window is active, so this is waited for; the
            // key clicks below take effect before keyClick() returns.
            QTRY_COMPARE(QApplication::focusWidget(), order[index]);
            QTest::keyClick(order[index], Qt::Key_Tab);
            QCOMPARE(QApplication::focusWidget(), order[index + 1]);
            QTest::keyClick(order[index + 1], Qt::Key_Backtab);
            QCOMPARE(QApplication::focusWidget(), order[index]);
        }
    }

    // The arrows move the target page, and Return makes the target the one page selected.
    void stripKeys_moveTheTargetAndSelect()
    {
        openWindow(1);
        table(*window)->setCurrentCell(0, 0);
        QTRY_COMPARE(strip(*window)->model()->rowCount(), 3);
        PageStripView *pages = strip(*window);
        pages->setFocus();

        // The box counts pages from 1, the strip's rows from 0. From page 1, Right gives box 2;
        // Shift+Right gives box 3 and selects rows 1 and 2; Return keeps only row 2; Left goes
        // back to box 2 and row 1.
        QTest::keyClick(pages, Qt::Key_Right);
        QCOMPARE(pageBox(*window)->value(), 2);
        QTest::keyClick(pages, Qt::Key_Right, Qt::ShiftModifier);
        QCOMPARE(pageBox(*window)->value(), 3);
        QCOMPARE(pages->selectedRows(), QList<int>({1, 2}));
        QTest::keyClick(pages, Qt::Key_Return);
        QCOMPARE(pages->selectedRows(), QList<int>({2}));
        QCOMPARE(pageBox(*window)->value(), 3);
        QTest::keyClick(pages, Qt::Key_Left);
        QCOMPARE(pageBox(*window)->value(), 2);
        QCOMPARE(pages->selectedRows(), QList<int>({1}));
    }

    // Controls that show no label of their own still have a name to be read by.
    void controls_haveNames()
    {
        openWindow(1);
        QCOMPARE(accessibleName(table(*window)), QString("Documents"));
        QCOMPARE(accessibleName(searchField(*window)), QString("Find documents"));
        QCOMPARE(accessibleName(strip(*window)), QString("Pages"));
        QCOMPARE(accessibleName(pageBox(*window)), QString("Target page"));
        QCOMPARE(accessibleName(window->findChild<QProgressBar *>()), QString("Transfers"));
    }

    void preview_saysWhatItShows()
    {
        // Paths count pages from 0, so preview/1 is page 2. Only the body of its 760 wide picture
        // is held back, so the test decides when loading ends; other widths on the same path are
        // sent whole.
        service->on("GET", "/api/pdf/d1/preview/1", [](const FakeService::Request &request) {
            FakeService::Reply reply = FakeService::Reply::png(76, 98);
            if (request.target.endsWith("?w=760"))
                reply.bodyBytesFirst = 0;
            return reply;
        });
        service->on("GET", "/api/pdf/d1/preview/2", FakeService::Reply::png(76, 98, 404));
        openWindow(1);
        PagePreview *shown = preview(*window);
        QCOMPARE(accessibleName(shown), QString("Select a PDF to preview its pages"));
        QCOMPARE(accessibleRole(shown), QAccessible::StaticText);

        table(*window)->setCurrentCell(0, 0);
        QTRY_COMPARE(accessibleName(shown), QString("Page 1 of 3"));
        QCOMPARE(accessibleRole(shown), QAccessible::Graphic);
        // Copies of a QImage share their cache key, so an equal key later shows that the picture
        // was not replaced.
        const QImage firstPage = shown->picture();

        // Loading says so, and the page shown stays until the next one arrives.
        pageBox(*window)->setValue(2);
        QCOMPARE(accessibleName(shown), QString("Page 2 of 3, loading"));
        // The request must have reached the service before its held body can be sent.
        QTRY_VERIFY(imageTargets(*service, "760").contains("/api/pdf/d1/preview/1?w=760"));
        QCOMPARE(shown->picture().cacheKey(), firstPage.cacheKey());
        QCOMPARE(accessibleRole(shown), QAccessible::Graphic);
        service->sendHeldBody("/api/pdf/d1/preview/1");
        QTRY_COMPARE(accessibleName(shown), QString("Page 2 of 3"));

        // Page 3 is preview/2, which answers 404, so a message takes the picture's place and the
        // role goes back from Graphic to StaticText.
        pageBox(*window)->setValue(3);
        QTRY_COMPARE(accessibleName(shown), QString("Preview unavailable"));
        QCOMPARE(accessibleRole(shown), QAccessible::StaticText);
    }

    void preview_describesTheBoxesDrawn()
    {
        service->on("GET", "/api/pdf/d1/preview/0", [](const FakeService::Request &) {
            FakeService::Reply reply = FakeService::Reply::png(760, 983);
            // 760 * 792 / 612 is about 983, so the picture has the proportions of the page size
            // given here.
            reply.headers.append({QByteArray("Corvane-Page-Size"), QByteArray("612x792")});
            return reply;
        });
        openWindow(1);
        table(*window)->setCurrentCell(0, 0);
        PagePreview *shown = preview(*window);
        QTRY_VERIFY(shown->canDraw());
        QAccessibleInterface *access = QAccessible::queryAccessibleInterface(shown);
        QCOMPARE(access->text(QAccessible::Description), QString());

        QWidget *page = shown->widget();
        const QPoint corner = page->rect().center() - QPoint(100, 100);
        // Each drag covers 40 by 30, and the second starts 60 lower: they span 0 to 30 and 60 to
        // 90 below the corner, so the two boxes stay apart.
        for (int box = 0; box < 2; ++box) {
            const QPoint start = corner + QPoint(0, 60 * box);
            QTest::mousePress(page, Qt::LeftButton, Qt::ShiftModifier, start);
            QTest::mouseMove(page, start + QPoint(40, 30));
            QTest::mouseRelease(page, Qt::LeftButton, Qt::ShiftModifier, start + QPoint(40, 30));
        }
        QCOMPARE(shown->boxesInPoints().size(), 2);
        QCOMPARE(access->text(QAccessible::Description), QString("2 box(es) drawn for redaction"));
    }
};

QTEST_MAIN(TestWindowAccess)
#include "tst_windowaccess.moc"
