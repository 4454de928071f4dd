// Sign-in, bearer tokens and what the service keeps of them.
#include "database.h"
#include "servicefixture.h"
#include "signinthrottle.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <sodium.h>

// Signs in to a running service over HTTP and checks tokens, refusals, lockouts and what is
// written to disk. One process, started by initTestCase() with two accounts, serves most tests;
// those that need their own options or end the service start another. Accounts and failed attempts
// on the shared process stay for the tests that follow, so tests that lock an address or take one
// over add accounts of their own. The throttle tests start no service: they call SignInThrottle
// directly and pass the time in, so a lockout passes without waiting.
class TestSignIn : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void signIn_data();
    void signIn();
    void malformedBody_isRefusedWithDetail_data();
    void malformedBody_isRefusedWithDetail();
    void missingOrForgedToken_isRefused_data();
    void missingOrForgedToken_isRefused();
    void me_reportsTheAccount();
    void repeatedFailures_areSlowedDownForThatAddressOnly();
    void throttle_liftsAfterTheLockout();
    void throttle_staysBoundedAndNeverDropsALockout();
    void throttle_fullOfLockouts_refusesNewAddressesUntilOneEnds();
    void secrets_neverReachDiskOrLog();
    void userAdd_refusesDuplicateAndShortPassword();
    void demo_givesAFreshPasswordAndSamplesOnce();
    void demo_leavesAnotherAccountAtItsAddressAlone();
    void bearerScheme_isCaseInsensitive_data();
    void bearerScheme_isCaseInsensitive();
    void tokens_lapseUnlessUsedAndRenewOnUse();
    void dataFolder_ofSomethingElse_isRefusedAndLeftAsItWas();
    void stopSignal_endsTheServiceCleanly();

private:
    ServiceProcess service;
};

// Alma gets a plan and the included flag, Bo neither, so that me_reportsTheAccount() can compare
// the two. Accounts are added while the service is running and have to work without a restart.
void TestSignIn::initTestCase()
{
    QVERIFY2(service.start(), qPrintable(service.lastError()));
    QVERIFY(service.addUser("alma@example.com", "Alma Lund", "correct horse",
                            {"--plan", "Team", "--included"}));
    QVERIFY(service.addUser("bo@example.com", "Bo Berg", "battery staple"));
}

// Killed rather than stopped: nothing is read from this process afterwards, and a clean ending has
// a test of its own.
void TestSignIn::cleanupTestCase()
{
    service.kill();
}

void TestSignIn::signIn_data()
{
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("status");

    QTest::newRow("right") << "alma@example.com"
                           << "correct horse" << 200;
    QTest::newRow("address in other case") << "Bo@Example.COM"
                                           << "battery staple" << 200;
    // The failing rows for this address run one after another on the same service and can add up
    // in the throttle. New ones have to leave room below kFreeAttempts, or they, and Bo's later
    // sign-in, get 429 instead.
    QTest::newRow("wrong password") << "bo@example.com"
                                    << "battery" << 401;
    QTest::newRow("password of another account") << "bo@example.com"
                                                 << "correct horse" << 401;
    // The same status as for a wrong password, so it does not tell whether an address has an
    // account.
    QTest::newRow("unknown address") << "nobody@example.com"
                                     << "correct horse" << 401;
    QTest::newRow("empty password") << "bo@example.com"
                                    << "" << 401;
    QTest::newRow("huge password") << "bo@example.com" << QString(5000, 'x') << 401;
}

// Runs once for each row above. A successful sign-in is followed by a request with the new token,
// because a well-formed token that the service does not accept would be of no use.
void TestSignIn::signIn()
{
    QFETCH(QString, email);
    QFETCH(QString, password);
    QFETCH(int, status);

    const QJsonObject body{{"email", email}, {"password", password}};
    const httplib::Result reply = service.client()->Post(
        "/api/auth/native-login", QJsonDocument(body).toJson().toStdString(), "application/json");
    QCOMPARE(statusOf(reply), status);
    if (status == 200) {
        const QString token = jsonOf(reply).value("token").toString();
        // 64 lower-case hexadecimal digits stand for 32 bytes.
        QVERIFY2(QRegularExpression("^[0-9a-f]{64}$").match(token).hasMatch(), qPrintable(token));
        QCOMPARE(statusOf(service.client()->Get("/api/me", bearer(token.toLatin1()))), 200);
    } else {
        QVERIFY(!jsonOf(reply).value("detail").toString().isEmpty());
        QVERIFY(!jsonOf(reply).contains("token"));
    }
}

// Bodies that are not an object with two strings. They are refused as malformed, not as a failed
// sign-in with 401.
void TestSignIn::malformedBody_isRefusedWithDetail_data()
{
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("empty") << QByteArray();
    QTest::newRow("not json") << QByteArray("email=alma@example.com&password=x");
    QTest::newRow("array") << QByteArray(R"(["alma@example.com", "correct horse"])");
    QTest::newRow("missing password") << QByteArray(R"({"email": "alma@example.com"})");
    QTest::newRow("number as password")
        << QByteArray(R"({"email": "alma@example.com", "password": 1})");
    QTest::newRow("truncated") << QByteArray(R"({"email": "alma@example.com", "passw)");
    // One address of 1,048,576 letters, with no password either, so the service may refuse it for
    // its size or for the missing field.
    QTest::newRow("huge") << QByteArray(R"({"email": ")") + QByteArray(1 << 20, 'a') + "\"}";
}

void TestSignIn::malformedBody_isRefusedWithDetail()
{
    QFETCH(QByteArray, body);

    const httplib::Result reply =
        service.client()->Post("/api/auth/native-login", body.toStdString(), "application/json");
    // 413 is allowed for the huge body, 400 for the rest; a client gets a reason in either case.
    QVERIFY2(statusOf(reply) == 400 || statusOf(reply) == 413,
             qPrintable(QString::number(statusOf(reply))));
    QVERIFY(!jsonOf(reply).value("detail").toString().isEmpty());
}

void TestSignIn::missingOrForgedToken_isRefused_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("authorization");

    // It has the shape of a real token, so the refusal has to come from looking it up and not from
    // its format.
    const QByteArray forged = "Bearer " + QByteArray(64, 'a');
    // The document 0123 does not exist. The answer still has to be 401 and not 404, so the token
    // is checked before the document is looked for.
    const QByteArray paths[][2] = {{"GET", "/api/me"},
                                   {"GET", "/api/pdf/list"},
                                   {"POST", "/api/pdf/upload"},
                                   {"GET", "/api/pdf/0123/preview/0"},
                                   {"GET", "/api/pdf/0123/file"},
                                   {"GET", "/api/pdf/0123/text"},
                                   {"DELETE", "/api/pdf/0123"},
                                   {"GET", "/api/updates?client=qt&app=pdf"},
                                   {"POST", "/api/download/qt/pdf"}};
    // Each of the nine routes gives two rows, which makes 18, and the three below bring it to 21.
    // A new route that needs sign-in belongs in this table.
    for (const auto &[method, path] : paths) {
        QTest::addRow("%s %s without token", method.constData(), path.constData())
            << method << path << QByteArray();
        QTest::addRow("%s %s forged token", method.constData(), path.constData())
            << method << path << forged;
    }
    QTest::newRow("malformed token")
        << QByteArray("GET") << QByteArray("/api/me") << QByteArray("Bearer not-a-token");
    QTest::newRow("empty bearer") << QByteArray("GET") << QByteArray("/api/me")
                                  << QByteArray("Bearer ");
    QTest::newRow("other scheme") << QByteArray("GET") << QByteArray("/api/me")
                                  << QByteArray("Basic YWxtYTpjb3JyZWN0IGhvcnNl");
}

void TestSignIn::missingOrForgedToken_isRefused()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, authorization);

    httplib::Headers headers;
    // An empty value means that no header is sent, which is a different case from the row with a
    // scheme and nothing after it.
    if (!authorization.isEmpty())
        headers.emplace("Authorization", authorization.toStdString());
    const std::unique_ptr<httplib::Client> client = service.client();
    // Whatever is neither GET nor POST is sent as DELETE, so a row with another method needs a
    // branch here.
    const httplib::Result reply =
        method == "GET"    ? client->Get(path.toStdString(), headers)
        : method == "POST" ? client->Post(path.toStdString(), headers, "", "application/json")
                           : client->Delete(path.toStdString(), headers);
    QCOMPARE(statusOf(reply), 401);
    QVERIFY(!jsonOf(reply).value("detail").toString().isEmpty());
}

// Compares an account that has a plan with one that has none, so that fixed values in the answer
// could not pass for both.
void TestSignIn::me_reportsTheAccount()
{
    const QByteArray token = service.signIn("alma@example.com", "correct horse");
    const httplib::Result reply = service.client()->Get("/api/me", bearer(token));
    QCOMPARE(statusOf(reply), 200);
    const QJsonObject me = jsonOf(reply);
    QCOMPARE(me["user"]["name"].toString(), "Alma Lund");
    QCOMPARE(me["user"]["email"].toString(), "alma@example.com");
    QCOMPARE(me["plan_label"].toString(), "Team");
    // Compared as a JSON value and not through toBool(), which would turn a missing field into
    // false and let Bo's check below pass without it.
    QCOMPARE(me["corvane"]["included"], QJsonValue(true));

    const QByteArray other = service.signIn("bo@example.com", "battery staple");
    const QJsonObject bo = jsonOf(service.client()->Get("/api/me", bearer(other)));
    QCOMPARE(bo["user"]["name"].toString(), "Bo Berg");
    QCOMPARE(bo["corvane"]["included"], QJsonValue(false));
}

// The lockout belongs to the address, in whatever case it is written, and not to the client: all
// attempts here come from the same machine, yet Di can still sign in.
void TestSignIn::repeatedFailures_areSlowedDownForThatAddressOnly()
{
    QVERIFY(service.addUser("cy@example.com", "Cy", "right password"));
    QVERIFY(service.addUser("di@example.com", "Di", "right password"));
    const auto attempt = [&](const char *email, const char *password) {
        const QJsonObject body{{"email", email}, {"password", password}};
        return service.client()->Post("/api/auth/native-login",
                                      QJsonDocument(body).toJson().toStdString(),
                                      "application/json");
    };
    for (int i = 0; i < SignInThrottle::kFreeAttempts; ++i)
        QCOMPARE(statusOf(attempt("cy@example.com", "guess")), 401);

    // The right password is refused as well during the lockout; otherwise a guesser could go on
    // and would notice the hit.
    const httplib::Result locked = attempt("cy@example.com", "right password");
    QCOMPARE(statusOf(locked), 429);
    QVERIFY(!jsonOf(locked).value("detail").toString().isEmpty());
    QVERIFY(locked->has_header("Retry-After"));
    QCOMPARE(statusOf(attempt("CY@example.com", "right password")), 429);
    QCOMPARE(statusOf(attempt("di@example.com", "right password")), 200);
}

// admit() both asks and counts: it returns zero and uses up an attempt, or returns how long to
// wait. The same moment is passed in repeatedly, so the results do not depend on how fast the test
// runs.
void TestSignIn::throttle_liftsAfterTheLockout()
{
    SignInThrottle throttle;
    const auto start = SignInThrottle::Clock::now();
    for (int i = 0; i < SignInThrottle::kFreeAttempts; ++i)
        QCOMPARE(throttle.admit("x@example.com", start).count(), 0);
    QCOMPARE(throttle.admit("x@example.com", start), SignInThrottle::kLockout);
    // Asking during a lockout does not lengthen it: the wait is still exactly kLockout, also for
    // the other spelling of the address.
    QCOMPARE(throttle.admit("X@example.com", start), SignInThrottle::kLockout);
    // At the very end of the lockout one attempt is let in. The next at the same moment has to
    // wait again, so the full number of free attempts does not come back with time alone.
    QCOMPARE(throttle.admit("x@example.com", start + SignInThrottle::kLockout).count(), 0);
    QVERIFY(throttle.admit("x@example.com", start + SignInThrottle::kLockout).count() > 0);

    // A success forgets the failures, so the address is admitted at a moment when it was refused
    // just before.
    throttle.recordSuccess("x@example.com");
    QCOMPARE(throttle.admit("x@example.com", start + SignInThrottle::kLockout).count(), 0);
}

// The table of addresses has a fixed limit, and flooding it must not push out a lockout. What
// gives way is an address that has failures but is not locked.
void TestSignIn::throttle_staysBoundedAndNeverDropsALockout()
{
    using std::chrono::milliseconds;
    SignInThrottle throttle;
    const auto start = SignInThrottle::Clock::now();
    for (int i = 0; i < SignInThrottle::kFreeAttempts; ++i)
        throttle.admit("target@example.com", start);
    // An address with failures but no lockout, older than anything in the flood.
    for (int i = 1; i < SignInThrottle::kFreeAttempts; ++i)
        throttle.admit("oldest@example.com", start);
    // A flood of other addresses, each tried once, after the target's lockout began.
    for (int i = 0; i < SignInThrottle::kTrackedLimit; ++i)
        QCOMPARE(
            throttle
                .admit(QStringLiteral("other%1@example.com").arg(i), start + milliseconds(1000 + i))
                .count(),
            0);
    // One millisecond after the last address of the flood. This has to fall within the lockout
    // begun at start, or the check on the target would fail for having run out of time.
    const auto later = start + milliseconds(1000 + SignInThrottle::kTrackedLimit);
    QVERIFY(throttle.admit("target@example.com", later).count() > 0);
    // The table stayed bounded: the oldest address that was not locked out made room, and starts
    // again with all its attempts.
    for (int i = 0; i < SignInThrottle::kFreeAttempts; ++i)
        QCOMPARE(throttle.admit("oldest@example.com", later).count(), 0);
    QVERIFY(throttle.admit("oldest@example.com", later).count() > 0);
}

// When all entries are locked, nothing may be dropped, so a new address is turned away even though
// it never failed. Refusing it is the price of keeping both the limit and the lockouts.
void TestSignIn::throttle_fullOfLockouts_refusesNewAddressesUntilOneEnds()
{
    SignInThrottle throttle;
    const auto start = SignInThrottle::Clock::now();
    for (int i = 0; i < SignInThrottle::kTrackedLimit; ++i) {
        for (int attempt = 0; attempt < SignInThrottle::kFreeAttempts; ++attempt)
            throttle.admit(QStringLiteral("locked%1@example.com").arg(i), start);
    }
    const auto wait = throttle.admit("new@example.com", start + std::chrono::seconds(10));
    // The wait is what remains of the lockout that ends first: all began at start and ten seconds
    // have passed.
    QCOMPARE(wait, SignInThrottle::kLockout - std::chrono::seconds(10));
    QVERIFY(throttle.admit("locked0@example.com", start + std::chrono::seconds(10)).count() > 0);
    QCOMPARE(throttle.admit("new@example.com", start + SignInThrottle::kLockout).count(), 0);
}

// Looks for the password and the token in what the service stored and logged after both were used.
void TestSignIn::secrets_neverReachDiskOrLog()
{
    const QByteArray password = "correct horse";
    const QByteArray token = service.signIn("alma@example.com", password);
    QVERIFY(!token.isEmpty());
    QCOMPARE(statusOf(service.client()->Get("/api/pdf/list", bearer(token))), 200);
    QCOMPARE(statusOf(service.client()->Get("/api/me", bearer(token))), 200);

    // The log comes from another process and may lag behind the answers. Waiting for the last
    // request's line makes sure that the checks below read a log that covers these requests.
    QTRY_VERIFY(service.log().contains("GET /api/me 200"));

    const QByteArray stored = service.storedBytes();
    // Finding the password hash shows that the bytes searched include the account data; without
    // it, the absence of secrets could just mean that the wrong bytes were read.
    QVERIFY(stored.contains("$argon2id$"));
    // The token is looked for as text and as the bytes its digits stand for, since storing either
    // form would give it away.
    for (const QByteArray &secret : {password, token, QByteArray::fromHex(token)}) {
        QVERIFY(!stored.contains(secret));
        QVERIFY(!service.log().contains(secret));
    }
}

// Addresses are unique without regard to case. The sign-ins at the end show that the refused
// commands did not change the existing account's password.
void TestSignIn::userAdd_refusesDuplicateAndShortPassword()
{
    QVERIFY(!service.addUser("alma@example.com", "Someone Else", "another password"));
    QVERIFY(!service.addUser("ALMA@example.com", "Someone Else", "another password"));
    QVERIFY(!service.addUser("new@example.com", "New", "short"));
    QVERIFY(!service.addUser("not-an-address", "New", "long enough password"));
    QVERIFY(service.signIn("alma@example.com", "another password").isEmpty());
    QVERIFY(!service.signIn("alma@example.com", "correct horse").isEmpty());
}

void TestSignIn::demo_givesAFreshPasswordAndSamplesOnce()
{
    // The whole output has to be these two lines, with a password of at least 16 characters
    // without spaces. An empty result stands for a failed command or any other output, and the
    // check below rejects it.
    const auto demoPassword = [&] {
        const QByteArray output = service.runCommand({"demo"}).value_or(QByteArray());
        const QRegularExpressionMatch match =
            QRegularExpression("^email: demo@corvane.example\npassword: (\\S{16,})\n$")
                .match(QString::fromUtf8(output));
        return match.hasMatch() ? match.captured(1).toUtf8() : QByteArray();
    };
    const QByteArray first = demoPassword();
    const QByteArray second = demoPassword();
    // Each run sets a new password, and the earlier one stops working.
    QVERIFY(!first.isEmpty() && !second.isEmpty() && first != second);
    QVERIFY(service.signIn("demo@corvane.example", first).isEmpty());
    const QByteArray token = service.signIn("demo@corvane.example", second);
    QVERIFY(!token.isEmpty());

    const QJsonObject list = jsonOf(service.client()->Get("/api/pdf/list", bearer(token)));
    // Still three after two runs: the samples are added once and not again with each new password.
    QCOMPARE(list["pdfs"].toArray().size(), 3);
    const QByteArray id = list["pdfs"][0]["id"].toString().toLatin1();
    QCOMPARE(statusOf(service.client()->Get(documentPath(id, "/preview/0?w=120"), bearer(token))),
             200);
    QVERIFY(jsonOf(service.client()->Get(documentPath(id, "/text"), bearer(token)))["text"]
                .toString()
                .contains("Corvane PDF"));
}

// The demo command resets the password of its own account, so it has to refuse an address that
// someone else's account already uses.
void TestSignIn::demo_leavesAnotherAccountAtItsAddressAlone()
{
    QVERIFY(service.addUser("eve@example.com", "Eve Holm", "eve's own password"));
    QVERIFY(!service.runCommand({"demo", "--email", "eve@example.com"}));
    QVERIFY(!service.signIn("eve@example.com", "eve's own password").isEmpty());
}

void TestSignIn::bearerScheme_isCaseInsensitive_data()
{
    QTest::addColumn<QByteArray>("scheme");

    QTest::newRow("as usual") << QByteArray("Bearer ");
    QTest::newRow("lower case") << QByteArray("bearer ");
    QTest::newRow("upper case") << QByteArray("BEARER ");
    QTest::newRow("two spaces") << QByteArray("Bearer  ");
}

void TestSignIn::bearerScheme_isCaseInsensitive()
{
    QFETCH(QByteArray, scheme);

    const QByteArray token = service.signIn("alma@example.com", "correct horse");
    QVERIFY(!token.isEmpty());
    // The header is put together here because the scheme, with its spaces, changes from row to
    // row.
    const httplib::Headers headers{{"Authorization", (scheme + token).toStdString()}};
    QCOMPARE(statusOf(service.client()->Get("/api/me", headers)), 200);
}

// Token age is simulated by moving the creation time back in the database of a running service.
// This service is separate because it needs a lifetime of its own, two days.
void TestSignIn::tokens_lapseUnlessUsedAndRenewOnUse()
{
    ServiceProcess other;
    QVERIFY2(other.start({"--token-days", "2"}), qPrintable(other.lastError()));
    QVERIFY(other.addUser("fay@example.com", "Fay", "fay's password"));
    const QByteArray unused = other.signIn("fay@example.com", "fay's password");
    const QByteArray used = other.signIn("fay@example.com", "fay's password");
    QVERIFY(!unused.isEmpty() && !used.isEmpty());

    Database database(other.databaseLocation());
    Database::Connection db(database);
    const auto age = [&](const QByteArray &token, int hours) {
        // The service keeps a SHA-256 hash and not the token, so the row has to be found by
        // hashing. What is hashed is the token's text as the client sends it, not the bytes its
        // digits stand for. The buffer gets its full size first because libsodium writes straight
        // into it.
        QByteArray hash(crypto_hash_sha256_BYTES, '\0');
        crypto_hash_sha256(reinterpret_cast<unsigned char *>(hash.data()),
                           reinterpret_cast<const unsigned char *>(token.constData()),
                           token.size());
        db.prepare("UPDATE tokens SET created = ? WHERE hash = ?")
            .bind(
                1,
                QDateTime::currentDateTimeUtc().addSecs(-3600 * hours).toString(Qt::ISODateWithMs))
            .bind(2, hash)
            .run();
    };
    // Two days are 48 hours, so 49 lies just past the end and 47 just before it.
    age(unused, 49);
    age(used, 47);
    QCOMPARE(statusOf(other.client()->Get("/api/me", bearer(unused))), 401);
    QCOMPARE(statusOf(other.client()->Get("/api/me", bearer(used))), 200);
    // Used, it starts a new lifetime: two more hours would have ended the old one.
    age(used, 0);
    QCOMPARE(statusOf(other.client()->Get("/api/me", bearer(used))), 200);
    Statement newest = db.prepare("SELECT MAX(created) FROM tokens");
    QVERIFY(newest.next());
    QVERIFY2(newest.text(0) >
                 QDateTime::currentDateTimeUtc().addSecs(-3600).toString(Qt::ISODateWithMs),
             qPrintable(newest.text(0)));
    other.kill();
}

// Pointing the service at the wrong folder must not take that folder over. The command has to
// fail, name the folder, and leave its permissions and contents alone.
void TestSignIn::dataFolder_ofSomethingElse_isRefusedAndLeftAsItWas()
{
    const QFile::Permissions shared = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                      QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                      QFile::ExeOther;
    // Only the bits for group and others are compared, because Qt also reports what the current
    // user may do, which would blur a direct comparison.
    const QFile::Permissions othersMask = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup |
                                          QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
    QTemporaryDir someoneElses;
    QVERIFY(QFile(someoneElses.filePath("notes.txt")).open(QIODevice::WriteOnly));
    // QTemporaryDir makes folders for the owner only. Opening this one up first is what makes a
    // change by the service visible.
    QVERIFY(QFile::setPermissions(someoneElses.path(), shared));
    QProcess command;
    command.start(serviceExecutable(), {"--data", someoneElses.path(), "demo"});
    QVERIFY(command.waitForFinished());
    QCOMPARE(command.exitCode(), 1);
    QVERIFY(command.readAllStandardError().contains(someoneElses.path().toUtf8()));
    QCOMPARE(QFile::permissions(someoneElses.path()) & othersMask, shared & othersMask);
    QVERIFY(!QFile::exists(someoneElses.filePath("corvane.db")));

    // An empty folder becomes the service's, for its owner only.
    QTemporaryDir empty;
    QVERIFY(QFile::setPermissions(empty.path(), shared));
    command.start(serviceExecutable(), {"--data", empty.path(), "demo"});
    QVERIFY(command.waitForFinished());
    QCOMPARE(command.exitCode(), 0);
    // No rights are left for group or others, although the folder was open to both before the
    // command.
    QCOMPARE(QFile::permissions(empty.path()) & othersMask, QFile::Permissions());
}

// Uses a process of its own, since stopping the shared one would take it away from the other
// tests.
void TestSignIn::stopSignal_endsTheServiceCleanly()
{
    ServiceProcess other;
    QVERIFY2(other.start(), qPrintable(other.lastError()));
    QVERIFY(other.stop());
}

// Only a core application is created, so these tests need no display.
QTEST_GUILESS_MAIN(TestSignIn)
#include "tst_signin.moc"
