// Sign-out against a credential store that refuses to delete the token. Runs in a session whose
// bus denies every delete in the store (refusing-keyring-bus.conf).
#include "fakeservice.h"
#include "session.h"

#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>
#include <unistd.h>

class TestSignOutRefused : public QObject {
    Q_OBJECT

private slots:
    void init() { TokenStore::save(QStringLiteral("stored-token")); }

    void clear_reportsTheRefusalAndKeepsTheToken()
    {
        QVERIFY(!TokenStore::clear());
        QCOMPARE(TokenStore::load(), QString("stored-token"));
    }

    void signOut_saysSoAndKeepsTheSignedInInstance()
    {
        FakeService service;
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString reportPath = dir.filePath("report");

        QProcess client;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("CORVANE_API", service.baseUrl());
        environment.insert("CORVANE_SIGNOUT_REPORT", reportPath);
        client.setProcessEnvironment(environment);
        // Every instance inherits the write end of this pipe, so its read end reaches its end
        // only once the instance and any instance it started have all exited.
        int alive[2];
        QCOMPARE(pipe(alive), 0);
        const auto closeReadEnd = qScopeGuard([&alive] { close(alive[0]); });
        QSignalSpy finished(&client, &QProcess::finished);
        client.start(SIGNOUT_HELPER, {"--sign-out"});
        close(alive[1]);
        QVERIFY2(finished.wait(30000), "the instance did not finish");
        QCOMPARE(client.exitStatus(), QProcess::NormalExit);
        QCOMPARE(client.exitCode(), 0);
        char byte;
        while (read(alive[0], &byte, 1) > 0) {
        }

        QFile report(reportPath);
        QVERIFY(report.open(QIODevice::ReadOnly));
        QStringList lines = QString::fromUtf8(report.readAll()).split('\n');
        lines.removeAll(QString());
        QCOMPARE(lines, QStringList({"box: Warning (Corvane) Couldn't sign out: the saved sign-in "
                                     "could not be removed from the credential store.",
                                     "kept running",
                                     "finished: session token=(stored-token) "
                                     "stored token=(stored-token)"}));
        QCOMPARE(TokenStore::load(), QString("stored-token"));
    }
};

QTEST_MAIN(TestSignOutRefused)
#include "tst_signoutrefused.moc"
