/*
 * Checks how requests are built from the environment and the session token, and how the token is
 * kept between runs. The token tests use the real credential store and settings; keychainToken()
 * and clientSettings() look at these two places directly, so a test can tell where TokenStore put
 * or found a value. Stored token, session token and environment variable all outlive a test
 * function, so init() resets them before each one and each data row.
 */
#include "fakeservice.h"
#include "session.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <QSettings>
#include <QtTest>
#include <qt6keychain/keychain.h>

namespace {

// QSettings cannot be copied; the return works because C++17 builds the object directly in the
// caller. Each call gives a new object, but objects for the same settings in one process share
// their values, so a change made through one is seen by the next.
QSettings clientSettings()
{
    return QSettings(QStringLiteral("Corvane"), QStringLiteral("PDF"));
}

// Reads the credential store directly, past TokenStore, to see what it really holds.
QString keychainToken()
{
    QKeychain::ReadPasswordJob job(QStringLiteral("Corvane PDF"));
    // A job deletes itself after finishing by default, which must not happen to one on the stack.
    job.setAutoDelete(false);
    job.setKey(QStringLiteral("token"));
    // The spy is connected before the start, so the signal cannot be missed.
    QSignalSpy done(&job, &QKeychain::Job::finished);
    job.start();
    // A time-out, a store error and a missing entry all come back as an empty string.
    if (!done.wait(10000) || job.error() != QKeychain::NoError)
        return QString();
    return job.textData();
}

} // namespace

class TestSession : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        TokenStore::clear();
        Session::token.clear();
        // A value left by an earlier row or by the calling shell would otherwise decide the row
        // that expects the built-in origin.
        qunsetenv("CORVANE_API");
    }

    void apiBase_data()
    {
        QTest::addColumn<QByteArray>("env");
        QTest::addColumn<QString>("expected");
        QTest::newRow("unset gives the built-in origin")
            << QByteArray() << QString("https://api.corvane.example");
        QTest::newRow("no trailing slash is kept")
            << QByteArray("http://127.0.0.1:8080") << QString("http://127.0.0.1:8080");
        QTest::newRow("one trailing slash is dropped")
            << QByteArray("http://127.0.0.1:8080/") << QString("http://127.0.0.1:8080");
        QTest::newRow("only one of two slashes is dropped")
            << QByteArray("http://h//") << QString("http://h/");
        QTest::newRow("a path is kept")
            << QByteArray("https://h/service/") << QString("https://h/service");
    }
    void apiBase()
    {
        QFETCH(QByteArray, env);
        QFETCH(QString, expected);
        // A null array stands for "leave the variable unset". Setting it to an empty value would
        // be a different case.
        if (!env.isNull())
            qputenv("CORVANE_API", env);
        QCOMPARE(Session::apiBase(), expected);
    }

    void apiBase_readsTheVariableOnEveryCall()
    {
        qputenv("CORVANE_API", "http://first");
        QCOMPARE(Session::apiBase(), QString("http://first"));
        qputenv("CORVANE_API", "http://second/");
        QCOMPARE(Session::apiBase(), QString("http://second"));
    }

    void authReq_data()
    {
        QTest::addColumn<QString>("token");
        QTest::addColumn<QByteArray>("header");
        QTest::newRow("empty token sends no header") << QString() << QByteArray();
        QTest::newRow("ascii") << QString("abc.DEF-123") << QByteArray("Bearer abc.DEF-123");
        // The o with diaeresis becomes two bytes, c3 b6, and the euro sign three, e2 82 ac.
        // Latin-1 has no euro sign and would lose it.
        QTest::newRow("non-ascii as utf-8")
            << QString::fromUtf8("t\u00f6k\u20acn") << QByteArray("Bearer t\xc3\xb6k\xe2\x82\xacn");
    }
    void authReq()
    {
        QFETCH(QString, token);
        QFETCH(QByteArray, header);
        Session::token = token;
        const QUrl url("http://127.0.0.1:1/api/pdf/list");
        const QNetworkRequest request = Session::authReq(url);
        QCOMPARE(request.url(), url);
        QCOMPARE(request.hasRawHeader("Authorization"), !header.isEmpty());
        QCOMPARE(request.rawHeader("Authorization"), header);
        // The size shows that authReq() adds no raw header besides the authorization, and none at
        // all for an empty token.
        QCOMPARE(request.rawHeaderList().size(), header.isEmpty() ? 0 : 1);
        QVERIFY(!request.header(QNetworkRequest::ContentTypeHeader).isValid());
    }

    void authReq_followsRedirectsOnlyWithinTheOrigin()
    {
        FakeService service;
        FakeService elsewhere;
        service.on("GET", "/old",
                   FakeService::Reply::redirect(service.baseUrl().toUtf8() + "/new"));
        // The second service has the same host but its own port, which is enough to make it
        // another origin.
        service.on("GET", "/away",
                   FakeService::Reply::redirect(elsewhere.baseUrl().toUtf8() + "/new"));
        service.on("GET", "/new", FakeService::Reply::json(QByteArray("{}")));
        elsewhere.on("GET", "/new", FakeService::Reply::json(QByteArray("{}")));
        Session::token = QStringLiteral("secret");
        // Declared before the replies, so it is destroyed after them. A manager deletes the
        // replies it still owns, and the unique_ptrs would then delete them again.
        QNetworkAccessManager manager;

        std::unique_ptr<QNetworkReply> same(
            manager.get(Session::authReq(QUrl(service.baseUrl() + "/old"))));
        QSignalSpy sameDone(same.get(), &QNetworkReply::finished);
        QVERIFY(sameDone.wait());
        QCOMPARE(same->error(), QNetworkReply::NoError);
        // value(0) gives a default request when none came, so the comparison fails instead of
        // reading past the end.
        QCOMPARE(service.requestsTo("/new").value(0).header("authorization"),
                 QByteArray("Bearer secret"));

        std::unique_ptr<QNetworkReply> away(
            manager.get(Session::authReq(QUrl(service.baseUrl() + "/away"))));
        QSignalSpy awayDone(away.get(), &QNetworkReply::finished);
        QVERIFY(awayDone.wait());
        QVERIFY(away->error() != QNetworkReply::NoError);
        // Not even a request without the token may reach the other origin.
        QVERIFY(elsewhere.requests().isEmpty());
    }

    void saveThenLoad_roundTripsThroughTheCredentialStore()
    {
        TokenStore::save(QStringLiteral("tok-1"));
        QCOMPARE(keychainToken(), QString("tok-1"));
        QCOMPARE(TokenStore::load(), QString("tok-1"));
        // The second save replaces the first, and its accented letter checks that the text
        // encoding survives the round trip.
        TokenStore::save(QString::fromUtf8("tok-\u00e9-2"));
        QCOMPARE(TokenStore::load(), QString::fromUtf8("tok-\u00e9-2"));
        QVERIFY(!clientSettings().contains("token"));
    }

    void clear_leavesNothingToLoad()
    {
        // Both places are filled, because load() falls back on the settings: a token left there
        // would come back after signing out.
        TokenStore::save(QStringLiteral("tok-1"));
        clientSettings().setValue("token", "legacy");
        TokenStore::clear();
        QCOMPARE(TokenStore::load(), QString());
        QCOMPARE(keychainToken(), QString());
        QVERIFY(!clientSettings().contains("token"));
    }

    void load_movesATokenFromTheSettingsIntoTheCredentialStore()
    {
        // init() has emptied the credential store, so load() can find the token only in the
        // settings.
        clientSettings().setValue("token", "legacy-token");
        QCOMPARE(TokenStore::load(), QString("legacy-token"));
        QCOMPARE(keychainToken(), QString("legacy-token"));
        QVERIFY(!clientSettings().contains("token"));
        // The next start reads it from the credential store.
        QCOMPARE(TokenStore::load(), QString("legacy-token"));
    }

    void load_prefersTheCredentialStoreOverTheSettings()
    {
        // The two values differ, so the result tells which place was read.
        TokenStore::save(QStringLiteral("stored"));
        clientSettings().setValue("token", "legacy");
        QCOMPARE(TokenStore::load(), QString("stored"));
    }
};

QTEST_GUILESS_MAIN(TestSession)
#include "tst_session.moc"
