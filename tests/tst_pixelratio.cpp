#include "fakeservice.h"
#include "mainwindow.h"
#include "session.h"
#include "windowfixture.h"

#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QUrlQuery>
#include <QtTest>

#include <algorithm>

using namespace WindowFixture;

// The window asks for page images as wide as they are shown times the screen's device pixel
// ratio. A platform fixes the ratio when the application starts, so each ratio runs the window
// in a child process of this test started with QT_SCALE_FACTOR; the child talks to the fake
// service of this process, which sees the requests.

namespace {

// Set in the child's environment: run the window instead of the tests.
const char kChildMarker[] = "CORVANE_PIXEL_RATIO_CHILD";
// How many zoom steps the child takes before it selects the document: in if positive, out if
// negative.
const char kZoomSteps[] = "CORVANE_PIXEL_RATIO_ZOOM_STEPS";

// In the child: zooms, selects the one document, waits until its page images have arrived and
// prints the window's device pixel ratio.
int showDocumentAtThisScale(int argc, char **argv)
{
    QApplication app(argc, argv);
    QStandardPaths::setTestModeEnabled(true);
    QSettings(QStringLiteral("Corvane"), QStringLiteral("PDF")).clear();
    Session::token = QStringLiteral("tok-ratio");
    MainWindow window;
    window.show();
    if (!QTest::qWaitForWindowExposed(&window) ||
        !QTest::qWaitFor([&window] { return table(window)->rowCount() == 1; }))
        return 2;
    // Before any picture is shown, a zoom sends nothing.
    const int steps = qEnvironmentVariableIntValue(kZoomSteps);
    for (int step = 0; step < std::abs(steps); ++step) {
        if (steps > 0)
            preview(window)->zoomIn();
        else
            preview(window)->zoomOut();
    }
    table(window)->setCurrentCell(0, 0);
    const bool shown = QTest::qWaitFor(
        [&window] {
            return !preview(window)->picture().isNull() &&
                   stripHasPicture(window) == QList<bool>(3, true) && openReplies(window) == 0;
        },
        30000);
    QTextStream(stdout) << window.devicePixelRatioF() << Qt::endl;
    return shown ? 0 : 3;
}

// The widths of the page images asked for, smallest first.
QList<int> requestedWidths(const FakeService &service)
{
    QList<int> widths;
    for (const FakeService::Request &request : service.requests()) {
        if (request.path().contains("/preview/"))
            widths.append(QUrlQuery(QUrl::fromEncoded(request.target))
                              .queryItemValue(QStringLiteral("w"))
                              .toInt());
    }
    std::sort(widths.begin(), widths.end());
    return widths;
}

} // namespace

class TestPixelRatio : public QObject {
    Q_OBJECT
private slots:
    void requestedWidths_followTheDevicePixelRatio_data()
    {
        QTest::addColumn<double>("ratio");
        QTest::addColumn<int>("zoomSteps");
        QTest::addColumn<int>("thumbnail");
        QTest::addColumn<int>("picture");

        QTest::newRow("1x, 100 %") << 1.0 << 0 << 120 << 760;
        QTest::newRow("1.5x, 100 %") << 1.5 << 0 << 180 << 1140;
        QTest::newRow("2x, 100 %") << 2.0 << 0 << 240 << 1520;
        QTest::newRow("1x, 150 %") << 1.0 << 3 << 120 << 1140;
        QTest::newRow("1.5x, 150 %") << 1.5 << 3 << 180 << 1710;
        QTest::newRow("2x, 150 %") << 2.0 << 3 << 240 << 2280;
        // Never wider than the service draws.
        QTest::newRow("2x, 300 %") << 2.0 << 7 << 240 << 2400;
        QTest::newRow("1x, 400 %") << 1.0 << 8 << 120 << 2400;
        // A smaller need is met by the default picture, scaled down.
        QTest::newRow("2x, 50 %") << 2.0 << -4 << 240 << 760;
    }
    void requestedWidths_followTheDevicePixelRatio()
    {
        QFETCH(double, ratio);
        QFETCH(int, zoomSteps);
        QFETCH(int, thumbnail);
        QFETCH(int, picture);

        FakeService service;
        serveList(service, {pdf("doc-1", "Doc", 3)});
        // Each picture as wide as asked for, so that none is too coarse for its place.
        service.otherwise([](const FakeService::Request &request) {
            const int width = QUrlQuery(QUrl::fromEncoded(request.target))
                                  .queryItemValue(QStringLiteral("w"))
                                  .toInt();
            return FakeService::Reply::png(width, width * 4 / 3);
        });

        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(kChildMarker, QStringLiteral("1"));
        environment.insert(QStringLiteral("QT_SCALE_FACTOR"), QString::number(ratio));
        environment.insert(kZoomSteps, QString::number(zoomSteps));
        environment.insert(QStringLiteral("CORVANE_API"), service.baseUrl());
        child.setProcessEnvironment(environment);
        child.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(child.waitForStarted());
        // The fake service answers only while this process handles events.
        QTRY_VERIFY_WITH_TIMEOUT(child.state() == QProcess::NotRunning, 60000);
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
                 child.readAllStandardError().constData());

        QCOMPARE(child.readAllStandardOutput().trimmed().toDouble(), ratio);
        QCOMPARE(requestedWidths(service), QList<int>({thumbnail, thumbnail, thumbnail, picture}));
    }
};

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsSet(kChildMarker))
        return showDocumentAtThisScale(argc, argv);
    QApplication app(argc, argv);
    TestPixelRatio test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_pixelratio.moc"
