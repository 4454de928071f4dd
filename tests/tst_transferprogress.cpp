/*
 * Drives transfers from the window's commands against a fake service that delays, splits or drops
 * its replies, and watches the progress bar, the status text and the files on disk. init() opens a
 * window with one listed document and selects it, since most commands act on the selection. Each
 * test then registers its reply, sets the answer for the file dialog and starts the command, in
 * that order, because the command uses both. The held replies keep a transfer at a known point for
 * as long as the checks need.
 */
#include "transferfixture.h"
#include "windowtest.h"

#include <QProgressBar>
#include <QTemporaryDir>
#include <QtTest>

using namespace TransferFixture;
using namespace WindowFixture;

namespace {

QProgressBar *transferBar(const MainWindow &window)
{
    return window.findChild<QProgressBar *>();
}

// The bar is a tool bar widget: it shows and hides through its action.
bool barShown(const MainWindow &window)
{
    QToolBar *bar = toolBar(window);
    for (QAction *action : bar->actions()) {
        // Both must hold: the action decides whether the tool bar offers the bar, and the widget's
        // own state tells whether it is really on screen. A bar that is in no tool bar counts as
        // not shown.
        if (bar->widgetForAction(action) == transferBar(window))
            return action->isVisible() && transferBar(window)->isVisible();
    }
    return false;
}

} // namespace

class TestTransferProgress : public WindowTest {
    Q_OBJECT

public:
    TestTransferProgress() : WindowTest(QStringLiteral("tok-progress")) {}

private slots:
    void init()
    {
        WindowTest::init();
        // Has to come before openWindow(), which waits for the status text of a loaded list.
        serveListOnceThenHold(*service, {pdf("doc-1", "Report.pdf", 0)});
        QVERIFY(openWindow(Opening().status(kListed)));
        servePageImages(*service);
        // The commands for a single document build their paths from the selected row, here doc-1.
        table(*window)->setCurrentCell(0, 0);
    }

    void bar_showsWhileATransferRuns_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<bool>("dropConnection");
        QTest::addColumn<bool>("isTransfer");
        QTest::addColumn<QString>("busyText");
        QTest::addColumn<QString>("outcomeText");

        QTest::newRow("upload") << "Open PDF..." << QByteArray("POST")
                                << QByteArray("/api/pdf/upload") << false << true
                                << "  Uploading..."
                                << "  Uploaded";
        QTest::newRow("upload, connection dropped")
            << "Open PDF..." << QByteArray("POST") << QByteArray("/api/pdf/upload") << true << true
            << "  Uploading..."
            << "  Upload failed";
        QTest::newRow("merge") << "Merge" << QByteArray("POST")
                               << QByteArray("/api/pdf/doc-1/merge") << false << true
                               << "  Merging..."
                               << "  Merged";
        QTest::newRow("image") << "Add Image" << QByteArray("POST")
                               << QByteArray("/api/pdf/doc-1/add-image") << false << true
                               << "  Adding image..."
                               << "  Image added";
        QTest::newRow("export") << "To Word" << QByteArray("GET")
                                << QByteArray("/api/pdf/doc-1/convert") << false << true
                                << "  Converting..."
                                << "  Exported";
        QTest::newRow("export, connection dropped")
            << "To Text" << QByteArray("GET") << QByteArray("/api/pdf/doc-1/convert") << true
            << true << "  Converting..."
            << "  Export failed";
        // Saving a copy sets no busy text of its own, so the text of the loaded list is still
        // there while it runs.
        QTest::newRow("copy") << "Save a Copy" << QByteArray("GET")
                              << QByteArray("/api/pdf/doc-1/file") << false << true << kListed
                              << "  Saved a copy";
        // Requests that send or fetch no file leave the bar alone.
        QTest::newRow("list reload")
            << "Refresh" << QByteArray("GET") << QByteArray("/api/pdf/list") << false << false
            << kListed << "  The list could not be loaded"; // "{}" holds no list
        QTest::newRow("operation")
            << "Compress" << QByteArray("POST") << QByteArray("/api/pdf/doc-1/compress") << false
            << false << "  compress..."
            << "  compress done";
    }
    void bar_showsWhileATransferRuns()
    {
        QFETCH(QString, command);
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, path);
        QFETCH(bool, dropConnection);
        QFETCH(bool, isTransfer);
        QFETCH(QString, busyText);
        QFETCH(QString, outcomeText);

        // The service takes its time over the reply, so the test sees the transfer running.
        FakeService::Reply slow = dropConnection ? FakeService::Reply::dropConnection()
                                                 : FakeService::Reply::json(QByteArray("{}"));
        slow.delayMs = 500;
        service->on(method, path, slow);
        answerFileDialogs(folder->filePath("file.pdf"));
        // Uploads read this file and downloads are saved over it, so one dialog answer serves
        // every row.
        QVERIFY(writeFile(folder->filePath("file.pdf"), QByteArray(300 * 1024, 'x')));
        QVERIFY(!barShown(*window));

        bool shownOnArrival = false;
        // Takes the bar's state at the moment the request arrives, while the reply is still held
        // back. Requests to other paths, such as page images, are left out so they cannot
        // overwrite the result.
        connect(service, &FakeService::requestReceived, this,
                [&](const FakeService::Request &request) {
                    if (request.path() == path)
                        shownOnArrival = barShown(*window);
                });
        // Opening the window has already asked for the list, so the "list reload" row starts at 1
        // and waits for 2. Counting from 0 would let that row pass without a new request.
        const int requestsBefore = service->requestsTo(path).size();
        start(*window, command);
        // Compared without waiting: the busy text must be set by the time the command returns.
        QCOMPARE(status(*window)->text(), busyText);
        QTRY_COMPARE(service->requestsTo(path).size(), requestsBefore + 1);
        QCOMPARE(shownOnArrival, isTransfer);
        if (isTransfer && path.endsWith("/upload")) {
            // All is sent; the bar stays full until the reply comes.
            QTRY_COMPARE(transferBar(*window)->value(), transferBar(*window)->maximum());
            // A maximum of 0 with a value of 0 would also satisfy the comparison above, without a
            // byte counted.
            QVERIFY(transferBar(*window)->maximum() > 0);
            QVERIFY(barShown(*window));
        }

        QTRY_COMPARE(status(*window)->text(), outcomeText);
        // The bar may go a little later than the text changes, so this waits too.
        QTRY_VERIFY(!barShown(*window));
    }

    // The bar's "Cancel" ends the running transfers: an upload still waiting for its answer, or a
    // download part of whose body has come. Nothing is written, nothing reloaded.
    void cancel_endsTheTransfer_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<int>("valueBeforeCancel");

        // The values are percentages. An upload has sent its whole file and stands at 100 while it
        // waits; a download has 1000 of 4000 bytes, which is 25.
        QTest::newRow("upload") << "Open PDF..." << QByteArray("/api/pdf/upload") << 100;
        QTest::newRow("merge") << "Merge" << QByteArray("/api/pdf/doc-1/merge") << 100;
        QTest::newRow("export") << "To Word" << QByteArray("/api/pdf/doc-1/convert") << 25;
        QTest::newRow("copy") << "Save a Copy" << QByteArray("/api/pdf/doc-1/file") << 25;
    }
    void cancel_endsTheTransfer()
    {
        QFETCH(QString, command);
        QFETCH(QByteArray, path);
        QFETCH(int, valueBeforeCancel);

        // The rest of a download's body stays held, as this test never calls sendHeldBody(). An
        // upload's delay of 3600 * 1000 ms is an hour, far longer than the test, so in both cases
        // only "Cancel" can end the transfer.
        FakeService::Reply held = FakeService::Reply::bytes(QByteArray(4000, 'r'));
        held.bodyBytesFirst = 1000;
        // Uploads wait for their answer; downloads get a quarter of it once the network code
        // reports progress (at most every 100 ms from the request's start).
        held.delayMs = path.endsWith("/upload") || path.endsWith("/merge") ? 3600 * 1000 : 300;
        service->on(path.endsWith("/convert") || path.endsWith("/file") ? "GET" : "POST", path,
                    held);
        const QString file = folder->filePath("file.pdf");
        // The same file is the source of an upload and the target of a download. Its x bytes
        // differ from the r bytes of the reply, so the check at the end shows whether a download
        // touched it.
        QVERIFY(writeFile(file, QByteArray(300 * 1024, 'x')));
        answerFileDialogs(file);
        QAction *cancel = toolBarAction(*window, "Cancel");
        QVERIFY(cancel);
        QVERIFY(!cancel->isVisible());

        start(*window, command);
        QTRY_COMPARE(service->requestsTo(path).size(), 1);
        // Waiting for the exact value makes sure that the cancel falls in the middle of the
        // transfer and not before its first progress report.
        QTRY_COMPARE(transferBar(*window)->value(), valueBeforeCancel);
        QVERIFY(cancel->isVisible());
        cancel->trigger();

        QCOMPARE(status(*window)->text(), QString("  Transfer cancelled"));
        QVERIFY(!barShown(*window));
        QVERIFY(!cancel->isVisible());
        // The replies are disposed of through the event loop, so their number falls to 0 only
        // after a while.
        QTRY_COMPARE(openReplies(*window), 0);
        QCOMPARE(readFile(file), QByteArray(300 * 1024, 'x'));
        // Listing hidden files as well catches a partial or temporary file left beside the target.
        QCOMPARE(QDir(folder->path()).entryList(QDir::Files | QDir::Hidden),
                 QStringList{"file.pdf"});
        // The single request is the one made when the window opened.
        QCOMPARE(service->requestsTo("/api/pdf/list").size(), 1);
        // Checked again after the wait, because the aborted reply still reports its end and must
        // not replace this text with a failure.
        QCOMPARE(status(*window)->text(), QString("  Transfer cancelled"));
    }

    // Two downloads at once: the bar shows the bytes of both together, and of the one left when
    // the other ends.
    void bar_sumsTheBytesOfTheRunningTransfers()
    {
        // The two replies differ in size and in the share sent first, 1000 of 4000 and 500 of
        // 1000, so a sum of bytes can be told from an average of percentages.
        FakeService::Reply word = FakeService::Reply::bytes(QByteArray(4000, 'w'));
        word.bodyBytesFirst = 1000;
        word.delayMs = 300;
        service->on("GET", "/api/pdf/doc-1/convert", word);
        FakeService::Reply copy = FakeService::Reply::bytes(QByteArray(1000, 'c'));
        copy.bodyBytesFirst = 500;
        copy.delayMs = 300;
        service->on("GET", "/api/pdf/doc-1/file", copy);

        answerFileDialogs(folder->filePath("report.docx"));
        start(*window, "To Word");
        // The answer is changed between the two commands so that each download gets its own
        // target.
        answerFileDialogs(folder->filePath("report.pdf"));
        start(*window, "Save a Copy");
        QTRY_VERIFY(barShown(*window));

        // (1000 + 500) of (4000 + 1000) bytes.
        QTRY_COMPARE(transferBar(*window)->value(), 30);
        // The bar counts in percent: 1500 * 100 / 5000 is 30. Averaging the shares of 25 and 50
        // percent would give 37.
        QCOMPARE(transferBar(*window)->maximum(), 100);

        service->sendHeldBody("/api/pdf/doc-1/convert");
        QTRY_COMPARE(status(*window)->text(), QString("  Exported"));
        QVERIFY(barShown(*window));
        // The finished export has left both sums, which leaves 500 of 1000 bytes. Had its bytes
        // been kept, the bar would stand at 4500 of 5000, or 90.
        QCOMPARE(transferBar(*window)->value(), 50);

        service->sendHeldBody("/api/pdf/doc-1/file");
        QTRY_COMPARE(status(*window)->text(), QString("  Saved a copy"));
        QTRY_VERIFY(!barShown(*window));
        // Each file holds its full body and only its own letter, so the two downloads did not mix.
        QCOMPARE(readFile(folder->filePath("report.docx")), QByteArray(4000, 'w'));
        QCOMPARE(readFile(folder->filePath("report.pdf")), QByteArray(1000, 'c'));

        // The next transfer starts from nothing.
        service->on("GET", "/api/pdf/doc-1/file", FakeService::Reply::bytes("x"));
        start(*window, "Save a Copy");
        // No size is known yet, so the maximum is 0, which Qt draws as a busy bar. A maximum of
        // 100 here would be left over from the transfers before.
        QCOMPARE(transferBar(*window)->maximum(), 0);
        // The single byte must replace the 1000 bytes of the earlier copy, not just overwrite the
        // first of them.
        QTRY_COMPARE(readFile(folder->filePath("report.pdf")), QByteArray("x"));
        QTRY_VERIFY(!barShown(*window));
    }
};

QTEST_MAIN(TestTransferProgress)
#include "tst_transferprogress.moc"
