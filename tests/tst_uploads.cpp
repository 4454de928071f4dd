/*
 * Drives the window's upload commands (open, merge and add image) against a fake service and
 * checks both ends: the status line the user sees and the request the service receives. init()
 * gives each test a window that lists one document. A test then sets the service's reply, names
 * the file that the file dialog will return and starts the command, in that order. urlsSentBy()
 * tells which requests left the window, and the service's own record gives their headers and
 * bodies. The list reload after an upload is held back, so the outcome text stays readable.
 */
#include "apiclient.h"
#include "transferfixture.h"
#include "windowtest.h"

#include <QHttpMultiPart>
#include <QJsonObject>
#include <QProgressBar>
#include <QTemporaryDir>
#include <QtTest>

using namespace TransferFixture;
using namespace WindowFixture;

namespace {

// Bytes that a careless writer could mangle: a NUL, line ends, something like a boundary.
const QByteArray kPdfBytes =
    QByteArray("%PDF-1.7\n") + '\0' + "\x01\xff binary\r\n--boundary-lookalike\r\n%%EOF\n";

} // namespace

class TestUploads : public WindowTest {
    Q_OBJECT

public:
    // The token given here is the one upload() expects to find in the Authorization header.
    TestUploads() : WindowTest(QStringLiteral("tok-uploads")) {}

private:
    // The service must have recorded at least one request to this path, since last() may not be
    // called on an empty list. The callers wait for that first.
    QList<FakeService::Part> partsOfLastRequestTo(const QByteArray &path)
    {
        return FakeService::multipartParts(service->requestsTo(path).last());
    }

    // Opens the window anew against a service whose account names this upload limit (none:
    // the reply has no "limits"), and waits until the window has its answer.
    bool reopenWithLimit(const QJsonValue &limit)
    {
        // An undefined limit leaves out the whole "limits" object. Any other value goes in as it
        // is, even one of the wrong type, so that a test can see how the window takes it.
        QJsonObject account{{"email", "a@example.com"}};
        if (!limit.isUndefined())
            account.insert("limits", QJsonObject{{"upload_bytes", limit}});
        service->on("GET", "/api/me", FakeService::Reply::json(QJsonDocument(account)));
        // init() has already opened a window, which met an account without this limit. The pointer
        // is cleared before the new window is opened, so it does not point at a deleted one if
        // opening fails.
        delete window;
        window = nullptr;
        // Forgets the first window's requests, so the count of 1 awaited below can be reached by
        // the new window's own request for the account.
        service->clearRequests();
        return openWindow(Opening().status(kListed).settled()) &&
               QTest::qWaitFor([this] { return service->requestsTo("/api/me").size() == 1; });
    }

private slots:
    // The document has pages enough for the page box to name page 3.
    void init()
    {
        WindowTest::init();
        // The list has to be served before the window opens, because openWindow() waits for the
        // status text that the list brings.
        serveListOnceThenHold(*service, {pdf("doc-1", "Report.pdf", 3)});
        QVERIFY(openWindow(Opening().status(kListed)));
    }

    void upload_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<bool>("selected");
        QTest::addColumn<QString>("question");
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<QString>("busyText");
        QTest::addColumn<int>("replyStatus"); // 0: the connection is dropped
        QTest::addColumn<QString>("outcomeText");

        // Holds what stays the same for one command whatever the service replies. Four commands
        // with four outcomes each make 16 rows.
        struct Command {
            QString command;
            bool selected;
            QString question;
            QByteArray target;
            QString busy, done, failed;
        };
        const QList<Command> commands{
            {"Open", false, "open | window | Open PDF |  | PDF (*.pdf)", "/api/pdf/upload",
             "  Uploading...", "  Uploaded", "  Upload failed"},
            {"Open PDF...", false, "open | window | Open PDF |  | PDF (*.pdf)", "/api/pdf/upload",
             "  Uploading...", "  Uploaded", "  Upload failed"},
            {"Merge", true, "open | window | Merge PDF |  | PDF (*.pdf)", "/api/pdf/doc-1/merge",
             "  Merging...", "  Merged", "  Merge failed"},
            {"Add Image", true,
             "open | window | Insert Image |  | Images (*.png *.jpg *.jpeg *.bmp)",
             "/api/pdf/doc-1/add-image?page=2&x=72&y=72&w=240&h=180", "  Adding image...",
             "  Image added", "  Add-image failed"},
        };
        for (const Command &c : commands) {
            // Fills the first five columns and returns the row, so that the lines below can add
            // the last two, the reply status and the outcome text. The name joins both, as in
            // "Merge, refused".
            const auto row = [&](const char *outcome) -> QTestData & {
                return QTest::newRow(qPrintable(c.command + ", " + outcome))
                       << c.command << c.selected << c.question << c.target << c.busy;
            };
            row("created") << 201 << c.done;
            row("refused") << 500 << c.failed;
            row("token rejected") << 401 << c.failed;
            row("connection dropped") << 0 << c.failed;
        }
    }
    void upload()
    {
        QFETCH(QString, command);
        QFETCH(bool, selected);
        QFETCH(QString, question);
        QFETCH(QByteArray, target);
        QFETCH(QString, busyText);
        QFETCH(int, replyStatus);
        QFETCH(QString, outcomeText);

        if (selected)
            table(*window)->setCurrentCell(0, 0);
        // The page box counts from 1 and the request from 0: page 3 in the box is sent as page=2
        // in the "Add Image" target. The other targets carry no page.
        pageBox(*window)->setValue(3);
        // Replies are set and requests looked up by path alone, so the query is cut off:
        // "/api/pdf/doc-1/add-image?page=2&x=72..." becomes "/api/pdf/doc-1/add-image". A target
        // without a question mark is taken whole.
        const QByteArray path =
            target.left(target.indexOf('?') < 0 ? target.size() : target.indexOf('?'));
        service->on("POST", path,
                    replyStatus ? FakeService::Reply::json(QByteArray("{}"), replyStatus)
                                : FakeService::Reply::dropConnection());
        // The file lies in a subfolder and has a space in its name. The name sent must be "a
        // b.pdf", without the folder and with the space unchanged.
        answerFileDialogs(writeInFolder("scans/a b.pdf", kPdfBytes));

        const QList<QUrl> sent = urlsSentBy(*window, [&] { start(*window, command); });
        QCOMPARE(questions, QStringList{question});
        QCOMPARE(sent.size(), 1);
        QCOMPARE(WindowFixture::target(sent.first()), target);
        QCOMPARE(status(*window)->text(), busyText);
        // The multipart body belongs to the window while the upload runs, and it must be gone
        // again after the reply, whatever the outcome. The QTRY_VERIFY below waits for that.
        QCOMPARE(window->findChildren<QHttpMultiPart *>().size(), 1);

        // The list is reloaded once the reply is in, and its own text is held back.
        QTRY_COMPARE(service->requestsTo("/api/pdf/list").size(), 2);
        QCOMPARE(status(*window)->text(), outcomeText);
        QTRY_VERIFY(window->findChildren<QHttpMultiPart *>().isEmpty());

        // Takes the last request, as the network layer may send one again when its connection was
        // dropped.
        const FakeService::Request request = service->requestsTo(path).last();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.target, target);
        QCOMPARE(request.header("Authorization"), QByteArray("Bearer tok-uploads"));
        QVERIFY(request.header("Content-Type").startsWith("multipart/form-data; boundary="));
        const QList<FakeService::Part> parts = FakeService::multipartParts(request);
        QCOMPARE(parts.size(), 1);
        // The part carries no header besides this one, so not even a content type of its own.
        QCOMPARE(parts.first().headers.keys(), QList<QByteArray>{"content-disposition"});
        QCOMPARE(parts.first().headers.value("content-disposition"),
                 QByteArray("form-data; name=\"file\"; filename=\"a b.pdf\""));
        QCOMPARE(parts.first().body, kPdfBytes);
    }

    // The name stands in a quoted parameter: only what would end it or the header is escaped.
    void fileName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("sentName");

        QTest::newRow("double quotes") << "say \"hi\".pdf" << QByteArray("say %22hi%22.pdf");
        QTest::newRow("line feed") << "two\nlines.pdf" << QByteArray("two%0Alines.pdf");
        QTest::newRow("carriage return") << "two\rlines.pdf" << QByteArray("two%0Dlines.pdf");
        QTest::newRow("non-ASCII goes as UTF-8")
            << QString::fromUtf8("Résumé – 2024.pdf") << QByteArray("Résumé – 2024.pdf");
        // A percent sign is not escaped, so a name holding "%22" and one holding a double quote
        // would be sent alike.
        QTest::newRow("percent sign as it is") << "100% done.pdf" << QByteArray("100% done.pdf");
        QTest::newRow("backslash and semicolon as they are")
            << "a\\b; c.pdf" << QByteArray("a\\b; c.pdf");
    }
    void fileName()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, sentName);

        service->on("POST", "/api/pdf/upload", FakeService::Reply::json(QByteArray("{}")));
        // The file is created under this very name, so the test needs a file system that allows
        // quotes, line ends and backslashes in names.
        answerFileDialogs(writeInFolder(name, kPdfBytes));
        start(*window, "Open");

        QTRY_COMPARE(service->requestsTo("/api/pdf/upload").size(), 1);
        const QList<FakeService::Part> parts = partsOfLastRequestTo("/api/pdf/upload");
        QCOMPARE(parts.size(), 1);
        QCOMPARE(parts.first().headers.keys(), QList<QByteArray>{"content-disposition"});
        // Compares the whole header, so an extra parameter, such as a second form of the file
        // name, would fail the test too.
        QCOMPARE(parts.first().headers.value("content-disposition"),
                 "form-data; name=\"file\"; filename=\"" + sentName + '"');
        QCOMPARE(parts.first().body, kPdfBytes);
        QTRY_COMPARE(status(*window)->text(), QString("  Uploaded"));
    }

    // An empty file can be read and so is a valid upload: one part with its name and no bytes.
    // This differs from a file that cannot be read, for which nothing is sent.
    void emptyFile_isSentAsAnEmptyPart()
    {
        table(*window)->setCurrentCell(0, 0);
        service->on("POST", "/api/pdf/doc-1/merge", FakeService::Reply::json(QByteArray("{}")));
        answerFileDialogs(writeInFolder("empty.pdf", QByteArray()));
        start(*window, "Merge");

        QTRY_COMPARE(service->requestsTo("/api/pdf/doc-1/merge").size(), 1);
        const QList<FakeService::Part> parts = partsOfLastRequestTo("/api/pdf/doc-1/merge");
        QCOMPARE(parts.size(), 1);
        QCOMPARE(parts.first().headers.value("content-disposition"),
                 QByteArray("form-data; name=\"file\"; filename=\"empty.pdf\""));
        QVERIFY(parts.first().body.isEmpty());
        QTRY_COMPARE(status(*window)->text(), QString("  Merged"));
    }

    void unreadableFile_sendsNothing_data()
    {
        QTest::addColumn<QString>("reason");
        QTest::newRow("missing") << "missing";
        QTest::newRow("a folder") << "folder";
        QTest::newRow("no read permission") << "permission";
        QTest::newRow("read breaks off") << "read error";
    }
    void unreadableFile_sendsNothing()
    {
        QFETCH(QString, reason);

        QString path;
        if (reason == "missing") {
            path = folder->filePath("gone.pdf");
        } else if (reason == "folder") {
            path = folder->filePath("folder.pdf");
            QVERIFY(QDir().mkpath(path));
        } else if (reason == "permission") {
            path = writeInFolder("locked.pdf", kPdfBytes);
            QVERIFY(QFile::setPermissions(path, QFileDevice::WriteOwner));
            // Some users, root among them, may read a file whatever its permissions say. The case
            // cannot be set up for them, so it is skipped instead of failing.
            if (QFile(path).open(QIODevice::ReadOnly))
                QSKIP("this user reads files without read permission");
        } else {
            // Opens for reading, but every read fails.
            path = QStringLiteral("/proc/self/mem");
        }
        // Merge and Add Image stop before the file dialog when no document is selected, so without
        // this they would never reach the file.
        table(*window)->setCurrentCell(0, 0);
        answerFileDialogs(path);

        for (const char *command : {"Open", "Merge", "Add Image"}) {
            const QList<QUrl> sent = urlsSentBy(*window, [&] { start(*window, command); });
            QVERIFY2(sent.isEmpty(), command);
            QCOMPARE(status(*window)->text(), kListed);
        }
        // Three dialogs for three commands: each one asked for a file and gave up afterwards.
        QCOMPARE(questions.size(), 3);
        QVERIFY(window->findChildren<QHttpMultiPart *>().isEmpty());
    }

    // The file is replaced by a longer or shorter one while its bytes go out: the upload stops
    // with a text that says why, and the service never receives a whole request.
    void fileChangesSizeWhileSent_stopsTheUpload_data()
    {
        // The sizes are measured against the 32 MB file that the test writes: 40 << 20 is 8 MB
        // more, 1 << 20 leaves 1 MB of it and 0 leaves nothing.
        QTest::addColumn<qint64>("newSize");
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("failedText");
        QTest::newRow("grows") << qint64(40 << 20) << "Open"
                               << "  Upload failed";
        QTest::newRow("shrinks") << qint64(1 << 20) << "Open"
                                 << "  Upload failed";
        QTest::newRow("shrinks to nothing") << qint64(0) << "Merge"
                                            << "  Merge failed";
    }
    void fileChangesSizeWhileSent_stopsTheUpload()
    {
        QFETCH(qint64, newSize);
        QFETCH(QString, command);
        QFETCH(QString, failedText);

        table(*window)->setCurrentCell(0, 0);
        // Both targets would answer with success, so an upload that went through in spite of the
        // change would show up as a wrong status text.
        service->on("POST", "/api/pdf/upload", FakeService::Reply::json(QByteArray("{}")));
        service->on("POST", "/api/pdf/doc-1/merge", FakeService::Reply::json(QByteArray("{}")));
        const QString path = writeInFolder("big.pdf", QByteArray(32 << 20, 'p'));
        answerFileDialogs(path);
        start(*window, command);
        // Once the first bytes are on their way, the file changes: at the first report of bytes
        // sent, long before the 32 MB can all have been read (the progress bar's first percent
        // could come too late on a busy machine, with the whole file read already).
        bool changed = false;
        // The calls exist as soon as start() has returned, and no event loop runs before they are
        // connected here, so no report of progress is missed in between.
        for (ApiCall *call : window->api()->findChildren<ApiCall *>()) {
            connect(call, &ApiCall::uploadProgress, this, [&](qint64 done, qint64 total) {
                // A report with done equal to total would come too late, with all the bytes
                // already sent. The flag stays false if resizing fails, so the next report tries
                // again.
                if (!changed && done > 0 && done < total)
                    changed = QFile::resize(path, newSize);
            });
        }

        QTRY_COMPARE(status(*window)->text(), failedText + ": the file changed while it was sent");
        // Shows that the upload failed after the file was really resized and not for some other
        // reason.
        QVERIFY(changed);
        QTRY_VERIFY(window->findChildren<QHttpMultiPart *>().isEmpty());
        QVERIFY(service->requestsTo("/api/pdf/upload").isEmpty());
        QVERIFY(service->requestsTo("/api/pdf/doc-1/merge").isEmpty());
    }

    void uploadLimit_data()
    {
        QTest::addColumn<QJsonValue>("limit");
        QTest::addColumn<qint64>("fileSize");
        QTest::addColumn<QString>("refusal"); // empty: the file is sent

        // The refusal counts in units of 1024: 2048 bytes read as 2 kB, 2560 as 2.5 kB and 3 << 20
        // as 3 MB. In these rows the file is one byte larger than the limit.
        QTest::newRow("over the limit")
            << QJsonValue(2048) << qint64(2049)
            << "  Too large to send: the service accepts files up to 2 kB";
        QTest::newRow("over a limit that is no whole unit")
            << QJsonValue(2560) << qint64(2561)
            << "  Too large to send: the service accepts files up to 2.5 kB";
        QTest::newRow("over a limit in megabytes")
            << QJsonValue(3 << 20) << qint64((3 << 20) + 1)
            << "  Too large to send: the service accepts files up to 3 MB";
        // A file is refused when it is larger than the limit, so 1000 bytes pass a limit of 1000.
        QTest::newRow("exactly the limit") << QJsonValue(1000) << qint64(1000) << QString();
        QTest::newRow("no limits given")
            << QJsonValue(QJsonValue::Undefined) << qint64(5000) << QString();
        // A limit sent as a string counts as no limit: the file of 5000 bytes goes out in spite of
        // the "1000".
        QTest::newRow("a limit that is no number")
            << QJsonValue("1000") << qint64(5000) << QString();
    }
    void uploadLimit()
    {
        QFETCH(QJsonValue, limit);
        QFETCH(qint64, fileSize);
        QFETCH(QString, refusal);

        QVERIFY(reopenWithLimit(limit));
        table(*window)->setCurrentCell(0, 0);
        service->on("POST", "/api/pdf/upload", FakeService::Reply::json(QByteArray("{}"), 201));
        service->on("POST", "/api/pdf/doc-1/merge", FakeService::Reply::json(QByteArray("{}")));
        answerFileDialogs(writeInFolder("file.pdf", QByteArray(fileSize, 'f')));

        for (const char *command : {"Open", "Merge"}) {
            const QList<QUrl> sent = urlsSentBy(*window, [&] { start(*window, command); });
            if (!refusal.isEmpty()) {
                // The refusal is there as soon as the command returns, so it takes no waiting and
                // no reply.
                QVERIFY2(sent.isEmpty(), command);
                QCOMPARE(status(*window)->text(), refusal);
                continue;
            }
            QCOMPARE(sent.size(), 1);
            // Waits for the outcome before the next command starts, so the two uploads do not
            // overlap.
            QTRY_COMPARE(status(*window)->text(),
                         QString(command == QString("Open") ? "  Uploaded" : "  Merged"));
        }
        // Counted on the service's side as well: one upload for "Open" and one for "Merge" make 2,
        // and a refused file leaves 0.
        const qsizetype sentBodies = service->requestsTo("/api/pdf/upload").size() +
                                     service->requestsTo("/api/pdf/doc-1/merge").size();
        QCOMPARE(sentBodies, refusal.isEmpty() ? 2 : 0);
    }

    void nothingChosen_sendsNothing_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<bool>("selected");
        QTest::addColumn<int>("dialogs");
        QTest::addColumn<QString>("statusText");

        // Without a selection the command stops before the dialog and says why. With the dialog
        // cancelled, the user has chosen to stop, so the status line keeps its text.
        QTest::newRow("merge without a selection: no dialog")
            << "Merge" << false << 0 << "  Select a PDF";
        QTest::newRow("add image without a selection: no dialog")
            << "Add Image" << false << 0 << "  Select a PDF";
        QTest::newRow("open, dialog cancelled") << "Open" << false << 1 << kListed;
        QTest::newRow("merge, dialog cancelled") << "Merge" << true << 1 << kListed;
        QTest::newRow("add image, dialog cancelled") << "Add Image" << true << 1 << kListed;
    }
    void nothingChosen_sendsNothing()
    {
        QFETCH(QString, command);
        QFETCH(bool, selected);
        QFETCH(int, dialogs);
        QFETCH(QString, statusText);

        if (selected)
            table(*window)->setCurrentCell(0, 0);
        // An empty path is what a cancelled file dialog gives.
        answerFileDialogs(QString());

        const QList<QUrl> sent = urlsSentBy(*window, [&] { start(*window, command); });
        QVERIFY(sent.isEmpty());
        QCOMPARE(questions.size(), dialogs);
        QCOMPARE(status(*window)->text(), statusText);
    }
};

QTEST_MAIN(TestUploads)
#include "tst_uploads.moc"
