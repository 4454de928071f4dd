/*
 * Drives the sign-in dialog with clicks and key presses against a local fake service and checks
 * the request sent, the message shown and where the token ends up. A sign-in waits inside the
 * click or key press until it is over, so results can be compared on the next line, and whatever
 * should happen during the wait must be arranged beforehand. A token counts as kept when it is
 * both in Session::token and in TokenStore, so failing cases look for it in both or at least in
 * the session.
 */
#include "apiclient.h"
#include "fakeservice.h"
#include "logindialog.h"
#include "session.h"

#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

namespace {
// Shown for failures that bring no detail string to display, whether or not a server answered.
const QString kUnreachable = QStringLiteral("Can't reach the server. Check your connection.");
}

class TestLoginDialog : public QObject {
    Q_OBJECT

private:
    // Service and dialog are made anew in init() for each test and data row, and deleted in
    // cleanup().
    FakeService *service = nullptr;
    LoginDialog *dialog = nullptr;

    // The fields are told apart by their order among the dialog's children: email first, then
    // password. Rearranging the dialog can break these accessors.
    QLineEdit *emailEdit() const { return dialog->findChildren<QLineEdit *>().at(0); }
    QLineEdit *passwordEdit() const { return dialog->findChildren<QLineEdit *>().at(1); }
    // Label 0 is the introduction, label 1 the line for errors and progress.
    QLabel *errorLabel() const { return dialog->findChildren<QLabel *>().at(1); }
    QPushButton *signInButton() const { return dialog->findChild<QPushButton *>(); }

    void fillIn(const QString &email, const QString &password)
    {
        emailEdit()->setText(email);
        passwordEdit()->setText(password);
    }

private slots:
    void init()
    {
        // Both the stored token and the one in memory are cleared, since a leftover of an earlier
        // test would make the checks for "no token" fail.
        TokenStore::clear();
        Session::token.clear();
        service = new FakeService(this);
        // Points the client at the fake service. The slash at the end is deliberate: the request
        // must still go to "/api/auth/native-login" with a single slash.
        qputenv("CORVANE_API", service->baseUrl().toUtf8() + '/');
        dialog = new LoginDialog;
        dialog->show();
    }
    void cleanup()
    {
        // The dialog goes first, so that its client is gone before the service it talks to.
        delete dialog;
        delete service;
    }

    void widgets_startAsDesigned()
    {
        QCOMPARE(dialog->windowTitle(), QString("Sign in - Corvane PDF"));
        QCOMPARE(dialog->minimumWidth(), 380);
        QCOMPARE(emailEdit()->placeholderText(), QString("Work email"));
        QCOMPARE(passwordEdit()->placeholderText(), QString("Password"));
        QCOMPARE(passwordEdit()->echoMode(), QLineEdit::Password);
        QCOMPARE(errorLabel()->text(), QString());
        QCOMPARE(errorLabel()->styleSheet(), QString("color:#c62828"));
        QCOMPARE(signInButton()->text(), QString("Sign in"));
        QVERIFY(dialog->findChildren<QLabel *>().at(0)->text().contains(
            "Sign in with your Tessaly organization account"));
    }

    void missingField_sendsNothing_data()
    {
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("password");
        QTest::newRow("no email") << QString() << QString("pw");
        QTest::newRow("no password") << QString("a@b.example") << QString();
        QTest::newRow("neither") << QString() << QString();
    }
    // With a field empty the dialog answers by itself: the button stays usable and no request
    // leaves.
    void missingField_sendsNothing()
    {
        QFETCH(QString, email);
        QFETCH(QString, password);
        fillIn(email, password);
        QTest::mouseClick(signInButton(), Qt::LeftButton);
        QCOMPARE(errorLabel()->text(), QString("Enter your email and password."));
        QVERIFY(signInButton()->isEnabled());
        QVERIFY(service->requests().isEmpty());
    }

    void request_carriesTrimmedEmailAndPasswordAsTyped()
    {
        // A token from an earlier session is present, so the missing authorization header below
        // means something.
        Session::token = QStringLiteral("must-not-be-sent");
        service->on("POST", "/api/auth/native-login",
                    FakeService::Reply::json(QByteArray("{}"), 401));
        // Blanks and the tab around the email are removed, while the password keeps its spaces,
        // since they may belong to it.
        fillIn("  ann@corp.example \t", " p w ");
        QTest::keyClick(passwordEdit(), Qt::Key_Return);

        QCOMPARE(service->requests().size(), 1);
        const FakeService::Request request = service->requests().first();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.target, QByteArray("/api/auth/native-login"));
        QCOMPARE(request.header("content-type"), QByteArray("application/json"));
        QVERIFY(!request.hasHeader("authorization"));
        // Compared byte for byte, which also fixes the indented JSON layout and the order of the
        // keys.
        QCOMPARE(request.body, QByteArray("{\n    \"email\": \"ann@corp.example\",\n"
                                          "    \"password\": \" p w \"\n}\n"));
    }

    void waiting_disablesTheButtonAndSaysSo()
    {
        // Both values are taken by the handler, which runs while the dialog is waiting. The flag
        // starts as true, so a handler that is never called makes the test fail.
        QString textWhileWaiting;
        bool enabledWhileWaiting = true;
        service->on("POST", "/api/auth/native-login", [&](const FakeService::Request &) {
            textWhileWaiting = errorLabel()->text();
            enabledWhileWaiting = signInButton()->isEnabled();
            return FakeService::Reply::json(QByteArray(R"({"detail":"No"})"), 401);
        });
        fillIn("a@b.example", "pw");
        QTest::mouseClick(signInButton(), Qt::LeftButton);
        QCOMPARE(textWhileWaiting, QString("Signing in..."));
        QVERIFY(!enabledWhileWaiting);
        // Only the button is locked during the wait; the fields stay editable.
        QVERIFY(emailEdit()->isEnabled() && passwordEdit()->isEnabled());
    }

    // A sign-in succeeds only with a good status and a token that is a non-empty string. Otherwise
    // a detail that is a string is shown as it is, and a list, an object or no detail at all gives
    // the general message.
    void failure_showsTheReason_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("shown");
        QTest::newRow("detail string")
            << 401 << QByteArray(R"({"detail":"Wrong email or password."})")
            << QString("Wrong email or password.");
        QTest::newRow("detail list")
            << 422 << QByteArray(R"({"detail":[{"msg":"bad"}]})") << kUnreachable;
        QTest::newRow("detail object")
            << 400 << QByteArray(R"({"detail":{"msg":"bad"}})") << kUnreachable;
        QTest::newRow("error without body") << 500 << QByteArray() << kUnreachable;
        QTest::newRow("not json") << 502 << QByteArray("<html>Bad gateway</html>") << kUnreachable;
        QTest::newRow("success without token")
            << 200 << QByteArray(R"({"ok":true})") << kUnreachable;
        // An empty token counts as none, even with status 200, and the detail beside it is shown.
        QTest::newRow("success with empty token and detail")
            << 200 << QByteArray(R"({"token":"","detail":"Account locked"})")
            << QString("Account locked");
        QTest::newRow("token that is no string")
            << 200 << QByteArray(R"({"token":42})") << kUnreachable;
        // The error status wins over the token that comes with it.
        QTest::newRow("token with an error status")
            << 401 << QByteArray(R"({"token":"t","detail":"Expired"})") << QString("Expired");
    }
    void failure_showsTheReason()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, shown);
        service->on("POST", "/api/auth/native-login", FakeService::Reply::json(body, status));
        fillIn("a@b.example", "pw");
        QTest::mouseClick(signInButton(), Qt::LeftButton);

        QCOMPARE(errorLabel()->text(), shown);
        QVERIFY(signInButton()->isEnabled());
        // Rejected is also the result of a dialog that has not been finished. The fields keep
        // their contents, so the user can try again.
        QCOMPARE(dialog->result(), int(QDialog::Rejected));
        QVERIFY(Session::token.isEmpty());
        QCOMPARE(TokenStore::load(), QString());
        QCOMPARE(emailEdit()->text(), QString("a@b.example"));
        QCOMPARE(passwordEdit()->text(), QString("pw"));
    }

    void unreachableService_saysSo_data()
    {
        QTest::addColumn<bool>("dropConnection");
        QTest::newRow("connection dropped") << true;
        QTest::newRow("nothing listening") << false;
    }
    void unreachableService_saysSo()
    {
        QFETCH(bool, dropConnection);
        if (dropConnection) {
            service->on("POST", "/api/auth/native-login", FakeService::Reply::dropConnection());
        } else {
            // Listening for a moment yields a port number that was free. The server is destroyed
            // at the end of the block, so nothing answers there when the sign-in is sent.
            QTcpServer closed;
            closed.listen(QHostAddress::LocalHost);
            qputenv("CORVANE_API",
                    QByteArray("http://127.0.0.1:") + QByteArray::number(closed.serverPort()));
        }
        fillIn("a@b.example", "pw");
        QTest::mouseClick(signInButton(), Qt::LeftButton);
        QCOMPARE(errorLabel()->text(), kUnreachable);
        QVERIFY(signInButton()->isEnabled());
    }

    void success_keepsTheTokenAndAccepts()
    {
        service->on("POST", "/api/auth/native-login",
                    FakeService::Reply::json(QByteArray(R"({"token":"fresh-token"})")));
        fillIn("a@b.example", "pw");
        QTest::mouseClick(signInButton(), Qt::LeftButton);
        QCOMPARE(dialog->result(), int(QDialog::Accepted));
        QCOMPARE(Session::token, QString("fresh-token"));
        QCOMPARE(TokenStore::load(), QString("fresh-token"));
    }

    void crossOriginRedirect_neverCarriesThePassword()
    {
        // A second service has another port and is therefore another origin. It would hand out a
        // token if it were asked, so a followed redirect would show in its requests and in the
        // session.
        FakeService elsewhere;
        elsewhere.on("POST", "/steal", FakeService::Reply::json(QByteArray(R"({"token":"x"})")));
        service->on("POST", "/api/auth/native-login",
                    FakeService::Reply::redirect(elsewhere.baseUrl().toUtf8() + "/steal"));
        fillIn("a@b.example", "secret-password");
        QTest::mouseClick(signInButton(), Qt::LeftButton);
        QCOMPARE(errorLabel()->text(), kUnreachable);
        QVERIFY(elsewhere.requests().isEmpty());
        QVERIFY(Session::token.isEmpty());
    }

    void cancelWhileWaiting_keepsNoToken_data()
    {
        QTest::addColumn<bool>("escape");
        QTest::newRow("Escape pressed") << true;
        QTest::newRow("window closed") << false;
    }
    void cancelWhileWaiting_keepsNoToken()
    {
        QFETCH(bool, escape);
        // The reply would be a success, but its body is held until the user has given up.
        FakeService::Reply held = FakeService::Reply::json(QByteArray(R"({"token":"late"})"));
        held.bodyBytesFirst = 0;
        service->on("POST", "/api/auth/native-login", held);
        // Once the request is in, the user gives up; then the answer comes all the same.
        connect(service, &FakeService::requestReceived, dialog, [this, escape] {
            // The timer lets the signal's handler return first; the steps then run in the event
            // loop in which the dialog is waiting.
            QTimer::singleShot(0, dialog, [this, escape] {
                if (escape)
                    QTest::keyClick(passwordEdit(), Qt::Key_Escape);
                else
                    dialog->close();
                service->sendHeldBody("/api/auth/native-login");
            });
        });
        // Watches for a late acceptance, which the result alone might not reveal once the dialog
        // has closed.
        QSignalSpy accepted(dialog, &QDialog::accepted);
        fillIn("a@b.example", "pw");
        QTest::mouseClick(signInButton(), Qt::LeftButton);

        QCOMPARE(dialog->result(), int(QDialog::Rejected));
        QVERIFY(!dialog->isVisible());
        // The abandoned call has to be gone as well, so the token is looked for only after the
        // late answer can no longer be processed.
        QTRY_VERIFY(dialog->findChildren<ApiCall *>().isEmpty());
        QCOMPARE(accepted.size(), 0);
        QVERIFY(Session::token.isEmpty());
        QCOMPARE(TokenStore::load(), QString());
    }

    void returnPressedWhileWaiting_sendsOnce()
    {
        FakeService::Reply held = FakeService::Reply::json(QByteArray(R"({"detail":"No"})"), 401);
        held.bodyBytesFirst = 0;
        service->on("POST", "/api/auth/native-login", held);
        connect(service, &FakeService::requestReceived, dialog, [this] {
            QTimer::singleShot(0, dialog, [this] {
                // The second Return arrives while the first request is still open. The button is
                // disabled then, but the key goes to the password field.
                QTest::keyClick(passwordEdit(), Qt::Key_Return);
                service->sendHeldBody("/api/auth/native-login");
            });
        });
        fillIn("a@b.example", "pw");
        QTest::keyClick(passwordEdit(), Qt::Key_Return);
        QCOMPARE(errorLabel()->text(), QString("No"));

        // A sign-in sent afterwards on purpose comes after any second one.
        disconnect(service, &FakeService::requestReceived, dialog, nullptr);
        service->on("POST", "/api/auth/native-login",
                    FakeService::Reply::json(QByteArray(R"({"detail":"Again"})"), 401));
        QTest::mouseClick(signInButton(), Qt::LeftButton);
        QCOMPARE(errorLabel()->text(), QString("Again"));
        // The first request and the deliberate one; a request from the second Return would make it
        // three.
        QCOMPARE(service->requests().size(), 2);
    }

    void stalledSignIn_timesOut()
    {
        FakeService::Reply stalled = FakeService::Reply::json(QByteArray(R"({"token":"t"})"));
        // An hour, far beyond the 200 ms limits set below, so only the timeout can end the wait.
        stalled.delayMs = 3600 * 1000;
        service->on("POST", "/api/auth/native-login", stalled);
        dialog->findChild<ApiClient *>()->setTimeouts({200, 200, 200});
        fillIn("a@b.example", "pw");
        QTest::mouseClick(signInButton(), Qt::LeftButton);
        QCOMPARE(errorLabel()->text(), kUnreachable);
        QVERIFY(signInButton()->isEnabled());
        QVERIFY(Session::token.isEmpty());
    }

    void detailWithMarkup_isShownAsPlainText_data()
    {
        QTest::addColumn<QString>("detail");
        QTest::newRow("bold") << QString("<b>Locked</b> account");
        QTest::newRow("image") << QString("<img src=\"https://elsewhere.example/x.png\">");
        QTest::newRow("link") << QString("<a href=\"https://elsewhere.example\">Reset</a>");
        QTest::newRow("entity") << QString("Tom &amp; Jerry");
    }
    void detailWithMarkup_isShownAsPlainText()
    {
        QFETCH(QString, detail);
        // The body is built with QJsonDocument so that quotes inside the detail are escaped
        // properly.
        service->on("POST", "/api/auth/native-login",
                    FakeService::Reply::json(QJsonDocument(QJsonObject{{"detail", detail}}), 401));
        fillIn("a@b.example", "pw");
        QTest::mouseClick(signInButton(), Qt::LeftButton);
        QCOMPARE(errorLabel()->text(), detail);
        // text() returns the string unchanged in any format, so only this check shows that the
        // markup is not rendered.
        QCOMPARE(errorLabel()->textFormat(), Qt::PlainText);
    }
};

QTEST_MAIN(TestLoginDialog)
#include "tst_logindialog.moc"
