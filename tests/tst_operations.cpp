#include "operationfixture.h"
#include "windowtest.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QInputDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

using namespace WindowFixture;
using namespace OperationFixture;

namespace {

const QString kListed = QStringLiteral("  1 PDF(s)");

enum Answer { Confirm, Cancel };

FakeService::Reply outcomeReply(int status)
{
    if (status == 0)
        return FakeService::Reply::dropConnection();
    return FakeService::Reply::json(QJsonDocument(QJsonObject{{"ok", status < 400}}), status);
}

// What an input dialog showed when it opened, and the status line behind it.
struct TextDialogSeen {
    bool answered = false;
    QString title;
    QString label;
    QString text;
    QLineEdit::EchoMode echoMode = QLineEdit::NoEcho;
    QString status;
};

// Answers the input dialog that the next click opens: a non-null `typed` replaces the field's
// text key by key, then OK or Cancel is clicked. Any other modal widget is rejected, so that the
// test fails instead of hanging.
std::shared_ptr<TextDialogSeen> answerTextDialog(const MainWindow &window, Answer answer,
                                                 const QString &typed = QString())
{
    auto seen = std::make_shared<TextDialogSeen>();
    QTimer::singleShot(0, [&window, answer, typed, seen] {
        auto *dialog = qobject_cast<QInputDialog *>(QApplication::activeModalWidget());
        auto *field = dialog ? dialog->findChild<QLineEdit *>() : nullptr;
        auto *buttons = dialog ? dialog->findChild<QDialogButtonBox *>() : nullptr;
        if (!field || !buttons || dialog->parentWidget() != &window) {
            if (auto *other = qobject_cast<QDialog *>(QApplication::activeModalWidget()))
                other->reject();
            seen->answered = true;
            return;
        }
        seen->title = dialog->windowTitle();
        seen->label = dialog->labelText();
        seen->text = field->text();
        seen->echoMode = field->echoMode();
        seen->status = status(window)->text();
        if (!typed.isNull()) {
            field->selectAll();
            QTest::keyClick(field, Qt::Key_Backspace);
            QTest::keyClicks(field, typed);
        }
        buttons->button(answer == Confirm ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel)
            ->click();
        seen->answered = true;
    });
    return seen;
}

// What the redaction dialog showed when it opened: its title, one line per form row ("label |
// minimum..maximum | value", the button row as its buttons' texts), and the status line.
struct RedactDialogSeen {
    bool answered = false;
    QString title;
    QStringList rows;
    QString status;
};

// Answers the redaction dialog that the next click opens: non-empty `values` go into its fields
// top to bottom, then OK or Cancel is clicked. Any other modal widget is rejected.
std::shared_ptr<RedactDialogSeen> answerRedactDialog(const MainWindow &window, Answer answer,
                                                     const QList<int> &values = {})
{
    auto seen = std::make_shared<RedactDialogSeen>();
    QTimer::singleShot(0, [&window, answer, values, seen] {
        auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget());
        auto *form = dialog ? qobject_cast<QFormLayout *>(dialog->layout()) : nullptr;
        auto *buttons = dialog ? dialog->findChild<QDialogButtonBox *>() : nullptr;
        if (!form || !buttons || qobject_cast<QInputDialog *>(dialog) ||
            dialog->parentWidget() != &window) {
            if (dialog)
                dialog->reject();
            seen->answered = true;
            return;
        }
        seen->title = dialog->windowTitle();
        seen->status = status(window)->text();
        QList<QSpinBox *> fields;
        for (int row = 0; row < form->rowCount(); ++row) {
            if (QLayoutItem *spanning = form->itemAt(row, QFormLayout::SpanningRole)) {
                QStringList texts;
                for (QAbstractButton *button : buttons->buttons())
                    texts.append(button->text());
                seen->rows.append(spanning->widget() == buttons ? texts.join(", ") : "?");
                continue;
            }
            auto *label =
                qobject_cast<QLabel *>(form->itemAt(row, QFormLayout::LabelRole)->widget());
            auto *field =
                qobject_cast<QSpinBox *>(form->itemAt(row, QFormLayout::FieldRole)->widget());
            if (!label || !field) {
                seen->rows.append("?");
                continue;
            }
            seen->rows.append(QStringLiteral("%1 | %2..%3 | %4")
                                  .arg(label->text())
                                  .arg(field->minimum())
                                  .arg(field->maximum())
                                  .arg(field->value()));
            fields.append(field);
        }
        for (int index = 0; index < values.size() && index < fields.size(); ++index)
            fields.at(index)->setValue(values.at(index));
        buttons->button(answer == Confirm ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel)
            ->click();
        seen->answered = true;
    });
    return seen;
}

const QStringList kRedactDialogAtStart{"x | 0..5000 | 72", "y | 0..5000 | 72",
                                       "width | 0..5000 | 200", "height | 0..5000 | 40",
                                       "OK, Cancel"};

} // namespace

class TestOperations : public WindowTest {
    Q_OBJECT

public:
    TestOperations() : WindowTest(QStringLiteral("tok-ops")) {}

private:
    // Opens the window on the listed documents, makes the first one current unless told not
    // to, sets the box, and waits until every page image has arrived; requests so far are
    // forgotten.
    void openWindow(const QJsonArray &pdfs, bool selectFirst = true, int box = 1)
    {
        serveList(*service, pdfs);
        servePageImages(*service);
        QVERIFY(WindowTest::openWindow(
            Opening().rows(pdfs.size()).select(selectFirst ? 0 : -1).page(box).settled()));
        QCOMPARE(status(*window)->text(), kListed);
        service->clearRequests();
    }

    // From now on the list answers the documents with a new "modified" once the service has
    // answered an edit to this path with success, as the real service does.
    void listEditedAfter(const QByteArray &path, const QJsonArray &pdfs, int replyStatus)
    {
        service->on(
            "GET", "/api/pdf/list",
            [service = service, path, pdfs, replyStatus](const FakeService::Request &) {
                const bool edited = replyStatus == 200 && !service->requestsTo(path).isEmpty();
                QJsonArray listed;
                for (const QJsonValue &entry : pdfs) {
                    QJsonObject document = entry.toObject();
                    if (edited)
                        document["modified"] = "2024-05-17T09:31:00Z";
                    listed.append(document);
                }
                return FakeService::Reply::json(QJsonDocument(QJsonObject{{"pdfs", listed}}));
            });
    }

    // Clicks the button and returns what it sent before returning.
    QList<QByteArray> click(const QString &button)
    {
        bool found = false;
        const QList<QUrl> sent =
            urlsSentBy(*window, [&] { found = clickRibbonButton(*window, button); });
        if (!found)
            return {"no button " + button.toUtf8()};
        return targets(sent);
    }

private slots:
    void command_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("dialogTitle");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("box");
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("replyStatus");

        struct Command {
            const char *button;
            const char *dialogTitle;
            const char *typed;
            int box;
            const char *operation;
            QByteArray body;
        };
        const QList<Command> commands{
            {"Rotate", "", "", 2, "rotate", "{\n    \"deg\": 90,\n    \"page\": 1\n}\n"},
            {"Delete Pg", "", "", 3, "delete-page", "{\n    \"page\": 2\n}\n"},
            {"Split", "", "", 2, "split", "{\n    \"end\": 1,\n    \"start\": 1\n}\n"},
            {"Compress", "", "", 2, "compress", ""},
            {"Add Text", "Add Text", "Approved", 3, "add-text",
             "{\n    \"page\": 2,\n    \"text\": \"Approved\"\n}\n"},
            {"Password", "Protect", "s3cret \"pass\"", 2, "protect",
             "{\n    \"password\": \"s3cret \\\"pass\\\"\"\n}\n"},
            {"Watermark", "Watermark", "DRAFT", 2, "watermark", "{\n    \"text\": \"DRAFT\"\n}\n"},
        };
        const QList<QPair<const char *, int>> outcomes{
            {"done", 200}, {"error status", 500}, {"storage full", 507}, {"dropped connection", 0}};
        for (const Command &command : commands) {
            for (const auto &[outcome, replyStatus] : outcomes) {
                QTest::addRow("%s, %s", command.button, outcome)
                    << command.button << command.dialogTitle << command.typed << command.box
                    << command.operation << command.body << replyStatus;
            }
        }
    }
    // The request each command sends, the texts around it and what the window reloads after.
    void command()
    {
        QFETCH(QString, button);
        QFETCH(QString, dialogTitle);
        QFETCH(QString, typed);
        QFETCH(int, box);
        QFETCH(QString, operation);
        QFETCH(QByteArray, body);
        QFETCH(int, replyStatus);

        const QByteArray path = "/api/pdf/doc-1/" + operation.toUtf8();
        service->on("POST", path, outcomeReply(replyStatus));
        openWindow({pdf("doc-1", "Report", 3)}, true, box);
        listEditedAfter(path, {pdf("doc-1", "Report", 3)}, replyStatus);

        std::shared_ptr<TextDialogSeen> dialog;
        if (!dialogTitle.isEmpty())
            dialog = answerTextDialog(*window, Confirm, typed);
        QCOMPARE(click(button), QList<QByteArray>{path});
        if (dialog) {
            QVERIFY(dialog->answered);
            QCOMPARE(dialog->title, dialogTitle);
        }
        QCOMPARE(status(*window)->text(), "  " + operation + "...");

        const std::shared_ptr<Aftermath> after = watchReply(*window, path);
        QTRY_VERIFY(after->finished);
        const QString outcome = replyStatus == 200 ? " done" : " failed";
        QCOMPARE(after->status, "  " + operation + outcome);
        // The strip and the preview wait for the reloaded list: it holds the new page count.
        QCOMPARE(after->sent, QList<QByteArray>{"/api/pdf/list"});

        // The network layer may send a request once more when its connection drops unanswered.
        const QList<FakeService::Request> requests = service->requestsTo(path);
        QVERIFY(!requests.isEmpty());
        QVERIFY(replyStatus == 0 || requests.size() == 1);
        for (const FakeService::Request &request : requests) {
            QCOMPARE(request.method, QByteArray("POST"));
            QCOMPARE(request.header("Authorization"), QByteArray("Bearer tok-ops"));
            QCOMPARE(request.body, body);
            // A POST without a length is refused as malformed, an empty one included.
            QCOMPARE(request.header("Content-Length"), QByteArray::number(body.size()));
            if (body.isEmpty())
                QVERIFY(!request.hasHeader("Content-Type"));
            else
                QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
        }

        // The reloaded list replaces a success text but never a failure, and every reply is
        // released.
        QTRY_COMPARE(openReplies(*window), 0);
        QCOMPARE(status(*window)->text(), replyStatus == 200 ? kListed : after->status);
        // Whatever the outcome, the strip and the preview are asked for again: a failed or lost
        // reply may hide an edit that was made.
        QCOMPARE(sortedImageTargets(*service), pageImageTargets("doc-1", 3, box));
    }

    void textDialog_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QLineEdit::EchoMode>("echoMode");
        QTest::addColumn<QString>("startText");
        QTest::addColumn<bool>("selected");
        QTest::addColumn<int>("answer");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("statusAfter");

        struct Dialog {
            const char *button;
            const char *title;
            const char *label;
            QLineEdit::EchoMode echoMode;
            const char *startText;
        };
        const Dialog addText{"Add Text", "Add Text", "Text", QLineEdit::Normal, ""};
        const Dialog protect{"Password", "Protect", "Password", QLineEdit::Password, ""};
        const Dialog watermark{"Watermark", "Watermark", "Text", QLineEdit::Normal, "CONFIDENTIAL"};
        const auto row = [](const Dialog &dialog, const char *name) -> QTestData & {
            return QTest::addRow("%s, %s", dialog.button, name)
                   << QString(dialog.button) << QString(dialog.title) << QString(dialog.label)
                   << dialog.echoMode << QString(dialog.startText);
        };

        for (const Dialog &dialog : {addText, protect, watermark}) {
            row(dialog, "cancelled")
                << true << int(Cancel) << "typed, then cancelled" << QByteArray() << kListed;
            row(dialog, "confirmed empty") << true << int(Confirm) << "" << QByteArray() << kListed;
            row(dialog, "nothing selected")
                << false << int(Confirm) << "words" << QByteArray() << "  Select a PDF";
        }
        row(addText, "spaces only, box at 3")
            << true << int(Confirm) << "   "
            << QByteArray("{\n    \"page\": 2,\n    \"text\": \"   \"\n}\n") << "  add-text...";
        row(protect, "spaces only")
            << true << int(Confirm) << "  " << QByteArray("{\n    \"password\": \"  \"\n}\n")
            << "  protect...";
        row(watermark, "start text kept")
            << true << int(Confirm) << QString()
            << QByteArray("{\n    \"text\": \"CONFIDENTIAL\"\n}\n") << "  watermark...";
    }
    // The input dialogs: what they show, and what each way of leaving them sends.
    void textDialog()
    {
        QFETCH(QString, button);
        QFETCH(QString, title);
        QFETCH(QString, label);
        QFETCH(QLineEdit::EchoMode, echoMode);
        QFETCH(QString, startText);
        QFETCH(bool, selected);
        QFETCH(int, answer);
        QFETCH(QString, typed);
        QFETCH(QByteArray, body);
        QFETCH(QString, statusAfter);

        service->on("POST", "/api/pdf/doc-1/add-text", outcomeReply(200));
        service->on("POST", "/api/pdf/doc-1/protect", outcomeReply(200));
        service->on("POST", "/api/pdf/doc-1/watermark", outcomeReply(200));
        openWindow({pdf("doc-1", "Report", 3)}, selected, 3);

        const std::shared_ptr<TextDialogSeen> seen =
            answerTextDialog(*window, Answer(answer), typed);
        const QList<QByteArray> sent = click(button);
        QVERIFY(seen->answered);
        QCOMPARE(seen->title, title);
        QCOMPARE(seen->label, label);
        QCOMPARE(seen->echoMode, echoMode);
        QCOMPARE(seen->text, startText);
        QCOMPARE(seen->status, kListed);
        QCOMPARE(status(*window)->text(), statusAfter);

        if (body.isEmpty()) {
            QCOMPARE(sent, QList<QByteArray>());
            return;
        }
        QCOMPARE(sent.size(), 1);
        QTRY_COMPARE(service->requestsTo(sent.first()).size(), 1);
        QCOMPARE(service->requestsTo(sent.first()).first().body, body);
    }

    // A command with no document to act on sends nothing; a row whose id is no string is no
    // document either, and then the status line stays as it was.
    void withoutDocument_sendsNothing_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<bool>("rowWithoutId");
        QTest::addColumn<QString>("statusAfter");

        for (const char *button : {"Rotate", "Delete Pg", "Split", "Compress"}) {
            QTest::addRow("%s, nothing selected", button)
                << QString(button) << false << "  Select a PDF";
            QTest::addRow("%s, row without an id", button) << QString(button) << true << kListed;
        }
    }
    void withoutDocument_sendsNothing()
    {
        QFETCH(QString, button);
        QFETCH(bool, rowWithoutId);
        QFETCH(QString, statusAfter);

        QJsonObject document = pdf("doc-1", "Report", 3);
        if (rowWithoutId)
            document["id"] = 42;
        openWindow({document}, rowWithoutId);

        QCOMPARE(click(button), QList<QByteArray>());
        QCOMPARE(status(*window)->text(), statusAfter);
    }

    // The id stands in the path as one segment, whatever characters it holds.
    void documentId_isOneEncodedSegment_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QByteArray>("path");
        QTest::newRow("operation") << "Rotate" << QByteArray("/api/pdf/a%2F..%2Fb%20c%3F/rotate");
        QTest::newRow("redaction")
            << "Redact Box" << QByteArray("/api/pdf/a%2F..%2Fb%20c%3F/redact");
    }
    void documentId_isOneEncodedSegment()
    {
        QFETCH(QString, button);
        QFETCH(QByteArray, path);

        openWindow({pdf("a/../b c?", "Odd", 1)});
        if (button == "Redact Box")
            answerRedactDialog(*window, Confirm);
        QCOMPARE(click(button), QList<QByteArray>{path});
        QTRY_COMPARE(service->requestsTo(path).size(), 1);
    }

    void redact_data()
    {
        QTest::addColumn<int>("box");
        QTest::addColumn<QList<int>>("values");
        QTest::addColumn<int>("replyStatus");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("outcome");

        QTest::newRow("start values, box at 1")
            << 1 << QList<int>() << 200
            << QByteArray(
                   "[\n    {\n        \"h\": 40,\n        \"page\": 0,\n        \"w\": 200,\n"
                   "        \"x\": 72,\n        \"y\": 72\n    }\n]\n")
            << "  Redacted";
        QTest::newRow("zero width, box at 3")
            << 3 << QList<int>{0, 5000, 0, 15} << 200
            << QByteArray("[\n    {\n        \"h\": 15,\n        \"page\": 2,\n        \"w\": 0,\n"
                          "        \"x\": 0,\n        \"y\": 5000\n    }\n]\n")
            << "  Redacted";
        QTest::newRow("zero height, error status")
            << 2 << QList<int>{10, 20, 30, 0} << 500
            << QByteArray("[\n    {\n        \"h\": 0,\n        \"page\": 1,\n        \"w\": 30,\n"
                          "        \"x\": 10,\n        \"y\": 20\n    }\n]\n")
            << "  Redact failed";
        QTest::newRow("start values, dropped connection")
            << 1 << QList<int>() << 0
            << QByteArray(
                   "[\n    {\n        \"h\": 40,\n        \"page\": 0,\n        \"w\": 200,\n"
                   "        \"x\": 72,\n        \"y\": 72\n    }\n]\n")
            << "  Redact failed";
    }
    // The redaction dialog, its one-rectangle body, its own texts, and the reload after it.
    void redact()
    {
        QFETCH(int, box);
        QFETCH(QList<int>, values);
        QFETCH(int, replyStatus);
        QFETCH(QByteArray, body);
        QFETCH(QString, outcome);

        const QByteArray path = "/api/pdf/doc-1/redact";
        service->on("POST", path, outcomeReply(replyStatus));
        openWindow({pdf("doc-1", "Report", 3)}, true, box);
        listEditedAfter(path, {pdf("doc-1", "Report", 3)}, replyStatus);

        const std::shared_ptr<RedactDialogSeen> seen = answerRedactDialog(*window, Confirm, values);
        QCOMPARE(click("Redact Box"), QList<QByteArray>{path});
        QVERIFY(seen->answered);
        QCOMPARE(seen->title, QString("Redaction box (points, top-left origin)"));
        QCOMPARE(seen->rows, kRedactDialogAtStart);
        QCOMPARE(seen->status, kListed);
        // No waiting text.
        QCOMPARE(status(*window)->text(), kListed);

        const std::shared_ptr<Aftermath> after = watchReply(*window, path);
        QTRY_VERIFY(after->finished);
        QCOMPARE(after->status, outcome);
        QCOMPARE(after->sent, QList<QByteArray>{"/api/pdf/list"});

        // The network layer may send a request once more when its connection drops unanswered.
        const QList<FakeService::Request> requests = service->requestsTo(path);
        QVERIFY(!requests.isEmpty());
        QVERIFY(replyStatus == 0 || requests.size() == 1);
        for (const FakeService::Request &request : requests) {
            QCOMPARE(request.method, QByteArray("POST"));
            QCOMPARE(request.header("Authorization"), QByteArray("Bearer tok-ops"));
            QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
            QCOMPARE(request.body, body);
        }

        // A failure stays seen after the reload; the strip and the preview show the result.
        QTRY_COMPARE(openReplies(*window), 0);
        QCOMPARE(status(*window)->text(), replyStatus == 200 ? kListed : outcome);
        // Whatever the outcome, the strip and the preview are asked for again: a failed or lost
        // reply may hide an edit that was made.
        QCOMPARE(sortedImageTargets(*service), pageImageTargets("doc-1", 3, box));
    }

    void redact_sendsNothing_data()
    {
        QTest::addColumn<bool>("selected");
        QTest::addColumn<int>("answer");
        QTest::addColumn<QString>("statusAfter");
        QTest::newRow("cancelled") << true << int(Cancel) << kListed;
        QTest::newRow("nothing selected") << false << int(Confirm) << "  Select a PDF";
    }
    void redact_sendsNothing()
    {
        QFETCH(bool, selected);
        QFETCH(int, answer);
        QFETCH(QString, statusAfter);

        openWindow({pdf("doc-1", "Report", 3)}, selected);
        const std::shared_ptr<RedactDialogSeen> seen =
            answerRedactDialog(*window, Answer(answer), {1, 2, 3, 4});
        QCOMPARE(click("Redact Box"), QList<QByteArray>());
        QVERIFY(seen->answered);
        QCOMPARE(seen->rows, kRedactDialogAtStart);
        QCOMPARE(seen->status, kListed);
        QCOMPARE(status(*window)->text(), statusAfter);
    }

    void redactDialog_startsFromItsStartValuesEveryTime()
    {
        service->on("POST", "/api/pdf/doc-1/redact", outcomeReply(200));
        openWindow({pdf("doc-1", "Report", 3)});

        answerRedactDialog(*window, Confirm, {1, 2, 3, 4});
        QCOMPARE(click("Redact Box").size(), 1);
        const std::shared_ptr<RedactDialogSeen> second = answerRedactDialog(*window, Cancel);
        click("Redact Box");
        QVERIFY(second->answered);
        QCOMPARE(second->rows, kRedactDialogAtStart);
    }
};

QTEST_MAIN(TestOperations)
#include "tst_operations.moc"
