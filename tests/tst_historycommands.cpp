// Undo, Redo and History... in the main window, against a fake service that keeps a document's
// states as a linear undo stack; and a service without the feature, which sees none of it.
#include "operationfixture.h"
#include "windowtest.h"

#include <QDialogButtonBox>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTreeWidget>
#include <QtTest>

#include <memory>

using namespace WindowFixture;
using namespace OperationFixture;

namespace {

// Prefix of every route of document d1, so kDoc + "/undo" gives "/api/pdf/d1/undo". The id in it
// has to match the one that HistoryService::document() reports.
const QByteArray kDoc = "/api/pdf/d1";
// Each name serves twice: as the last part of the POST route and as the operation stored with the
// new state, which comes back in texts such as "Undid rotate".
const QStringList kEdits{"rotate",   "delete-page", "reorder", "compress",
                         "add-text", "watermark",   "merge",   "redact"};

// The states of document d1 as a service with history keeps them, and its routes.
struct HistoryService {
    // One state of the document. The version is what a restore asks for; the position in the list
    // is what undo and redo move along.
    struct Kept {
        int version;
        QString operation;
        int pages;
    };
    // Never empty, since pages() and push() read an element without checking. The three pages of
    // the upload are the row count that openWindow() waits for.
    QList<Kept> states{{1, QStringLiteral("upload"), 3}}; // oldest first
    // Index into states, kept between 0 and size - 1. States before it can be undone to, states
    // after it can be redone.
    int current = 0;
    // While set, a list reply goes out without its body until sendHeldBody() is called. The
    // handler reads the flag when a request arrives, so it must be set before the step that causes
    // the reload.
    bool holdLists = false;
    // The same for the replies to edits. Undo, redo and restore are not held by it.
    bool holdEdits = false;

    int pages() const { return states[current].pages; }
    QJsonObject document() const { return pdf("d1", "Report", pages()); }

    // Makes a new state the current one and drops whatever could have been redone. With upload and
    // rotate kept and current at 0, pushing compress cuts the list to the upload, appends version
    // 2 and sets current to 1; the dropped rotate had version 2 as well.
    void push(const QString &operation, int pages)
    {
        states.resize(current + 1);
        states.append({states.last().version + 1, operation, pages});
        current = int(states.size()) - 1;
    }

    QJsonObject versions() const
    {
        QJsonArray list;
        // Newest first, so after a single edit row 0 of the dialog is the edit and row 1 the
        // upload.
        for (int index = int(states.size()) - 1; index >= 0; --index) {
            const Kept &state = states[index];
            // The index becomes the last digit of the seconds, which gives a well-formed time for
            // up to ten states.
            list.append(QJsonObject{{"version", state.version},
                                    {"made", "2026-03-01T10:00:0" + QString::number(index) + "Z"},
                                    {"operation", state.operation},
                                    {"pages", state.pages},
                                    {"current", index == current}});
        }
        // With one state both are false; with three states and current at 1 both are true.
        return {{"versions", list},
                {"can_undo", current > 0},
                {"can_redo", current < states.size() - 1}};
    }
};

FakeService::Reply json(const QJsonObject &object, int status = 200)
{
    return FakeService::Reply::json(QJsonDocument(object), status);
}

// Registers the routes of d1. Each handler holds its own copy of the shared pointer, so a test
// that changes a flag or reads the states through its pointer works on the same object as the
// handlers.
void serveHistory(FakeService &service, const std::shared_ptr<HistoryService> &kept)
{
    servePageImages(service);
    // The document is built per request, so the list after an edit or a step already has the page
    // count of the state that is then current.
    service.on("GET", "/api/pdf/list", [kept](const FakeService::Request &) {
        FakeService::Reply reply = json({{"pdfs", QJsonArray{kept->document()}}});
        if (kept->holdLists)
            reply.bodyBytesFirst = 0;
        return reply;
    });
    service.on("GET", kDoc + "/versions",
               [kept](const FakeService::Request &) { return json(kept->versions()); });
    for (const QString &edit : kEdits) {
        service.on("POST", kDoc + '/' + edit.toUtf8(), [kept, edit](const FakeService::Request &) {
            // The comparison with "merge" yields a bool that counts as 1 or 0. From three pages,
            // delete-page gives 2, merge gives 4 and the other edits leave 3.
            const int pages =
                kept->pages() +
                (edit == QLatin1String("delete-page") ? -1 : edit == QLatin1String("merge"));
            kept->push(edit, pages);
            // A redaction keeps nothing but its own state. The index has to go back to 0 with it,
            // or it would point past the one-element list; after that neither undo nor redo is
            // possible.
            if (edit == QLatin1String("redact")) {
                kept->states = {kept->states.last()};
                kept->current = 0;
            }
            FakeService::Reply reply = json(kept->document());
            // Checked after the push: the service has already changed its states while the window
            // is still waiting for the answer.
            if (kept->holdEdits)
                reply.bodyBytesFirst = 0;
            return reply;
        });
    }
    // Builds the handler for a step of -1 or +1. Only the index moves and the states stay, which
    // is what lets a redo follow an undo.
    const auto move = [kept](int by) {
        return [kept, by](const FakeService::Request &) {
            const int next = kept->current + by;
            // At current 0 an undo gives -1, and at the last state a redo gives size; both are
            // refused with 409 and leave the index alone.
            if (next < 0 || next >= kept->states.size())
                return json({{"detail", "There is nothing to undo."}}, 409);
            kept->current = next;
            return json(kept->document());
        };
    };
    service.on("POST", kDoc + "/undo", move(-1));
    service.on("POST", kDoc + "/redo", move(+1));
    // A restore does not move the index back but appends a copy of the old state's page count as a
    // new state, so it can be undone like an edit.
    service.on("POST", kDoc + "/restore", [kept](const FakeService::Request &request) {
        const int version = request.json().object().value("version").toInt();
        for (const HistoryService::Kept &state : kept->states) {
            if (state.version == version) {
                // The push changes the list that the loop is walking, so the handler has to return
                // right after it. The page count is passed by value and does not depend on the
                // element staying in place.
                kept->push(QStringLiteral("restore"), state.pages);
                return json(kept->document());
            }
        }
        return json({{"detail", "This document keeps no such version."}}, 404);
    });
}

// The "versions" entry in the account's features is all that tells the two kinds of service apart
// here; the history routes are registered in both cases.
void serveAccount(FakeService &service, bool withHistory)
{
    QJsonObject account{{"user", QJsonObject{{"name", "Alma Lund"}, {"email", "a@example.com"}}}};
    if (withHistory)
        account.insert("features", QJsonArray{"versions"});
    service.on("GET", "/api/me", json(account));
}

// Finds an action by its exact text among those added to the window itself, so that it can be
// triggered even when its ribbon button is hidden. Returns null when there is none.
QAction *windowAction(const MainWindow &window, const QString &text)
{
    for (QAction *action : window.actions()) {
        if (action->text() == text)
            return action;
    }
    return nullptr;
}

// "undo redo history" with each word upper-cased when its button is enabled, "-" when hidden.
QString buttonsState(const MainWindow &window)
{
    QStringList words;
    for (const QString text : {"Undo", "Redo", "History..."}) {
        // A missing button gives "?", which matches no expected string. isHidden() is asked rather
        // than isVisible(), because a button on a tab that is not up is invisible without having
        // been hidden itself.
        QToolButton *button = ribbonButton(window, text);
        if (!button)
            words.append("?");
        else if (button->isHidden())
            words.append("-");
        else
            words.append(button->isEnabled() ? text.toUpper() : text.toLower());
    }
    return words.join(' ');
}

// Answers the next modal widget with answer(widget), which returns false when it is not the one
// expected; such a widget is rejected so that the test fails instead of hanging.
std::shared_ptr<bool> answerModal(const std::function<bool(QWidget *)> &answer)
{
    auto answered = std::make_shared<bool>(false);
    // The zero timer fires in the next event loop that runs, which is meant to be the dialog's
    // own. So this has to be called before the click that opens the dialog; afterwards the click
    // would block with nobody to answer.
    QTimer::singleShot(0, [answer, answered] {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal || !answer(modal)) {
            if (auto *dialog = qobject_cast<QDialog *>(modal))
                dialog->reject();
        }
        *answered = true;
    });
    return answered;
}

// Returns false for any other kind of widget, which makes answerModal() reject it.
bool acceptInputDialog(QWidget *modal, const QString &typed)
{
    auto *dialog = qobject_cast<QInputDialog *>(modal);
    if (!dialog)
        return false;
    // An empty text means that the dialog is accepted with whatever it already suggests, as the
    // watermark edit does.
    if (!typed.isEmpty())
        dialog->findChild<QLineEdit *>()->setText(typed);
    dialog->accept();
    return true;
}

// Accepts the box with its preset values. Only the beginning of the title is compared, so the rest
// of it may vary.
bool acceptRedactionBox(QWidget *modal)
{
    auto *dialog = qobject_cast<QDialog *>(modal);
    if (!dialog || !dialog->windowTitle().startsWith("Redaction box"))
        return false;
    dialog->accept();
    return true;
}

// What the question before a redaction showed, and the answer given.
struct QuestionSeen {
    // Stays empty until the answering timer has run, so tests wait for it to fill before they look
    // at anything else.
    QString title;
    QString text;
};

// Answers the question box that the next event loop shows; when there is none, says so.
void answerQuestion(const std::shared_ptr<QuestionSeen> &seen, QMessageBox::StandardButton answer)
{
    QTimer::singleShot(0, [answer, seen] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box) {
            // A marker that no real box title equals, so a test can tell "no question came" from
            // "not answered yet". Any other dialog is rejected to let its event loop end.
            seen->title = "no question";
            if (auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget()))
                dialog->reject();
            return;
        }
        // Title and text are copied before the click, since the click closes the box.
        seen->title = box->windowTitle();
        seen->text = box->text();
        box->button(answer)->click();
    });
}

// Confirms the redaction box and then answers whatever question follows it.
std::shared_ptr<QuestionSeen> redactAnswering(const MainWindow &window,
                                              QMessageBox::StandardButton answer)
{
    // Two answers in a row: the second timer is started from within the first answer, once the
    // redaction box has been accepted, so it is not used up on that box. If no question follows,
    // it fires during the test's next wait, which is why callers wait for the title.
    auto seen = std::make_shared<QuestionSeen>();
    answerModal([seen, answer](QWidget *modal) {
        if (!acceptRedactionBox(modal))
            return false;
        answerQuestion(seen, answer);
        return true;
    });
    clickRibbonButton(window, "Redact Box");
    return seen;
}

} // namespace

// Each test calls openWindow() first, then drives the ribbon, the shortcuts or the dialog, and
// compares three views: the fake service's states, the requests it received and what the window
// shows.
class TestHistoryCommands : public WindowTest {
    Q_OBJECT

public:
    TestHistoryCommands() : WindowTest(QStringLiteral("tok-history")) {}

private:
    // Shared with the route handlers that openWindow() registers; replaced in init(), so it must
    // not be swapped after the window is open.
    std::shared_ptr<HistoryService> kept;

    // Opens the window on d1, selected, and waits until the account and the document's states
    // have been read.
    void openWindow(bool withHistory)
    {
        // The routes must exist before the window opens, because opening it already sends
        // requests.
        serveHistory(*service, kept);
        serveAccount(*service, withHistory);
        QVERIFY(WindowTest::openWindow(Opening().rows(1).select(0)));
        QTRY_VERIFY(!service->requestsTo("/api/me").isEmpty());
        // Three rows are the three pages of the upload.
        QTRY_COMPARE(strip(*window)->model()->rowCount(), 3);
        if (withHistory)
            QTRY_VERIFY(!service->requestsTo(kDoc + "/versions").isEmpty());
        // With no reply outstanding, later counts of requests are not disturbed by leftovers from
        // opening.
        QTRY_COMPARE(openReplies(*window), 0);
    }

    // Runs one edit of the ribbon on d1, answering the dialogs it opens.
    void edit(const QString &operation)
    {
        if (operation == QLatin1String("rotate")) {
            clickRibbonButton(*window, "Rotate");
        } else if (operation == QLatin1String("delete-page")) {
            clickRibbonButton(*window, "Delete Pg");
        } else if (operation == QLatin1String("reorder")) {
            clickRibbonButton(*window, QString::fromUtf8("Pg \u2193"));
        } else if (operation == QLatin1String("compress")) {
            clickRibbonButton(*window, "Compress");
        } else if (operation == QLatin1String("add-text")) {
            answerModal([](QWidget *modal) { return acceptInputDialog(modal, "Checked"); });
            clickRibbonButton(*window, "Add Text");
        } else if (operation == QLatin1String("watermark")) {
            answerModal([](QWidget *modal) { return acceptInputDialog(modal, QString()); });
            clickRibbonButton(*window, "Watermark");
        } else if (operation == QLatin1String("merge")) {
            // Merge takes a file from disk, so a minimal one is written and its path is given to
            // the file dialog.
            answerFileDialogs(writeInFolder("appendix.pdf", "%PDF-1.4\n%%EOF\n"));
            clickRibbonButton(*window, "Merge");
        }
    }

    // Holds back the list that the step's reload asks for, so that the step's own text can be
    // read before the count may replace it; then lets the list through.
    void expectStepText(const std::function<void()> &step, const QString &text)
    {
        // Set before the step, because the service decides on holding when the list request comes
        // in.
        kept->holdLists = true;
        const qsizetype listsBefore = service->requestsTo("/api/pdf/list").size();
        step();
        // Exactly one more list request: the step has been answered and its reload is now hanging
        // without a body, so the status text cannot change under the comparison.
        QTRY_COMPARE(service->requestsTo("/api/pdf/list").size(), listsBefore + 1);
        QTRY_COMPARE(status(*window)->text(), text);
        // Cleared first, so that only the one list already waiting was held and later reloads pass
        // straight through.
        kept->holdLists = false;
        service->sendHeldBody("/api/pdf/list");
    }

    // Opens History..., checks what it lists and restores the state at row.
    void restoreFromDialog(int row, const QStringList &expected)
    {
        // Filled inside the dialog's event loop and compared after it has closed, hence the shared
        // ownership.
        auto listed = std::make_shared<QStringList>();
        answerModal([row, listed](QWidget *modal) {
            auto *list = modal->findChild<QTreeWidget *>();
            if (!list || modal->windowTitle() != QLatin1String("History"))
                return false;
            for (int index = 0; index < list->topLevelItemCount(); ++index) {
                const QTreeWidgetItem *item = list->topLevelItem(index);
                // Columns 1 to 3 are operation, page count and the mark of the current state. The
                // mark is empty for other states, so their line ends in a space, as in "upload 3
                // ".
                listed->append(item->text(1) + ' ' + item->text(2) + ' ' + item->text(3));
            }
            // Selected before the click, since Restore acts on the current row. The button is
            // found by its text and not by its position.
            list->setCurrentItem(list->topLevelItem(row));
            for (QPushButton *button : modal->findChildren<QPushButton *>()) {
                if (button->text() == QLatin1String("Restore"))
                    button->click();
            }
            return true;
        });
        expectStepText([this] { ribbonButton(*window, "History...")->click(); }, "  Restored");
        QCOMPARE(*listed, expected);
    }

private slots:
    void init()
    {
        // A fresh history for each test and each data row, so that no state or hold flag carries
        // over from the one before.
        WindowTest::init();
        kept = std::make_shared<HistoryService>();
    }

    // The page counts follow from the upload's three pages and the arithmetic in serveHistory().
    // Redact is left out, as it leaves nothing to undo.
    void undoRedoAndRestore_afterEachEdit_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<int>("pagesAfter");
        QTest::newRow("rotate") << "rotate" << 3;
        QTest::newRow("delete-page") << "delete-page" << 2;
        QTest::newRow("reorder") << "reorder" << 3;
        QTest::newRow("compress") << "compress" << 3;
        QTest::newRow("add-text") << "add-text" << 3;
        QTest::newRow("watermark") << "watermark" << 3;
        QTest::newRow("merge") << "merge" << 4;
    }
    void undoRedoAndRestore_afterEachEdit()
    {
        QFETCH(QString, operation);
        QFETCH(int, pagesAfter);
        openWindow(true);
        // Only the upload is kept: nothing to undo, redo or restore.
        QCOMPARE(buttonsState(*window), "undo redo history...");

        edit(operation);
        QTRY_COMPARE(kept->states.size(), 2);
        QTRY_COMPARE(buttonsState(*window), "UNDO redo HISTORY...");
        QTRY_COMPARE(strip(*window)->model()->rowCount(), pagesAfter);

        // Undo names the operation that is taken back, not the state it arrives at, which would be
        // the upload.
        expectStepText([this] { ribbonButton(*window, "Undo")->click(); }, "  Undid " + operation);
        QCOMPARE(kept->current, 0);
        QTRY_COMPARE(buttonsState(*window), "undo REDO HISTORY...");
        QTRY_COMPARE(strip(*window)->model()->rowCount(), 3);

        // Redo names the operation of the state it arrives at, so both directions show the same
        // word.
        expectStepText([this] { ribbonButton(*window, "Redo")->click(); }, "  Redid " + operation);
        QCOMPARE(kept->current, 1);
        QTRY_COMPARE(buttonsState(*window), "UNDO redo HISTORY...");
        QTRY_COMPARE(strip(*window)->model()->rowCount(), pagesAfter);

        // After the redo the edit is current and stands in row 0; row 1 is the upload, which is
        // the one to restore.
        restoreFromDialog(
            1, {operation + ' ' + QString::number(pagesAfter) + " Current", "upload 3 "});
        // The request must carry the version number of the state, 1 for the upload, and not its
        // row in the dialog.
        const QJsonObject restored{{"version", 1}};
        QCOMPARE(service->requestsTo(kDoc + "/restore").last().json().object(), restored);
        QCOMPARE(kept->states.last().operation, "restore");
        QTRY_COMPARE(strip(*window)->model()->rowCount(), 3);
        // The restore is itself a step that can be taken back.
        QTRY_COMPARE(buttonsState(*window), "UNDO redo HISTORY...");
        // The restore is the third state, so taking it back leads to the edit's state and its page
        // count, not to the upload.
        expectStepText([this] { ribbonButton(*window, "Undo")->click(); }, "  Undid restore");
        QTRY_COMPARE(strip(*window)->model()->rowCount(), pagesAfter);
    }

    void shortcuts_reachUndoAndRedoFromAnyTab()
    {
        openWindow(true);
        edit("rotate");
        QTRY_COMPARE(buttonsState(*window), "UNDO redo HISTORY...");
        // The Organize tab is up, so the Home tab's buttons are out of sight.
        QVERIFY(!ribbonButton(*window, "Undo")->isVisible());
        expectStepText([this] { QTest::keyClick(window, Qt::Key_Z, Qt::ControlModifier); },
                       "  Undid rotate");
        QTRY_COMPARE(buttonsState(*window), "undo REDO HISTORY...");
        expectStepText(
            [this] { QTest::keyClick(window, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier); },
            "  Redid rotate");
        // The index is back at the rotate, so the second shortcut reached the service and did not
        // just change the text.
        QCOMPARE(kept->current, 1);
    }

    // The last column is the state once the held edit has been answered: rotate and merge add a
    // state that can be undone, redact leaves a single one.
    void editUnderWay_allowsNoStep_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("buttonsAfter");
        QTest::newRow("rotate") << "rotate"
                                << "UNDO redo HISTORY...";
        QTest::newRow("merge, an upload") << "merge"
                                          << "UNDO redo HISTORY...";
        QTest::newRow("redact, which clears the history") << "redact"
                                                          << "undo redo history...";
    }
    void editUnderWay_allowsNoStep()
    {
        QFETCH(QString, operation);
        QFETCH(QString, buttonsAfter);
        openWindow(true);
        // A finished edit comes first so that Undo is enabled; without it, disabled buttons during
        // the next edit would prove nothing.
        edit("compress");
        QTRY_COMPARE(buttonsState(*window), "UNDO redo HISTORY...");

        kept->holdEdits = true;
        if (operation == QLatin1String("redact"))
            redactAnswering(*window, QMessageBox::Yes);
        else
            edit(operation);
        const QByteArray route = kDoc + '/' + operation.toUtf8();
        // The service has the edit and has pushed its state, but the window has not had the
        // answer.
        QTRY_COMPARE(service->requestsTo(route).size(), 1);
        // Undo now could take back the compress while the states are about to change.
        QCOMPARE(buttonsState(*window), "undo redo history...");
        // The shortcut is tried as well as the buttons, because it works without them. The count
        // at the end covers an undo sent at once as well as one put off until the edit was done.
        QTest::keyClick(window, Qt::Key_Z, Qt::ControlModifier);
        kept->holdEdits = false;
        service->sendHeldBody(route);
        QTRY_COMPARE(buttonsState(*window), buttonsAfter);
        QCOMPARE(service->requestsTo(kDoc + "/undo").size(), 0);
    }

    void severalEdits_undoneOneAtATime()
    {
        openWindow(true);
        edit("rotate");
        QTRY_COMPARE(buttonsState(*window), "UNDO redo HISTORY...");
        edit("delete-page");
        QTRY_COMPARE(kept->states.size(), 3);
        QTRY_COMPARE(strip(*window)->model()->rowCount(), 2);
        QTRY_COMPARE(buttonsState(*window), "UNDO redo HISTORY...");
        expectStepText([this] { ribbonButton(*window, "Undo")->click(); }, "  Undid delete-page");
        // Of three states the middle one is current, so there is a step in both directions.
        QTRY_COMPARE(buttonsState(*window), "UNDO REDO HISTORY...");
        expectStepText([this] { ribbonButton(*window, "Undo")->click(); }, "  Undid rotate");
        QTRY_COMPARE(buttonsState(*window), "undo REDO HISTORY...");
        // One request per click: no step is skipped and none is sent twice.
        QCOMPARE(service->requestsTo(kDoc + "/undo").size(), 2);
        QCOMPARE(kept->current, 0);
    }

    // A refusal and a server error give the same text, and the reply's own detail, "No.", is not
    // part of it.
    void failedStep_saysSo_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QByteArray>("route");
        QTest::addColumn<int>("replyStatus");
        QTest::addColumn<QString>("text");
        QTest::newRow("undo refused") << "Undo" << QByteArray("/undo") << 409 << "  Undo failed";
        QTest::newRow("undo broken") << "Undo" << QByteArray("/undo") << 500 << "  Undo failed";
        QTest::newRow("redo refused") << "Redo" << QByteArray("/redo") << 409 << "  Redo failed";
        QTest::newRow("restore of a state gone")
            << "History..." << QByteArray("/restore") << 404 << "  Restore failed";
    }
    void failedStep_saysSo()
    {
        QFETCH(QString, button);
        QFETCH(QByteArray, route);
        QFETCH(int, replyStatus);
        QFETCH(QString, text);
        openWindow(true);
        edit("rotate");
        QTRY_COMPARE(buttonsState(*window), "UNDO redo HISTORY...");
        // A redo needs something undone first, and this undo has to succeed, so it runs before the
        // failing route is put in place.
        if (button == QLatin1String("Redo")) {
            expectStepText([this] { ribbonButton(*window, "Undo")->click(); }, "  Undid rotate");
            QTRY_COMPARE(buttonsState(*window), "undo REDO HISTORY...");
        }
        // Takes the place of the working handler. The fixed reply does not touch the kept states,
        // so they are the same after the failure as before it.
        service->on("POST", kDoc + route, json({{"detail", "No."}}, replyStatus));
        if (button == QLatin1String("History...")) {
            answerModal([](QWidget *modal) {
                auto *list = modal->findChild<QTreeWidget *>();
                if (!list)
                    return false;
                // Row 1 is the upload, the older of the two states; the dialog is then accepted
                // directly.
                list->setCurrentItem(list->topLevelItem(1));
                qobject_cast<QDialog *>(modal)->accept();
                return true;
            });
        }
        expectStepText([this, button] { ribbonButton(*window, button)->click(); }, text);
        // A failed step is sent once and not tried again.
        QCOMPARE(service->requestsTo(kDoc + route).size(), 1);
        // The states are asked for again: what was possible before still is.
        QTRY_VERIFY(buttonsState(*window) != "undo redo history...");
    }

    void redaction_asksFirst_data()
    {
        QTest::addColumn<bool>("agree");
        QTest::newRow("yes") << true;
        QTest::newRow("no") << false;
    }
    void redaction_asksFirst()
    {
        QFETCH(bool, agree);
        openWindow(true);
        // The edit gives the document an earlier version, which is what the question warns about
        // losing.
        edit("rotate");
        QTRY_COMPARE(buttonsState(*window), "UNDO redo HISTORY...");

        const std::shared_ptr<QuestionSeen> question =
            redactAnswering(*window, agree ? QMessageBox::Yes : QMessageBox::No);
        QTRY_VERIFY(!question->title.isEmpty());
        QCOMPARE(question->title, "Redact");
        QCOMPARE(question->text,
                 "Redacting removes the earlier versions of this document. Continue?");
        if (!agree) {
            // Nothing sent, nothing lost: the history stays as it was.
            QCOMPARE(status(*window)->text(), "  1 PDF(s)");
            QCOMPARE(service->requestsTo(kDoc + "/redact").size(), 0);
            QCOMPARE(buttonsState(*window), "UNDO redo HISTORY...");
            return;
        }
        QTRY_COMPARE(service->requestsTo(kDoc + "/redact").size(), 1);
        // The service kept only the redacted state: once its states are read again (the buttons
        // are off while the edit is on its way as well), nothing can be undone.
        QTRY_VERIFY(service->requestsTo(kDoc + "/versions").size() >= 3);
        // The three reads counted above are those after opening, after the rotate and after the
        // redaction. Waiting for open replies makes sure that the last one has been answered too.
        QTRY_COMPARE(openReplies(*window), 0);
        QCOMPARE(buttonsState(*window), "undo redo history...");
    }

    void serviceWithoutHistory_showsAndSendsNothingOfIt()
    {
        openWindow(false);
        QCOMPARE(buttonsState(*window), "- - -");
        edit("rotate");
        QTRY_COMPARE(kept->states.size(), 2);
        QTRY_COMPARE(openReplies(*window), 0);

        // Redaction goes ahead without a question.
        const std::shared_ptr<QuestionSeen> question = redactAnswering(*window, QMessageBox::No);
        QTRY_VERIFY(!question->title.isEmpty());
        QCOMPARE(question->title, "no question");
        QTRY_COMPARE(service->requestsTo(kDoc + "/redact").size(), 1);
        // The reload after the redaction has run its course.
        QTRY_COMPARE(openReplies(*window), 0);

        // The hidden buttons are bypassed here: both shortcuts and the window's action are tried
        // directly.
        QTest::keyClick(window, Qt::Key_Z, Qt::ControlModifier);
        QTest::keyClick(window, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
        windowAction(*window, "History...")->trigger();
        QVERIFY(!QApplication::activeModalWidget());
        // A request sent after everything above shows that none of it sent anything late.
        const qsizetype lists = service->requestsTo("/api/pdf/list").size();
        toolBarAction(*window, "Refresh")->trigger();
        QTRY_COMPARE(service->requestsTo("/api/pdf/list").size(), lists + 1);
        QTRY_COMPARE(openReplies(*window), 0);
        // Goes through the whole log since the window opened, so requests sent while opening or
        // after the edits count as well.
        for (const FakeService::Request &request : service->requests()) {
            for (const char *route : {"/versions", "/undo", "/redo", "/restore"})
                QVERIFY2(!request.path().endsWith(route), request.target.constData());
        }
        QCOMPARE(buttonsState(*window), "- - -");
    }
};

QTEST_MAIN(TestHistoryCommands)
#include "tst_historycommands.moc"
