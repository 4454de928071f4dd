/*
 * Sends made-up drag and drop events to the main window and compares what it answers, what it
 * shows in the status bar and what reaches a fake service. A row of test data names the dropped
 * items, these become URLs to real files in a test folder, and one helper sends the enter and drop
 * events for them. The window starts with its list loaded and later reloads held open, so the text
 * an upload leaves behind can still be read. The tests look first at what happened while the drop
 * was handled and then wait for the requests to arrive at the service.
 */
#include "transferfixture.h"
#include "windowtest.h"

#include <QMimeData>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QtTest>

using namespace TransferFixture;
using namespace WindowFixture;

namespace {

// The bytes hold a NUL, a CRLF and a line starting with two dashes, so an upload that stops at a
// NUL, changes line ends or confuses content with a multipart boundary fails the body comparison.
// The NUL is added as a char because the constructor from a C string would stop at it.
const QByteArray kPdfBytes = QByteArray("%PDF-1.7\n") + '\0' + "\r\n--x\r\n%%EOF\n";
constexpr Qt::DropActions kFileManagerActions = Qt::CopyAction | Qt::MoveAction | Qt::LinkAction;

// What the window made of a drag that entered it and was dropped.
struct DropOutcome {
    bool enterAccepted = false;
    Qt::DropAction enterAction = Qt::IgnoreAction;
    bool dropAccepted = false;
    Qt::DropAction dropAction = Qt::IgnoreAction;
};

// Drags the URLs into the widget and drops them there. Shift held makes a move the proposed
// action wherever one is offered, as file managers do.
DropOutcome dragAndDrop(QWidget &target, const QList<QUrl> &urls,
                        Qt::DropActions actions = kFileManagerActions,
                        Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    // The events keep only a pointer to this object, so it has to live until both have been
    // delivered.
    QMimeData data;
    data.setUrls(urls);
    const QPoint middle = target.rect().center();
    DropOutcome outcome;

    // The enter has to be sent before the drop: Qt hands a drop to the widget that accepted the
    // enter, which may be a parent of the target. After a refused enter the drop reaches no widget
    // and stays unaccepted. Each event starts with the proposed action as its drop action, so the
    // action read back differs from the proposal only if the receiver set another one.
    QDragEnterEvent enter(middle, actions, &data, Qt::LeftButton, modifiers);
    QCoreApplication::sendEvent(&target, &enter);
    outcome.enterAccepted = enter.isAccepted();
    outcome.enterAction = enter.dropAction();

    QDropEvent drop(middle, actions, &data, Qt::LeftButton, modifiers);
    QCoreApplication::sendEvent(&target, &drop);
    outcome.dropAccepted = drop.isAccepted();
    outcome.dropAction = drop.dropAction();
    return outcome;
}

// Gives the file name from the only part of an upload. A malformed request gives a text in
// parentheses instead, so that the caller's comparison fails and prints what was wrong.
QByteArray uploadedName(const FakeService::Request &request)
{
    const QList<FakeService::Part> parts = FakeService::multipartParts(request);
    if (parts.size() != 1)
        return "(not one part)";
    const QByteArray disposition = parts.first().headers.value("content-disposition");
    const QByteArray prefix = "form-data; name=\"file\"; filename=\"";
    if (!disposition.startsWith(prefix) || !disposition.endsWith('"'))
        return "(disposition " + disposition + ")";
    // The extra 1 is the closing quote: a disposition ending in filename="a b.pdf" gives a b.pdf.
    // The name is returned as sent, without undoing any escaping.
    return disposition.mid(prefix.size(), disposition.size() - prefix.size() - 1);
}

} // namespace

class TestDrops : public WindowTest {
    Q_OBJECT

public:
    TestDrops() : WindowTest(QStringLiteral("tok-drops")) {}

private:
    // The content is the same whatever the name, so "notes.txt" and "picture.png" hold PDF bytes
    // too. A row that expects them to be refused therefore shows that the name decides, not the
    // content.
    QString fileAt(const QString &name) { return writeInFolder(name, kPdfBytes); }

    // "file:NAME" a PDF-like file, "folder:NAME" a folder, "missing:NAME" a path with nothing
    // there, "locked:NAME" a file without read permission, anything else a URL as it stands.
    QUrl dropped(const QString &item)
    {
        const QString kind = item.section(QLatin1Char(':'), 0, 0);
        const QString name = item.section(QLatin1Char(':'), 1);
        if (kind == "file")
            return QUrl::fromLocalFile(fileAt(name));
        if (kind == "folder") {
            QDir(folder->path()).mkpath(name);
            return QUrl::fromLocalFile(folder->filePath(name));
        }
        if (kind == "missing")
            return QUrl::fromLocalFile(folder->filePath(name));
        if (kind == "locked") {
            const QString path = fileAt(name);
            // Leaves the owner the right to write but not to read, so the file exists and has a
            // fitting name but cannot be opened.
            QFile::setPermissions(path, QFileDevice::WriteOwner);
            return QUrl::fromLocalFile(path);
        }
        return QUrl(item);
    }

private slots:
    // Qt Test runs this before every test function and again for every data row, so requests and
    // files are set up afresh. It takes the place of the base class's init(), which therefore has
    // to be called here.
    void init()
    {
        WindowTest::init();
        // Only the reload that opens the window is answered. An answered reload after an upload
        // could replace the upload's text in the status bar before a test has read it.
        serveListOnceThenHold(*service, {pdf("doc-1", "Report.pdf", 0)});
        QVERIFY(openWindow(Opening().status(kListed)));
        service->on("POST", "/api/pdf/upload", FakeService::Reply::json(QByteArray("{}"), 201));
    }

    // An empty second column means that the drop as a whole must be refused. One fitting item is
    // enough for it to be taken: the mixed row drops six items and expects two uploads, in the
    // order they were dropped.
    void drop_uploadsEachPdfFileAndNothingElse_data()
    {
        QTest::addColumn<QStringList>("items");
        QTest::addColumn<QByteArrayList>("uploaded");

        QTest::newRow("one PDF") << QStringList{"file:a b.pdf"} << QByteArrayList{"a b.pdf"};
        QTest::newRow("extension in capitals")
            << QStringList{"file:SCAN.PDF"} << QByteArrayList{"SCAN.PDF"};
        QTest::newRow("several PDFs, in the order dropped")
            << QStringList{"file:one.pdf", "file:two.pdf", "file:three.pdf"}
            << QByteArrayList{"one.pdf", "two.pdf", "three.pdf"};
        QTest::newRow("PDFs among other things")
            << QStringList{"file:notes.txt", "file:one.pdf",
                           "folder:photos",  "https://example.com/remote.pdf",
                           "file:two.pdf",   "file:picture.png"}
            << QByteArrayList{"one.pdf", "two.pdf"};
        QTest::newRow("a text file") << QStringList{"file:notes.txt"} << QByteArrayList{};
        QTest::newRow("a name that only ends in pdf")
            << QStringList{"file:notapdf"} << QByteArrayList{};
        QTest::newRow("a folder named like a PDF")
            << QStringList{"folder:archive.pdf"} << QByteArrayList{};
        QTest::newRow("a PDF that is gone") << QStringList{"missing:gone.pdf"} << QByteArrayList{};
        QTest::newRow("a PDF that cannot be read")
            << QStringList{"locked:locked.pdf"} << QByteArrayList{};
        QTest::newRow("a web address of a PDF")
            << QStringList{"https://example.com/remote.pdf"} << QByteArrayList{};
        QTest::newRow("no URLs at all") << QStringList{} << QByteArrayList{};
    }
    void drop_uploadsEachPdfFileAndNothingElse()
    {
        QFETCH(QStringList, items);
        QFETCH(QByteArrayList, uploaded);

        QList<QUrl> urls;
        for (const QString &item : items)
            urls.append(dropped(item));
        // A user such as root can read the file in spite of its permissions, and the row would
        // then prove nothing. value(0) gives an empty string for the row without items, so first()
        // is not reached on an empty list.
        if (items.value(0).startsWith("locked:") &&
            QFile(urls.first().toLocalFile()).open(QIODevice::ReadOnly))
            QSKIP("this user reads files without read permission");

        DropOutcome outcome;
        // These checks do not wait: the uploads must have been started by the drop itself, one
        // request for each expected name, and the status bar must say so already. A refused drop
        // must leave the text of the loaded list in place.
        const QList<QUrl> sent = urlsSentBy(*window, [&] { outcome = dragAndDrop(*window, urls); });
        const bool wanted = !uploaded.isEmpty();
        QCOMPARE(outcome.enterAccepted, wanted);
        QCOMPARE(outcome.dropAccepted, wanted);
        QCOMPARE(sent.size(), uploaded.size());
        QCOMPARE(status(*window)->text(), wanted ? QString("  Uploading...") : kListed);
        if (!wanted)
            return;

        QTRY_COMPARE(service->requestsTo("/api/pdf/upload").size(), uploaded.size());
        QByteArrayList names;
        for (const FakeService::Request &request : service->requestsTo("/api/pdf/upload"))
            names.append(uploadedName(request));
        // The names are in order of arrival, so this also checks that files are uploaded in the
        // order dropped.
        QCOMPARE(names, uploaded);
        // One list reload after each upload, as after "Open PDF...".
        QTRY_COMPARE(service->requestsTo("/api/pdf/list").size(), 1 + uploaded.size());
        QTRY_COMPARE(status(*window)->text(), QString("  Uploaded"));
        // Only the held list reload is left: each newer one made the one before pointless.
        QTRY_COMPARE(openReplies(*window), 1);
        // File dialogs are counted here as well, so a drop must open none.
        QVERIFY(questions.isEmpty());
    }

    // The request, the texts and the reload are those of "Open PDF..." with the same file.
    void droppedPdf_isUploadedAsOpenPdfUploadsIt_data()
    {
        // Both outcomes are expected to reload the list, since the run below waits for a reload
        // whatever the service replied.
        QTest::addColumn<int>("replyStatus");
        QTest::addColumn<QString>("outcomeText");
        QTest::newRow("stored") << 201 << "  Uploaded";
        QTest::newRow("refused") << 415 << "  Upload failed";
    }
    void droppedPdf_isUploadedAsOpenPdfUploadsIt()
    {
        QFETCH(int, replyStatus);
        QFETCH(QString, outcomeText);

        service->on("POST", "/api/pdf/upload",
                    FakeService::Reply::json(QByteArray("{}"), replyStatus));
        const QString path = fileAt("Field report.pdf");
        answerFileDialogs(path);

        struct Run {
            QString busyText;
            QString outcomeText;
        };
        // Runs one way of uploading and returns the texts seen right after it and once the list
        // reload has arrived. Counts are taken relative to the start, so the same code serves the
        // first and the second run. Failures are returned as texts because QVERIFY returns no
        // value and so cannot be used in a lambda that returns one; the comparisons below then
        // fail on them.
        const auto runAndWatch = [&](const std::function<void()> &action) {
            const int uploads = service->requestsTo("/api/pdf/upload").size();
            const int lists = service->requestsTo("/api/pdf/list").size();
            action();
            Run run{status(*window)->text(), QString()};
            if (!QTest::qWaitFor(
                    [&] { return service->requestsTo("/api/pdf/list").size() == lists + 1; }))
                return Run{"no list reload", QString()};
            run.outcomeText = status(*window)->text();
            if (service->requestsTo("/api/pdf/upload").size() != uploads + 1)
                run.outcomeText = "not one upload";
            return run;
        };

        // The dialog run has to come first: the requests are told apart below by their order, and
        // the single question counted is its file dialog.
        const Run opened = runAndWatch([&] { start(*window, "Open PDF..."); });
        const Run dropped = runAndWatch([&] { dragAndDrop(*window, {QUrl::fromLocalFile(path)}); });
        QCOMPARE(questions.size(), 1);
        QCOMPARE(opened.busyText, QString("  Uploading..."));
        QCOMPARE(opened.outcomeText, outcomeText);
        QCOMPARE(dropped.busyText, opened.busyText);
        QCOMPARE(dropped.outcomeText, opened.outcomeText);

        const QList<FakeService::Request> requests = service->requestsTo("/api/pdf/upload");
        QCOMPARE(requests.size(), 2);
        const FakeService::Request &byDialog = requests.at(0);
        const FakeService::Request &byDrop = requests.at(1);
        QCOMPARE(byDrop.method, byDialog.method);
        QCOMPARE(byDrop.target, byDialog.target);
        QCOMPARE(byDrop.header("Authorization"), QByteArray("Bearer tok-drops"));
        // Only the header names are compared, because values such as the multipart boundary may
        // differ between two requests.
        QCOMPARE(byDrop.headers.keys(), byDialog.headers.keys());
        QVERIFY(byDrop.header("Content-Type").startsWith("multipart/form-data; boundary="));
        const QList<FakeService::Part> dialogParts = FakeService::multipartParts(byDialog);
        const QList<FakeService::Part> dropParts = FakeService::multipartParts(byDrop);
        QCOMPARE(dropParts.size(), 1);
        QCOMPARE(dialogParts.size(), 1);
        QCOMPARE(dropParts.first().headers, dialogParts.first().headers);
        QCOMPARE(dropParts.first().body, kPdfBytes);
        QCOMPARE(dialogParts.first().body, kPdfBytes);
    }

    // The drag first enters the widget under the cursor, which passes on what it does not take
    // itself; over any part of the window, the window takes the file.
    void drop_overAnyPartOfTheWindow_data()
    {
        QTest::addColumn<QString>("part");
        QTest::newRow("thumbnail strip, which moves its own pages by dragging") << "strip";
        QTest::newRow("document table") << "table";
        QTest::newRow("preview") << "preview";
        QTest::newRow("ribbon") << "ribbon";
    }
    void drop_overAnyPartOfTheWindow()
    {
        QFETCH(QString, part);

        // The two views are addressed through their viewports, since that is the widget under the
        // cursor in a scroll area. The cast is needed because the last two branches are pointers
        // to different classes with no common type of their own.
        QWidget *target = part == "strip"     ? strip(*window)->viewport()
                          : part == "table"   ? table(*window)->viewport()
                          : part == "preview" ? static_cast<QWidget *>(preview(*window))
                                              : window->findChild<QTabWidget *>();
        // The strip moves its pages with the mouse, not as drops, so a file dragged over it must
        // still reach the window: should it ever take drops, it has to pass on files.
        DropOutcome outcome;
        const QList<QUrl> sent = urlsSentBy(*window, [&] {
            outcome = dragAndDrop(*target, {QUrl::fromLocalFile(fileAt("over.pdf"))});
        });
        QVERIFY(outcome.enterAccepted);
        QVERIFY(outcome.dropAccepted);
        QCOMPARE(outcome.dropAction, Qt::CopyAction);
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent.first().path(), QString("/api/pdf/upload"));
        QTRY_COMPARE(status(*window)->text(), QString("  Uploaded"));
    }

    // A dropped file is only read: the drag source must never take the drop for a move, after
    // which a file manager may delete the file it dragged.
    void drop_isTakenAsACopyOnly_data()
    {
        // What counts is whether a copy is among the offered actions, not which action is
        // proposed. With copy and move offered and Shift held the proposal is a move, yet the drop
        // must be taken and reported as a copy. With only a move or a link offered it must be
        // refused.
        QTest::addColumn<Qt::DropActions>("offered");
        QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
        QTest::addColumn<bool>("taken");

        const Qt::DropActions copyOrMove(Qt::CopyAction | Qt::MoveAction);
        QTest::newRow("copy, move or link offered")
            << kFileManagerActions << Qt::KeyboardModifiers() << true;
        QTest::newRow("copy, move or link offered, move proposed")
            << kFileManagerActions << Qt::KeyboardModifiers(Qt::ShiftModifier) << true;
        QTest::newRow("copy or move offered, move proposed")
            << copyOrMove << Qt::KeyboardModifiers(Qt::ShiftModifier) << true;
        QTest::newRow("copy only")
            << Qt::DropActions(Qt::CopyAction) << Qt::KeyboardModifiers() << true;
        QTest::newRow("move only")
            << Qt::DropActions(Qt::MoveAction) << Qt::KeyboardModifiers() << false;
        QTest::newRow("link only")
            << Qt::DropActions(Qt::LinkAction) << Qt::KeyboardModifiers() << false;
    }
    void drop_isTakenAsACopyOnly()
    {
        QFETCH(Qt::DropActions, offered);
        QFETCH(Qt::KeyboardModifiers, modifiers);
        QFETCH(bool, taken);

        const QString path = fileAt("kept.pdf");
        DropOutcome outcome;
        const QList<QUrl> sent = urlsSentBy(*window, [&] {
            outcome = dragAndDrop(*window, {QUrl::fromLocalFile(path)}, offered, modifiers);
        });
        QCOMPARE(outcome.enterAccepted, taken);
        QCOMPARE(outcome.dropAccepted, taken);
        QCOMPARE(sent.size(), taken ? 1 : 0);
        // A refused event may still carry the proposed action, so the action is compared only for
        // a drop that was taken.
        if (taken) {
            QCOMPARE(outcome.enterAction, Qt::CopyAction);
            QCOMPARE(outcome.dropAction, Qt::CopyAction);
        }
        // For a refused drop this passes at once with 0; that nothing was sent is established by
        // the check on the sent URLs above.
        QTRY_COMPARE(service->requestsTo("/api/pdf/upload").size(), taken ? 1 : 0);
        QCOMPARE(readFile(path), kPdfBytes);
    }
};

// Makes a main() with the application object that widgets need. The moc file is included below
// because the class with Q_OBJECT is defined in a .cpp file.
QTEST_MAIN(TestDrops)
#include "tst_drops.moc"
