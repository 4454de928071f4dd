// What the window shows around the list reloads that follow commands: failures stay seen, only
// the newest question is answered, the selection and typed input survive, and stalled requests
// end as failures.
#include "apiclient.h"
#include "transferfixture.h"
#include "windowtest.h"

#include <QDialogButtonBox>
#include <QInputDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

using namespace WindowFixture;

namespace {

// The leading spaces belong to the text the status line shows, and the tests compare it whole.
const QString kListFailed = QStringLiteral("  The list could not be loaded");
const QString kInitialPreview = QStringLiteral("Select a PDF to preview its pages");

// Every page image names its page and document by its size: thumbnails 12 x 16; previews as
// wide as 100 + page index and as high as 100 + the document id's length.
QSize previewSize(const QByteArray &target)
{
    // The query is cut off first, or the last segment would read "4?w=760" and its toInt() would
    // give 0.
    const QByteArray path = target.left(target.indexOf('?'));
    // A path such as "/api/pdf/doc-1/preview/11" splits into "", "api", "pdf", "doc-1", "preview"
    // and "11", the first being empty because of the leading slash. Segment 5 gives page index 11
    // and segment 3 the five-letter id, so the picture is 111 x 105. value() turns a missing
    // segment into an empty one, which counts as 0.
    const QList<QByteArray> segments = path.split('/');
    return QSize(100 + segments.value(5).toInt(), 100 + int(segments.value(3).size()));
}

// Serves as the fallback handler for requests without a handler of their own. The query tells a
// thumbnail from a preview; a test can then read from a picture's size which page of which
// document is on show.
FakeService::Reply pageImage(const FakeService::Request &request)
{
    if (request.target.endsWith("?w=120"))
        return FakeService::Reply::png(12, 16);
    const QSize size = previewSize(request.target);
    return FakeService::Reply::png(size.width(), size.height());
}

// Answers the next modal dialog of the window: an input dialog gets the text, the redaction box
// and a question are confirmed. Before that, `meanwhile` runs with the dialog open.
void answerNextDialog(const QString &typed, std::function<void()> meanwhile = {})
{
    // The timer fires as soon as an event loop runs, which is inside the dialog's own loop if the
    // command opens one. So this has to be called before the command starts. If no dialog opens,
    // the modal widget is null, the casts all yield null and nothing is answered.
    QTimer::singleShot(0, [typed, meanwhile] {
        QWidget *modal = QApplication::activeModalWidget();
        if (meanwhile)
            meanwhile();
        // The order of the casts matters: input dialogs and message boxes are QDialogs too, so the
        // general case has to come last.
        if (auto *input = qobject_cast<QInputDialog *>(modal)) {
            input->setTextValue(typed);
            input->accept();
        } else if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            // The question must offer a Yes button, since button() returns null for one that is
            // not there.
            box->button(QMessageBox::Yes)->click();
        } else if (auto *dialog = qobject_cast<QDialog *>(modal)) {
            dialog->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok)->click();
        }
    });
}

} // namespace

class TestReloads : public WindowTest {
    Q_OBJECT

public:
    TestReloads() : WindowTest(QStringLiteral("tok-reloads")) {}

private:
    // Read when a list request is answered, not when the handler is registered, so a test changes
    // it after opening the window to make the next reload bring different rows.
    QJsonArray listed; // what the next list reply holds

    // Sets the rows before opening, because the window already asks for the list then. The
    // requests of the opening are forgotten, so later counts start at 0. A selectRow of -1 leaves
    // no row selected, and box is the page counted from 1. A failed QVERIFY here leaves this
    // helper but not the test that called it.
    void openWindow(const QJsonArray &pdfs, int selectRow = 0, int box = 1)
    {
        listed = pdfs;
        QVERIFY(WindowTest::openWindow(
            Opening().rows(pdfs.size()).select(selectRow).page(box).settled().forgetRequests()));
    }

    QLabel *statusLine() const { return status(*window); }

    // Waits until the reply has arrived, the list that follows has been shown, and every page
    // image asked for after it has come.
    void waitForReload(int listRequestsBefore)
    {
        // The list request has to be seen first: between the command's reply and the list request
        // there may be a moment with no open reply, and the second wait alone could end there.
        QTRY_VERIFY(listRequests() > listRequestsBefore);
        QTRY_COMPARE(openReplies(*window), 0);
    }

private slots:
    void init()
    {
        // The base class goes first, as the lines below already use its service.
        WindowTest::init();
        service->on("GET", "/api/pdf/list", [this](const FakeService::Request &) {
            return FakeService::Reply::json(QJsonDocument(QJsonObject{{"pdfs", listed}}));
        });
        service->otherwise(&pageImage);
        // These 9 bytes are what the timeout test at the end expects to find unchanged.
        answerFileDialogs(writeInFolder(QStringLiteral("file.pdf"), "%PDF-1.7\n"));
    }

    void failureText_survivesTheReload_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<int>("replyStatus");
        QTest::addColumn<QString>("shown");

        // Hides the member of the same name: here it is the status text for a list of one row,
        // expected wherever the command succeeds and leaves no failure to show.
        const QString listed = QStringLiteral("  1 PDF(s)");
        QTest::newRow("rotate fails")
            << "Rotate" << QByteArray("POST") << QByteArray("/api/pdf/doc-1/rotate") << 500
            << "  rotate failed";
        QTest::newRow("rotate done") << "Rotate" << QByteArray("POST")
                                     << QByteArray("/api/pdf/doc-1/rotate") << 200 << listed;
        QTest::newRow("redact fails")
            << "Redact Box" << QByteArray("POST") << QByteArray("/api/pdf/doc-1/redact") << 422
            << "  Redact failed";
        QTest::newRow("redact done") << "Redact Box" << QByteArray("POST")
                                     << QByteArray("/api/pdf/doc-1/redact") << 200 << listed;
        QTest::newRow("upload fails") << "Open PDF..." << QByteArray("POST")
                                      << QByteArray("/api/pdf/upload") << 415 << "  Upload failed";
        QTest::newRow("merge fails")
            << "Merge" << QByteArray("POST") << QByteArray("/api/pdf/doc-1/merge") << 500
            << "  Merge failed";
        QTest::newRow("add image fails")
            << "Add Image" << QByteArray("POST") << QByteArray("/api/pdf/doc-1/add-image") << 415
            << "  Add-image failed";
        QTest::newRow("delete refused") << "Delete" << QByteArray("DELETE")
                                        << QByteArray("/api/pdf/doc-1") << 404 << "  Delete failed";
        QTest::newRow("delete done, silently")
            << "Delete" << QByteArray("DELETE") << QByteArray("/api/pdf/doc-1") << 200 << listed;
    }
    void failureText_survivesTheReload()
    {
        QFETCH(QString, command);
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, path);
        QFETCH(int, replyStatus);
        QFETCH(QString, shown);

        // The "detail" of the reply is not expected in the status line, which must equal the fixed
        // text of the row.
        service->on(method, path,
                    FakeService::Reply::json(QByteArray(R"({"detail":"no"})"), replyStatus));
        openWindow({pdf("doc-1", "Report", 2)});
        // Set up for all rows alike; where the command asks nothing, it has no effect.
        answerNextDialog(QString());
        TransferFixture::start(*window, command);
        // Failed commands are followed by a list reload as well, so this wait holds for every row,
        // and the failure text is checked after the new list had its chance to overwrite it.
        waitForReload(0);
        // Exactly one request: a failed command is not sent again.
        QCOMPARE(service->requestsTo(path).size(), 1);
        QCOMPARE(statusLine()->text(), shown);

        // The user's next command lets the count show again.
        toolBarAction(*window, "Refresh")->trigger();
        QTRY_COMPARE(statusLine()->text(), QString("  1 PDF(s)"));
    }

    void failureText_givesWayToASelection()
    {
        service->on("POST", "/api/pdf/doc-1/rotate", FakeService::Reply::json("{}", 500));
        openWindow({pdf("doc-1", "Report", 2), pdf("doc-2", "Other", 1)});
        TransferFixture::start(*window, "Rotate");
        waitForReload(0);
        QCOMPARE(statusLine()->text(), QString("  rotate failed"));

        // Moves from doc-1, whose rotation failed, to doc-2. After the refresh the old failure
        // must no longer hide the count of two rows.
        table(*window)->setCurrentCell(1, 0);
        toolBarAction(*window, "Refresh")->trigger();
        QTRY_COMPARE(statusLine()->text(), QString("  2 PDF(s)"));
    }

    // The first question's answer is held back until the second one has been answered.
    void olderPreview_neverWins_data()
    {
        // Each row lists its steps as "box N" for the page box or "row N" for the table, separated
        // by a comma and a space. The path is the preview the first step asks for, and the size is
        // that of the picture the last step must leave on show.
        QTest::addColumn<QString>("steps");
        QTest::addColumn<QByteArray>("heldPath");
        QTest::addColumn<QSize>("shown");

        // Typing 12 passes through 1, so page index 0 is asked for before index 11. The winner is
        // 100 + 11 wide and, for the five letters of "doc-1", 105 high.
        QTest::newRow("12 typed into the box")
            << "box 1, box 12" << QByteArray("/api/pdf/doc-1/preview/0") << QSize(111, 105);
        // Box 3 means page index 2, hence a width of 102.
        QTest::newRow("one page after another")
            << "box 2, box 3" << QByteArray("/api/pdf/doc-1/preview/1") << QSize(102, 105);
        // Both documents show page index 0, so the height alone tells them apart: "doc-22222" has
        // nine letters, giving 109 instead of 105.
        QTest::newRow("another document")
            << "row 0, row 1" << QByteArray("/api/pdf/doc-1/preview/0") << QSize(100, 109);
    }
    void olderPreview_neverWins()
    {
        QFETCH(QString, steps);
        QFETCH(QByteArray, heldPath);
        QFETCH(QSize, shown);

        // Only the preview is held; the thumbnail of the same page comes whole.
        service->on("GET", heldPath, [](const FakeService::Request &request) {
            // With no body bytes sent at first, the reply stays open until sendHeldBody() releases
            // the rest.
            FakeService::Reply reply = pageImage(request);
            if (request.target.endsWith("?w=760"))
                reply.bodyBytesFirst = 0;
            return reply;
        });
        // Thumbnail and preview share one path and differ in the query, so finding a request to
        // the path is not enough; it must be the one for the width that is held.
        const auto heldAsked = [this, heldPath] {
            for (const FakeService::Request &request : service->requestsTo(heldPath)) {
                if (request.target.endsWith("?w=760"))
                    return true;
            }
            return false;
        };
        openWindow({pdf("doc-1", "Report", 20), pdf("doc-22222", "Other", 20)}, -1, 1);
        for (const QString &step : steps.split(", ")) {
            // Takes the part after the space: "box 12" gives 12.
            const int value = step.section(' ', 1).toInt();
            if (step.startsWith("box")) {
                // The window opens with no row selected, and a page can be asked for only once a
                // document is. The first box step therefore selects row 0 before setting the page.
                if (table(*window)->currentRow() < 0)
                    table(*window)->setCurrentCell(0, 0);
                pageBox(*window)->setValue(value);
            } else {
                table(*window)->setCurrentCell(value, 0);
            }
            // The second step must wait until the held request has reached the service. Otherwise
            // the first question might never be sent and there would be no late answer to test.
            if (step == steps.section(", ", 0, 0))
                QTRY_VERIFY(heldAsked());
        }
        // The newer picture has to appear while the older answer is still held, so it doesn't wait
        // for its predecessor.
        QTRY_COMPARE(preview(*window)->picture().size(), shown);
        // The late answer is released only now, and the size is compared again after all replies
        // have ended.
        service->sendHeldBody(heldPath);
        QTRY_COMPARE(openReplies(*window), 0);
        QCOMPARE(preview(*window)->picture().size(), shown);
    }

    void olderList_neverWins()
    {
        openWindow({pdf("doc-1", "Report", 1)}, -1);
        int answered = 0;
        // Replaces the handler from init() after the window has opened, so the opening's own list
        // request isn't taken for the first one. The first answer is held, later ones come whole.
        service->on("GET", "/api/pdf/list", [this, &answered](const FakeService::Request &) {
            FakeService::Reply reply =
                FakeService::Reply::json(QJsonDocument(QJsonObject{{"pdfs", listed}}));
            if (++answered == 1)
                reply.bodyBytesFirst = 0;
            return reply;
        });
        listed = {pdf("old", "Old", 1)};
        toolBarAction(*window, "Refresh")->trigger();
        // The reply is built from `listed` when the request arrives, so the first request must be
        // in before the rows change; otherwise the held answer would carry the new rows too.
        QTRY_COMPARE(listRequests(), 1);
        listed = {pdf("new-1", "New", 1), pdf("new-2", "Newer", 1)};
        toolBarAction(*window, "Refresh")->trigger();
        QTRY_COMPARE(table(*window)->rowCount(), 2);
        service->sendHeldBody("/api/pdf/list");
        QTRY_COMPARE(openReplies(*window), 0);
        // If the held answer had won, there would be one row, "Old".
        QCOMPARE(table(*window)->rowCount(), 2);
        QCOMPARE(table(*window)->item(0, 0)->text(), QString("New"));
        QCOMPARE(statusLine()->text(), QString("  2 PDF(s)"));
    }

    // Each case starts from doc-1 in row 0 with 6 pages and the box at 5. The columns give the
    // row, box value and strip length expected after the reload.
    void selection_keptAcrossAReload_data()
    {
        QTest::addColumn<QJsonArray>("reloaded");
        QTest::addColumn<int>("row");
        QTest::addColumn<int>("box");
        QTest::addColumn<int>("stripItems");

        // The rotated document comes back with a new "modified", as the service answers it.
        const QString rotated = QStringLiteral("2024-05-17T09:31:00Z");
        // doc-1 moves from row 0 to row 2 and keeps its page, so the selection must follow the id,
        // not the row number.
        QTest::newRow("rows reordered")
            << QJsonArray{pdf("doc-0", "New", 2), pdf("doc-2", "Two", 3),
                          pdf("doc-1", "Report", 6, rotated)}
            << 2 << 5 << 6;
        // Page 5 no longer exists among 3 pages, so the box is expected to drop to 3, the last
        // one.
        QTest::newRow("document shrunk below the target page")
            << QJsonArray{pdf("doc-1", "Report", 3, rotated), pdf("doc-2", "Two", 3)} << 0 << 3
            << 3;
        // With its document gone the selection is cleared and the strip emptied, while the box
        // keeps its 5.
        QTest::newRow("document gone") << QJsonArray{pdf("doc-2", "Two", 3)} << -1 << 5 << 0;
    }
    void selection_keptAcrossAReload()
    {
        QFETCH(QJsonArray, reloaded);
        QFETCH(int, row);
        QFETCH(int, box);
        QFETCH(int, stripItems);

        // A command that changes the document reloads the list, its strip and its preview.
        service->on("POST", "/api/pdf/doc-1/rotate", FakeService::Reply::json("{}"));
        openWindow({pdf("doc-1", "Report", 6), pdf("doc-2", "Two", 3)}, 0, 5);
        // Set after the opening, so the window first shows the old rows and meets the new ones in
        // the reload that follows the command.
        listed = reloaded;
        TransferFixture::start(*window, "Rotate");
        waitForReload(0);

        QCOMPARE(table(*window)->currentRow(), row);
        QCOMPARE(pageBox(*window)->value(), box);
        QCOMPARE(strip(*window)->model()->rowCount(), stripItems);
        // With nothing selected there is no picture or page to compare, so the test ends after
        // checking the initial text.
        if (row < 0) {
            QCOMPARE(preview(*window)->text(), kInitialPreview);
            QVERIFY(preview(*window)->picture().isNull());
            return;
        }
        QCOMPARE(window->selId(), QString("doc-1"));
        // Strip rows and preview paths count from 0 and the box from 1: box 5 is strip row 4, path
        // "/preview/4" and a picture 104 wide.
        QCOMPARE(strip(*window)->currentIndex().row(), box - 1);
        QCOMPARE(imageTargets(*service, "760").last(),
                 "/api/pdf/doc-1/preview/" + QByteArray::number(box - 1) + "?w=760");
        QCOMPARE(preview(*window)->picture().size(), QSize(100 + box - 1, 105));
        // The next command acts on the same document.
        const QList<QUrl> sent =
            urlsSentBy(*window, [this] { TransferFixture::start(*window, "Rotate"); });
        QCOMPARE(sent.size(), 1);
        QCOMPARE(WindowFixture::target(sent.first()), QByteArray("/api/pdf/doc-1/rotate"));
    }

    // The list reloads while the dialog is open; the document shrinks to one page and moves down.
    void reloadDuringDialog_keepsTheInput_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QJsonObject>("body");

        // The page sent is the one chosen before the dialog: box 3 is page 2 counted from 0, even
        // though the reload leaves the document with a single page.
        QTest::newRow("add text") << "Add Text" << QByteArray("/api/pdf/doc-1/add-text")
                                  << QJsonObject{{"text", "typed"}, {"page", 2}};
        QTest::newRow("password") << "Password" << QByteArray("/api/pdf/doc-1/protect")
                                  << QJsonObject{{"password", "typed"}};
        QTest::newRow("watermark") << "Watermark" << QByteArray("/api/pdf/doc-1/watermark")
                                   << QJsonObject{{"text", "typed"}};
        // The dialog is confirmed untouched, so the rectangle is the one it holds on opening.
        QTest::newRow("redact") << "Redact Box" << QByteArray("/api/pdf/doc-1/redact")
                                << QJsonObject{
                                       {"page", 2}, {"x", 72}, {"y", 72}, {"w", 200}, {"h", 40}};
    }
    void reloadDuringDialog_keepsTheInput()
    {
        QFETCH(QString, command);
        QFETCH(QByteArray, path);
        QFETCH(QJsonObject, body);

        service->on("POST", path, FakeService::Reply::json("{}"));
        openWindow({pdf("doc-1", "Report", 4)}, 0, 3);
        // The refresh runs inside the open dialog, and its QTRY_COMPARE keeps events flowing until
        // the new rows are shown. Only then is the dialog answered, by which time doc-1 has moved
        // from row 0 to row 1.
        answerNextDialog("typed", [this] {
            listed = {pdf("doc-0", "New", 1), pdf("doc-1", "Report", 1)};
            toolBarAction(*window, "Refresh")->trigger();
            QTRY_COMPARE(table(*window)->rowCount(), 2);
        });
        TransferFixture::start(*window, command);

        QTRY_COMPARE(service->requestsTo(path).size(), 1);
        const QJsonDocument sent = service->requestsTo(path).first().json();
        // Accepts a body that is an object or an array of objects; of an array, the first entry is
        // compared.
        QCOMPARE(sent.isArray() ? sent.array().first().toObject() : sent.object(), body);
    }

    void changingCommand_rebuildsStripAndPreviewFromTheNewList_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QByteArray>("path");

        QTest::newRow("delete page") << "Delete Pg" << QByteArray("/api/pdf/doc-1/delete-page");
        QTest::newRow("redact") << "Redact Box" << QByteArray("/api/pdf/doc-1/redact");
        QTest::newRow("merge") << "Merge" << QByteArray("/api/pdf/doc-1/merge");
        QTest::newRow("add image") << "Add Image" << QByteArray("/api/pdf/doc-1/add-image");
        // The upload adds doc-9 to the list, yet the expectations are the same: doc-1 stays
        // selected on its page.
        QTest::newRow("open") << "Open PDF..." << QByteArray("/api/pdf/upload");
    }
    void changingCommand_rebuildsStripAndPreviewFromTheNewList()
    {
        QFETCH(QString, command);
        QFETCH(QByteArray, path);

        // Replies with 201, so success is not tied to 200 alone.
        service->on("POST", path, FakeService::Reply::json("{}", 201));
        openWindow({pdf("doc-1", "Report", 3)}, 0, 2);
        // Meanwhile the document has grown, so it comes back with a new "modified".
        listed = {pdf("doc-1", "Report", 5, "2024-05-17T09:31:00Z"), pdf("doc-9", "Uploaded", 1)};
        answerNextDialog(QString());
        TransferFixture::start(*window, command);
        waitForReload(0);

        QCOMPARE(strip(*window)->model()->rowCount(), 5);
        // Sorted because thumbnails may be asked for in any order. Five in all, ending with index
        // 4, means they were asked for by the new page count and none was fetched in an earlier
        // round for the old 3 pages.
        QList<QByteArray> thumbnails = imageTargets(*service, "120");
        std::sort(thumbnails.begin(), thumbnails.end());
        QCOMPARE(thumbnails.size(), 5);
        QCOMPARE(thumbnails.last(), QByteArray("/api/pdf/doc-1/preview/4?w=120"));
        // A single preview, for box 2, shows that it was not fetched once before the reload and
        // again after it.
        QCOMPARE(imageTargets(*service, "760"),
                 QList<QByteArray>{"/api/pdf/doc-1/preview/1?w=760"});
        // The page images were asked for once the new list had come.
        const QList<FakeService::Request> &requests = service->requests();
        // Both searches run over the same list, so comparing the two iterators compares the order
        // of arrival. Had the list never been requested, its iterator would be the end and the
        // check below would fail.
        const auto firstImage = std::find_if(requests.begin(), requests.end(), [](const auto &r) {
            return r.path().contains("/preview/");
        });
        const auto list = std::find_if(requests.begin(), requests.end(),
                                       [](const auto &r) { return r.path() == "/api/pdf/list"; });
        QVERIFY(list < firstImage);
    }

    // The last column counts list requests made after the opening. For "Refresh" the stalled
    // request itself is the one; for the preview and the download, which change nothing on the
    // service, no reload is expected.
    void stalledRequest_timesOut_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QString>("shown"); // empty: the preview's text
        QTest::addColumn<int>("listRequests");

        QTest::newRow("list") << "Refresh" << QByteArray("GET") << QByteArray("/api/pdf/list")
                              << kListFailed << 1;
        // "p.2" is no toolbar command; the test recognises it and sets the page box instead.
        QTest::newRow("preview") << "p.2" << QByteArray("GET")
                                 << QByteArray("/api/pdf/doc-1/preview/1") << QString() << 0;
        // The edit may have landed all the same, so the list is reloaded.
        QTest::newRow("command") << "Rotate" << QByteArray("POST")
                                 << QByteArray("/api/pdf/doc-1/rotate") << "  rotate failed" << 1;
        QTest::newRow("upload") << "Open PDF..." << QByteArray("POST")
                                << QByteArray("/api/pdf/upload") << "  Upload failed" << 1;
        QTest::newRow("download") << "Save a Copy" << QByteArray("GET")
                                  << QByteArray("/api/pdf/doc-1/file") << "  Save failed" << 0;
    }
    void stalledRequest_timesOut()
    {
        QFETCH(QString, command);
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, path);
        QFETCH(QString, shown);
        QFETCH(int, listRequests);

        openWindow({pdf("doc-1", "Report", 3)});
        // Shortened only after the window has opened, so the opening keeps the usual limits.
        window->api()->setTimeouts({300, 300, 300});
        FakeService::Reply stalled = FakeService::Reply::json("{}");
        // An hour, far beyond what the test waits for, so the request can end in time only by the
        // client giving up.
        stalled.delayMs = 3600 * 1000;
        // Registered after the opening, which itself needs a list reply and would otherwise stall
        // in the "list" row.
        service->on(method, path, stalled);

        if (command == "p.2")
            pageBox(*window)->setValue(2);
        else
            TransferFixture::start(*window, command);
        QTRY_COMPARE(service->requestsTo(path).size(), 1);
        if (shown.isEmpty())
            QTRY_COMPARE(preview(*window)->text(), QString("Preview unavailable"));
        else
            QTRY_COMPARE(statusLine()->text(), shown);
        // `this->` is needed because the fetched column hides the method of the same name.
        QTRY_COMPARE(this->listRequests(), listRequests);
        QTRY_COMPARE(openReplies(*window), 0);
        // "%PDF-1.7" and its newline make 9 bytes: a download that timed out must not have emptied
        // or replaced the file that was there.
        QCOMPARE(QFileInfo(folder->filePath("file.pdf")).size(), 9);
    }
};

// The class with Q_OBJECT is defined in this source file, so its generated moc code has to be
// included here, after the definition.
QTEST_MAIN(TestReloads)
#include "tst_reloads.moc"
