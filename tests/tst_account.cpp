// The account reply read into what the client uses of it, whatever a service puts there.
#include "account.h"

#include "apiclient.h"
#include "fakeservice.h"
#include "session.h"

#include <QJsonDocument>
#include <QtTest>

namespace {

// Text that is no JSON gives a null document, whose object() is an empty object. A row such as
// "<html>" therefore reaches fromReply() just as "{}" would.
Account read(const QByteArray &reply)
{
    return Account::fromReply(QJsonDocument::fromJson(reply).object());
}

} // namespace

// The tests up to who_isReadFromTheUserAndThePlan() parse fixed text without a network. The last
// one runs a client against a fake service, because sharing one account and asking once can only
// be seen in requests that arrive.
class TestAccount : public QObject {
    Q_OBJECT
private slots:
    void keepsVersions_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("offered");
        QTest::newRow("listed") << QByteArray(R"({"features":["versions"]})") << true;
        QTest::newRow("among others") << QByteArray(R"({"features":["x","versions"]})") << true;
        QTest::newRow("missing") << QByteArray(R"({"user":{"name":"A"}})") << false;
        QTest::newRow("empty list") << QByteArray(R"({"features":[]})") << false;
        QTest::newRow("other features") << QByteArray(R"({"features":["sharing"]})") << false;
        // The bare word would pass if the reply were merely searched for the text. The feature has
        // to be an element of a list.
        QTest::newRow("a string, not a list") << QByteArray(R"({"features":"versions"})") << false;
        QTest::newRow("an object") << QByteArray(R"({"features":{"versions":true}})") << false;
        QTest::newRow("null") << QByteArray(R"({"features":null})") << false;
        QTest::newRow("another case") << QByteArray(R"({"features":["Versions"]})") << false;
        QTest::newRow("no JSON at all") << QByteArray("<html>") << false;
    }
    void keepsVersions()
    {
        QFETCH(QByteArray, reply);
        QFETCH(bool, offered);
        QCOMPARE(read(reply).keepsVersions, offered);
    }

    // -1 means that the reply gives no usable figure. 0 is a real figure for the bytes used, but a
    // quota of 0 also reads as -1, so code that compares usage with the quota must treat -1 as
    // "unknown" and not as a number.
    void limits_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<qint64>("upload");
        QTest::addColumn<qint64>("used");
        QTest::addColumn<qint64>("quota");
        QTest::newRow("all named")
            << QByteArray(R"({"limits":{"upload_bytes":1000,"used_bytes":5,"quota_bytes":80}})")
            << qint64(1000) << qint64(5) << qint64(80);
        QTest::newRow("none") << QByteArray(R"({"user":{}})") << qint64(-1) << qint64(-1)
                              << qint64(-1);
        QTest::newRow("nothing used yet")
            << QByteArray(R"({"limits":{"used_bytes":0,"quota_bytes":80}})") << qint64(-1)
            << qint64(0) << qint64(80);
        QTest::newRow("a quota of nothing is none")
            << QByteArray(R"({"limits":{"used_bytes":0,"quota_bytes":0}})") << qint64(-1)
            << qint64(0) << qint64(-1);
        // The string "5" is not converted to 5, and a negative limit is not passed on as it came.
        // Each of the three ends as -1.
        QTest::newRow("negative and mistyped")
            << QByteArray(R"({"limits":{"upload_bytes":-1,"used_bytes":"5","quota_bytes":null}})")
            << qint64(-1) << qint64(-1) << qint64(-1);
        QTest::newRow("limits not an object")
            << QByteArray(R"({"limits":[1000]})") << qint64(-1) << qint64(-1) << qint64(-1);
    }
    void limits()
    {
        QFETCH(QByteArray, reply);
        QFETCH(qint64, upload);
        QFETCH(qint64, used);
        QFETCH(qint64, quota);
        const Account account = read(reply);
        QCOMPARE(account.uploadLimit, upload);
        QCOMPARE(account.usedBytes, used);
        QCOMPARE(account.quotaBytes, quota);
    }

    void who_isReadFromTheUserAndThePlan()
    {
        // The line break lies inside a raw string and is plain white space to the JSON parser.
        const Account account = read(R"({"user":{"name":"Alma Lund","email":"a@example.com"},
            "plan_label":"Team","corvane":{"included":true}})");
        QCOMPARE(account.name, QString("Alma Lund"));
        QCOMPARE(account.email, QString("a@example.com"));
        QCOMPARE(account.planLabel, QString("Team"));
        QVERIFY(account.included);
    }

    // The menu and the window share one account of a request layer: the service is asked once,
    // and only a reply without error counts as read.
    void liveAccount_isAskedForOnce_data()
    {
        // An error reply is still parsed: with status 500 the name arrives as "Alma" while
        // isRead() stays false. Whoever uses the account must look at isRead() and not at whether
        // the fields are filled.
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("read");
        QTest::addColumn<QString>("name");
        const QByteArray account = R"({"user":{"name":"Alma"},"features":["versions"]})";
        QTest::newRow("answered") << 200 << account << true << "Alma";
        QTest::newRow("refused, with an account in the body") << 500 << account << false << "Alma";
        QTest::newRow("refused, no JSON") << 502 << QByteArray("<html>") << false << "";
    }
    void liveAccount_isAskedForOnce()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, read);
        QFETCH(QString, name);

        Session::token = QStringLiteral("tok-account");
        FakeService service;
        // The variable has to point at the fake service before LiveAccount::of() asks for the
        // account.
        qputenv("CORVANE_API", service.baseUrl().toUtf8());
        service.on("GET", "/api/me", FakeService::Reply::json(body, status));
        ApiClient client;

        LiveAccount *account = LiveAccount::of(&client);
        // The spy is in place before the event loop runs again in wait(), so the one expected
        // signal is not missed.
        QSignalSpy changed(account, &LiveAccount::changed);
        QCOMPARE(LiveAccount::of(&client), account);
        QVERIFY(changed.wait());
        QCOMPARE(LiveAccount::of(&client), account);
        // Leaves time for a surplus request or signal to show up. Without the pause, the counts of
        // 1 below would be taken too early to prove anything.
        QTest::qWait(50);

        QCOMPARE(service.requestsTo("/api/me").size(), 1);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(account->isRead(), read);
        QCOMPARE(account->account().name, name);
        // The one body with a name is also the one with the feature, so the name doubles as the
        // expected value: "Alma" goes with true, "" with false.
        QCOMPARE(account->account().keepsVersions, !name.isEmpty());
    }
};

// Nothing here shows a widget, so an application object without a GUI is enough.
QTEST_GUILESS_MAIN(TestAccount)
#include "tst_account.moc"
