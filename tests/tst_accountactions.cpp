// The account menu's actions: the account portal, the update check with its download, and
// sign-out.
#include "apiclient.h"
#include "fakeservice.h"
#include "profilemenu.h"
#include "session.h"

#include <QApplication>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>

namespace {

// The wording is spelled out here, so a changed text in the client shows up as a failed
// comparison.
const QString kCouldNotCheck = QStringLiteral("Couldn't check for updates right now.");
const QString kNotAvailable = QStringLiteral("The download isn't available right now.");

} // namespace

// Needed to use the type as a test data column. The macro specialises a Qt template and therefore
// stands outside the unnamed namespace and outside the class.
Q_DECLARE_METATYPE(FakeService::Reply)

// Receives what the client hands to the desktop's browser.
class UrlCatcher : public QObject {
    Q_OBJECT

public:
    QList<QUrl> opened;

public slots:
    // QDesktopServices calls this by the name "open" given to setUrlHandler(). It must stay a slot
    // with one QUrl parameter, or the addresses no longer arrive here.
    void open(const QUrl &url) { opened.append(url); }
};

// Answers the modal message boxes that come up, in turn, with the given buttons and records what
// each one showed. A box beyond the answers, a missing button or a modal that is no message box
// is rejected, so that the test fails instead of hanging.
class BoxAnswerer : public QObject {
public:
    // A copy of what the box showed, since the box itself may be gone when the test compares. The
    // parent is kept for comparing pointers.
    struct Box {
        QMessageBox::Icon icon;
        QString title;
        QString text;
        QMessageBox::StandardButtons buttons;
        QWidget *parent;
    };

    // Must exist before the action that brings up a box is triggered. The timer also fires in the
    // nested event loop of a modal box, so a box is answered even while the call that opened it is
    // still blocked.
    explicit BoxAnswerer(const QList<QMessageBox::StandardButton> &answers) : answers(answers)
    {
        connect(&poll, &QTimer::timeout, this, &BoxAnswerer::answerOpenBox);
        poll.start(10);
    }

    // Grows by one for each message box, so its size also tells which answer is next.
    QList<Box> seen;

private:
    // Runs on each poll. A box can stay the active modal widget for more than one tick, so the
    // last one handled is remembered and skipped; otherwise it would be recorded twice and use up
    // two answers.
    void answerOpenBox()
    {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal || modal == answered)
            return;
        // Set before the box is answered, because answering can run further code. As a QPointer it
        // turns null when the box is destroyed, so a later box at the same address is not taken
        // for the old one.
        answered = modal;
        auto *box = qobject_cast<QMessageBox *>(modal);
        if (!box) {
            // A modal of another kind is closed without being recorded and uses up no answer. The
            // test then misses its expected box and fails.
            modal->close();
            return;
        }
        seen.append({box->icon(), box->windowTitle(), box->text(), box->standardButtons(),
                     box->parentWidget()});
        // The box was appended just above, so the first box has size 1 and takes answers[0]. Past
        // the end of the list, value() returns 0, which is NoButton; button() then finds nothing
        // and the box is rejected.
        QAbstractButton *button = box->button(answers.value(seen.size() - 1));
        if (button)
            button->click();
        else
            box->reject();
    }

    QList<QMessageBox::StandardButton> answers;
    QTimer poll;
    QPointer<QWidget> answered;
};

// Each test gets its own service and window from init() and drives the menu through trigger(). The
// outcome is read from three places: the requests that reached the service, the boxes recorded by
// a BoxAnswerer and the addresses caught by the browser member.
class TestAccountActions : public QObject {
    Q_OBJECT

private:
    FakeService *service = nullptr;
    QWidget *window = nullptr;
    QToolButton *button = nullptr;
    // Lives as long as the test object, unlike the service and the window, so init() has to empty
    // its list.
    UrlCatcher browser;

    // Matches the visible text exactly. An entry that does not exist triggers nothing and raises
    // no error here; it shows only when the caller's next check fails or times out.
    void trigger(const QString &entry)
    {
        for (QAction *action : button->menu()->actions())
            if (action->text() == entry)
                action->trigger();
    }
    // Relies on each running call being an object somewhere below the window, which holds because
    // the client is created with the window as its parent. findChildren() searches the whole
    // subtree.
    bool accountRequestsSettled() const { return window->findChildren<ApiCall *>().isEmpty(); }
    // The menu is built with version 0.3.4, so 0.4.0 differs from it and brings up the question
    // whether to download.
    void offerUpdate()
    {
        service->on("GET", "/api/updates",
                    FakeService::Reply::json(QByteArray(R"({"version":"0.4.0"})")));
    }

private slots:
    void init()
    {
        Session::token = QStringLiteral("tok-1");
        service = new FakeService(this);
        // The address must be set before the menu is made, since building the menu may already
        // send requests.
        qputenv("CORVANE_API", service->baseUrl().toUtf8());
        // Both schemes are redirected: the portal address is https and the handed-out downloads
        // lie on the local service. Without a handler the desktop's real browser would open.
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &browser, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("http"), &browser, "open");
        browser.opened.clear();
        window = new QWidget;
        button = ProfileMenu::makeButton(window, new ApiClient(window), QStringLiteral("PDF"),
                                         QStringLiteral("pdf"), QStringLiteral("0.3.4"));
        // Requests that come from building the menu have to finish first. Cleared too early, the
        // record would still receive them later and the tests that count requests would go wrong.
        QTRY_VERIFY(accountRequestsSettled());
        service->clearRequests();
    }
    // The handlers are process-wide and are removed after each test. The window goes before the
    // service, so the client below it is gone when the service it talks to disappears.
    void cleanup()
    {
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
        delete window;
        delete service;
    }

    void profileSettings_opensThePortal()
    {
        trigger("Profile settings");
        QCOMPARE(browser.opened, QList<QUrl>{QUrl(CORVANE_PORTAL_URL)});
        const QUrl portal = browser.opened.first();
        // Beyond being the configured address, it must be https, end in a slash and carry no
        // query, so nothing about the account is attached to it.
        QCOMPARE(portal.scheme(), QString("https"));
        QVERIFY(portal.path().endsWith('/'));
        QVERIFY(portal.query().isEmpty());
        // Checked without waiting: a request started by the action would still be a child of the
        // window at this point. Opening the portal must involve no request at all.
        QVERIFY(accountRequestsSettled());
        QVERIFY(service->requests().isEmpty());
    }

    void updateCheck_tellsTheOutcome_data()
    {
        QTest::addColumn<FakeService::Reply>("reply");
        QTest::addColumn<bool>("listening");
        QTest::addColumn<QMessageBox::Icon>("icon");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QMessageBox::StandardButtons>("buttons");
        // Takes a QJsonValue so that the same helper can build replies with a string and, further
        // down, with a number.
        const auto version = [](const QJsonValue &value) {
            return FakeService::Reply::json(QJsonDocument(QJsonObject{{"version", value}}));
        };
        const QMessageBox::StandardButtons yesNo = QMessageBox::Yes | QMessageBox::No;

        QTest::newRow("same version") << version("0.3.4") << true << QMessageBox::Information
                                      << "You're on the latest version (v0.3.4)."
                                      << QMessageBox::StandardButtons(QMessageBox::Ok);
        QTest::newRow("newer version")
            << version("0.4.0") << true << QMessageBox::Question
            << "Update available: v0.4.0 (you have v0.3.4).\n\nDownload now?" << yesNo;
        // The versions are compared for equality and not for order: with 0.3.4 installed, 0.3.3 is
        // offered just as 0.4.0 is.
        QTest::newRow("older version is offered too")
            << version("0.3.3") << true << QMessageBox::Question
            << "Update available: v0.3.3 (you have v0.3.4).\n\nDownload now?" << yesNo;
        // The text puts its own "v" before the version as received, so "v0.3.4" is different from
        // "0.3.4" and is shown as "vv0.3.4".
        QTest::newRow("leading v differs")
            << version("v0.3.4") << true << QMessageBox::Question
            << "Update available: vv0.3.4 (you have v0.3.4).\n\nDownload now?" << yesNo;
        QTest::newRow("case counts")
            << version("0.3.4-RC") << true << QMessageBox::Question
            << "Update available: v0.3.4-RC (you have v0.3.4).\n\nDownload now?" << yesNo;
        // Guards the way the text is filled in. With chained arg() calls on "v%1 (you have v%2)",
        // the version "%2" would first give "v%2 (you have v%2)", and the second call would then
        // replace both and show 0.3.4 twice.
        QTest::newRow("placeholder in the version is text")
            << version("%2") << true << QMessageBox::Question
            << "Update available: v%2 (you have v0.3.4).\n\nDownload now?" << yesNo;

        const QMessageBox::StandardButtons ok(QMessageBox::Ok);
        QTest::newRow("numeric version")
            << version(0.4) << true << QMessageBox::Warning << kCouldNotCheck << ok;
        QTest::newRow("empty version")
            << version("") << true << QMessageBox::Warning << kCouldNotCheck << ok;
        QTest::newRow("no version") << FakeService::Reply::json(QByteArray("{}")) << true
                                    << QMessageBox::Warning << kCouldNotCheck << ok;
        QTest::newRow("empty body") << FakeService::Reply::bytes("") << true << QMessageBox::Warning
                                    << kCouldNotCheck << ok;
        QTest::newRow("not JSON") << FakeService::Reply::bytes("<html>0.4.0</html>") << true
                                  << QMessageBox::Warning << kCouldNotCheck << ok;
        // The body alone would mean "latest version". The status of 500 has to win over it.
        QTest::newRow("error status with a version")
            << FakeService::Reply::json(QByteArray(R"({"version":"0.3.4"})"), 500) << true
            << QMessageBox::Warning << kCouldNotCheck << ok;
        QTest::newRow("connection dropped") << FakeService::Reply::dropConnection() << true
                                            << QMessageBox::Warning << kCouldNotCheck << ok;
        // The reply is a mere filler for the column: the test points the client at a closed port,
        // so the service is not asked.
        QTest::newRow("nothing listening")
            << FakeService::Reply() << false << QMessageBox::Warning << kCouldNotCheck << ok;
    }
    void updateCheck_tellsTheOutcome()
    {
        QFETCH(FakeService::Reply, reply);
        QFETCH(bool, listening);
        QFETCH(QMessageBox::Icon, icon);
        QFETCH(QString, text);
        QFETCH(QMessageBox::StandardButtons, buttons);
        service->on("GET", "/api/updates", reply);
        QTcpServer closed;
        if (!listening) {
            // Listening and closing at once yields a port number that was free a moment ago, so
            // connecting to it is refused quickly. The client already exists by now, which means
            // the test counts on the variable being read again for the request.
            closed.listen(QHostAddress::LocalHost);
            qputenv("CORVANE_API",
                    QByteArray("http://127.0.0.1:") + QByteArray::number(closed.serverPort()));
            closed.close();
        }

        // The rows with a question have no Ok button, so their box is rejected. That is not a Yes,
        // and no download follows. The second answer would be used by a second box only.
        BoxAnswerer answerer({QMessageBox::Ok, QMessageBox::No});
        trigger("Check for updates");
        QTRY_COMPARE(answerer.seen.size(), 1);
        const BoxAnswerer::Box box = answerer.seen.first();
        QCOMPARE(box.icon, icon);
        QCOMPARE(box.title, QString("Corvane"));
        QCOMPARE(box.text, text);
        QCOMPARE(box.buttons, buttons);
        // The box must belong to the window, so that it is modal to it and appears above it.
        QCOMPARE(box.parent, window);

        if (listening) {
            // value(0) gives an empty request if none has arrived, so the comparisons below fail
            // with a message instead of a crash.
            const FakeService::Request request = service->requests().value(0);
            QCOMPARE(request.method, QByteArray("GET"));
            // The "pdf" in the query is the identifier that init() passed to makeButton().
            QCOMPARE(request.target, QByteArray("/api/updates?client=qt&app=pdf"));
            QCOMPARE(request.header("authorization"), QByteArray("Bearer tok-1"));
            QVERIFY(request.body.isEmpty());
        }
        // The box can come up while its call object still exists. Waiting here keeps cleanup()
        // from deleting the window in the middle of a call.
        QTRY_VERIFY(accountRequestsSettled());
    }

    void answeringNo_sendsNoDownloadRequest()
    {
        offerUpdate();
        BoxAnswerer answerer({QMessageBox::No, QMessageBox::Ok});
        trigger("Check for updates");
        QTRY_COMPARE(answerer.seen.size(), 1);
        QCOMPARE(answerer.seen.first().icon, QMessageBox::Question);

        // A second check, answered after the first one's handler is done, bounds the wait for a
        // download request that should never come.
        service->on("GET", "/api/updates",
                    FakeService::Reply::json(QByteArray(R"({"version":"0.3.4"})")));
        trigger("Check for updates");
        QTRY_COMPARE(answerer.seen.size(), 2);
        QCOMPARE(answerer.seen.at(1).icon, QMessageBox::Information);
        QTRY_VERIFY(accountRequestsSettled());
        QCOMPARE(service->requestsTo("/api/updates").size(), 2);
        // Counting every request as well as those for updates shows that the two checks were the
        // only traffic, whatever path a download request might have used.
        QCOMPARE(service->requests().size(), 2);
        QVERIFY(browser.opened.isEmpty());
    }

    void answeringYes_postsAnEmptyRequestAndOpensTheDownload()
    {
        offerUpdate();
        // The service names only a path. The client has to put its own service address in front of
        // it before opening it.
        service->on("POST", "/api/download/qt/pdf",
                    FakeService::Reply::json(QByteArray(R"({"url":"/downloads/setup"})")));
        // One answer for one expected box. A surplus box would be rejected and would show in the
        // size of the seen list below.
        BoxAnswerer answerer({QMessageBox::Yes});
        trigger("Check for updates");
        QTRY_COMPARE(browser.opened.size(), 1);
        QCOMPARE(browser.opened.first(), QUrl(service->baseUrl() + "/downloads/setup"));
        QCOMPARE(answerer.seen.size(), 1);

        const QList<FakeService::Request> posts = service->requestsTo("/api/download/qt/pdf");
        QCOMPARE(posts.size(), 1);
        QCOMPARE(posts.first().method, QByteArray("POST"));
        QCOMPARE(posts.first().target, QByteArray("/api/download/qt/pdf"));
        QCOMPARE(posts.first().header("authorization"), QByteArray("Bearer tok-1"));
        // A POST without a body must not announce a content type either.
        QVERIFY(!posts.first().hasHeader("content-type"));
        QVERIFY(posts.first().body.isEmpty());
        QTRY_VERIFY(accountRequestsSettled());
    }

    // The address to open is made by joining the service address and the value from the reply. The
    // rows therefore try values that, when joined as text, would lead to another host or port, and
    // only a value that starts with a single slash may be opened.
    void downloadUrl_opensOnlyAPathOnTheService_data()
    {
        QTest::addColumn<FakeService::Reply>("reply");
        QTest::addColumn<QString>("opened"); // appended to the service address; none: a box
        const auto url = [](const QJsonValue &value) {
            return FakeService::Reply::json(QJsonDocument(QJsonObject{{"url", value}}));
        };
        QTest::newRow("path") << url("/downloads/setup") << "/downloads/setup";
        QTest::newRow("path with query and fragment")
            << url("/downloads/setup?os=linux#top") << "/downloads/setup?os=linux#top";
        // Browsers read a backslash in an http address like a slash, so "/\other.example" could
        // act as "//other.example" and name a host. Encoded as %5C it remains part of the path on
        // the service.
        QTest::newRow("path with a backslash")
            << url("/\\other.example/x") << "/%5Cother.example/x";
        QTest::newRow("user info makes another host") << url("@other.example/x") << "";
        QTest::newRow("two slashes") << url("//other.example/x") << "";
        // Behind an address without a port this would lengthen the host name: "service.example"
        // would become "service.example.other.example".
        QTest::newRow("host suffix") << url(".other.example/x") << "";
        QTest::newRow("port") << url(":1/x") << "";
        QTest::newRow("relative path") << url("downloads/setup") << "";
        QTest::newRow("absolute address") << url("https://other.example/x") << "";
        QTest::newRow("empty") << url("") << "";
        QTest::newRow("number") << url(5) << "";
        QTest::newRow("missing") << FakeService::Reply::json(QByteArray("{}")) << "";
        // The body is a usable path, but it is not inside a JSON object and therefore does not
        // count.
        QTest::newRow("not JSON") << FakeService::Reply::bytes("/downloads/setup") << "";
        QTest::newRow("error status with a path")
            << FakeService::Reply::json(QByteArray(R"({"url":"/downloads/setup"})"), 500) << "";
        QTest::newRow("connection dropped") << FakeService::Reply::dropConnection() << "";
    }
    void downloadUrl_opensOnlyAPathOnTheService()
    {
        QFETCH(FakeService::Reply, reply);
        QFETCH(QString, opened);
        offerUpdate();
        service->on("POST", "/api/download/qt/pdf", reply);
        // Yes accepts the update in the first box; Ok closes the warning that comes up second if
        // the address is refused.
        BoxAnswerer answerer({QMessageBox::Yes, QMessageBox::Ok});
        trigger("Check for updates");

        if (!opened.isEmpty()) {
            QTRY_COMPARE(browser.opened.size(), 1);
            // Compared in fully encoded form, so that the %5C of the backslash row is seen as it
            // is sent and not decoded for display.
            QCOMPARE(browser.opened.first().toString(QUrl::FullyEncoded),
                     service->baseUrl() + opened);
            QCOMPARE(answerer.seen.size(), 1);
        } else {
            // The second box is the refusal. By the time it has been recorded, the decision about
            // the address has been made, so the empty browser list below is conclusive.
            QTRY_COMPARE(answerer.seen.size(), 2);
            const BoxAnswerer::Box box = answerer.seen.at(1);
            QCOMPARE(box.icon, QMessageBox::Warning);
            QCOMPARE(box.title, QString("Corvane"));
            QCOMPARE(box.text, kNotAvailable);
            QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
            QCOMPARE(box.parent, window);
            QVERIFY(browser.opened.isEmpty());
        }
        QTRY_VERIFY(accountRequestsSettled());
    }

    // Whatever the service answers, or if it answers nothing, the outcome on this machine must be
    // the same: the stored token is gone and a new instance has been started. The rows differ only
    // in the reply and in the time sign-out may take.
    void signOut_endsTheTokenThenForgetsItAndStartsAFreshInstance_data()
    {
        QTest::addColumn<FakeService::Reply>("reply");
        QTest::addColumn<int>("atLeastMs");

        QTest::newRow("ended") << FakeService::Reply::bytes("", 204) << 0;
        QTest::newRow("refused") << FakeService::Reply::json(
                                        QByteArray(R"({"detail":"Sign in to continue."})"), 401)
                                 << 0;
        QTest::newRow("failed") << FakeService::Reply::json(QByteArray("{}"), 500) << 0;
        QTest::newRow("connection dropped") << FakeService::Reply::dropConnection() << 0;
        FakeService::Reply silent = FakeService::Reply::bytes("", 204);
        // Far longer than the client may wait. The test allows up to 2850 + 10000 = 12850 ms, so
        // waiting for this answer would fail it.
        silent.delayMs = 20000;
        // A coarse timer may fire up to 5% early.
        QTest::newRow("no answer for 20 s: given up after 3 s") << silent << 2850;
    }
    void signOut_endsTheTokenThenForgetsItAndStartsAFreshInstance()
    {
        QFETCH(FakeService::Reply, reply);
        QFETCH(int, atLeastMs);

        TokenStore::save(QStringLiteral("stored-token"));
        // The temporary QSettings object writes its value out when it is destroyed at the end of
        // the statement, so the helper process can see it. It stands for settings that sign-out
        // must leave alone.
        QSettings(QStringLiteral("Corvane"), QStringLiteral("PDF")).setValue("accent", "#107C41");
        QStringList storedAtLogout;
        // Looks into the token store at the moment the request arrives, which shows the order of
        // steps: the token has to be still stored while the service is asked to end it.
        service->on("POST", "/api/auth/logout",
                    [&storedAtLogout, reply](const FakeService::Request &) {
                        storedAtLogout.append(TokenStore::load());
                        return reply;
                    });
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString reportPath = dir.filePath("report");

        QProcess client;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("CORVANE_API", service->baseUrl());
        environment.insert("CORVANE_SIGNOUT_REPORT", reportPath);
        client.setProcessEnvironment(environment);
        // Waiting on a signal keeps this process's event loop running. The fake service lives in
        // it and could not answer the helper during a blocking waitForFinished().
        QSignalSpy finished(&client, &QProcess::finished);
        QElapsedTimer timer;
        timer.start();
        // The argument is there to be missed: the new instance must report "arguments=()", so it
        // was started without the arguments of the one that signed out.
        client.start(SIGNOUT_HELPER, {"--sign-out"});
        QVERIFY2(finished.wait(30000), "the signed-out instance did not quit");
        const qint64 elapsed = timer.elapsed();
        QCOMPARE(client.exitStatus(), QProcess::NormalExit);
        QCOMPARE(client.exitCode(), 0);

        // The token was sent to be ended while it was still stored, so before sign-out began.
        // The network layer sends a request again once when its connection drops unanswered.
        const QList<FakeService::Request> logouts = service->requestsTo("/api/auth/logout");
        QVERIFY(!logouts.isEmpty());
        for (const FakeService::Request &logout : logouts) {
            QCOMPARE(logout.method, QByteArray("POST"));
            QCOMPARE(logout.header("Authorization"), QByteArray("Bearer stored-token"));
        }
        // One entry for each logout request, each of them the stored token. An empty string among
        // them would mean that the token was forgotten too early.
        QCOMPARE(storedAtLogout, QStringList(logouts.size(), QStringLiteral("stored-token")));
        // The time includes starting the helper, hence the 10 s of slack. An answered request must
        // finish within 0 to 10000 ms, the silent one within 2850 to 12850 ms.
        QVERIFY2(elapsed >= atLeastMs && elapsed < atLeastMs + 10000,
                 qPrintable(QString::number(elapsed) + " ms"));

        // Gives an empty list as long as the file cannot be opened, so it can be polled before
        // either instance has written.
        const auto report = [&reportPath] {
            QFile file(reportPath);
            return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).split('\n')
                                                  : QStringList();
        };
        // Each line ends in a line break, so splitting two lines yields three entries, the last
        // one empty. The new instance runs on its own and may write after the first has quit,
        // hence the wait.
        QTRY_VERIFY_WITH_TIMEOUT(report().size() >= 3, 30000);
        QStringList lines = report();
        lines.removeAll(QString());
        // Two processes append to the file in no fixed order. Sorting makes the comparison
        // independent of who was first.
        lines.sort();
        // The whole list is compared, so a message box or a "kept running" line would fail the
        // test as well.
        QCOMPARE(lines, QStringList({"finished: session token=() stored token=()",
                                     "new instance: arguments=() stored token=()"}));
        QCOMPARE(TokenStore::load(), QString());
        // Sign-out removes the token but not the user's other settings.
        QCOMPARE(QSettings(QStringLiteral("Corvane"), QStringLiteral("PDF")).value("accent"),
                 QVariant("#107C41"));
    }
};

// Widgets and message boxes need a full QApplication.
QTEST_MAIN(TestAccountActions)
#include "tst_accountactions.moc"
