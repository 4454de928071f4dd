/*
 * Drives a PagePreview with keys, wheel turns and mouse drags, and checks what it reports, signals
 * and paints. Most tests build a fresh Preview with a fixed viewport, wait until its window is
 * exposed, show a white picture together with the page size in points, and then act on it. Where
 * the page lies is read from a grab of the canvas, and the box tests add their mouse positions to
 * that place, so it has to be measured after the last zoom. The zoom choice outlives a widget
 * through the settings, which is why they are emptied before each test.
 */
#include "pagecolours.h"
#include "pagepreview.h"

#include <QAction>
#include <QScrollBar>
#include <QSettings>
#include <QSignalSpy>
#include <QtTest>

namespace {

// paperOnCanvas() recognises the page by this exact colour, so the canvas background has to differ
// from pure white, as the light 0xe9ebee and the dark 0x2b2b2b do.
const QColor kPaper(Qt::white);

// A picture of the visible page as the service draws it: 760 px wide, in the page's proportions.
QImage pictureOf(const QSizeF &points, int width = PagePreview::kActualWidth)
{
    // The height follows from the page's proportions: letter at 760 px gives 760 * 792 / 612 =
    // 983.5, rounded to 984.
    QImage image(width, qRound(width * points.height() / points.width()), QImage::Format_RGB32);
    image.fill(kPaper);
    return image;
}

// Window differs from Base and WindowText from Text, so the colour test can tell which pair of
// roles the preview takes its colours from.
QPalette darkPalette()
{
    QPalette palette;
    palette.setColor(QPalette::Window, QColor(0x2b, 0x2b, 0x2b));
    palette.setColor(QPalette::WindowText, QColor(0xee, 0xee, 0xee));
    palette.setColor(QPalette::Base, QColor(0x1e, 0x1f, 0x22));
    palette.setColor(QPalette::Text, QColor(0xf0, 0xf0, 0xf0));
    return palette;
}

// Where the page shows on the canvas, found from what is painted rather than from the layout.
QRect paperOnCanvas(QWidget *canvas)
{
    // The grab covers the whole canvas, including what is scrolled out of the viewport. Its pixels
    // match the canvas's mouse coordinates at a device pixel ratio of 1.
    const QImage shown = canvas->grab().toImage();
    // Starts as a null rectangle, which a union ignores, and grows to the bounding box of the
    // white pixels. It stays null when no pixel has the paper colour.
    QRect found;
    for (int y = 0; y < shown.height(); y += 1) {
        for (int x = 0; x < shown.width(); x += 1) {
            if (shown.pixelColor(x, y) == kPaper)
                found |= QRect(x, y, 1, 1);
        }
    }
    return found;
}

void sendWheel(QWidget *target, int delta, Qt::KeyboardModifiers modifiers = {})
{
    const QPointF position(target->width() / 2.0, target->height() / 2.0);
    // The pixel delta is left empty and the turn is given as an angle, as a plain mouse wheel
    // does. 120 is one notch; a positive value turns away from the user, which scrolls up or, with
    // Ctrl, zooms in.
    QWheelEvent event(position, target->mapToGlobal(position), QPoint(), QPoint(0, delta),
                      Qt::NoButton, modifiers, Qt::NoScrollPhase, false);
    // sendEvent() delivers the event before it returns, so callers can check the effect on the
    // next line without waiting.
    QApplication::sendEvent(target, &event);
}

void drag(QWidget *canvas, QPoint from, QPoint to, Qt::KeyboardModifiers modifiers = {})
{
    // The modifiers go with the press and the release but not with the two moves between them. A
    // Shift drag therefore has to be recognised from the press on, not from the state during a
    // move.
    QTest::mousePress(canvas, Qt::LeftButton, modifiers, from);
    QTest::mouseMove(canvas, (from + to) / 2);
    QTest::mouseMove(canvas, to);
    QTest::mouseRelease(canvas, Qt::LeftButton, modifiers, to);
}

// A preview whose viewport is exactly 1000 x 800.
struct Preview {
    PagePreview view;
    // Declared after the view because members are initialised in that order and the spy connects
    // to the view. It records from before the first picture, so a test can also show that nothing
    // was asked for.
    QSignalSpy sharper{&view, &PagePreview::sharperPictureWanted};

    Preview()
    {
        // The frame lies outside the viewport, so its width is added on both sides. The 1000 x 800
        // hold while no scroll bar is shown; a visible one may take its share, as the fit-width
        // test allows for.
        view.resize(1000 + 2 * view.frameWidth(), 800 + 2 * view.frameWidth());
        view.show();
    }
    QWidget *canvas() const { return view.widget(); }
};

// The unit is the point, 72 to the inch: 612 x 792 is 8.5 x 11 inches.
const QSizeF kLetter(612, 792);
const QSizeF kLetterLandscape(792, 612);

} // namespace

class TestPagePreview : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    // Runs before each test function and each data row. A zoom remembered from the row before
    // would otherwise open the next preview, and widths counted from 760 would no longer hold.
    void init() { QSettings(QStringLiteral("Corvane"), QStringLiteral("PDF")).clear(); }

    void firstStart_showsThePictureAsItIs()
    {
        Preview preview;
        // Sizes and scroll bars are settled once the window is exposed; measuring the canvas
        // earlier could see an unfinished layout.
        QVERIFY(QTest::qWaitForWindowExposed(&preview.view));
        preview.view.showPage(pictureOf(kLetter), kLetter);

        QCOMPARE(preview.view.zoom(), PagePreview::Zoom::Actual);
        QCOMPARE(paperOnCanvas(preview.canvas()).size(), QSize(760, 984));
        // At a device pixel ratio of 1 the 760 px picture is sharp enough as it is.
        QVERIFY(preview.sharper.isEmpty());
    }

    void zoomKeys_setTheDisplayedWidth_data()
    {
        QTest::addColumn<QSizeF>("page");
        QTest::addColumn<QKeyCombination>("key");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        // The viewport is 1000 x 800, less a margin of 8 on each side.
        QTest::newRow("Ctrl+0: 100 %")
            << kLetter << QKeyCombination(Qt::ControlModifier, Qt::Key_0) << 760 << 984;
        // 1000 less two margins of 8 leaves 984. The height becomes 984 * 612 / 792 = 760, which
        // fits the 800 of the viewport, so no vertical scroll bar narrows the page.
        QTest::newRow("Ctrl+1: fit width")
            << kLetterLandscape << QKeyCombination(Qt::ControlModifier, Qt::Key_1) << 984 << 760;
        // Here the height is the limit: 800 - 16 = 784 allows a width of 784 * 612 / 792 = 605.8.
        // It is cut to 605, not rounded up, so that the page stays within the viewport; 605 in
        // turn gives a height of 783.
        QTest::newRow("Ctrl+2: fit page, portrait")
            << kLetter << QKeyCombination(Qt::ControlModifier, Qt::Key_2) << 605 << 783;
        // For a landscape page the width is the limit, so fitting the page gives the same result
        // as fitting the width.
        QTest::newRow("Ctrl+2: fit page, landscape")
            << kLetterLandscape << QKeyCombination(Qt::ControlModifier, Qt::Key_2) << 984 << 760;
        // One step up is 110 %: 760 * 1.1 = 836.
        QTest::newRow("Ctrl+plus")
            << kLetter << QKeyCombination(Qt::ControlModifier, Qt::Key_Plus) << 836 << 1082;
        QTest::newRow("Ctrl+equals, unshifted plus")
            << kLetter << QKeyCombination(Qt::ControlModifier, Qt::Key_Equal) << 836 << 1082;
        QTest::newRow("Ctrl+minus")
            << kLetter << QKeyCombination(Qt::ControlModifier, Qt::Key_Minus) << 684 << 886;
    }
    void zoomKeys_setTheDisplayedWidth()
    {
        QFETCH(QSizeF, page);
        QFETCH(QKeyCombination, key);
        QFETCH(int, width);
        QFETCH(int, height);
        Preview preview;
        QVERIFY(QTest::qWaitForWindowExposed(&preview.view));
        preview.view.showPage(pictureOf(page), page);

        QTest::keyClick(&preview.view, key.key(), key.keyboardModifiers());

        QCOMPARE(preview.view.displayedWidth(), width);
        const QRect paper = paperOnCanvas(preview.canvas());
        // The reported width must match exactly, while the painted rectangle may be a pixel off,
        // since its edges and height come from rounding.
        QVERIFY2(qAbs(paper.width() - width) <= 1 && qAbs(paper.height() - height) <= 1,
                 qPrintable(QStringLiteral("%1x%2").arg(paper.width()).arg(paper.height())));
    }

    void fitWidth_ofATallPage_needsNoSideways()
    {
        Preview preview;
        QVERIFY(QTest::qWaitForWindowExposed(&preview.view));
        preview.view.showPage(pictureOf(kLetter), kLetter);
        // At the full 984 the page would be 1273 high, so a vertical scroll bar appears. The
        // fitted width has to allow for that bar; otherwise the page would be too wide for what is
        // left and a horizontal bar would follow.
        preview.view.setZoom(PagePreview::Zoom::FitWidth);

        QTRY_VERIFY(preview.view.verticalScrollBar()->isVisible());
        QVERIFY(!preview.view.horizontalScrollBar()->isVisible());
        // How wide the scroll bar is depends on the style, so only a lower bound is checked here.
        QVERIFY(preview.view.displayedWidth() > 900);
    }

    void ctrlWheel_zoomsInAndOut()
    {
        Preview preview;
        QVERIFY(QTest::qWaitForWindowExposed(&preview.view));
        preview.view.showPage(pictureOf(kLetter), kLetter);

        sendWheel(preview.view.viewport(), 120, Qt::ControlModifier);
        QCOMPARE(preview.view.displayedWidth(), 836);
        // Two notches down lead back through 760 to 684. The steps are fixed zoom levels: taking
        // 10 % off the current width twice would turn 836 into 677 instead.
        sendWheel(preview.view.viewport(), -120, Qt::ControlModifier);
        sendWheel(preview.view.viewport(), -120, Qt::ControlModifier);
        QCOMPARE(preview.view.displayedWidth(), 684);
    }

    void zoomChoice_isRememberedAcrossRuns_data()
    {
        QTest::addColumn<QList<QKeyCombination>>("keys");
        QTest::addColumn<PagePreview::Zoom>("zoom");
        QTest::addColumn<int>("width");
        const QKeyCombination fitPage(Qt::ControlModifier, Qt::Key_2);
        const QKeyCombination plus(Qt::ControlModifier, Qt::Key_Plus);
        const QKeyCombination actual(Qt::ControlModifier, Qt::Key_0);
        QTest::newRow("nothing chosen")
            << QList<QKeyCombination>{} << PagePreview::Zoom::Actual << 760;
        QTest::newRow("fit page") << QList<QKeyCombination>{fitPage} << PagePreview::Zoom::FitPage
                                  << 605;
        // The second step up from 110 % is 125 %: 760 * 1.25 = 950.
        QTest::newRow("zoomed in twice")
            << QList<QKeyCombination>{plus, plus} << PagePreview::Zoom::Custom << 950;
        // Going back to 100 % must replace the stored fit-page choice; otherwise the next run
        // would open at 605.
        QTest::newRow("back to 100 %")
            << QList<QKeyCombination>{fitPage, actual} << PagePreview::Zoom::Actual << 760;
    }
    void zoomChoice_isRememberedAcrossRuns()
    {
        QFETCH(QList<QKeyCombination>, keys);
        QFETCH(PagePreview::Zoom, zoom);
        QFETCH(int, width);
        {
            // The inner block stands for one run of the program. The first preview is destroyed at
            // its end, so what the next one knows must come from the stored settings.
            Preview first;
            QVERIFY(QTest::qWaitForWindowExposed(&first.view));
            first.view.showPage(pictureOf(kLetter), kLetter);
            for (const QKeyCombination &key : keys)
                QTest::keyClick(&first.view, key.key(), key.keyboardModifiers());
        }
        Preview next;
        QVERIFY(QTest::qWaitForWindowExposed(&next.view));
        next.view.showPage(pictureOf(kLetter), kLetter);
        // No key was sent to this preview. Its mode is compared as well as its width, because a
        // custom zoom and a fitted page could happen to share a width.
        QCOMPARE(next.view.zoom(), zoom);
        QCOMPARE(next.view.displayedWidth(), width);
    }

    void pictureWidthFor_displayAndDevicePixelRatio_data()
    {
        QTest::addColumn<int>("displayed");
        QTest::addColumn<qreal>("ratio");
        QTest::addColumn<int>("width");
        QTest::newRow("100 % at 1x") << 760 << 1.0 << 760;
        // The wanted width is the displayed width times the device pixel ratio, here 760 * 1.25 =
        // 950, held to the limit passed as the third argument.
        QTest::newRow("100 % at 1.25x") << 760 << 1.25 << 950;
        QTest::newRow("100 % at 1.5x") << 760 << 1.5 << 1140;
        QTest::newRow("100 % at 2x") << 760 << 2.0 << 1520;
        QTest::newRow("50 % at 2x") << 380 << 2.0 << 760;
        QTest::newRow("fit width 984 at 1x") << 984 << 1.0 << 984;
        // 984 * 2 = 1968 exceeds the limit of 1800, so the limit is the answer.
        QTest::newRow("fit width 984 at 2x, over the limit") << 984 << 2.0 << 1800;
        QTest::newRow("400 % at 1x, over the limit") << 3040 << 1.0 << 1800;
    }
    void pictureWidthFor_displayAndDevicePixelRatio()
    {
        QFETCH(int, displayed);
        QFETCH(qreal, ratio);
        QFETCH(int, width);
        QCOMPARE(PagePreview::pictureWidthFor(displayed, ratio, 1800), width);
    }

    void zoomChange_asksOnceForASharperPictureAndNeverForASmallerOne()
    {
        Preview preview;
        QVERIFY(QTest::qWaitForWindowExposed(&preview.view));
        // Lies between the steps 1140 and 1330, so the zooming below passes the limit and the cut
        // request can be seen.
        preview.view.setMaxPictureWidth(1200);
        preview.view.showPage(pictureOf(kLetter), kLetter);

        // The picture at hand is 760 px wide, too small for 836, so the first sharper one is asked
        // for.
        preview.view.zoomIn(); // 836
        QCOMPARE(preview.sharper.size(), 1);
        QCOMPARE(preview.sharper.last().at(0).toInt(), 836);
        // The scaled picture shows at once, before the sharper one comes.
        QCOMPARE(paperOnCanvas(preview.canvas()).width(), 836);

        preview.view.zoomOut(); // 760: the picture at hand is enough
        preview.view.zoomIn();  // 836 again: already asked for
        QCOMPARE(preview.sharper.size(), 1);

        // From here the picture at hand is 836 wide, and each of the next two steps needs a wider
        // one than was asked for before.
        preview.view.showSharperPicture(pictureOf(kLetter, 836));
        preview.view.zoomIn(); // 950
        preview.view.zoomIn(); // 1140
        preview.view.zoomIn(); // 1330, beyond the service's limit
        preview.view.zoomIn();
        // Four steps up add three requests, for 950, 1140 and 1200. The last step again needs the
        // limit of 1200, which was already asked for, so it sends nothing.
        QCOMPARE(preview.sharper.size(), 4);
        QCOMPARE(preview.sharper.at(1).at(0).toInt(), 950);
        QCOMPARE(preview.sharper.at(2).at(0).toInt(), 1140);
        QCOMPARE(preview.sharper.at(3).at(0).toInt(), 1200);
    }

    // Thin dark lines every four pixels, shown at a quarter of the picture's width: each column on
    // screen holds one line and three white pixels, so every column is the same light grey. A
    // filter that skips pixels shows some lines whole and drops the others, and small text reads
    // as broken strokes.
    void smallerThanThePicture_averagesInsteadOfSkippingPixels()
    {
        QImage picture = pictureOf(kLetter);
        // Black columns stand at x = 0, 4, 8 up to 756, which makes 190 lines, one for each column
        // shown at a quarter of 760.
        for (int x = 0; x < picture.width(); x += 4) {
            for (int y = 0; y < picture.height(); ++y)
                picture.setPixel(x, y, qRgb(0, 0, 0));
        }
        Preview preview;
        QVERIFY(QTest::qWaitForWindowExposed(&preview.view));
        preview.view.showPage(picture, kLetter);
        // 190 is 25 % of 760. The cap of 20 steps ends the loop if zooming out stops above that
        // width, and the comparison after it then reports the width reached.
        for (int step = 0; step < 20 && preview.view.displayedWidth() > 190; ++step)
            preview.view.zoomOut();
        QCOMPARE(preview.view.displayedWidth(), 190);

        const QImage shown = preview.canvas()->grab().toImage();
        const QColor background = PageColours::previewBackground(preview.canvas()->palette());
        const int row = shown.height() / 2;
        // The extremes start the wrong way round, so the first page column sets both of them.
        int darkest = 255, lightest = 0, columns = 0;
        for (int x = 0; x < shown.width(); ++x) {
            // Columns in the background colour lie beside the page and are not part of the
            // picture.
            if (shown.pixelColor(x, row) == background)
                continue;
            const int grey = qGray(shown.pixel(x, row));
            darkest = std::min(darkest, grey);
            lightest = std::max(lightest, grey);
            ++columns;
        }
        QCOMPARE(columns, 190);
        // One black and three white pixels average to 255 * 3 / 4 = 191. Both extremes have to
        // stay within about 16 of that, between 175 and 207; a filter that skips pixels would give
        // columns near 0 or 255.
        QVERIFY2(darkest > 255 * 3 / 4 - 16 && lightest < 255 * 3 / 4 + 16,
                 qPrintable(QStringLiteral("greys from %1 to %2").arg(darkest).arg(lightest)));
    }

    void pageKeysAndWheelPastTheEnd_turnPages()
    {
        Preview preview;
        QVERIFY(QTest::qWaitForWindowExposed(&preview.view));
        preview.view.showPage(pictureOf(kLetter), kLetter); // 983 high in 800: it scrolls
        QSignalSpy next(&preview.view, &PagePreview::nextPageRequested);
        QSignalSpy previous(&preview.view, &PagePreview::previousPageRequested);
        QScrollBar *bar = preview.view.verticalScrollBar();
        QTRY_VERIFY(bar->maximum() > 0);

        // The page keys turn the page at once, even though this page is higher than the viewport
        // and could still scroll.
        QTest::keyClick(&preview.view, Qt::Key_PageDown);
        QTest::keyClick(&preview.view, Qt::Key_PageUp);
        QCOMPARE(next.size(), 1);
        QCOMPARE(previous.size(), 1);

        // Within the page the wheel scrolls; past its end it turns the page.
        sendWheel(preview.view.viewport(), -120);
        // The page started at its top, so a value above 0 shows that this notch scrolled, and the
        // unchanged count below shows that it did not turn the page as well.
        QVERIFY(bar->value() > 0);
        QCOMPARE(next.size(), 1);
        // Puts the view at the very end, so that the next notch down has nothing left to scroll.
        // Setting the bar to 0 further on does the same for the way up.
        bar->setValue(bar->maximum());
        sendWheel(preview.view.viewport(), -120);
        QCOMPARE(next.size(), 2);
        bar->setValue(0);
        sendWheel(preview.view.viewport(), 120);
        QCOMPARE(previous.size(), 2);

        // The next page shows from its top, so one more turn of the wheel scrolls it.
        bar->setValue(bar->maximum());
        preview.view.showPage(pictureOf(kLetter), kLetter);
        QCOMPARE(bar->value(), 0);
        sendWheel(preview.view.viewport(), -120);
        QCOMPARE(next.size(), 2);
    }

    void drawnBox_becomesPagePointsWhateverTheZoom_data()
    {
        QTest::addColumn<QSizeF>("page");
        QTest::addColumn<PagePreview::Zoom>("zoom");
        QTest::addColumn<int>("steps");
        QTest::addColumn<QRectF>("fractions");
        // Left, top, width and height as fractions of the page. All four differ, so mixed-up axes
        // or a corner taken for a size would show. On letter the box is 61.2, 158.4 with 306 x
        // 237.6 points.
        const QRectF box(0.1, 0.2, 0.5, 0.3);
        const QSizeF a4(595, 842);
        const QSizeF cropped(300, 500);
        const QSizeF rotatedA4(842, 595);
        for (const auto &[name, page] :
             {std::pair{"letter", kLetter}, std::pair{"letter landscape", kLetterLandscape},
              std::pair{"A4", a4}, std::pair{"A4 rotated", rotatedA4},
              std::pair{"crop box", cropped}}) {
            QTest::addRow("%s at 100 %%", name) << page << PagePreview::Zoom::Actual << 0 << box;
            QTest::addRow("%s, fit page", name) << page << PagePreview::Zoom::FitPage << 0 << box;
            QTest::addRow("%s, fit width", name) << page << PagePreview::Zoom::FitWidth << 0 << box;
            // Three steps up from 100 % pass 110 and 125 and end at 150 %; a negative count in
            // this column means steps down.
            QTest::addRow("%s at 150 %%", name) << page << PagePreview::Zoom::Actual << 3 << box;
            QTest::addRow("%s at 50 %%", name) << page << PagePreview::Zoom::Actual << -4 << box;
        }
        QTest::newRow("whole page")
            << kLetter << PagePreview::Zoom::FitPage << 0 << QRectF(0, 0, 1, 1);
    }
    void drawnBox_becomesPagePointsWhateverTheZoom()
    {
        QFETCH(QSizeF, page);
        QFETCH(PagePreview::Zoom, zoom);
        QFETCH(int, steps);
        QFETCH(QRectF, fractions);
        Preview preview;
        QVERIFY(QTest::qWaitForWindowExposed(&preview.view));
        preview.view.showPage(pictureOf(page), page);
        preview.view.setZoom(zoom);
        for (int step = 0; step < qAbs(steps); ++step)
            steps > 0 ? preview.view.zoomIn() : preview.view.zoomOut();
        // Created after the zoom is set, so it counts signals from the drag alone.
        QSignalSpy changed(&preview.view, &PagePreview::boxesChanged);

        // Measured at the final zoom, because each zoom step changes the size of the page and may
        // shift it on the canvas.
        const QRect paper = paperOnCanvas(preview.canvas());
        // Turns a fraction of the page into a canvas position. Multiplying by the width less one
        // puts fraction 1 on the last pixel of the page instead of one past it, which the
        // whole-page row needs.
        auto at = [&](QPointF fraction) {
            return QPoint(paper.x() + qRound(fraction.x() * (paper.width() - 1)),
                          paper.y() + qRound(fraction.y() * (paper.height() - 1)));
        };
        drag(preview.canvas(), at(fractions.topLeft()), at(fractions.bottomRight()),
             Qt::ShiftModifier);

        // One drag gives one signal, although the mouse moved twice on the way.
        QCOMPARE(changed.size(), 1);
        const QList<QRectF> boxes = preview.view.boxesInPoints();
        QCOMPARE(boxes.size(), 1);
        const QRectF expected(fractions.x() * page.width(), fractions.y() * page.height(),
                              fractions.width() * page.width(), fractions.height() * page.height());
        // Within two screen pixels, in points.
        const qreal tolerance = 2 * page.width() / paper.width();
        // For letter at 100 % the tolerance is 2 * 612 / 760 = 1.6 points. It grows as the page is
        // shown smaller, since a pixel then covers more points.
        const QRectF got = boxes.first();
        QVERIFY2(qAbs(got.left() - expected.left()) <= tolerance &&
                     qAbs(got.top() - expected.top()) <= tolerance &&
                     qAbs(got.right() - expected.right()) <= tolerance &&
                     qAbs(got.bottom() - expected.bottom()) <= tolerance,
                 qPrintable(QStringLiteral("%1,%2 %3x%4")
                                .arg(got.x())
                                .arg(got.y())
                                .arg(got.width())
                                .arg(got.height())));
    }

    void boxes_canBeMovedResizedAndRemoved()
    {
        Preview preview;
        QVERIFY(QTest::qWaitForWindowExposed(&preview.view));
        // The page is 760 x 983 points and is shown 760 px wide, so pixel offsets from its corner
        // can be compared directly with boxes in points.
        const QSizeF page(760, 983.0 * 760 / 760); // one point per pixel at 100 %
        preview.view.showPage(pictureOf(page), page);
        const QRect paper = paperOnCanvas(preview.canvas());
        const QPoint origin = paper.topLeft();

        drag(preview.canvas(), origin + QPoint(100, 100), origin + QPoint(200, 150),
             Qt::ShiftModifier);
        drag(preview.canvas(), origin + QPoint(300, 300), origin + QPoint(400, 400),
             Qt::ShiftModifier);
        QCOMPARE(preview.view.boxesInPoints().size(), 2);

        // Moving the first by its middle, then pulling the second's bottom-right corner.
        drag(preview.canvas(), origin + QPoint(150, 125), origin + QPoint(170, 135));
        // The press lands exactly on the second box's corner, which pulls that corner; a press
        // well inside a box, as in the drag before, moves the box.
        drag(preview.canvas(), origin + QPoint(400, 400), origin + QPoint(450, 420));
        QList<QRectF> boxes = preview.view.boxesInPoints();
        QCOMPARE(boxes.size(), 2);
        // The first box moved by the drag's distance of 20, 10 and kept its 100 x 50.
        QCOMPARE(boxes.at(0).toRect(), QRect(120, 110, 100, 50));
        // The top-left corner stayed at 300, 300, while the pulled corner added 50 and 20 to the
        // 100 x 100.
        QCOMPARE(boxes.at(1).toRect(), QRect(300, 300, 150, 120));

        // A plain drag on the bare page draws nothing.
        drag(preview.canvas(), origin + QPoint(500, 600), origin + QPoint(600, 700));
        QCOMPARE(preview.view.boxesInPoints().size(), 2);

        // The box last touched goes with Delete.
        QTest::mouseClick(preview.canvas(), Qt::LeftButton, {}, origin + QPoint(150, 130));
        // The click at 150, 130 falls inside the first box, which now covers 120 to 220 by 110 to
        // 160. It selects that box without moving it, so the second one remains.
        QTest::keyClick(&preview.view, Qt::Key_Delete);
        boxes = preview.view.boxesInPoints();
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes.at(0).toRect(), QRect(300, 300, 150, 120));

        // Another page starts without boxes.
        preview.view.showPage(pictureOf(page), page);
        QVERIFY(preview.view.boxesInPoints().isEmpty());
    }

    void markForRedaction_drawsWithAPlainDrag()
    {
        Preview preview;
        QVERIFY(QTest::qWaitForWindowExposed(&preview.view));
        preview.view.showPage(pictureOf(kLetter), kLetter);
        const QPoint origin = paperOnCanvas(preview.canvas()).topLeft();

        QVERIFY(preview.view.markForRedactionAction());
        // Marking lets a drag without Shift draw a box. It ends with the box drawn, so the action
        // has to be triggered again for another.
        preview.view.markForRedactionAction()->trigger();
        drag(preview.canvas(), origin + QPoint(10, 10), origin + QPoint(110, 60));
        QCOMPARE(preview.view.boxesInPoints().size(), 1);
        // Marking draws one box; the next plain drag on the page draws nothing.
        drag(preview.canvas(), origin + QPoint(300, 300), origin + QPoint(400, 400));
        QCOMPARE(preview.view.boxesInPoints().size(), 1);

        // Escape gives up marking before anything is drawn.
        preview.view.markForRedactionAction()->trigger();
        // Escape has to reach the preview before the drag; the count staying at 1 shows that the
        // drag was then a plain one.
        QTest::keyClick(&preview.view, Qt::Key_Escape);
        drag(preview.canvas(), origin + QPoint(300, 300), origin + QPoint(400, 400));
        QCOMPARE(preview.view.boxesInPoints().size(), 1);
    }

    void withoutAPageSize_drawingIsNotOffered()
    {
        Preview preview;
        QVERIFY(QTest::qWaitForWindowExposed(&preview.view));
        // There is a picture but no page size, so a drawn box could not be converted into points.
        // Both ways of drawing, the Shift drag and the marking action, must therefore leave no
        // box.
        preview.view.showPage(pictureOf(kLetter), QSizeF());
        const QPoint origin = paperOnCanvas(preview.canvas()).topLeft();

        QVERIFY(!preview.view.canDraw());
        drag(preview.canvas(), origin + QPoint(10, 10), origin + QPoint(110, 60),
             Qt::ShiftModifier);
        preview.view.markForRedactionAction()->trigger();
        drag(preview.canvas(), origin + QPoint(10, 10), origin + QPoint(110, 60));
        QVERIFY(preview.view.boxesInPoints().isEmpty());
    }

    void colours_comeFromADarkPaletteOnly_data()
    {
        QTest::addColumn<QPalette>("palette");
        QTest::addColumn<QColor>("background");
        QTest::addColumn<QColor>("text");
        // A palette built from white has a white window colour. The expected background is a fixed
        // grey instead, which shows that a light palette's own colours are not used.
        QTest::newRow("light") << QPalette(Qt::white) << QColor(0xe9, 0xeb, 0xee)
                               << QColor(0x66, 0x66, 0x66);
        // The expected colours are the palette's Window and WindowText, not its Base and Text.
        QTest::newRow("dark") << darkPalette() << QColor(0x2b, 0x2b, 0x2b)
                              << QColor(0xee, 0xee, 0xee);
    }
    void colours_comeFromADarkPaletteOnly()
    {
        QFETCH(QPalette, palette);
        QFETCH(QColor, background);
        QFETCH(QColor, text);
        Preview preview;
        preview.view.setPalette(palette);
        QVERIFY(QTest::qWaitForWindowExposed(&preview.view));
        preview.view.showText(QStringLiteral("Preview unavailable"));

        const QImage shown = preview.canvas()->grab().toImage();
        // The corner pixel lies away from the message and so shows the bare background.
        QCOMPARE(shown.pixelColor(5, 5), background);
        QCOMPARE(PageColours::previewText(palette), text);
        // Smoothed glyph edges blend with the background, so a single pixel of the exact text
        // colour is enough, and the search stops at the first one.
        bool textShown = false;
        for (int y = 0; y < shown.height() && !textShown; ++y)
            for (int x = 0; x < shown.width() && !textShown; ++x)
                textShown = shown.pixelColor(x, y) == text;
        QVERIFY(textShown);
    }
};

// Widgets need a full QApplication, which this macro creates before it runs the tests.
QTEST_MAIN(TestPagePreview)
#include "tst_pagepreview.moc"
