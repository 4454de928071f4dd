// Start-up of the real client executable against the fake service.
#include "fakeservice.h"
#include "session.h"

#include <QProcess>
#include <QtTest>

// Runs the client as a child process and judges it from outside, by the requests it sends, its
// exit status and its error output. The child reads the same credential store as this process, so
// a token saved or cleared here decides whether it has to ask for a sign-in.
class TestStartup : public QObject {
    Q_OBJECT

private:
    FakeService *service = nullptr;

    // Needs the service that init() creates. It starts from the system environment, so the child
    // keeps what it needs to reach the user's session, and the offscreen platform spares it a
    // display.
    QProcessEnvironment clientEnvironment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("CORVANE_API", service->baseUrl());
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("QT_PLUGIN_PATH", TEST_PLUGIN_PATH);
        return env;
    }

private slots:
    void init()
    {
        TokenStore::clear();
        service = new FakeService(this);
        service->on("GET", "/api/pdf/list", FakeService::Reply::json(QByteArray(R"({"pdfs":[]})")));
    }
    void cleanup()
    {
        delete service;
        // The store outlives this process, so a token left here would reach later runs.
        TokenStore::clear();
    }

    void storedToken_opensTheMainWindowWithoutSignIn()
    {
        TokenStore::save(QStringLiteral("stored-token"));
        QProcess client;
        QProcessEnvironment env = clientEnvironment();
        env.insert("QT_QPA_GENERIC_PLUGINS", "corvaneescape");
        client.setProcessEnvironment(env);
        client.start(CLIENT_EXECUTABLE, {});
        QVERIFY(client.waitForStarted());
        // The wait runs the event loop, which the service in this process needs to take the
        // request.
        QTRY_VERIFY_WITH_TIMEOUT(!service->requestsTo("/api/pdf/list").isEmpty(), 15000);
        QCOMPARE(service->requestsTo("/api/pdf/list").first().header("authorization"),
                 QByteArray("Bearer stored-token"));
        // With its main window open the client does not end by itself.
        client.kill();
        client.waitForFinished();
        // The plugin's output names the sign-in window in the test below, so its absence here
        // shows that no such window was met.
        QVERIFY(!client.readAllStandardError().contains("escape-plugin"));
    }

    void cancelledSignIn_exitsWithZeroAndSendsNothing()
    {
        QProcess client;
        QProcessEnvironment env = clientEnvironment();
        env.insert("QT_QPA_GENERIC_PLUGINS", "corvaneescape");
        client.setProcessEnvironment(env);
        client.start(CLIENT_EXECUTABLE, {});
        QVERIFY(client.waitForFinished(15000));
        QCOMPARE(client.exitStatus(), QProcess::NormalExit);
        QCOMPARE(client.exitCode(), 0);
        QVERIFY(client.readAllStandardError().contains("escape-plugin: Sign in - Corvane PDF"));
        QVERIFY(service->requests().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestStartup)
#include "tst_startup.moc"
