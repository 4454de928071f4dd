// The version history of one document: whether the service offers it, what its states allow, and
// undo, redo and restore as sent and reported.
#include "apiclient.h"
#include "fakeservice.h"
#include "historydialog.h"
#include "session.h"
#include "versionhistory.h"

#include <QDialogButtonBox>
#include <QJsonArray>
#include <QJsonObject>
#include <QPushButton>
#include <QTreeWidget>
#include <QtTest>

// Makes the reply type known to QVariant, which Qt Test needs to hold it in a data column.
Q_DECLARE_METATYPE(FakeService::Reply)

namespace {

// The version also serves as the last digit of the day in "made", so it has to be from 1 to 9 to
// give a valid time. States with different versions thus get different times, later ones for
// higher versions.
QJsonObject state(int version, const QString &operation, int pages, bool current)
{
    return QJsonObject{{"version", version},
                       {"made", QStringLiteral("2026-03-0%1T10:00:00.000Z").arg(version)},
                       {"operation", operation},
                       {"pages", pages},
                       {"current", current}};
}

// Newest first: delete-page (3), rotate (2, current), upload (1).
QJsonObject middleOfThree()
{
    // Undo leads from state 2 back to state 1 and so takes back "rotate". Redo leads on to state 3
    // and so repeats "delete-page". The texts expected in steps_data() follow from this.
    return QJsonObject{
        {"versions", QJsonArray{state(3, "delete-page", 2, false), state(2, "rotate", 3, true),
                                state(1, "upload", 3, false)}},
        {"can_undo", true},
        {"can_redo", true}};
}

FakeService::Reply versionsReply(const QJsonObject &reply)
{
    return FakeService::Reply::json(QJsonDocument(reply));
}

} // namespace

class TestVersionHistory : public QObject {
    Q_OBJECT

private:
    // Made anew by init() for each test and data row, so no reply, request or known state carries
    // over.
    FakeService *service = nullptr;
    ApiClient *client = nullptr;
    VersionHistory *history = nullptr;

    // Follows document d1 of a service answering its versions with reply, and waits for it.
    void followD1(const FakeService::Reply &reply)
    {
        // The reply is set before anything can ask for it. The history is switched on before it
        // follows the document, so follow() itself sends the request.
        service->on("GET", "/api/pdf/d1/versions", reply);
        history->setOffered(true);
        history->follow(QStringLiteral("d1"));
        QTRY_VERIFY(!service->requestsTo("/api/pdf/d1/versions").isEmpty());
        // The answer is in once the request has ended, read or not.
        QTRY_COMPARE(client->findChildren<ApiCall *>().size(), 0);
    }

private slots:
    void init()
    {
        Session::token = QStringLiteral("tok-1");
        service = new FakeService(this);
        // Points the client at the fake service. This is done before the client is built, so the
        // address is in place whenever the client reads it.
        qputenv("CORVANE_API", service->baseUrl().toUtf8());
        client = new ApiClient(this);
        history = new VersionHistory(DocumentApi(client), this);
    }
    void cleanup()
    {
        // Deleted in the reverse order of their making: the history works through the client, and
        // the client talks to the service.
        delete history;
        delete client;
        delete service;
    }

    void notOffered_sendsNothing()
    {
        service->on("GET", "/api/pdf/d1/versions", versionsReply(middleOfThree()));
        history->follow(QStringLiteral("d1"));
        // A restore names its document and version itself, yet it too is refused while the service
        // does not offer the history.
        QVERIFY(!history->restoreStep(QStringLiteral("d1"), 1));
        // A request is under way from the moment it is sent.
        QCOMPARE(client->findChildren<ApiCall *>().size(), 0);
        QVERIFY(service->requestsTo("/api/pdf/d1/versions").isEmpty());
        QVERIFY(!history->canUndo());
        QVERIFY(!history->canRedo());
        QVERIFY(!history->canRestore());
    }

    void offeredLater_asksForTheFollowedDocument()
    {
        // The followed document is remembered while the history is not offered, so setOffered()
        // alone is enough to send the request, and it sends just one.
        service->on("GET", "/api/pdf/d1/versions", versionsReply(middleOfThree()));
        history->follow(QStringLiteral("d1"));
        history->setOffered(true);
        QTRY_VERIFY(history->canUndo());
        QCOMPARE(service->requestsTo("/api/pdf/d1/versions").size(), 1);
        QCOMPARE(service->requestsTo("/api/pdf/d1/versions").first().header("Authorization"),
                 QByteArray("Bearer tok-1"));
    }

    void whatStatesAllow_data()
    {
        QTest::addColumn<FakeService::Reply>("reply");
        QTest::addColumn<int>("states");
        QTest::addColumn<bool>("canUndo");
        QTest::addColumn<bool>("canRedo");
        QTest::addColumn<bool>("canRestore");

        QTest::newRow("between edits")
            << versionsReply(middleOfThree()) << 3 << true << true << true;
        QJsonObject newest = middleOfThree();
        // With version 3 current there is nothing to redo, but version 2 is still there to go back
        // to, so restoring stays possible.
        newest["versions"] =
            QJsonArray{state(3, "delete-page", 2, true), state(2, "rotate", 3, false)};
        newest["can_redo"] = false;
        QTest::newRow("newest current") << versionsReply(newest) << 2 << true << false << true;
        // Restoring needs a state other than the current one, and a lone upload has none.
        QTest::newRow("only the upload")
            << versionsReply(QJsonObject{{"versions", QJsonArray{state(1, "upload", 3, true)}},
                                         {"can_undo", false},
                                         {"can_redo", false}})
            << 1 << false << false << false;
        // The body is the same as in the first row and would allow everything. The status of 500
        // alone must make the history ignore it.
        QTest::newRow("error status")
            << FakeService::Reply::json(QJsonDocument(middleOfThree()).toJson(), 500) << 0 << false
            << false << false;
        QTest::newRow("not JSON") << FakeService::Reply::bytes("<html>busy</html>") << 0 << false
                                  << false << false;
        QTest::newRow("connection dropped")
            << FakeService::Reply::dropConnection() << 0 << false << false << false;
        // The reply still says that undo and redo are possible. Without a current state there is
        // no telling what they would start from, so all three are refused, although the two states
        // are kept.
        QJsonObject noCurrent = middleOfThree();
        noCurrent["versions"] =
            QJsonArray{state(3, "delete-page", 2, false), state(2, "rotate", 3, false)};
        QTest::newRow("none marked current")
            << versionsReply(noCurrent) << 2 << false << false << false;
        QJsonObject unnumbered = middleOfThree();
        // Qt's JSON values are copies, so a change to the inner object has to be written back into
        // the array and the array into the reply.
        QJsonArray states = unnumbered["versions"].toArray();
        QJsonObject nameless = states[0].toObject();
        nameless.remove("version");
        states[0] = nameless;
        unnumbered["versions"] = states;
        // The state without a number is dropped, which leaves versions 2 and 1. Nothing newer than
        // the current version 2 remains, so redo is refused although the reply has can_redo set.
        // Undo and restore still have version 1 to go to.
        QTest::newRow("newer state without a number")
            << versionsReply(unnumbered) << 2 << true << false << true;
    }
    void whatStatesAllow()
    {
        QFETCH(FakeService::Reply, reply);
        QFETCH(int, states);
        QFETCH(bool, canUndo);
        QFETCH(bool, canRedo);
        QFETCH(bool, canRestore);
        followD1(reply);
        QCOMPARE(history->states().size(), states);
        QCOMPARE(history->canUndo(), canUndo);
        QCOMPARE(history->canRedo(), canRedo);
        QCOMPARE(history->canRestore(), canRestore);
    }

    void statesAreReadAsSent()
    {
        followD1(versionsReply(middleOfThree()));
        const QList<VersionHistory::State> states = history->states();
        QCOMPARE(states.size(), 3);
        // The states keep the order of the reply, newest first, so the current version 2 is at
        // index 1.
        QCOMPARE(states[1].version, 2);
        QCOMPARE(states[1].operation, QStringLiteral("rotate"));
        QCOMPARE(states[1].pages, 3);
        QCOMPARE(states[1].made, QStringLiteral("2026-03-02T10:00:00.000Z"));
        QVERIFY(states[1].current);
        QVERIFY(!states[0].current);
    }

    void steps_data()
    {
        QTest::addColumn<QString>("step");
        QTest::addColumn<FakeService::Reply>("reply");
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("text");

        const auto document = FakeService::Reply::json(
            QJsonDocument(QJsonObject{{"id", "d1"}, {"title", "A"}, {"pages", 3}}));
        // The service gives a reason in "detail", but the text expected in the rows is the step's
        // own, such as "  Undo failed".
        const auto refused = [](int status) {
            return FakeService::Reply::json(
                QJsonDocument(QJsonObject{{"detail", "There is nothing to undo."}}), status);
        };
        // Undo names the operation of the current state, the one being taken back.
        QTest::newRow("undo") << "undo" << document << QByteArray("/api/pdf/d1/undo")
                              << QByteArray() << true << "  Undid rotate";
        QTest::newRow("undo refused") << "undo" << refused(409) << QByteArray("/api/pdf/d1/undo")
                                      << QByteArray() << false << "  Undo failed";
        QTest::newRow("undo dropped")
            << "undo" << FakeService::Reply::dropConnection() << QByteArray("/api/pdf/d1/undo")
            << QByteArray() << false << "  Undo failed";
        // Redo names the operation of the next newer state, version 3, not that of the current
        // one.
        QTest::newRow("redo") << "redo" << document << QByteArray("/api/pdf/d1/redo")
                              << QByteArray() << true << "  Redid delete-page";
        QTest::newRow("redo refused") << "redo" << refused(409) << QByteArray("/api/pdf/d1/redo")
                                      << QByteArray() << false << "  Redo failed";
        QTest::newRow("restore") << "restore" << document << QByteArray("/api/pdf/d1/restore")
                                 << QByteArray(R"({"version":1})") << true << "  Restored";
        QTest::newRow("restore of a dropped state")
            << "restore" << refused(404) << QByteArray("/api/pdf/d1/restore")
            << QByteArray(R"({"version":1})") << false << "  Restore failed";
    }
    void steps()
    {
        QFETCH(QString, step);
        QFETCH(FakeService::Reply, reply);
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, body);
        QFETCH(bool, ok);
        QFETCH(QString, text);
        followD1(versionsReply(middleOfThree()));
        service->on("POST", path, reply);

        // Undo and redo take document and states from what is being followed, whereas restore is
        // given both. The optional is empty when a step is not possible.
        const std::optional<VersionHistory::Step> taken =
            step == QLatin1String("undo")   ? history->undoStep()
            : step == QLatin1String("redo") ? history->redoStep()
                                            : history->restoreStep(QStringLiteral("d1"), 1);
        QVERIFY(taken);
        QCOMPARE(taken->documentId, QString("d1"));
        // Sent as the window's command runner sends it, which sets the states aside meanwhile.
        history->pause();
        QVERIFY(!history->canUndo());
        QVERIFY(!history->canRedo());
        QVERIFY(!history->canRestore());
        bool ended = false;
        // Starts as the opposite of what is expected, so the comparison below can pass only if the
        // callback has set it.
        bool stepOk = !ok;
        // The callback writes to local variables by reference. They have to live until it has run,
        // which the QTRY_VERIFY below waits for.
        DocumentApi(client).edit(taken->documentId, taken->edit, this,
                                 [&](const ApiResult &result) {
                                     ended = true;
                                     stepOk = result.ok;
                                 });
        QTRY_VERIFY(ended);
        QCOMPARE(stepOk, ok);
        // The step brings the texts for both outcomes with it, and whoever sends it picks one by
        // the result.
        QCOMPARE(ok ? taken->doneText : taken->failedText, text);

        const QList<FakeService::Request> sent = service->requestsTo(path);
        // The network layer itself may send a request again whose connection dropped unanswered.
        if (!reply.closeConnection)
            QCOMPARE(sent.size(), 1);
        QCOMPARE(sent.first().header("Authorization"), QByteArray("Bearer tok-1"));
        // The service refuses a POST whose length is not given, even an empty one.
        QCOMPARE(sent.first().header("Content-Length"),
                 QByteArray::number(sent.first().body.size()));
        if (body.isEmpty()) {
            QVERIFY(sent.first().body.isEmpty());
        } else {
            // Compared as parsed JSON, so spacing in the body does not matter.
            QCOMPARE(sent.first().json(), QJsonDocument::fromJson(body));
            QCOMPARE(sent.first().header("Content-Type"), QByteArray("application/json"));
        }
    }

    void impossibleStep_isNone()
    {
        // With the upload as the one state there is nothing older and nothing newer, so neither
        // step can be made.
        QJsonObject only{{"versions", QJsonArray{state(1, "upload", 3, true)}},
                         {"can_undo", false},
                         {"can_redo", false}};
        followD1(versionsReply(only));
        QVERIFY(!history->undoStep());
        QVERIFY(!history->redoStep());
    }

    void followingAnother_dropsWhatWasKnown()
    {
        followD1(versionsReply(middleOfThree()));
        QVERIFY(history->canUndo());
        // d2's answer is held back: until it comes, d1's states must not stand for d2.
        FakeService::Reply held = versionsReply(QJsonObject{
            {"versions", QJsonArray{state(7, "upload", 1, true)}}, {"can_undo", false}});
        // No byte of the body goes out at first. It waits in the service until sendHeldBody() lets
        // it go.
        held.bodyBytesFirst = 0;
        service->on("GET", "/api/pdf/d2/versions", held);
        history->follow(QStringLiteral("d2"));
        QVERIFY(!history->canUndo());
        QVERIFY(history->states().isEmpty());
        // The request must have reached the service before its held body can be released.
        QTRY_VERIFY(!service->requestsTo("/api/pdf/d2/versions").isEmpty());
        service->sendHeldBody("/api/pdf/d2/versions");
        QTRY_COMPARE(history->states().size(), 1);
        QCOMPARE(history->states().first().version, 7);
    }

    void dialog_listsStatesAndRestoresAnother()
    {
        followD1(versionsReply(middleOfThree()));
        // The dialog works from the list of states alone, so it needs neither the client nor the
        // history while it is open.
        HistoryDialog dialog(history->states(), nullptr);
        auto *list = dialog.findChild<QTreeWidget *>();
        QCOMPARE(list->topLevelItemCount(), 3);
        QCOMPARE(list->headerItem()->text(0), QStringLiteral("Time"));
        QCOMPARE(list->headerItem()->text(1), QStringLiteral("Operation"));
        QCOMPARE(list->headerItem()->text(2), QStringLiteral("Pages"));
        // The rows keep the order of the states, so the current version 2 is the second row. It is
        // marked twice, by a bold font and by the word in the fourth column.
        const QTreeWidgetItem *current = list->topLevelItem(1);
        QCOMPARE(current->text(1), QStringLiteral("rotate"));
        QCOMPARE(current->text(2), QStringLiteral("3"));
        QCOMPARE(current->text(3), QStringLiteral("Current"));
        QVERIFY(current->font(0).bold());
        QVERIFY(list->topLevelItem(0)->text(3).isEmpty());
        QVERIFY(!list->topLevelItem(0)->font(0).bold());
        QCOMPARE(list->topLevelItem(2)->text(1), QStringLiteral("upload"));
        // The time is shown in the user's own form, not as the service wrote it.
        QVERIFY(!current->text(0).isEmpty());
        // The service's form has a "T" between date and time, so finding one here would mean that
        // the time was shown as received.
        QVERIFY(!current->text(0).contains(QLatin1Char('T')));

        QPushButton *restore = nullptr;
        for (QPushButton *button :
             dialog.findChild<QDialogButtonBox *>()->findChildren<QPushButton *>()) {
            if (button->text() == QLatin1String("Restore"))
                restore = button;
        }
        QVERIFY(restore);
        // The current state is already what the document is.
        QCOMPARE(list->currentItem(), current);
        QVERIFY(!restore->isEnabled());
        QCOMPARE(dialog.chosenVersion(), -1);
        list->setCurrentItem(list->topLevelItem(2));
        QVERIFY(restore->isEnabled());
        // This is the version number of the state in the row, not the row itself: row 2 holds
        // version 1.
        QCOMPARE(dialog.chosenVersion(), 1);
        restore->click();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
    }

    void dialog_showsAnUnreadableTimeAsWritten()
    {
        // "yesterday" cannot be read as a time. The dialog then shows the text it was given, so
        // the row does not lose its time altogether.
        HistoryDialog dialog({VersionHistory::State{4, QStringLiteral("yesterday"),
                                                    QStringLiteral("rotate"), 2, true}},
                             nullptr);
        QCOMPARE(dialog.findChild<QTreeWidget *>()->topLevelItem(0)->text(0),
                 QStringLiteral("yesterday"));
    }
};

QTEST_MAIN(TestVersionHistory)
#include "tst_versionhistory.moc"
