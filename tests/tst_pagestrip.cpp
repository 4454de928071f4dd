#include "pagecolours.h"
#include "pagestripmodel.h"
#include "pagestripview.h"

#include <QScrollBar>
#include <QSignalSpy>
#include <QtTest>

namespace {

QImage thumbnail(int width = 120)
{
    QImage image(width, width * 4 / 3, QImage::Format_RGB32);
    image.fill(Qt::darkGray);
    return image;
}

QList<int> pagesOf(const QSignalSpy &spy)
{
    QList<int> pages;
    for (const QList<QVariant> &call : spy)
        pages += call.at(0).value<QList<int>>();
    return pages;
}

QPalette darkPalette()
{
    QPalette palette;
    palette.setColor(QPalette::Window, QColor(0x2b, 0x2b, 0x2b));
    palette.setColor(QPalette::WindowText, QColor(0xee, 0xee, 0xee));
    palette.setColor(QPalette::Base, QColor(0x1e, 0x1f, 0x22));
    palette.setColor(QPalette::Text, QColor(0xf0, 0xf0, 0xf0));
    return palette;
}

// A strip of 600 px: six items in view, so one more to the left and three to the right at most.
struct Strip {
    PageStripModel model;
    PageStripView view;
    QSignalSpy wanted{&model, &PageStripModel::thumbnailsWanted};
    QSignalSpy unwanted{&model, &PageStripModel::thumbnailsUnwanted};

    explicit Strip(int pages)
    {
        view.setStripModel(&model);
        view.resize(600 + 2 * view.frameWidth(), view.height());
        model.setPageCount(pages);
        view.show();
    }

    QPoint centreOf(int row) const { return view.visualRect(model.index(row)).center(); }
};

} // namespace

class TestPageStrip : public QObject {
    Q_OBJECT
private slots:
    void longStrip_wantsThePagesInViewThenTheMarginNearestFirst()
    {
        Strip strip(20000);
        QVERIFY(QTest::qWaitForWindowExposed(&strip.view));
        QTRY_VERIFY(!strip.wanted.isEmpty());

        // The six in view; nothing else of the 20,000 while they are on their way.
        QCOMPARE(pagesOf(strip.wanted), (QList<int>{0, 1, 2, 3, 4, 5}));
        QCOMPARE(strip.wanted.first().at(1).toInt(), PageStripModel::kThumbnailWidth);

        // Once each of them has come or failed, the three beyond the right edge.
        strip.wanted.clear();
        for (int page = 0; page < 5; ++page)
            strip.model.setThumbnail(page, thumbnail());
        QVERIFY(strip.wanted.isEmpty());
        strip.model.setThumbnailFailed(5);
        QCOMPARE(pagesOf(strip.wanted), (QList<int>{6, 7, 8}));
    }

    // A new document shown at its target page asks for nothing where the strip stood before.
    void newPages_wantOnlyTheTargetsView()
    {
        Strip strip(200);
        QVERIFY(QTest::qWaitForWindowExposed(&strip.view));
        QScrollBar *bar = strip.view.horizontalScrollBar();
        QTRY_VERIFY(bar->maximum() > 0);
        bar->setValue(bar->maximum());
        strip.wanted.clear();

        strip.model.setPageCount(1000);
        strip.view.setTargetRow(0);
        QTRY_VERIFY(!strip.wanted.isEmpty());
        QCOMPARE(pagesOf(strip.wanted), (QList<int>{0, 1, 2, 3, 4, 5}));
    }

    // A tall page comes narrower than asked; it is what the service draws at that width.
    void narrowerPicture_isNotAskedForAgain()
    {
        PageStripModel model;
        model.setPageCount(10);
        model.setVisibleRows(0, 1);
        QSignalSpy wanted(&model, &PageStripModel::thumbnailsWanted);
        model.setThumbnail(0, thumbnail(40));
        model.setThumbnail(1, thumbnail(40));
        model.setVisibleRows(0, 1);
        QCOMPARE(pagesOf(wanted), (QList<int>{2}));
    }

    void fastScroll_dropsThePassedWishesAndWantsOnlyTheNewView()
    {
        Strip strip(20000);
        QVERIFY(QTest::qWaitForWindowExposed(&strip.view));
        QTRY_VERIFY(!strip.wanted.isEmpty());
        strip.model.setThumbnail(0, thumbnail());
        strip.wanted.clear();

        QScrollBar *bar = strip.view.horizontalScrollBar();
        QTRY_VERIFY(bar->maximum() > 0);
        bar->setValue(bar->maximum());

        // Pages 1 to 5 were asked for and never came: those wishes are withdrawn.
        QCOMPARE(pagesOf(strip.unwanted), (QList<int>{1, 2, 3, 4, 5}));
        const QList<int> pages = pagesOf(strip.wanted);
        QVERIFY(!pages.isEmpty());
        QCOMPARE(pages.first(), 19994);
        QVERIFY2(*std::min_element(pages.begin(), pages.end()) >= 19991,
                 qPrintable(QString::number(pages.first())));
        QVERIFY(pages.size() <= 12);
        // The picture that arrived is no longer held once its page is far from the view.
        QVERIFY(strip.model.data(strip.model.index(0), Qt::DecorationRole).isNull());

        // Scrolling back asks for page 0 again.
        strip.wanted.clear();
        bar->setValue(0);
        QVERIFY(pagesOf(strip.wanted).contains(0));
    }

    void thumbnail_forAPageFarFromTheView_isNotKept()
    {
        Strip strip(500);
        QVERIFY(QTest::qWaitForWindowExposed(&strip.view));
        strip.model.setThumbnail(400, thumbnail());
        strip.model.setThumbnail(2, thumbnail());
        QVERIFY(strip.model.data(strip.model.index(400), Qt::DecorationRole).isNull());
        QVERIFY(!strip.model.data(strip.model.index(2), Qt::DecorationRole).isNull());
    }

    void failedThumbnail_isNotAskedForAgainWhileNearTheView()
    {
        Strip strip(50);
        QVERIFY(QTest::qWaitForWindowExposed(&strip.view));
        QTRY_VERIFY(!strip.wanted.isEmpty());
        strip.model.setThumbnailFailed(2);
        strip.wanted.clear();

        strip.view.horizontalScrollBar()->setValue(50);
        QVERIFY(!pagesOf(strip.wanted).contains(2));
    }

    void thumbnailWidth_followsTheDevicePixelRatio_data()
    {
        QTest::addColumn<qreal>("ratio");
        QTest::addColumn<int>("width");
        QTest::newRow("1x") << 1.0 << 120;
        QTest::newRow("1.25x") << 1.25 << 150;
        QTest::newRow("1.5x") << 1.5 << 180;
        QTest::newRow("2x") << 2.0 << 240;
        QTest::newRow("3x") << 3.0 << 360;
    }
    void thumbnailWidth_followsTheDevicePixelRatio()
    {
        QFETCH(qreal, ratio);
        QFETCH(int, width);
        PageStripModel model;
        model.setPageCount(10);
        model.setVisibleRows(0, 3);
        QSignalSpy wanted(&model, &PageStripModel::thumbnailsWanted);

        model.setDevicePixelRatio(ratio);
        if (width == PageStripModel::kThumbnailWidth) {
            QVERIFY(wanted.isEmpty());
            return;
        }
        // The pictures at the old width are asked for again, sharper.
        QCOMPARE(wanted.size(), 1);
        QCOMPARE(wanted.first().at(1).toInt(), width);
        QCOMPARE(wanted.first().at(0).value<QList<int>>(), (QList<int>{0, 1, 2, 3}));
    }

    void movedOrder_data()
    {
        QTest::addColumn<QList<int>>("rows");
        QTest::addColumn<int>("gap");
        QTest::addColumn<QList<int>>("order");
        QTest::newRow("one page forward") << QList<int>{1} << 4 << QList<int>{0, 2, 3, 1, 4, 5};
        QTest::newRow("one page backward") << QList<int>{4} << 1 << QList<int>{0, 4, 1, 2, 3, 5};
        QTest::newRow("to the end") << QList<int>{0} << 6 << QList<int>{1, 2, 3, 4, 5, 0};
        QTest::newRow("to the start") << QList<int>{5} << 0 << QList<int>{5, 0, 1, 2, 3, 4};
        QTest::newRow("several apart, forward")
            << QList<int>{0, 2} << 5 << QList<int>{1, 3, 4, 0, 2, 5};
        QTest::newRow("several apart, backward")
            << QList<int>{3, 5} << 1 << QList<int>{0, 3, 5, 1, 2, 4};
        QTest::newRow("several around the gap")
            << QList<int>{1, 4} << 3 << QList<int>{0, 2, 1, 4, 3, 5};
        QTest::newRow("onto itself") << QList<int>{2} << 3 << QList<int>{0, 1, 2, 3, 4, 5};
    }
    void movedOrder()
    {
        QFETCH(QList<int>, rows);
        QFETCH(int, gap);
        QFETCH(QList<int>, order);
        QCOMPARE(PageStripModel::movedOrder({0, 1, 2, 3, 4, 5}, rows, gap), order);
    }

    void steppedOrder_data()
    {
        QTest::addColumn<QList<int>>("rows");
        QTest::addColumn<int>("step");
        QTest::addColumn<QList<int>>("order");
        QTest::newRow("left") << QList<int>{3} << -1 << QList<int>{0, 1, 3, 2, 4, 5};
        QTest::newRow("right") << QList<int>{3} << 1 << QList<int>{0, 1, 2, 4, 3, 5};
        QTest::newRow("run left") << QList<int>{2, 3} << -1 << QList<int>{0, 2, 3, 1, 4, 5};
        QTest::newRow("run right") << QList<int>{2, 3} << 1 << QList<int>{0, 1, 4, 2, 3, 5};
        QTest::newRow("apart left") << QList<int>{1, 4} << -1 << QList<int>{1, 0, 2, 4, 3, 5};
        QTest::newRow("apart right") << QList<int>{1, 4} << 1 << QList<int>{0, 2, 1, 3, 5, 4};
        QTest::newRow("at the start") << QList<int>{0, 3} << -1 << QList<int>{0, 1, 2, 3, 4, 5};
        QTest::newRow("at the end") << QList<int>{5} << 1 << QList<int>{0, 1, 2, 3, 4, 5};
    }
    void steppedOrder()
    {
        QFETCH(QList<int>, rows);
        QFETCH(int, step);
        QFETCH(QList<int>, order);
        QCOMPARE(PageStripModel::steppedOrder({0, 1, 2, 3, 4, 5}, rows, step), order);
    }

    void clicks_selectPagesAndTheLastClickedIsTheTarget()
    {
        Strip strip(6);
        QVERIFY(QTest::qWaitForWindowExposed(&strip.view));
        QSignalSpy target(&strip.view, &PageStripView::targetRowChanged);
        QWidget *viewport = strip.view.viewport();

        QTest::mouseClick(viewport, Qt::LeftButton, {}, strip.centreOf(1));
        QTest::mouseClick(viewport, Qt::LeftButton, Qt::ShiftModifier, strip.centreOf(3));
        QCOMPARE(strip.view.selectedRows(), (QList<int>{1, 2, 3}));
        QCOMPARE(target.last().at(0).toInt(), 3);

        QTest::mouseClick(viewport, Qt::LeftButton, Qt::ControlModifier, strip.centreOf(5));
        QTest::mouseClick(viewport, Qt::LeftButton, Qt::ControlModifier, strip.centreOf(2));
        QCOMPARE(strip.view.selectedRows(), (QList<int>{1, 3, 5}));
        QCOMPARE(target.last().at(0).toInt(), 2);

        QTest::keyClick(&strip.view, Qt::Key_A, Qt::ControlModifier);
        QCOMPARE(strip.view.selectedRows(), (QList<int>{0, 1, 2, 3, 4, 5}));

        // A plain click inside the selection picks that page alone.
        QTest::mouseClick(viewport, Qt::LeftButton, {}, strip.centreOf(3));
        QCOMPARE(strip.view.selectedRows(), (QList<int>{3}));
        QCOMPARE(target.last().at(0).toInt(), 3);
    }

    // Shift-click selects from the page picked last, however it was picked; an older click
    // elsewhere must not widen the range (Delete would then take pages the user never chose).
    void shiftClick_extendsFromThePagePickedLast_data()
    {
        QTest::addColumn<bool>("pickedByClickInsideSelection");
        QTest::newRow("plain click inside a selection") << true;
        QTest::newRow("target set by the window") << false;
    }
    void shiftClick_extendsFromThePagePickedLast()
    {
        QFETCH(bool, pickedByClickInsideSelection);
        Strip strip(8);
        QVERIFY(QTest::qWaitForWindowExposed(&strip.view));
        QWidget *viewport = strip.view.viewport();
        QTest::mouseClick(viewport, Qt::LeftButton, {}, strip.centreOf(1));
        QTest::keyClick(&strip.view, Qt::Key_A, Qt::ControlModifier);

        if (pickedByClickInsideSelection)
            QTest::mouseClick(viewport, Qt::LeftButton, {}, strip.centreOf(4));
        else
            strip.view.setTargetRow(4);
        QCOMPARE(strip.view.selectedRows(), (QList<int>{4}));
        QTest::mouseClick(viewport, Qt::LeftButton, Qt::ShiftModifier, strip.centreOf(6));

        QCOMPARE(strip.view.selectedRows(), (QList<int>{4, 5, 6}));
        QCOMPARE(strip.view.currentIndex().row(), 6);
    }

    void drag_sendsTheNewOrderAndShowsItRenumbered_data()
    {
        QTest::addColumn<QList<int>>("selected");
        QTest::addColumn<int>("grabbed");
        QTest::addColumn<int>("dropOnRow");
        QTest::addColumn<QList<int>>("order");
        QTest::addColumn<int>("targetRow");
        // Dropping on the right half of a row lands after it.
        QTest::newRow("forward") << QList<int>{1} << 1 << 3 << QList<int>{0, 2, 3, 1, 4, 5} << 3;
        QTest::newRow("backward") << QList<int>{4} << 4 << 0 << QList<int>{0, 4, 1, 2, 3, 5} << 1;
        QTest::newRow("several") << QList<int>{0, 2} << 2 << 4 << QList<int>{1, 3, 4, 0, 2, 5} << 4;
    }
    void drag_sendsTheNewOrderAndShowsItRenumbered()
    {
        QFETCH(QList<int>, selected);
        QFETCH(int, grabbed);
        QFETCH(int, dropOnRow);
        QFETCH(QList<int>, order);
        QFETCH(int, targetRow);
        Strip strip(6);
        QVERIFY(QTest::qWaitForWindowExposed(&strip.view));
        QWidget *viewport = strip.view.viewport();
        for (int row : selected)
            QTest::mouseClick(viewport, Qt::LeftButton, Qt::ControlModifier, strip.centreOf(row));
        QSignalSpy reorder(&strip.view, &PageStripView::reorderRequested);
        QSignalSpy target(&strip.view, &PageStripView::targetRowChanged);

        const QPoint drop = strip.centreOf(dropOnRow) + QPoint(20, 0);
        QTest::mousePress(viewport, Qt::LeftButton, {}, strip.centreOf(grabbed));
        QTest::mouseMove(viewport, strip.centreOf(grabbed) + QPoint(30, 0));
        QVERIFY(strip.view.isDragging());
        QTest::mouseMove(viewport, drop);
        QTest::mouseRelease(viewport, Qt::LeftButton, {}, drop);

        QCOMPARE(reorder.size(), 1);
        QCOMPARE(reorder.first().at(0).value<QList<int>>(), order);
        QCOMPARE(strip.model.order(), order);
        QCOMPARE(strip.model.index(0).data().toString(), QStringLiteral("p.1"));
        QCOMPARE(strip.model.index(targetRow).data(PageStripModel::PageRole).toInt(), grabbed);
        // The dragged page stays the target, at its new place, and the moved pages stay selected.
        QCOMPARE(target.last().at(0).toInt(), targetRow);
        QCOMPARE(strip.view.currentIndex().row(), targetRow);
        QList<int> selectedPages;
        for (int row : strip.view.selectedRows())
            selectedPages.append(strip.model.order().at(row));
        std::sort(selectedPages.begin(), selectedPages.end());
        QCOMPARE(selectedPages, selected.isEmpty() ? QList<int>{grabbed} : selected);
    }

    void escape_cancelsADrag()
    {
        Strip strip(6);
        QVERIFY(QTest::qWaitForWindowExposed(&strip.view));
        QWidget *viewport = strip.view.viewport();
        QTest::mouseClick(viewport, Qt::LeftButton, {}, strip.centreOf(1));
        QSignalSpy reorder(&strip.view, &PageStripView::reorderRequested);

        QTest::mousePress(viewport, Qt::LeftButton, {}, strip.centreOf(1));
        QTest::mouseMove(viewport, strip.centreOf(4) + QPoint(10, 0));
        QVERIFY(strip.view.isDragging());
        // On the right half of p.5 the drop indicator stands between p.5 and p.6.
        const QColor highlight = strip.view.palette().color(QPalette::Highlight);
        QCOMPARE(viewport->grab().toImage().pixelColor(500, 60), highlight);

        QTest::keyClick(&strip.view, Qt::Key_Escape);
        QVERIFY(!strip.view.isDragging());
        QVERIFY(viewport->grab().toImage().pixelColor(500, 60) != highlight);
        QTest::mouseMove(viewport, strip.centreOf(5));
        QTest::mouseRelease(viewport, Qt::LeftButton, {}, strip.centreOf(5));

        QVERIFY(reorder.isEmpty());
        QCOMPARE(strip.model.order(), (QList<int>{0, 1, 2, 3, 4, 5}));
        QCOMPARE(strip.view.selectedRows(), (QList<int>{1}));
    }

    void dragHeldAtTheEnd_scrollsTheStripAndDropsFarAway()
    {
        Strip strip(200);
        QVERIFY(QTest::qWaitForWindowExposed(&strip.view));
        QWidget *viewport = strip.view.viewport();
        QTest::mouseClick(viewport, Qt::LeftButton, {}, strip.centreOf(0));
        QSignalSpy reorder(&strip.view, &PageStripView::reorderRequested);

        const QPoint edge(viewport->width() - 5, 60);
        QTest::mousePress(viewport, Qt::LeftButton, {}, strip.centreOf(0));
        QTest::mouseMove(viewport, edge);
        QTRY_VERIFY(strip.view.horizontalScrollBar()->value() >= 1000);
        QTest::mouseRelease(viewport, Qt::LeftButton, {}, edge);

        QCOMPARE(reorder.size(), 1);
        const QList<int> order = reorder.first().at(0).value<QList<int>>();
        QVERIFY(order.indexOf(0) >= 10);
        QCOMPARE(strip.view.currentIndex().data(PageStripModel::PageRole).toInt(), 0);
    }

    void setTargetRow_selectsAndShowsThePageWithoutReportingIt()
    {
        Strip strip(20000);
        QVERIFY(QTest::qWaitForWindowExposed(&strip.view));
        QSignalSpy target(&strip.view, &PageStripView::targetRowChanged);
        strip.wanted.clear();

        strip.view.setTargetRow(15000);

        QVERIFY(target.isEmpty());
        QCOMPARE(strip.view.selectedRows(), (QList<int>{15000}));
        QCOMPARE(strip.view.currentIndex().row(), 15000);
        QVERIFY(strip.view.viewport()->rect().contains(
            strip.view.visualRect(strip.model.index(15000))));
        QTRY_VERIFY(pagesOf(strip.wanted).contains(15000));
    }

    void delete_asksToDeleteTheSelection()
    {
        Strip strip(6);
        QVERIFY(QTest::qWaitForWindowExposed(&strip.view));
        QTest::mouseClick(strip.view.viewport(), Qt::LeftButton, {}, strip.centreOf(1));
        QTest::mouseClick(strip.view.viewport(), Qt::LeftButton, Qt::ControlModifier,
                          strip.centreOf(4));
        QSignalSpy deletion(&strip.view, &PageStripView::deleteRequested);

        QTest::keyClick(&strip.view, Qt::Key_Delete);

        QCOMPARE(deletion.size(), 1);
        QCOMPARE(deletion.first().at(0).value<QList<int>>(), (QList<int>{1, 4}));
    }

    void ctrlArrows_moveTheSelectionOnePlaceAsOneReorder_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<QList<int>>("order");
        QTest::newRow("Ctrl+Left") << int(Qt::Key_Left) << QList<int>{0, 2, 3, 1, 4, 5};
        QTest::newRow("Ctrl+Right") << int(Qt::Key_Right) << QList<int>{0, 1, 4, 2, 3, 5};
    }
    void ctrlArrows_moveTheSelectionOnePlaceAsOneReorder()
    {
        QFETCH(int, key);
        QFETCH(QList<int>, order);
        Strip strip(6);
        QVERIFY(QTest::qWaitForWindowExposed(&strip.view));
        QTest::mouseClick(strip.view.viewport(), Qt::LeftButton, {}, strip.centreOf(2));
        QTest::mouseClick(strip.view.viewport(), Qt::LeftButton, Qt::ShiftModifier,
                          strip.centreOf(3));
        QSignalSpy reorder(&strip.view, &PageStripView::reorderRequested);

        QTest::keyClick(&strip.view, Qt::Key(key), Qt::ControlModifier);

        QCOMPARE(reorder.size(), 1);
        QCOMPARE(reorder.first().at(0).value<QList<int>>(), order);
        QCOMPARE(strip.model.order(), order);
    }

    void revertOrder_bringsBackTheOrderAndTheTarget()
    {
        Strip strip(6);
        QVERIFY(QTest::qWaitForWindowExposed(&strip.view));
        QTest::mouseClick(strip.view.viewport(), Qt::LeftButton, {}, strip.centreOf(1));
        QTest::keyClick(&strip.view, Qt::Key_Right, Qt::ControlModifier);
        QCOMPARE(strip.view.currentIndex().row(), 2);

        strip.model.revertOrder();

        QCOMPARE(strip.model.order(), (QList<int>{0, 1, 2, 3, 4, 5}));
        QCOMPARE(strip.view.currentIndex().row(), 1);
        QCOMPARE(strip.view.selectedRows(), (QList<int>{1}));
    }

    void acceptOrder_renumbersThePagesAndKeepsPicturesAndSelection()
    {
        Strip strip(6);
        QVERIFY(QTest::qWaitForWindowExposed(&strip.view));
        QTRY_VERIFY(!strip.wanted.isEmpty());
        for (int page : {0, 1, 2, 3})
            strip.model.setThumbnail(page, thumbnail());
        QTest::mouseClick(strip.view.viewport(), Qt::LeftButton, {}, strip.centreOf(1));
        QTest::keyClick(&strip.view, Qt::Key_Right, Qt::ControlModifier);
        strip.unwanted.clear();
        strip.wanted.clear();

        strip.model.acceptOrder();

        QCOMPARE(strip.model.order(), (QList<int>{0, 1, 2, 3, 4, 5}));
        QCOMPARE(strip.view.currentIndex().row(), 2);
        QCOMPARE(strip.view.selectedRows(), (QList<int>{2}));
        for (int row : {0, 1, 2, 3})
            QVERIFY(!strip.model.index(row).data(Qt::DecorationRole).isNull());
        // Pages 4 and 5 were asked for under the old numbering: asked for again under the new.
        QCOMPARE(pagesOf(strip.unwanted), (QList<int>{4, 5}));
        QCOMPARE(pagesOf(strip.wanted), (QList<int>{4, 5}));
        // Nothing left to go back to.
        strip.model.revertOrder();
        QCOMPARE(strip.model.order(), (QList<int>{0, 1, 2, 3, 4, 5}));
        QCOMPARE(strip.view.currentIndex().row(), 2);
    }

    void contextMenu_outsideTheSelection_selectsThatPage()
    {
        Strip strip(6);
        QVERIFY(QTest::qWaitForWindowExposed(&strip.view));
        QTest::mouseClick(strip.view.viewport(), Qt::LeftButton, {}, strip.centreOf(1));
        QTest::mouseClick(strip.view.viewport(), Qt::LeftButton, Qt::ControlModifier,
                          strip.centreOf(2));
        QSignalSpy menu(&strip.view, &PageStripView::contextMenuRequested);

        QContextMenuEvent inside(QContextMenuEvent::Mouse, strip.centreOf(2),
                                 strip.view.viewport()->mapToGlobal(strip.centreOf(2)));
        QApplication::sendEvent(strip.view.viewport(), &inside);
        QContextMenuEvent outside(QContextMenuEvent::Mouse, strip.centreOf(5),
                                  strip.view.viewport()->mapToGlobal(strip.centreOf(5)));
        QApplication::sendEvent(strip.view.viewport(), &outside);

        QCOMPARE(menu.size(), 2);
        QCOMPARE(menu.at(0).at(0).value<QList<int>>(), (QList<int>{1, 2}));
        QCOMPARE(menu.at(1).at(0).value<QList<int>>(), (QList<int>{5}));
    }

    void background_followsAPaletteOnlyWhenItIsDark_data()
    {
        QTest::addColumn<QPalette>("palette");
        QTest::addColumn<QColor>("background");
        QTest::newRow("light") << QPalette(Qt::white) << QColor(0xf5, 0xf6, 0xf8);
        QTest::newRow("dark") << darkPalette() << QColor(0x1e, 0x1f, 0x22);
    }
    void background_followsAPaletteOnlyWhenItIsDark()
    {
        QFETCH(QPalette, palette);
        QFETCH(QColor, background);
        Strip strip(2);
        strip.view.setPalette(palette);
        QVERIFY(QTest::qWaitForWindowExposed(&strip.view));

        // Right of the last of two pages the strip shows only its background.
        const QImage shown = strip.view.viewport()->grab().toImage();
        QCOMPARE(shown.pixelColor(500, 40), background);
        QCOMPARE(PageColours::stripCaption(palette), palette.color(QPalette::Text));
    }
};

QTEST_MAIN(TestPageStrip)
#include "tst_pagestrip.moc"
