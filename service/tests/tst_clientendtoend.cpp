// The real client against the real service: a user signs in, uploads a PDF, rotates a page, stamps
// text, redacts it, exports the document to Word and deletes it. Each step is checked in the
// client's status line and in what the service then holds, read with independent tools.
#include "loadbalancer.h"
#include "logindialog.h"
#include "mainwindow.h"
#include "operationfixture.h"
#include "samplepdfs.h"
#include "servicefixture.h"
#include "session.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QInputDialog>
#include <QJsonArray>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QTimer>
#include <QToolButton>

namespace {

// Plain ASCII, because the sign-in test enters it with key clicks.
const QByteArray kPassword = "correct horse battery";
// Three scripts in one stamp, so extracting it again proves more than Latin text would.
const QString kStamp = QString::fromUtf8("Approved Утверждено 承認");

using DialogAnswer = std::function<bool(QDialog *)>;

// Answers the modal dialog that the next command opens; the dialog is rejected when `answer`
// does not recognise it, so that the test fails instead of hanging.
std::shared_ptr<bool> answerDialog(const DialogAnswer &answer)
{
    // Shared between the timer's lambda and the caller, because the lambda may run after this
    // function has returned.
    auto answered = std::make_shared<bool>(false);
    // Has to be queued before the click that opens the dialog: a modal dialog blocks that click in
    // its own event loop, and this timer fires inside that loop.
    QTimer::singleShot(0, [answer, answered] {
        auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        // The flag is set after a reject too, so it says only that a dialog was open, not that it
        // was the expected one.
        if (!answer(dialog))
            dialog->reject();
        *answered = true;
    });
    return answered;
}

bool typeIntoInputDialog(QDialog *dialog, const QString &title, const QString &text)
{
    auto *input = qobject_cast<QInputDialog *>(dialog);
    // Returning false here makes answerDialog() reject the dialog instead of entering text into
    // the wrong one.
    if (!input || input->windowTitle() != title)
        return false;
    // Key clicks cover ASCII only; the field takes the rest as an input method would give it.
    input->findChild<QLineEdit *>()->setText(text);
    input->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok)->click();
    return true;
}

bool fillRedactionBox(QDialog *dialog, const QRect &box)
{
    // The boxes carry no names here, so they are matched by position: the form must hold exactly
    // four, created in the order x, y, width, height.
    const QList<QSpinBox *> fields = dialog->findChildren<QSpinBox *>();
    if (!qobject_cast<QFormLayout *>(dialog->layout()) || fields.size() != 4)
        return false;
    const int values[] = {box.x(), box.y(), box.width(), box.height()};
    for (int i = 0; i < 4; ++i)
        fields[i]->setValue(values[i]);
    dialog->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok)->click();
    return true;
}

bool confirmDeletion(QDialog *dialog)
{
    // The exact question is compared, so any other message box is rejected rather than answered
    // with Yes.
    auto *box = qobject_cast<QMessageBox *>(dialog);
    if (!box || box->text() != "Delete this PDF?")
        return false;
    box->button(QMessageBox::Yes)->click();
    return true;
}

} // namespace

// Qt Test runs the slots in the order they are declared, and each builds on the state the earlier
// ones left: the signed-in window, the one uploaded document, its rotation, then its stamp. A slot
// run alone or moved would lack that state.
class TestClientEndToEnd : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void signIn_getsATokenFromTheService();
    void upload_storesTheDocument();
    void rotate_turnsThePageInTheNextPreview();
    void undoAndRedo_takeTheRotationBackAndForth();
    void addText_stampsExtractableText();
    void redact_takesTheStampAway();
    void exportToWord_writesTheText();
    void delete_removesTheDocument();

private:
    // Runs a command, answering its dialog if it opens one, and gives the status text that its
    // reply left, before the list reload replaces it.
    QString run(const QString &button, const QByteArray &path,
                const DialogAnswer &dialogAnswer = {});
    // Reads from `service` itself even when the client goes through the balancer; both instances
    // share one store, so the result covers changes made through either.
    QByteArray stored();
    QJsonArray listed();

    // Members are destroyed in reverse order, so the balancer goes before the instances behind it,
    // and the second instance before `service`, which owns the data folder both use.
    ServiceProcess service;
    std::unique_ptr<ServiceProcess> secondInstance;
    std::unique_ptr<LoadBalancer> balancer;
    QTemporaryDir files;
    // Null until sign-in has succeeded, since the main window is created only once there is a
    // token; cleanupTestCase() deletes it.
    MainWindow *window = nullptr;
    // Filled from the service's list after the upload; the later tests build their request paths
    // from it.
    QByteArray id;
};

void TestClientEndToEnd::initTestCase()
{
    QVERIFY2(service.start(), qPrintable(service.lastError()));
    QVERIFY(service.addUser("alma@example.com", "Alma Lindqvist", kPassword));
    int port = service.port();
    // Run again with the database in PostgreSQL and CORVANE_TEST_BALANCED=1, the client reaches
    // two instances through the shipped HAProxy configuration.
    if (qgetenv("CORVANE_TEST_BALANCED") == "1") {
        secondInstance = std::make_unique<ServiceProcess>(ServiceProcess::SameStoreAs{service});
        QVERIFY2(secondInstance->start(), qPrintable(secondInstance->lastError()));
        balancer = std::make_unique<LoadBalancer>();
        QVERIFY2(balancer->start(service.port(), secondInstance->port()),
                 qPrintable(balancer->lastError()));
        // Only the client is sent to the balancer; the helpers that check results keep asking
        // `service` directly.
        port = balancer->port();
    }
    // Set before the first client widget exists, so that no request can go out to another address.
    qputenv("CORVANE_API", QByteArray("http://127.0.0.1:") + QByteArray::number(port));
    // Starts signed out, so a token found after the dialog can only come from this sign-in.
    Session::token.clear();
}

void TestClientEndToEnd::cleanupTestCase()
{
    // Deleted before the check below, because a failed QVERIFY returns at once; deleting a null
    // window is harmless.
    delete window;
    QVERIFY(service.stop());
}

// Failures come back as text too, so the caller's single QCOMPARE against the expected status also
// shows which step went wrong.
QString TestClientEndToEnd::run(const QString &button, const QByteArray &path,
                                const DialogAnswer &dialogAnswer)
{
    // As a person would: wait for the list that the last command reloaded, then select the
    // document again, since a reload leaves no row current.
    if (!QTest::qWaitFor([&] { return WindowFixture::status(*window)->text().endsWith("PDF(s)"); }))
        return "the list did not come back";
    QTableWidget *table = WindowFixture::table(*window);
    // Before the upload the table is empty and there is nothing to select, so "Open" runs without
    // a current row.
    if (table->rowCount() == 1)
        table->setCurrentCell(0, 0);
    // Armed before the click, which does not return until the dialog has closed.
    const std::shared_ptr<bool> answered = dialogAnswer ? answerDialog(dialogAnswer) : nullptr;
    if (!OperationFixture::clickRibbonButton(*window, button))
        return "no button " + button;
    if (answered && !*answered)
        return "no dialog";
    // Replies are children of their access manager, which is how the request just sent can be
    // found. It must still be unfinished: watching a reply that has already ended would wait for
    // nothing.
    const QList<QNetworkReply *> pending =
        window->findChild<QNetworkAccessManager *>()->findChildren<QNetworkReply *>();
    if (std::none_of(pending.begin(), pending.end(), [&](QNetworkReply *reply) {
            return reply->url().path().toUtf8() == path && !reply->isFinished();
        }))
        return "nothing sent";
    // Attached before the event loop runs again, so the reply cannot finish unseen.
    const std::shared_ptr<OperationFixture::Aftermath> after =
        OperationFixture::watchReply(*window, path);
    if (!QTest::qWaitFor([&] { return after->finished; }, 60000))
        return "no reply";
    // The status as it stood when the reply was handled; by now the label itself may already show
    // the reloaded list's count.
    return after->status;
}

QByteArray TestClientEndToEnd::stored()
{
    return storedPdf(*service.client(), Session::token.toLatin1(), id);
}

QJsonArray TestClientEndToEnd::listed()
{
    return jsonOf(service.client()->Get("/api/pdf/list", bearer(Session::token.toLatin1())))["pdfs"]
        .toArray();
}

void TestClientEndToEnd::signIn_getsATokenFromTheService()
{
    LoginDialog dialog;
    dialog.show();
    const QList<QLineEdit *> fields = dialog.findChildren<QLineEdit *>();
    // Guards the indexing below, where the first field takes the address and the second the
    // password.
    QCOMPARE(fields.size(), 2);
    QTest::keyClicks(fields[0], "alma@example.com");
    QTest::keyClicks(fields[1], QString::fromUtf8(kPassword));
    dialog.findChild<QPushButton *>()->click();
    // Compared without waiting, so the click has to return only after the sign-in is complete.
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QVERIFY(!Session::token.isEmpty());
    QCOMPARE(statusOf(service.client()->Get("/api/me", bearer(Session::token.toLatin1()))), 200);

    window = new MainWindow;
    window->show();
    // Waits for the first list to load; the leading spaces are part of the status text.
    QTRY_COMPARE(WindowFixture::status(*window)->text(), "  0 PDF(s)");
}

void TestClientEndToEnd::upload_storesTheDocument()
{
    const QString path = files.filePath("Field report.pdf");
    QFile pdf(path);
    QVERIFY(pdf.open(QIODevice::WriteOnly));
    pdf.write(samplePdf("Field report", 3));
    // Closing writes out the buffered bytes before the client reads the file.
    pdf.close();
    // Stands in for the file dialog, so run() needs no dialog answer here; a request with any
    // other title gets an empty path.
    window->askForFile = [path](QFileDialog::AcceptMode, QWidget *, const QString &title,
                                const QString &,
                                const QString &) { return title == "Open PDF" ? path : QString(); };

    QCOMPARE(run("Open", "/api/pdf/upload"), "  Uploaded");
    QTRY_COMPARE(WindowFixture::status(*window)->text(), "  1 PDF(s)");
    const QJsonArray documents = listed();
    QCOMPARE(documents.size(), 1);
    QCOMPARE(documents[0]["title"].toString(), "Field report");
    QCOMPARE(documents[0]["pages"].toInt(), 3);
    id = documents[0]["id"].toString().toLatin1();
    // The starting point for the rotation tests: all three pages unturned.
    QCOMPARE(pageRotations(stored()), (QList<int>{0, 0, 0}));

    QTableWidget *table = WindowFixture::table(*window);
    QTRY_COMPARE(table->rowCount(), 1);
    table->setCurrentCell(0, 0);
    QTRY_VERIFY(!WindowFixture::preview(*window)->picture().isNull());
    // Portrait now, so that a picture wider than tall after the rotation can only mean a turned
    // page.
    const QImage portrait = WindowFixture::preview(*window)->picture();
    QVERIFY(portrait.height() > portrait.width());
}

void TestClientEndToEnd::rotate_turnsThePageInTheNextPreview()
{
    QCOMPARE(run("Rotate", "/api/pdf/" + id + "/rotate"), "  rotate done");
    QTRY_COMPARE(WindowFixture::status(*window)->text(), "  1 PDF(s)");
    const QByteArray pdf = stored();
    QVERIFY(qpdfChecksClean(pdf));
    // Only the first page turns: 0, 0, 0 becomes 90, 0, 0.
    QCOMPARE(pageRotations(pdf), (QList<int>{90, 0, 0}));
    // The preview reloaded after the reply shows the page turned on its side.
    QTRY_VERIFY(WindowFixture::preview(*window)->picture().width() >
                WindowFixture::preview(*window)->picture().height());
}

void TestClientEndToEnd::undoAndRedo_takeTheRotationBackAndForth()
{
    // Looks the button up afresh on each call, so QTRY_VERIFY can poll it; a missing button counts
    // as disabled.
    const auto enabled = [&](const QString &text) {
        for (QToolButton *button : window->findChildren<QToolButton *>()) {
            if (button->text() == text)
                return button->isEnabled();
        }
        return false;
    };
    // Selecting before the reload ends would be lost, because the reload clears the current row.
    QTRY_COMPARE(WindowFixture::status(*window)->text(), "  1 PDF(s)");
    WindowFixture::table(*window)->setCurrentCell(0, 0);
    // The buttons follow the document's history, which the client asks for after selecting it.
    QTRY_VERIFY(enabled("Undo"));
    QCOMPARE(run("Undo", "/api/pdf/" + id + "/undo"), "  Undid rotate");
    QCOMPARE(pageRotations(stored()), (QList<int>{0, 0, 0}));
    QTRY_COMPARE(WindowFixture::status(*window)->text(), "  1 PDF(s)");
    WindowFixture::table(*window)->setCurrentCell(0, 0);
    QTRY_VERIFY(enabled("Redo"));
    QCOMPARE(run("Redo", "/api/pdf/" + id + "/redo"), "  Redid rotate");
    // The page is left turned on purpose: the stamp and redaction tests below expect 90 degrees.
    QCOMPARE(pageRotations(stored()), (QList<int>{90, 0, 0}));
}

void TestClientEndToEnd::addText_stampsExtractableText()
{
    QCOMPARE(run("Add Text", "/api/pdf/" + id + "/add-text",
                 [](QDialog *dialog) { return typeIntoInputDialog(dialog, "Add Text", kStamp); }),
             "  add-text done");
    const QByteArray pdf = stored();
    QVERIFY(qpdfChecksClean(pdf));
    QVERIFY2(pdfToText(pdf, 0).contains(kStamp), qPrintable(pdfToText(pdf, 0)));
    // Upright at the top left of the turned page.
    const QRectF box = wordBox(pdf, 0, "Approved");
    // Measured as the reader sees the page: text that ignored the 90-degree turn would stand on
    // its side, with a box taller than wide.
    QVERIFY(box.left() < 60 && box.top() < 60 && box.width() > box.height());
}

void TestClientEndToEnd::redact_takesTheStampAway()
{
    const QRectF stamp = wordBox(stored(), 0, "Approved");
    // Covers 30 to 430 points across and 30 to 60 down from the top left.
    const QRect box(30, 30, 400, 30);
    // The word must lie wholly inside the box beforehand, or its absence afterwards would prove
    // nothing about the redaction.
    QVERIFY(!stamp.isEmpty() && QRectF(box).contains(stamp));
    QCOMPARE(run("Redact Box", "/api/pdf/" + id + "/redact",
                 [box](QDialog *dialog) {
                     // The service keeps versions, so the client asks before dropping them.
                     QTimer::singleShot(0, [] {
                         if (auto *question =
                                 qobject_cast<QMessageBox *>(QApplication::activeModalWidget()))
                             question->button(QMessageBox::Yes)->click();
                     });
                     return fillRedactionBox(dialog, box);
                 }),
             "  Redacted");

    const QByteArray pdf = stored();
    QVERIFY(qpdfChecksClean(pdf));
    const QString text = pdfToText(pdf, 0);
    QVERIFY2(!text.contains("Approved") && !text.contains(QString::fromUtf8("承認")),
             qPrintable(text));
    // Text outside the box has to survive, on this page and on the next.
    QVERIFY2(text.contains("Page 1 of 3"), qPrintable(text));
    QVERIFY(pdfToText(pdf, 1).contains("Field report"));
    QCOMPARE(pageRotations(pdf), (QList<int>{90, 0, 0}));
}

void TestClientEndToEnd::exportToWord_writesTheText()
{
    const QString path = files.filePath("Field report.docx");
    window->askForFile = [path](QFileDialog::AcceptMode mode, QWidget *, const QString &title,
                                const QString &, const QString &filter) {
        return mode == QFileDialog::AcceptSave && title == "Export" && filter == "Word (*.docx)"
                   ? path
                   : QString();
    };
    QCOMPARE(run("To Word", "/api/pdf/" + id + "/convert"), "  Exported");
    const QByteArray docx = readFile(path);
    // Only success counts here: the archive test must pass, whatever it prints.
    QVERIFY(runTool("unzip", {"-tq", "{}"}, docx));
    const QByteArray document =
        runTool("unzip", {"-p", "{}", "word/document.xml"}, docx).value_or("");
    QVERIFY(runTool("xmllint", {"--noout", "{}"}, document));
    QVERIFY(document.contains("Page 1 of 3") && document.contains("Page 3 of 3"));
    // Three pages need two breaks between them, 3 - 1 = 2.
    QCOMPARE(document.count("w:type=\"page\""), 2);
    // The redacted word must not come back through the export.
    QVERIFY(!document.contains("Approved"));
}

void TestClientEndToEnd::delete_removesTheDocument()
{
    // Exporting reloads nothing: the document is still listed and selected.
    QCOMPARE(WindowFixture::table(*window)->currentRow(), 0);
    // Bypasses run(), since the outcome is awaited as the emptied list rather than as the reply's
    // own status.
    const std::shared_ptr<bool> answered = answerDialog(confirmDeletion);
    QVERIFY(OperationFixture::clickRibbonButton(*window, "Delete"));
    // Can be read at once, because the click returns only after the confirmation has closed.
    QVERIFY(*answered);
    QTRY_COMPARE(WindowFixture::status(*window)->text(), "  0 PDF(s)");
    QCOMPARE(listed().size(), 0);
    QCOMPARE(statusOf(service.client()->Get(documentPath(id, "/file"),
                                            bearer(Session::token.toLatin1()))),
             404);
    // A file still read (by a picture or the words' reader) goes as soon as that read ends.
    QTRY_COMPARE(QDir(service.filesDir()).entryList(QDir::Files).size(), 0);
}

// Supplies main() with a QApplication, which the widgets need; the moc include follows because the
// Q_OBJECT class is defined in this source file.
QTEST_MAIN(TestClientEndToEnd)
#include "tst_clientendtoend.moc"
