// The client on a machine without a usable credential store: no Secret Service on the bus.
#include "fakeservice.h"
#include "logindialog.h"
#include "session.h"

#include <QApplication>
#include <QFile>
#include <QJsonObject>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QtTest>

// Checks sign-in and token storage when the session bus cannot be reached. main sets the bus
// address before the application object exists, and init empties the settings and the session
// token before each test, so no test sees another's token. The tests then drive TokenStore
// directly or through LoginDialog, and compare what load returns with what the settings hold.
class TestNoKeyring : public QObject {
    Q_OBJECT

private:
    // Reads the raw file rather than a value, so a token shows up whatever key it is under. A file
    // that cannot be opened gives empty bytes, which the callers' checks accept.
    QByteArray settingsFileBytes()
    {
        QFile file(QSettings(QStringLiteral("Corvane"), QStringLiteral("PDF")).fileName());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private slots:
    void init()
    {
        QSettings(QStringLiteral("Corvane"), QStringLiteral("PDF")).clear();
        Session::token.clear();
    }

    void save_writesTheTokenNowhere()
    {
        TokenStore::save(QStringLiteral("secret-token-123"));
        QCOMPARE(TokenStore::load(), QString());
        QVERIFY(!settingsFileBytes().contains("secret-token-123"));
    }

    void load_keepsASettingsTokenWhereItIsUntilTheStoreTakesIt()
    {
        QSettings(QStringLiteral("Corvane"), QStringLiteral("PDF")).setValue("token", "legacy");
        QCOMPARE(TokenStore::load(), QString("legacy"));
        QCOMPARE(
            QSettings(QStringLiteral("Corvane"), QStringLiteral("PDF")).value("token").toString(),
            QString("legacy"));
    }

    void signIn_stillWorksForThisRun()
    {
        FakeService service;
        service.on("POST", "/api/auth/native-login",
                   FakeService::Reply::json(QJsonDocument(QJsonObject{{"token", "run-only"}})));
        qputenv("CORVANE_API", service.baseUrl().toUtf8());
        LoginDialog dialog;
        // Fields are found by position, so reordering the dialog's line edits breaks this.
        dialog.findChildren<QLineEdit *>().at(0)->setText("a@b.example");
        dialog.findChildren<QLineEdit *>().at(1)->setText("pw");
        dialog.show();
        // The result is compared right after this call, so doLogin must handle the reply before
        // returning.
        dialog.doLogin();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(Session::token, QString("run-only"));
        QCOMPARE(TokenStore::load(), QString());
        QVERIFY(!settingsFileBytes().contains("run-only"));
    }
};

int main(int argc, char **argv)
{
    // Before anything opens the session bus: point it at nothing.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/corvane-test-bus");
    QApplication app(argc, argv);
    TestNoKeyring test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_nokeyring.moc"
