// Every command that changes a document, against a service that reads the edit and then drops
// the connection without answering, as one that fails after doing the work would: the edit
// reaches the service exactly once, carries an Idempotency-Key, and the window shows the failure.
#include "windowtest.h"

#include <QInputDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QToolButton>
#include <QtTest>

using namespace WindowFixture;

namespace {

const QByteArray kDoc = "/api/pdf/doc-1";

bool isUuid(const QByteArray &key)
{
    static const QRegularExpression uuid(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    return uuid.match(QString::fromLatin1(key)).hasMatch();
}

// Answers the modal dialogs the next command opens, one after the other, as a person going
// ahead would: text typed into an empty input field, Yes to a question, OK to anything else.
void answerDialogs(int count)
{
    QTimer::singleShot(0, [count] {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal || count == 0)
            return;
        if (auto *input = qobject_cast<QInputDialog *>(modal)) {
            if (input->textValue().isEmpty())
                input->setTextValue(QStringLiteral("Stamp"));
            input->accept();
        } else if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            if (QAbstractButton *yes = box->button(QMessageBox::Yes))
                yes->click();
            else
                box->reject();
        } else if (auto *dialog = qobject_cast<QDialog *>(modal)) {
            dialog->accept();
        }
        answerDialogs(count - 1);
    });
}

QList<FakeService::Request> changingRequests(const FakeService &service)
{
    QList<FakeService::Request> changing;
    for (const FakeService::Request &request : service.requests()) {
        if (request.method != "GET")
            changing.append(request);
    }
    return changing;
}

} // namespace

class TestEditsOnce : public WindowTest {
    Q_OBJECT

public:
    TestEditsOnce() : WindowTest(QStringLiteral("tok-once")) {}

private:
    // A window on doc-1 (three pages) of a service that drops every changing request, or answers
    // each with the document when `answerEdits` is set. With `history`, the service keeps
    // versions and has one to undo and one to redo.
    void openWindow(bool history, bool answerEdits = false)
    {
        serveList(*service, {pdf("doc-1", "Report.pdf", 3)});
        QJsonObject account{{"user", QJsonObject{{"name", "Alma"}, {"email", "a@example.com"}}}};
        if (history)
            account.insert("features", QJsonArray{"versions"});
        service->on("GET", "/api/me", FakeService::Reply::json(QJsonDocument(account)));
        QJsonArray versions;
        for (int version = 3; version >= 1; --version) {
            versions.append(
                QJsonObject{{"version", version},
                            {"made", QStringLiteral("2026-03-01T10:00:0%1Z").arg(version)},
                            {"operation", version == 1 ? "upload" : "rotate"},
                            {"pages", 3},
                            {"current", version == 2}});
        }
        service->on("GET", kDoc + "/versions",
                    FakeService::Reply::json(QJsonDocument(QJsonObject{
                        {"versions", versions}, {"can_undo", true}, {"can_redo", true}})));
        service->otherwise([answerEdits](const FakeService::Request &request) {
            if (request.method == "GET")
                return FakeService::Reply::png(12, 16);
            if (answerEdits)
                return FakeService::Reply::json(QJsonDocument(pdf("doc-1", "Report.pdf", 3)));
            return FakeService::Reply::dropConnection();
        });
        QVERIFY(WindowTest::openWindow(Opening().rows(1).select(0)));
        QTRY_COMPARE(strip(*window)->model()->rowCount(), 3);
        QTRY_VERIFY(!service->requestsTo("/api/me").isEmpty());
        if (history)
            QTRY_VERIFY(ribbonButton(*window, "Undo")->isEnabled());
    }

private slots:
    void droppedEdit_isSentOnce_withAKey_andFails_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("file");  // what the file dialog answers, if it asks
        QTest::addColumn<int>("dialogs");   // how many modal dialogs the command opens
        QTest::addColumn<bool>("allPages"); // the whole strip selected first
        QTest::addColumn<bool>("history");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QString>("failure");

        const auto row = [](const char *name, const QString &command, const QString &file,
                            int dialogs, bool allPages, bool history, const QByteArray &method,
                            const QByteArray &path, const QString &failure) {
            QTest::newRow(name) << command << file << dialogs << allPages << history << method
                                << path << failure;
        };
        row("rotate", "Rotate", {}, 0, false, false, "POST", kDoc + "/rotate", "  rotate failed");
        row("rotate, a run over three pages", "Rotate", {}, 0, true, false, "POST",
            kDoc + "/rotate", "  rotate failed (p.1)");
        row("delete page", "Delete Pg", {}, 0, false, false, "POST", kDoc + "/delete-page",
            "  delete-page failed");
        row("delete pages, a run", "Delete Pg", {}, 1, true, false, "POST", kDoc + "/delete-page",
            "  delete-page failed (p.3)");
        row("move page (reorder)", "Pg \u2193", {}, 0, false, false, "POST", kDoc + "/reorder",
            "  reorder failed");
        row("split", "Split", {}, 0, false, false, "POST", kDoc + "/split", "  split failed");
        row("compress", "Compress", {}, 0, false, false, "POST", kDoc + "/compress",
            "  compress failed");
        row("add text", "Add Text", {}, 1, false, false, "POST", kDoc + "/add-text",
            "  add-text failed");
        row("watermark", "Watermark", {}, 1, false, false, "POST", kDoc + "/watermark",
            "  watermark failed");
        row("password", "Password", {}, 1, false, false, "POST", kDoc + "/protect",
            "  protect failed");
        row("redact", "Redact Box", {}, 1, false, false, "POST", kDoc + "/redact",
            "  Redact failed");
        row("merge", "Merge", "more.pdf", 0, false, false, "POST", kDoc + "/merge",
            "  Merge failed");
        row("add image", "Add Image", "picture.png", 0, false, false, "POST", kDoc + "/add-image",
            "  Add-image failed");
        row("upload", "Open", "new.pdf", 0, false, false, "POST", "/api/pdf/upload",
            "  Upload failed");
        row("delete the document", "Delete", {}, 1, false, false, "DELETE", kDoc,
            "  Delete failed");
        row("undo", "Undo", {}, 0, false, true, "POST", kDoc + "/undo", "  Undo failed");
        row("redo", "Redo", {}, 0, false, true, "POST", kDoc + "/redo", "  Redo failed");
    }
    void droppedEdit_isSentOnce_withAKey_andFails()
    {
        QFETCH(QString, command);
        QFETCH(QString, file);
        QFETCH(int, dialogs);
        QFETCH(bool, allPages);
        QFETCH(bool, history);
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, path);
        QFETCH(QString, failure);

        openWindow(history);
        if (!file.isEmpty())
            answerFileDialogs(writeInFolder(file, QByteArray(4096, 'f').prepend("%PDF-1.7\n")));
        if (allPages) {
            strip(*window)->selectAll();
            QCOMPARE(strip(*window)->selectedRows().size(), 3);
        }
        QToolButton *commandButton = ribbonButton(*window, command);
        QVERIFY(commandButton);
        answerDialogs(dialogs);
        commandButton->click();

        QTRY_COMPARE(status(*window)->text(), failure);
        const QList<FakeService::Request> sent = changingRequests(*service);
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent.first().method, method);
        QCOMPARE(sent.first().path(), path);
        QVERIFY2(isUuid(sent.first().header("Idempotency-Key")),
                 sent.first().header("Idempotency-Key").constData());
    }

    // Each step of a run over several pages is a request of its own, with a key of its own.
    void runOverPages_eachStepHasItsOwnKey()
    {
        openWindow(false, true);
        strip(*window)->selectAll();
        ribbonButton(*window, "Rotate")->click();
        QTRY_COMPARE(service->requestsTo(kDoc + "/rotate").size(), 3);
        QSet<QByteArray> keys;
        for (const FakeService::Request &request : service->requestsTo(kDoc + "/rotate")) {
            QVERIFY(isUuid(request.header("Idempotency-Key")));
            keys.insert(request.header("Idempotency-Key"));
        }
        QCOMPARE(keys.size(), 3);
    }
};

QTEST_MAIN(TestEditsOnce)
#include "tst_editsonce.moc"
