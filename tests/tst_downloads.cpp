/*
 * Checks, against a fake service, the commands that act on the selected document: three that save
 * a reply to a chosen file, one that shows text in a window of its own and one that deletes. One
 * table describes the three downloads, and the data functions turn it into rows, so that success,
 * error replies, cut connections and failed writes are tried with each of them. init() opens the
 * window with its one document selected. A typical test then sets up the service's reply and the
 * answer to a dialog, and only after that starts the command, because a dialog is answered while
 * the command runs.
 */
#include "transferfixture.h"
#include "windowtest.h"

#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QVBoxLayout>
#include <QtTest>

using namespace TransferFixture;
using namespace WindowFixture;

namespace {

// At 58 bytes this is longer than the 15 of kDownloaded, so a download that overwrote the file
// without cutting it short would leave 43 old bytes behind and fail the comparison.
const QByteArray kOldContents("the file as it was before, longer than anything downloaded");
// Bytes that a careless writer could mangle: a NUL, line ends, high bytes.
const QByteArray kDownloaded = QByteArray("PK\x03\x04") + '\0' + "\r\n\xff\xfe text\n";

struct Download {
    QString command;
    // The one entry that the fixture's list of questions must hold after the command has run.
    QString question;
    // Path and query as sent. The query matters: it is all that tells To Word from To Text.
    QByteArray target;
    // Status texts, with their leading spaces: right after the request goes out, after the file is
    // written, and after a failure.
    QString busy, done, failed;
};

// The three downloads; a busy text of "  1 PDF(s)" means the status line keeps the list's text.
const QList<Download> &downloads()
{
    // Built at the first call rather than at program start, so it does not depend on kListed
    // having been initialised before it.
    static const QList<Download> all{
        {"To Word", "save | window | Export | document.docx | Word (*.docx)",
         "/api/pdf/doc-1/convert?to=docx", "  Converting...", "  Exported", "  Export failed"},
        {"To Text", "save | window | Export | document.txt | Text (*.txt)",
         "/api/pdf/doc-1/convert?to=txt", "  Converting...", "  Exported", "  Export failed"},
        {"Save a Copy", "save | window | Save a Copy | document.pdf | PDF (*.pdf)",
         "/api/pdf/doc-1/file", kListed, "  Saved a copy", "  Save failed"},
    };
    return all;
}

// Replies are registered and requests looked up by path alone, so "/api/pdf/doc-1/convert?to=docx"
// has to become "/api/pdf/doc-1/convert".
QByteArray pathOf(const QByteArray &target)
{
    // indexOf() gives -1 when there is no query, as in "/api/pdf/doc-1/file", and the target is
    // then returned whole.
    const int query = target.indexOf('?');
    return query < 0 ? target : target.left(query);
}

// Text windows are found as children of the main window, by their title. One that has been closed
// still counts until it is deleted.
QList<QDialog *> textWindows(const MainWindow &window)
{
    QList<QDialog *> windows;
    for (QDialog *dialog : window.findChildren<QDialog *>()) {
        if (dialog->windowTitle() == "Extracted text")
            windows.append(dialog);
    }
    return windows;
}

} // namespace

class TestDownloads : public WindowTest {
    Q_OBJECT

public:
    TestDownloads() : WindowTest(QStringLiteral("tok-downloads")) {}

private:
    QString existingFile(const QString &name) { return writeInFolder(name, kOldContents); }

    // Hidden entries are included so that a temporary file left beside the chosen one shows up in
    // the comparison.
    QStringList folderEntries() const
    {
        return QDir(folder->path())
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    // Answers the question the next command asks with the given answer ("Yes", "No" or "close");
    // any other modal widget is rejected, so that the test fails instead of hanging.
    void answerDeleteQuestion(const QString &answer, bool *answered)
    {
        // The timer fires once an event loop runs, which for a modal question is the question's
        // own loop. So this must be called before the command starts, and the bool must live until
        // the timer has fired.
        QTimer::singleShot(0, window, [this, answer, answered] {
            QWidget *modal = QApplication::activeModalWidget();
            auto *box = qobject_cast<QMessageBox *>(modal);
            // The parent, title, text and buttons must all match before a button is clicked, so
            // the flag becomes true only for exactly this question.
            if (!box || box->parentWidget() != window || box->windowTitle() != "PDF" ||
                box->text() != "Delete this PDF?" ||
                box->standardButtons() != (QMessageBox::Yes | QMessageBox::No)) {
                // With no modal widget open the cast gives null and nothing happens, which lets a
                // test arm this even when it expects no question.
                if (auto *dialog = qobject_cast<QDialog *>(modal))
                    dialog->reject();
                return;
            }
            // Closing the box is a third way out besides the two buttons; deleteQuestion() expects
            // it to count as No.
            if (answer == "close")
                box->close();
            else
                box->button(answer == "Yes" ? QMessageBox::Yes : QMessageBox::No)->click();
            *answered = true;
        });
    }

private slots:
    void init()
    {
        WindowTest::init();
        serveListOnceThenHold(*service, {pdf("doc-1", "Report.pdf", 0)});
        QVERIFY(openWindow(Opening().status(kListed).select(0).settled()));
    }

    void download_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("question");
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<QString>("busyText");
        QTest::addColumn<QString>("doneText");
        QTest::addColumn<QByteArray>("body");

        for (const Download &d : downloads()) {
            QTest::newRow(qPrintable(d.command + ", over an existing file"))
                << d.command << d.question << d.target << d.busy << d.done << kDownloaded;
            // download() writes the old file first for these rows too, so an empty reply must
            // leave an empty file, neither the old contents nor a failure.
            QTest::newRow(qPrintable(d.command + ", zero bytes"))
                << d.command << d.question << d.target << d.busy << d.done << QByteArray();
        }
    }
    void download()
    {
        QFETCH(QString, command);
        QFETCH(QString, question);
        QFETCH(QByteArray, target);
        QFETCH(QString, busyText);
        QFETCH(QString, doneText);
        QFETCH(QByteArray, body);

        service->on("GET", pathOf(target), FakeService::Reply::bytes(body));
        const QString path = existingFile("chosen.out");
        answerFileDialogs(path);

        // The file dialog is answered inside this call, so the request is already among the
        // collected URLs when it returns.
        const QList<QUrl> sent = urlsSentBy(*window, [&] { start(*window, command); });
        QCOMPARE(questions, QStringList{question});
        QCOMPARE(sent.size(), 1);
        // The qualified name is needed because the local variable target hides the function.
        QCOMPARE(WindowFixture::target(sent.first()), target);
        // Read before any wait, so this is still the text from when the request went out, not the
        // final one.
        QCOMPARE(status(*window)->text(), busyText);

        QTRY_COMPARE(status(*window)->text(), doneText);
        QCOMPARE(readFile(path), body);
        // The chosen file must be the only entry: a temporary file used on the way must be gone by
        // now.
        QCOMPARE(folderEntries(), QStringList{"chosen.out"});
        QTRY_COMPARE(openReplies(*window), 0);

        const FakeService::Request request = service->requestsTo(pathOf(target)).last();
        QCOMPARE(request.method, QByteArray("GET"));
        QCOMPARE(request.header("Authorization"), QByteArray("Bearer tok-downloads"));
        QVERIFY(!request.hasHeader("Content-Type"));
        QVERIFY(request.body.isEmpty());
        // The one list request comes from opening the window; a download must not reload the list.
        QCOMPARE(service->requestsTo("/api/pdf/list").size(), 1);
    }

    // An error reply carries no file: the chosen one stays as it was, or is not made at all.
    void errorReply_leavesTheFileAlone_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<QString>("failedText");
        QTest::addColumn<int>("replyStatus"); // 0: the connection is dropped
        QTest::addColumn<bool>("fileExists");

        for (const Download &d : downloads()) {
            // Fills the first three columns and returns the row, so that the caller streams in the
            // other two. For example, row("not found, new file") << 404 << false completes a row
            // for a file that does not exist yet.
            const auto row = [&](const char *outcome) -> QTestData & {
                return QTest::newRow(qPrintable(d.command + ", " + outcome))
                       << d.command << d.target << d.failed;
            };
            row("refused, existing file") << 500 << true;
            row("not found, new file") << 404 << false;
            row("connection dropped, existing file") << 0 << true;
        }
    }
    void errorReply_leavesTheFileAlone()
    {
        QFETCH(QString, command);
        QFETCH(QByteArray, target);
        QFETCH(QString, failedText);
        QFETCH(int, replyStatus);
        QFETCH(bool, fileExists);

        // The error reply has a body on purpose: "error page" must not end up in the chosen file.
        service->on("GET", pathOf(target),
                    replyStatus ? FakeService::Reply::bytes("error page", replyStatus)
                                : FakeService::Reply::dropConnection());
        // For a new file only the path is made up, so the folder starts empty and has to be empty
        // at the end.
        const QString path =
            fileExists ? existingFile("chosen.out") : folder->filePath("chosen.out");
        answerFileDialogs(path);

        start(*window, command);
        QTRY_COMPARE(status(*window)->text(), failedText);
        if (fileExists) {
            QCOMPARE(readFile(path), kOldContents);
            QCOMPARE(folderEntries(), QStringList{"chosen.out"});
        } else {
            QCOMPARE(folderEntries(), QStringList());
        }
        // The failure text alone does not show that the reply was released, so wait for that as
        // well.
        QTRY_COMPARE(openReplies(*window), 0);
    }

    // The head and a quarter of the body come, then the connection drops: what came is thrown
    // away and the chosen file is never touched, neither while the bytes arrive nor after.
    void cutOffMidway_leavesTheFileUntouched_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<QString>("failedText");
        for (const Download &d : downloads())
            QTest::newRow(qPrintable(d.command)) << d.command << d.target << d.failed;
    }
    void cutOffMidway_leavesTheFileUntouched()
    {
        QFETCH(QString, command);
        QFETCH(QByteArray, target);
        QFETCH(QString, failedText);

        // 1000 of 4000 bytes come first, which is 1000 * 100 / 4000 = 25 percent, the value
        // awaited in the progress bar below.
        FakeService::Reply partial = FakeService::Reply::bytes(QByteArray(4000, 'n'));
        partial.bodyBytesFirst = 1000;
        // The network code reports progress at most every 100 ms from the request's start.
        partial.delayMs = 300;
        service->on("GET", pathOf(target), partial);
        const QString path = existingFile("chosen.out");
        answerFileDialogs(path);

        start(*window, command);
        // Reaching 25 proves that the window has received the first part. Only then does the file
        // check cover the time while bytes arrive, so the connection must not be dropped earlier.
        QTRY_COMPARE(window->findChild<QProgressBar *>()->value(), 25);
        QCOMPARE(readFile(path), kOldContents);
        service->dropHeldBody(pathOf(target));

        QTRY_COMPARE(status(*window)->text(), failedText);
        QCOMPARE(readFile(path), kOldContents);
        QCOMPARE(folderEntries(), QStringList{"chosen.out"});
        QTRY_COMPARE(openReplies(*window), 0);
    }

    void failedWrite_showsTheFailure_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("failedText");
        QTest::addColumn<QString>("where");

        for (const Download &d : downloads()) {
            // The path lies in a folder that does not exist, and the test expects that folder not
            // to be created.
            QTest::newRow(qPrintable(d.command + ", folder missing"))
                << d.command << d.failed << "missing/chosen.out";
            // The path names a directory, which cannot be opened for writing as a file.
            QTest::newRow(qPrintable(d.command + ", a folder chosen"))
                << d.command << d.failed << "folder";
        }
    }
    void failedWrite_showsTheFailure()
    {
        QFETCH(QString, command);
        QFETCH(QString, failedText);
        QFETCH(QString, where);

        // The service has a good reply for the download, so the failure can only come from writing
        // the file.
        service->otherwise(
            [](const FakeService::Request &) { return FakeService::Reply::bytes(kDownloaded); });
        QVERIFY(QDir(folder->path()).mkdir("folder"));
        answerFileDialogs(folder->filePath(where));

        start(*window, command);
        QTRY_COMPARE(status(*window)->text(), failedText);
        // Neither the missing folder nor a stray file may appear, and the check below looks inside
        // the existing folder too.
        QCOMPARE(folderEntries(), QStringList{"folder"});
        QVERIFY(QDir(folder->filePath("folder")).isEmpty());
    }

    void nothingChosen_sendsNothing_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<bool>("selected");
        QTest::addColumn<int>("dialogs");
        QTest::addColumn<QString>("statusText");

        // The loop variable is a QString rather than auto, because two string literals cannot be
        // joined with +.
        for (const QString command : {"To Word", "To Text", "Save a Copy", "View Text", "Delete"})
            QTest::newRow(qPrintable(command + ", no selection"))
                << command << false << 0 << "  Select a PDF";
        // Here the document stays selected, so one dialog opens, and cancelling it must leave the
        // status text as it was.
        for (const QString command : {"To Word", "To Text", "Save a Copy"})
            QTest::newRow(qPrintable(command + ", dialog cancelled"))
                << command << true << 1 << kListed;
    }
    void nothingChosen_sendsNothing()
    {
        QFETCH(QString, command);
        QFETCH(bool, selected);
        QFETCH(int, dialogs);
        QFETCH(QString, statusText);

        if (!selected)
            table(*window)->setCurrentCell(-1, -1);
        // An empty path stands for a cancelled dialog, as QFileDialog's own functions return one
        // in that case.
        answerFileDialogs(QString());
        bool questionAsked = false;
        // Only Delete could ask this. Without an answer ready, an unexpected question would block
        // the test; with one, the flag reports it.
        answerDeleteQuestion("No", &questionAsked);

        const QList<QUrl> sent = urlsSentBy(*window, [&] { start(*window, command); });
        QVERIFY(sent.isEmpty());
        QCOMPARE(questions.size(), dialogs);
        QVERIFY(!questionAsked);
        QCOMPARE(status(*window)->text(), statusText);
    }

    void viewText_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("shown");

        // In the raw string \n is a JSON escape, while in the expected text it is a real line
        // break. If the text were taken as HTML, the tags would be missing from toPlainText().
        QTest::newRow("text, shown as plain text")
            << QByteArray(R"({"text":"<b>Invoice</b> & co\nline two","pages":2})")
            << "<b>Invoice</b> & co\nline two";
        // In this row and the next three there is no string under "text", which gives an empty
        // window rather than an error.
        QTest::newRow("no text key") << QByteArray(R"({"content":"elsewhere"})") << QString();
        QTest::newRow("text not a string") << QByteArray(R"({"text":42})") << QString();
        QTest::newRow("not JSON") << QByteArray("plain words") << QString();
        QTest::newRow("a JSON array") << QByteArray(R"(["text"])") << QString();
    }
    void viewText()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, shown);

        service->on("GET", "/api/pdf/doc-1/text", FakeService::Reply::json(body));
        const QList<QUrl> sent = urlsSentBy(*window, [&] { start(*window, "View Text"); });
        QCOMPARE(sent.size(), 1);
        QCOMPARE(WindowFixture::target(sent.first()), QByteArray("/api/pdf/doc-1/text"));

        // The window opens only once the reply is in, so it has to be waited for.
        QTRY_COMPARE(textWindows(*window).size(), 1);
        QDialog *textWindow = textWindows(*window).first();
        QVERIFY(textWindow->isVisible());
        QVERIFY(!textWindow->isModal());
        QCOMPARE(QApplication::activeModalWidget(), nullptr);
        // Without this attribute closed windows would stay alive as children of the main window
        // until that goes.
        QVERIFY(textWindow->testAttribute(Qt::WA_DeleteOnClose));
        QCOMPARE(textWindow->size(), QSize(620, 560));
        auto *layout = qobject_cast<QVBoxLayout *>(textWindow->layout());
        QVERIFY(layout);
        QCOMPARE(layout->count(), 1);
        auto *textBox = qobject_cast<QTextEdit *>(layout->itemAt(0)->widget());
        QVERIFY(textBox);
        QVERIFY(textBox->isReadOnly());
        QCOMPARE(textBox->toPlainText(), shown);
        QCOMPARE(status(*window)->text(), kListed);
        QTRY_COMPARE(openReplies(*window), 0);

        const FakeService::Request request = service->requestsTo("/api/pdf/doc-1/text").last();
        QCOMPARE(request.method, QByteArray("GET"));
        QCOMPARE(request.header("Authorization"), QByteArray("Bearer tok-downloads"));
    }

    void viewText_errorReply_opensNoWindow_data()
    {
        QTest::addColumn<int>("replyStatus"); // 0: the connection is dropped
        QTest::newRow("refused") << 500;
        QTest::newRow("connection dropped") << 0;
    }
    void viewText_errorReply_opensNoWindow()
    {
        QFETCH(int, replyStatus);

        // The error body holds a valid "text" entry, so a window would open here if the body were
        // used without regard to the reply's status.
        service->on("GET", "/api/pdf/doc-1/text",
                    replyStatus
                        ? FakeService::Reply::json(QByteArray(R"({"text":"detail"})"), replyStatus)
                        : FakeService::Reply::dropConnection());
        start(*window, "View Text");
        QTRY_COMPARE(status(*window)->text(), QString("  View text failed"));
        QVERIFY(textWindows(*window).isEmpty());
        QTRY_COMPARE(openReplies(*window), 0);
    }

    void viewTextTwice_opensTwoIndependentWindows()
    {
        service->on("GET", "/api/pdf/doc-1/text",
                    FakeService::Reply::json(QByteArray(R"({"text":"same words"})")));
        start(*window, "View Text");
        // Sent without waiting for the first reply, so neither command may cancel or replace the
        // other.
        start(*window, "View Text");
        QTRY_COMPARE(textWindows(*window).size(), 2);

        // A QPointer turns null when its object is deleted, which is what the wait below looks
        // for; a plain pointer would dangle. Deletion on close happens later, from the event loop,
        // hence the wait.
        QPointer<QDialog> first = textWindows(*window).at(0);
        QPointer<QDialog> second = textWindows(*window).at(1);
        QVERIFY(first->isVisible() && second->isVisible());
        first->close();
        QTRY_VERIFY(!first);
        QVERIFY(second->isVisible());
        QCOMPARE(second->findChild<QTextEdit *>()->toPlainText(), QString("same words"));
    }

    void deleteQuestion_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<int>("replyStatus");
        QTest::addColumn<bool>("deletes");
        QTest::addColumn<QString>("statusAfter");

        // The 204 is not used in this row and the next, since no request goes out.
        QTest::newRow("No") << "No" << 204 << false << kListed;
        QTest::newRow("closed") << "close" << 204 << false << kListed;
        QTest::newRow("Yes") << "Yes" << 204 << true << kListed;
        QTest::newRow("Yes, refused") << "Yes" << 500 << true << "  Delete failed";
        QTest::newRow("Yes, not found") << "Yes" << 404 << true << "  Delete failed";
    }
    void deleteQuestion()
    {
        QFETCH(QString, answer);
        QFETCH(int, replyStatus);
        QFETCH(bool, deletes);
        QFETCH(QString, statusAfter);

        service->on("DELETE", "/api/pdf/doc-1", FakeService::Reply::bytes({}, replyStatus));
        bool answered = false;
        answerDeleteQuestion(answer, &answered);

        // The question is answered within this call, so a DELETE sent after Yes is already
        // collected when it returns.
        const QList<QUrl> sent = urlsSentBy(*window, [&] { start(*window, "Delete"); });
        QTRY_VERIFY(answered);
        // Delete has no busy text: the status still reads as before, whatever the answer was.
        QCOMPARE(status(*window)->text(), kListed);
        if (!deletes) {
            QVERIFY(sent.isEmpty());
            return;
        }
        QCOMPARE(sent.size(), 1);
        QCOMPARE(WindowFixture::target(sent.first()), QByteArray("/api/pdf/doc-1"));

        // The list is reloaded once the reply is in, whatever it says.
        QTRY_COMPARE(service->requestsTo("/api/pdf/list").size(), 2);
        const QList<FakeService::Request> requests = service->requests();
        // The last request is the reload, so the DELETE must be the one just before it. This order
        // shows that the list was not asked for before the DELETE went out.
        QCOMPARE(requests.at(requests.size() - 2).method, QByteArray("DELETE"));
        QCOMPARE(requests.at(requests.size() - 2).target, QByteArray("/api/pdf/doc-1"));
        QCOMPARE(requests.at(requests.size() - 2).header("Authorization"),
                 QByteArray("Bearer tok-downloads"));
        QVERIFY(requests.at(requests.size() - 2).body.isEmpty());
        QCOMPARE(requests.last().path(), QByteArray("/api/pdf/list"));
        // After a refusal the failure text has to be there even though a reload has been
        // requested.
        QTRY_COMPARE(status(*window)->text(), statusAfter);
    }
};

// init() runs before every data row, not once per test function, so each row gets a freshly opened
// window.
QTEST_MAIN(TestDownloads)
#include "tst_downloads.moc"
