// The service under hostile input and load: every request is answered with a clear status, in
// bounded memory, and a signed-in client keeps getting answers while others misbehave.
#include "loadbalancer.h"
#include "requestbody.h"
#include "servicefixture.h"
#include "signinthrottle.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <future>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <zlib.h>

namespace {

// Everything the service holds at its peak, the render cache and an upload included.
constexpr qint64 kPeakMemoryLimit = 1536LL * 1024 * 1024;
constexpr int kMaxUploadMb = 2;
constexpr int kMaxPages = 2000;
constexpr int kQuotaMb = 8;
// A request to this path throws outside every route, through the service's test-only switch.
const char kFaultPath[] = "/api/test/fault";
// More than any route takes as a body while the service runs with the limits above.
constexpr qint64 kFloodBytes = 64LL * 1024 * 1024;
constexpr int kAnswerTimeoutMs = 20000;

enum class Body { Compressed, ChunkedFlood, Lengthless };

// What one row of the hostile table does to the service.
enum class Attack {
    JunkSignInFlood,
    TokenAfterPasswordCommand,
    TokenAfterDemo,
    Logout,
    Quota,
    MultiRange,
    HeaderFlood,
    EndlessRequestLine,
    BodyToUnknownRoute,
    ChunkedTinyPartsUpload,
    ChunkedTinyPartsOnJsonRoute,
    BytesAfterARefusedBody,
    FaultOutsideAnyRoute,
    SlowHeaders,
    LargeUpload,
    SlowBodiesOfOneAccount,
    ConnectionsFromOneAddress,
};

} // namespace

Q_DECLARE_METATYPE(Body)
Q_DECLARE_METATYPE(Attack)

namespace {

// A gzip stream of `size` zero bytes: small to send, huge once decoded.
QByteArray gzipBomb(qint64 size)
{
    z_stream stream{};
    deflateInit2(&stream, 1, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
    const QByteArray zeros(1024 * 1024, '\0');
    QByteArray out;
    char buffer[64 * 1024];
    for (qint64 fed = 0; fed < size; fed += zeros.size()) {
        stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(zeros.constData()));
        stream.avail_in = uInt(zeros.size());
        const int flush = fed + zeros.size() >= size ? Z_FINISH : Z_NO_FLUSH;
        do {
            stream.next_out = reinterpret_cast<Bytef *>(buffer);
            stream.avail_out = sizeof buffer;
            deflate(&stream, flush);
            out.append(buffer, qsizetype(sizeof buffer - stream.avail_out));
        } while (stream.avail_out == 0);
    }
    deflateEnd(&stream);
    return out;
}

// One connection that speaks HTTP byte by byte, as a hostile client may. It is a plain socket:
// when the service answers and closes while the client is still sending, the write fails, and
// the answer that had already arrived must still be readable, as it is for any careful client.
class RawConnection {
public:
    explicit RawConnection(int port) : socket(::socket(AF_INET, SOCK_STREAM, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(quint16(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = ::connect(socket, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }
    ~RawConnection() { ::close(socket); }
    RawConnection(const RawConnection &) = delete;
    RawConnection &operator=(const RawConnection &) = delete;

    void send(const QByteArray &bytes)
    {
        for (qsizetype at = 0; connected && at < bytes.size();) {
            const ssize_t written =
                ::send(socket, bytes.constData() + at, size_t(bytes.size() - at), MSG_NOSIGNAL);
            if (written < 0) {
                connected = errno == EINTR;
                continue;
            }
            at += written;
            sent += written;
        }
    }

    // Sends 64 KB chunks until the service answers, or `total` bytes are sent.
    void sendChunksUntilAnswered(qint64 total)
    {
        sendUntilAnswered(QByteArray("10000\r\n") + QByteArray(0x10000, 'x') + QByteArray("\r\n"),
                          total);
    }
    // Sends `piece` again and again until the service answers, or `total` bytes are sent.
    void sendUntilAnswered(const QByteArray &piece, qint64 total)
    {
        while (connected && sent < total && !readable(0))
            send(piece);
    }
    // Whether the service sends something, or closes, within `timeoutMs`.
    bool answersWithin(int timeoutMs) const { return readable(timeoutMs); }
    // Tells the service that nothing more will be sent.
    void finishSending() { ::shutdown(socket, SHUT_WR); }
    // Whether anything more than the first answer arrives before the service closes.
    bool moreAfterAnswer()
    {
        char bytes[4096];
        while (readable(kAnswerTimeoutMs)) {
            const ssize_t got = ::recv(socket, bytes, sizeof bytes, 0);
            if (got <= 0)
                break;
            buffer.append(bytes, got);
        }
        return buffer.indexOf("HTTP/1.1 ", 1) >= 0;
    }

    // The status of the first answer, or 0 when none comes. The whole answer is read.
    int status()
    {
        char bytes[16 * 1024];
        while (!answerIsComplete() && readable(kAnswerTimeoutMs)) {
            const ssize_t got = ::recv(socket, bytes, sizeof bytes, 0);
            if (got <= 0)
                break;
            buffer.append(bytes, got);
        }
        if (!buffer.startsWith("HTTP/1.1 "))
            return 0;
        return buffer.mid(9, 3).toInt();
    }

    QByteArray answer() const { return buffer; }
    qint64 sentBytes() const { return sent; }

private:
    bool readable(int timeoutMs) const
    {
        pollfd waiting{socket, POLLIN, 0};
        return ::poll(&waiting, 1, timeoutMs) > 0;
    }

    bool answerIsComplete() const
    {
        const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
        if (headEnd < 0)
            return false;
        const qsizetype lengthAt = buffer.toLower().indexOf("\r\ncontent-length: ");
        const qsizetype length =
            lengthAt < 0 || lengthAt > headEnd
                ? 0
                : buffer.mid(lengthAt + 18, buffer.indexOf("\r\n", lengthAt + 2) - lengthAt - 18)
                      .toLongLong();
        return buffer.size() >= headEnd + 4 + length;
    }

    int socket;
    bool connected = false;
    QByteArray buffer;
    qint64 sent = 0;
};

// Asks for the signed-in list and /healthz in turn, on a thread of its own, for as long as it
// lives, and keeps the slowest answer and any that did not succeed. Each request comes on a new
// connection, as a new client's would, unless `keepConnection` keeps one throughout.
class ListWatch {
public:
    ListWatch(const ServiceProcess &service, const QByteArray &token, bool keepConnection)
        : thread([this, &service, token, keepConnection] {
              const auto client = service.client();
              client->set_read_timeout(10);
              client->set_keep_alive(keepConnection);
              for (bool list = true; !stopping; list = !list) {
                  QElapsedTimer timer;
                  timer.start();
                  const httplib::Result reply =
                      list ? client->Get("/api/pdf/list", bearer(token)) : client->Get("/healthz");
                  slowestMs = std::max(slowestMs.load(), timer.elapsed());
                  if (statusOf(reply) != 200)
                      ++failures;
                  // Paced, so that the watch itself is not a load.
                  std::this_thread::sleep_for(std::chrono::milliseconds(50));
              }
          })
    {}
    ~ListWatch() { stop(); }

    void stop()
    {
        stopping = true;
        if (thread.joinable())
            thread.join();
    }
    qint64 slowest() const { return slowestMs; }
    int failed() const { return failures; }

private:
    std::atomic<bool> stopping{false};
    std::atomic<qint64> slowestMs{0};
    std::atomic<int> failures{0};
    std::thread thread;
};

// A page tree that names its one page 10^depth times through ten-way nodes.
QByteArray pageTreeBomb(int depth)
{
    QList<QByteArray> objects{"<< /Type /Catalog /Pages 2 0 R >>"};
    qint64 count = 1;
    for (int level = 0; level < depth; ++level)
        count *= 10;
    for (int level = 0; level < depth; ++level, count /= 10) {
        const QByteArray kid = QByteArray::number(level + 3) + " 0 R ";
        objects.append("<< /Type /Pages /Kids [" + kid.repeated(10) + "] /Count " +
                       QByteArray::number(count) + " >>");
    }
    objects.append("<< /Type /Page /MediaBox [0 0 200 200] >>");
    return assemblePdf(objects);
}

// `pages` empty pages, each its own size when `sizes` says so.
QByteArray pagesPdf(int pages, bool sizes = false)
{
    QByteArray kids;
    QList<QByteArray> objects{"<< /Type /Catalog /Pages 2 0 R >>", {}};
    for (int page = 0; page < pages; ++page) {
        kids += QByteArray::number(page + 3) + " 0 R ";
        objects.append("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " +
                       QByteArray::number(sizes ? 200 + page : 200) + " 200] >>");
    }
    objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + QByteArray::number(pages) + " >>";
    return assemblePdf(objects);
}

QByteArray onePagePdf(const QByteArray &mediaBox, const QByteArray &content,
                      const QByteArray &resources = "<< >>")
{
    return assemblePdf({"<< /Type /Catalog /Pages 2 0 R >>",
                        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                        "<< /Type /Page /Parent 2 0 R /MediaBox " + mediaBox +
                            " /Contents 4 0 R /Resources " + resources + " >>",
                        "<< /Length " + QByteArray::number(content.size()) + " >>\nstream\n" +
                            content + "\nendstream"});
}

// `pages` pages of 3100 by 3100 points, each with a line of text: the most a redaction draws at
// once, about 160 MB a page.
QByteArray largePagesPdf(int pages)
{
    QByteArray kids;
    QList<QByteArray> objects{"<< /Type /Catalog /Pages 2 0 R >>",
                              {},
                              "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
    const QByteArray content =
        helveticaText(100, 3000, "Largepagesecret") + helveticaText(100, 100, "Largepagekept");
    const QByteArray stream = "<< /Length " + QByteArray::number(content.size()) + " >>\nstream\n" +
                              content + "\nendstream";
    for (int page = 0; page < pages; ++page) {
        kids += QByteArray::number(objects.size() + 1) + " 0 R ";
        objects.append("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 3100 3100] /Contents " +
                       QByteArray::number(objects.size() + 2) +
                       " 0 R /Resources << /Font << /Helv 3 0 R >> >> >>");
        objects.append(stream);
    }
    objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + QByteArray::number(pages) + " >>";
    return assemblePdf(objects);
}

// An image that declares 40000 by 40000 pixels but holds a few bytes of them.
QByteArray hugeImagePdf()
{
    const QByteArray pixels = qCompress(QByteArray(3000, '\x7f'), 9).mid(4);
    QList<QByteArray> objects{
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 600 800] /Contents 4 0 R"
        " /Resources << /XObject << /Im 5 0 R >> /Font << /Helv 6 0 R >> >> >>",
    };
    const QByteArray content = "q 600 0 0 800 0 0 cm /Im Do Q " + helveticaText(50, 50, "Beside");
    objects.append("<< /Length " + QByteArray::number(content.size()) + " >>\nstream\n" + content +
                   "\nendstream");
    objects.append("<< /Type /XObject /Subtype /Image /Width 40000 /Height 40000"
                   " /BitsPerComponent 8 /ColorSpace /DeviceRGB /Filter /FlateDecode /Length " +
                   QByteArray::number(pixels.size()) + " >>\nstream\n" + pixels + "\nendstream");
    objects.append("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    return assemblePdf(objects);
}

} // namespace

class TestHostile : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void attack_isBoundedWhileASignedInListAnswers_data();
    void attack_isBoundedWhileASignedInListAnswers();

    void bodies_areBoundedOnEveryRoute_data();
    void bodies_areBoundedOnEveryRoute();
    void hostileDocuments_areRefusedOrServedInBoundedMemory_data();
    void hostileDocuments_areRefusedOrServedInBoundedMemory();
    void slowAndManyConnections_leaveRoomForASignedInClient();
    void parallelSignIns_areTurnedAwayNotQueuedWithoutEnd();
    void parallelWrongPasswords_getNoMoreGuessesThanOneAtATime();
    void manyPages_areReorderedQuicklyAndEditsKeepTheTimeLimit();
    void redactingManyLargePages_holdsOnePageAtATime();
    void balancer_refusesMultiRangeLargeAndSlowHeads();
    void wrongMethod_isRefusedWith405();
    void loggedTarget_cannotForgeLogLines_data();
    void loggedTarget_cannotForgeLogLines();
    void requestThenHalfClose_isAnswered();

private:
    QByteArray upload(const QByteArray &pdf);
    // Runs one row's attack and gives the status of the answer that shows its outcome.
    int attack(Attack attack);
    int junkSignInFlood();
    int tokenAfterPasswordCommand();
    int tokenAfterDemo();
    int logout();
    int quota();
    int multiRange();
    int rawAttack(Attack attack);
    int slowHeaders();
    int largeUpload();
    int slowBodiesOfOneAccount();
    int connectionsFromOneAddress();

    ServiceProcess service;
    QByteArray token;
    QByteArray documentId;
};

void TestHostile::initTestCase()
{
    qputenv("CORVANE_SERVICE_TEST_FAULT_PATH", kFaultPath);
    QVERIFY2(service.start({"--max-upload-mb", QString::number(kMaxUploadMb), "--max-pages",
                            QString::number(kMaxPages), "--quota-mb", QString::number(kQuotaMb)}),
             qPrintable(service.lastError()));
    token = service.newSignedInUser("hostile@example.com");
    QVERIFY(!token.isEmpty());
    documentId = upload(onePagePdf("[0 0 300 300]", ""));
    QVERIFY(!documentId.isEmpty());
}

void TestHostile::cleanupTestCase()
{
    service.kill();
}

QByteArray TestHostile::upload(const QByteArray &pdf)
{
    return idOf(uploadPdf(*service.client(), token, "hostile.pdf", pdf));
}

void TestHostile::attack_isBoundedWhileASignedInListAnswers_data()
{
    QTest::addColumn<Attack>("attack");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("seconds");
    // Whether the signed-in list keeps one connection: where the attack takes every connection an
    // address may open, a new one from the same address cannot be served.
    QTest::addColumn<bool>("keepConnection");

    // The status is that of the request that shows the outcome; the time is the whole attack's.
    QTest::newRow("a locked-out address after 10,500 sign-ins at junk addresses")
        << Attack::JunkSignInFlood << 429 << 25 << false;
    QTest::newRow("both tokens of an account after \"user password\"")
        << Attack::TokenAfterPasswordCommand << 401 << 10 << false;
    QTest::newRow("the demo account's token after \"demo\" gave a new password")
        << Attack::TokenAfterDemo << 401 << 10 << false;
    QTest::newRow("a token after it signed out, beside another that did not")
        << Attack::Logout << 401 << 5 << false;
    QTest::newRow("an edit once the versions kept for undo have filled the quota")
        << Attack::Quota << 507 << 30 << false;
    QTest::newRow("300 ranges of the widest page picture, answered whole")
        << Attack::MultiRange << 200 << 20 << false;
    QTest::newRow("64 MB of 8 KB header lines, no token")
        << Attack::HeaderFlood << 431 << 10 << false;
    QTest::newRow("64 MB request line without an end, no token")
        << Attack::EndlessRequestLine << 414 << 10 << false;
    QTest::newRow("64 MB body to an address that does not exist, no token")
        << Attack::BodyToUnknownRoute << 404 << 10 << false;
    QTest::newRow("chunked form of tiny parts to the upload")
        << Attack::ChunkedTinyPartsUpload << 400 << 10 << false;
    QTest::newRow("chunked form of tiny parts to a route that takes JSON")
        << Attack::ChunkedTinyPartsOnJsonRoute << 415 << 10 << false;
    QTest::newRow("a request hidden in the rest of a refused body")
        << Attack::BytesAfterARefusedBody << 413 << 10 << false;
    QTest::newRow("an allocation failure outside any route")
        << Attack::FaultOutsideAnyRoute << 503 << 10 << false;
    QTest::newRow("150 connections sending a header line a second, no token")
        << Attack::SlowHeaders << 408 << 20 << false;
    QTest::newRow("a 300 MB upload, within 6x of copying it, in little memory")
        << Attack::LargeUpload << 201 << 120 << false;
    QTest::newRow("one account sending 20 bodies at once, a byte each")
        << Attack::SlowBodiesOfOneAccount << 429 << 20 << false;
    QTest::newRow("300 idle connections from one address, no token")
        << Attack::ConnectionsFromOneAddress << 503 << 20 << true;
}

void TestHostile::attack_isBoundedWhileASignedInListAnswers()
{
    QFETCH(Attack, attack);
    QFETCH(int, status);
    QFETCH(int, seconds);
    QFETCH(bool, keepConnection);

    ListWatch watch(service, token, keepConnection);
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(this->attack(attack), status);
    const qint64 elapsed = timer.elapsed();
    watch.stop();
    QVERIFY2(elapsed < seconds * 1000, qPrintable(QString::number(elapsed) + " ms"));
    QVERIFY2(service.peakMemory() > 0 && service.peakMemory() < kPeakMemoryLimit,
             qPrintable(QString::number(service.peakMemory() >> 20) + " MB"));
    QVERIFY2(watch.slowest() < 2000,
             qPrintable("the list took " + QString::number(watch.slowest()) + " ms"));
    QCOMPARE(watch.failed(), 0);
}

int TestHostile::attack(Attack attack)
{
    switch (attack) {
    case Attack::JunkSignInFlood:
        return junkSignInFlood();
    case Attack::TokenAfterPasswordCommand:
        return tokenAfterPasswordCommand();
    case Attack::TokenAfterDemo:
        return tokenAfterDemo();
    case Attack::Logout:
        return logout();
    case Attack::Quota:
        return quota();
    case Attack::MultiRange:
        return multiRange();
    case Attack::SlowHeaders:
        return slowHeaders();
    case Attack::LargeUpload:
        return largeUpload();
    case Attack::SlowBodiesOfOneAccount:
        return slowBodiesOfOneAccount();
    case Attack::ConnectionsFromOneAddress:
        return connectionsFromOneAddress();
    default:
        return rawAttack(attack);
    }
    return 0;
}

// Locks an address out, then sends sign-ins at junk addresses from more connections than the cores
// and their queue take, so that most are turned away as busy. None of them may push the locked
// address out of the throttle: the right password stays refused.
int TestHostile::junkSignInFlood()
{
    constexpr int kJunk = 10500;
    constexpr int kConnections = 64;
    const QString email = QStringLiteral("flooded@example.com");
    if (!service.addUser(email, QStringLiteral("Flooded"), "the right password"))
        return 0;
    const auto signIn = [](httplib::Client &client, const QString &email, const char *password) {
        const QJsonObject body{{"email", email}, {"password", password}};
        return statusOf(client.Post("/api/auth/native-login",
                                    QJsonDocument(body).toJson().toStdString(),
                                    "application/json"));
    };
    const auto client = service.client();
    QElapsedTimer sinceLockout;
    for (int i = 0; i < SignInThrottle::kFreeAttempts; ++i) {
        if (signIn(*client, email, "a wrong password") != 401)
            return 0;
        sinceLockout.start();
    }
    std::atomic<int> next{0};
    std::atomic<int> busy{0};
    std::vector<std::thread> senders;
    for (int c = 0; c < kConnections; ++c) {
        senders.emplace_back([&] {
            const auto junkClient = service.client();
            for (int i = next++; i < kJunk; i = next++) {
                busy += signIn(*junkClient, QStringLiteral("junk%1@example.com").arg(i),
                               "junk password") == 503;
            }
        });
    }
    for (std::thread &sender : senders)
        sender.join();
    qInfo() << kJunk << "junk sign-ins," << busy.load() << "turned away as busy, in"
            << sinceLockout.elapsed() << "ms";
    // Past the lockout, the right password would be let in whatever the throttle forgot.
    if (sinceLockout.elapsed() >= std::chrono::milliseconds(SignInThrottle::kLockout).count())
        return 0;
    return signIn(*client, email, "the right password");
}

// The status of both tokens of an account, once the password is changed; 0 when they differ or
// the new password does not sign in.
int TestHostile::tokenAfterPasswordCommand()
{
    const QString email = QStringLiteral("changing@example.com");
    const QByteArray first = service.newSignedInUser(email);
    const QByteArray second = service.signIn(email, "password-of-" + email.toUtf8());
    const auto client = service.client();
    if (first.isEmpty() || statusOf(client->Get("/api/me", bearer(second))) != 200 ||
        !service.runCommand({"user", "password", "--email", email}, "a new password\n"))
        return 0;
    const int status = statusOf(client->Get("/api/me", bearer(first)));
    if (statusOf(client->Get("/api/pdf/list", bearer(second))) != status ||
        service.signIn(email, "a new password").isEmpty())
        return 0;
    return status;
}

int TestHostile::tokenAfterDemo()
{
    const auto demoPassword = [this] {
        const QByteArray output = service.runCommand({"demo"}).value_or(QByteArray());
        return output.mid(output.indexOf("password: ") + 10).trimmed();
    };
    const QByteArray token = service.signIn("demo@corvane.example", demoPassword());
    const auto client = service.client();
    if (token.isEmpty() || statusOf(client->Get("/api/pdf/list", bearer(token))) != 200 ||
        demoPassword().isEmpty())
        return 0;
    return statusOf(client->Get("/api/pdf/list", bearer(token)));
}

// The status of a signed-out token; 0 when the sign-out failed or ended another token too.
int TestHostile::logout()
{
    const QString email = QStringLiteral("leaving@example.com");
    const QByteArray leaving = service.newSignedInUser(email);
    const QByteArray staying = service.signIn(email, "password-of-" + email.toUtf8());
    const auto client = service.client();
    if (leaving.isEmpty() ||
        statusOf(client->Post("/api/auth/logout", bearer(leaving), "", "application/json")) != 204)
        return 0;
    const int status = statusOf(client->Get("/api/pdf/list", bearer(leaving)));
    if (statusOf(client->Get("/api/pdf/list", bearer(staying))) != 200 ||
        statusOf(client->Post("/api/auth/logout", bearer(leaving), "", "application/json")) != 401)
        return 0;
    return status;
}

// Fills an account's quota with the versions one document keeps for undo; the status of the edit
// that finds it full. 0 when an upload then fits, the account's figures are wrong, or deleting the
// document does not make room again.
int TestHostile::quota()
{
    const QByteArray owner = service.newSignedInUser("quota@example.com");
    const auto client = service.client();
    QByteArray noise(1024 * 1024, '\0');
    for (qsizetype i = 0; i < noise.size(); ++i)
        noise[i] = char(QRandomGenerator::global()->bounded(256));
    const QByteArray pdf = onePagePdf("[0 0 300 300]", "% " + noise.toBase64());
    const QByteArray id = idOf(uploadPdf(*client, owner, "filling.pdf", pdf));
    int edits = 0;
    int status = 0;
    QString detail;
    while (!id.isEmpty() && status == 0 && edits < 2 * kQuotaMb) {
        const httplib::Result rotated =
            postOperation(*client, owner, id, "rotate", R"({"page": 0, "deg": 90})");
        if (statusOf(rotated) == 200) {
            ++edits;
        } else {
            status = statusOf(rotated);
            detail = jsonOf(rotated)["detail"].toString();
        }
    }
    const qint64 quota = qint64(kQuotaMb) * 1024 * 1024;
    const QJsonObject limits = jsonOf(client->Get("/api/me", bearer(owner)))["limits"].toObject();
    const qint64 used = limits["used_bytes"].toInteger();
    qInfo() << edits << "edits fit;" << used << "bytes in use";
    if (!detail.contains("full") || edits < 2 || limits["quota_bytes"].toInteger() != quota ||
        used > quota || used < quota - 2 * pdf.size() ||
        statusOf(uploadPdf(*client, owner, "filling.pdf", pdf)) != 507 ||
        statusOf(client->Delete(documentPath(id), bearer(owner))) != 204 ||
        statusOf(uploadPdf(*client, owner, "filling.pdf", pdf)) != 201)
        return 0;
    return status;
}

// Many ranges of one picture are answered with the whole picture, once; a single range with
// that range. 0 when either is answered otherwise.
int TestHostile::multiRange()
{
    const QByteArray id =
        upload(onePagePdf("[0 0 3000 3000]", "0 0 m 3000 3000 l 3000 0 l f 1 0 0 rg 0 1000 m "
                                             "3000 2000 l 0 3000 l f"));
    const auto client = service.client();
    const std::string path = documentPath(id, "/preview/0?w=2400");
    const httplib::Result whole = client->Get(path, bearer(token));
    if (statusOf(whole) != 200)
        return 0;
    QByteArray ranges = "bytes=0-";
    for (int i = 1; i < 300; ++i)
        ranges += ",0-";
    httplib::Headers headers = bearer(token);
    headers.emplace("Range", ranges.toStdString());
    const httplib::Result many = client->Get(path, headers);
    httplib::Headers single = bearer(token);
    single.emplace("Range", "bytes=0-99");
    const httplib::Result one = client->Get(path, single);
    if (statusOf(one) != 206 || one->body != whole->body.substr(0, 100) || statusOf(many) == 0 ||
        many->body != whole->body)
        return 0;
    return statusOf(many);
}

// Attacks over a plain socket, without a token unless they say so: the status of the first
// answer. 0 when the service read far more than it should have before answering, or answered more
// than once.
int TestHostile::rawAttack(Attack attack)
{
    RawConnection connection(service.port());
    const QByteArray host = "Host: 127.0.0.1\r\n";
    const QByteArray signedIn = "Authorization: Bearer " + token + "\r\n";
    const QByteArray tinyParts = "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nx\r\n";
    const QByteArray tinyPartsChunk = QByteArray::number(tinyParts.size() * 1000, 16) + "\r\n" +
                                      tinyParts.repeated(1000) + "\r\n";
    switch (attack) {
    case Attack::HeaderFlood:
        connection.send("GET /healthz HTTP/1.1\r\n" + host);
        connection.sendUntilAnswered("X-Flood: " + QByteArray(8000, 'h') + "\r\n", kFloodBytes);
        break;
    case Attack::EndlessRequestLine:
        connection.send("GET /");
        connection.sendUntilAnswered(QByteArray(64 * 1024, 'a'), kFloodBytes);
        break;
    case Attack::BodyToUnknownRoute:
        connection.send("POST /api/nothing/here HTTP/1.1\r\n" + host +
                        "Content-Length: " + QByteArray::number(kFloodBytes) + "\r\n\r\n");
        connection.sendUntilAnswered(QByteArray(64 * 1024, 'b'), kFloodBytes);
        break;
    case Attack::ChunkedTinyPartsUpload:
    case Attack::ChunkedTinyPartsOnJsonRoute:
        connection.send("POST " +
                        (attack == Attack::ChunkedTinyPartsUpload
                             ? QByteArray("/api/pdf/upload")
                             : QByteArray::fromStdString(documentPath(documentId, "/rotate"))) +
                        " HTTP/1.1\r\n" + host + signedIn +
                        "Content-Type: multipart/form-data; boundary=b\r\n"
                        "Transfer-Encoding: chunked\r\n\r\n");
        connection.sendUntilAnswered(tinyPartsChunk, kFloodBytes);
        break;
    case Attack::BytesAfterARefusedBody:
        // The body is declared too large for the route; what follows it reads like a request.
        connection.send("POST " + QByteArray::fromStdString(documentPath(documentId, "/rotate")) +
                        " HTTP/1.1\r\n" + host + signedIn + "Content-Length: 100000000\r\n\r\n" +
                        "GET /healthz HTTP/1.1\r\n" + host + "\r\n");
        break;
    case Attack::FaultOutsideAnyRoute:
        connection.send("GET " + QByteArray(kFaultPath) + " HTTP/1.1\r\n" + host + "\r\n");
        break;
    default:
        return 0;
    }
    const int status = connection.status();
    if (connection.sentBytes() >= kFloodBytes / 2 || !connection.answer().contains("\"detail\""))
        return 0;
    if (attack != Attack::FaultOutsideAnyRoute && connection.moreAfterAnswer())
        return 0;
    // The service lives on, and the connection that failed can be replaced by a new one.
    if (statusOf(service.client()->Get("/healthz")) != 200)
        return 0;
    return status;
}

// Connections that keep sending header lines, one a second, never finishing their heads: each is
// answered once its head has taken the whole time allowed. The status every one of them got; 0
// when they differ or one had no answer.
int TestHostile::slowHeaders()
{
    constexpr int kConnections = 150;
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < kConnections; ++i) {
        slow.push_back(std::make_unique<RawConnection>(service.port()));
        slow.back()->send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    }
    // A slow client is slow by the clock: this paces the attack, and nothing waits on it.
    for (int second = 0; second < 12; ++second) {
        for (const auto &connection : slow)
            connection->send("X-Slow-" + QByteArray::number(second) + ": x\r\n");
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    int status = -1;
    for (const auto &connection : slow) {
        const int answered = connection->status();
        if (status != -1 && answered != status)
            return 0;
        status = answered;
    }
    return status;
}

// A one-page PDF of 300 MB, uploaded by curl from the disk to a service that takes it: the
// upload's status, or 0 when it took more than six times as long as copying, syncing and hashing
// the same file just before, or the service's memory grew by 64 MB or more while it received and
// stored it. The goal is three times, which the service benchmark measures on a quiet machine. A
// moment of load on the machine slows one try, not three, so the fastest of three tries counts.
int TestHostile::largeUpload()
{
    constexpr qint64 kSize = 300LL * 1024 * 1024;
    constexpr int kTries = 3;
    ServiceProcess large;
    if (!large.start({"--max-upload-mb", "400"}))
        return 0;
    const QByteArray owner = large.newSignedInUser("large@example.com");
    QTemporaryDir dir;
    QFile file(dir.filePath("large.pdf"));
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(onePagePdf("[0 0 300 300]",
                              "% " + QByteArray(kSize, 'x') + "\n0 0 m 300 300 l S")) < kSize)
        return 0;
    file.close();
    const QString url = QStringLiteral("http://127.0.0.1:%1/api/pdf/upload").arg(large.port());

    for (int tried = 1;; ++tried) {
        QElapsedTimer timer;
        timer.start();
        const std::optional<QByteArray> hashed =
            runTool("sh", {"-c", "cp \"$0\" \"$0.copy\" && sync && sha256sum \"$0.copy\"",
                           file.fileName()});
        const qint64 reference = timer.elapsed();
        if (!hashed || !QFile::remove(file.fileName() + ".copy"))
            return 0;

        // Signing in hashed a password in 64 MB; the upload's own memory counts from here.
        if (!large.resetPeakMemory())
            return 0;
        const qint64 before = large.peakMemory();
        timer.restart();
        const std::optional<QByteArray> status =
            runTool("curl", {"-s", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                             "Authorization: Bearer " + QString::fromLatin1(owner), "-F",
                             "file=@" + file.fileName() + ";type=application/pdf", url});
        const qint64 took = timer.elapsed();
        const qint64 grown = large.peakMemory() - before;
        qInfo() << "300 MB upload:" << took << "ms; cp, sync and sha256sum:" << reference
                << "ms; memory grew by" << (grown >> 20) << "MB";
        if (!status || grown >= 64LL * 1024 * 1024)
            return 0;
        if (status->toInt() != 201)
            return status->toInt();
        if (took <= 6 * reference)
            return 201;
        if (tried == kTries)
            return 0;
    }
}

// Bodies that stop after their first byte, all from one account: as many as an account may send
// at once wait for the rest; every further one is turned away at once. The status of those; 0
// when more or fewer than that were turned away.
int TestHostile::slowBodiesOfOneAccount()
{
    constexpr int kConnections = 20;
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < kConnections; ++i) {
        slow.push_back(std::make_unique<RawConnection>(service.port()));
        slow.back()->send("POST " + QByteArray::fromStdString(documentPath(documentId, "/rotate")) +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                          "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{");
    }
    int refused = 0;
    for (const auto &connection : slow) {
        const int status = connection->status();
        refused += status == 429;
        if (status == 429 && !connection->answer().contains("Retry-After"))
            return 0;
    }
    return refused == kConnections - BodyReaders::kPerAccount ? 429 : 0;
}

// Connections that send nothing, all from this test's one address: past the service's limit for
// one address, a new one is answered at once and closed. The status of that answer; 0 when none
// came, or came far before the limit.
int TestHostile::connectionsFromOneAddress()
{
    constexpr int kPerAddress = 256;
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < kPerAddress + 44; ++i) {
        idle.push_back(std::make_unique<RawConnection>(service.port()));
        if (idle.back()->answersWithin(i < kPerAddress - 8 ? 0 : 200)) {
            // The signed-in watch holds a connection of its own.
            if (i < kPerAddress - 8)
                return 0;
            const int status = idle.back()->status();
            return idle.back()->answer().contains("Retry-After") ? status : 0;
        }
    }
    return 0;
}

void TestHostile::bodies_areBoundedOnEveryRoute_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<bool>("signedIn");
    QTest::addColumn<Body>("body");
    QTest::addColumn<int>("status");

    struct Route {
        const char *method;
        const char *path;
        bool signedIn;
        // The answer to a request that sends a body without saying how long it is: the service
        // takes it as a request without a body, and does not wait for the connection to close.
        int lengthlessStatus;
    };
    const Route routes[] = {
        {"POST", "/api/auth/native-login", false, 400},
        {"POST", "/api/pdf/upload", true, 400},
        {"POST", "/api/pdf/{id}/rotate", true, 400},
        {"POST", "/api/pdf/{id}/delete-page", true, 400},
        {"POST", "/api/pdf/{id}/reorder", true, 400},
        {"POST", "/api/pdf/{id}/split", true, 400},
        {"POST", "/api/pdf/{id}/compress", true, 200},
        {"POST", "/api/pdf/{id}/add-text", true, 400},
        {"POST", "/api/pdf/{id}/watermark", true, 400},
        {"POST", "/api/pdf/{id}/add-image?page=0&x=0&y=0&w=10&h=10", true, 400},
        {"POST", "/api/pdf/{id}/merge", true, 400},
        {"POST", "/api/pdf/{id}/protect", true, 400},
        {"POST", "/api/pdf/{id}/redact", true, 400},
        {"POST", "/api/download/qt/pdf", true, 200},
        {"DELETE", "/api/pdf/{id}", true, 0},
    };
    for (const Route &route : routes) {
        const QByteArray name = QByteArray(route.method) + ' ' + route.path;
        QTest::addRow("%s, gzip bomb", name.constData())
            << QByteArray(route.method) << QByteArray(route.path) << route.signedIn
            << Body::Compressed << 415;
        QTest::addRow("%s, endless chunks", name.constData())
            << QByteArray(route.method) << QByteArray(route.path) << route.signedIn
            << Body::ChunkedFlood << 413;
        if (route.lengthlessStatus != 0)
            QTest::addRow("%s, no length", name.constData())
                << QByteArray(route.method) << QByteArray(route.path) << route.signedIn
                << Body::Lengthless << route.lengthlessStatus;
        if (route.signedIn)
            QTest::addRow("%s, endless chunks without a token", name.constData())
                << QByteArray(route.method) << QByteArray(route.path) << false << Body::ChunkedFlood
                << 401;
    }
}

void TestHostile::bodies_areBoundedOnEveryRoute()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, path);
    QFETCH(bool, signedIn);
    QFETCH(Body, body);
    QFETCH(int, status);

    static const QByteArray bomb = gzipBomb(1024LL * 1024 * 1024);
    QByteArray head = method + ' ' + path.replace("{id}", documentId) +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      "Content-Type: application/json\r\n";
    if (signedIn)
        head += "Authorization: Bearer " + token + "\r\n";

    RawConnection connection(service.port());
    switch (body) {
    case Body::Compressed:
        connection.send(head + "Content-Encoding: gzip\r\nContent-Length: " +
                        QByteArray::number(bomb.size()) + "\r\n\r\n");
        connection.send(bomb);
        break;
    case Body::ChunkedFlood:
        connection.send(head + "Transfer-Encoding: chunked\r\n\r\n");
        connection.sendChunksUntilAnswered(kFloodBytes);
        break;
    case Body::Lengthless:
        // The connection stays open: a service that waits for its end never answers.
        connection.send(head + "\r\n" + R"({"page": 0, "deg": 90})");
        break;
    }
    QCOMPARE(connection.status(), status);
    if (status >= 400)
        QVERIFY2(connection.answer().contains("\"detail\""), connection.answer().constData());
    QVERIFY2(connection.sentBytes() < kFloodBytes / 2,
             "the service read the flood to its end before it answered");
    QVERIFY(service.peakMemory() > 0);
    QVERIFY2(service.peakMemory() < kPeakMemoryLimit,
             qPrintable(QString::number(service.peakMemory() >> 20) + " MB"));
}

void TestHostile::hostileDocuments_areRefusedOrServedInBoundedMemory_data()
{
    QTest::addColumn<QByteArray>("pdf");
    QTest::addColumn<int>("uploadStatus");
    QTest::addColumn<QByteArray>("detailMentions");
    QTest::addColumn<int>("previewStatus");
    QTest::addColumn<int>("textStatus");

    QTest::newRow("one page named a million times")
        << pageTreeBomb(6) << 422 << QByteArray("pages") << 0 << 0;
    QTest::newRow("one page named a thousand times")
        << pageTreeBomb(3) << 422 << QByteArray("damaged") << 0 << 0;
    QTest::newRow("a page tree that loops")
        << assemblePdf({"<< /Type /Catalog /Pages 2 0 R >>",
                        "<< /Type /Pages /Kids [2 0 R 2 0 R] /Count 2 >>"})
        << 422 << QByteArray() << 0 << 0;
    QTest::newRow("one page more than the cap")
        << pagesPdf(kMaxPages + 1) << 422 << QByteArray("2000") << 0 << 0;
    QTest::newRow("as many pages as the cap allows")
        << pagesPdf(kMaxPages) << 201 << QByteArray() << 200 << 200;
    QTest::newRow("a page box a billion points wide")
        << onePagePdf("[0 0 1000000000 1000000000]", "0 0 m 1000000000 1000000000 l S") << 201
        << QByteArray() << 200 << 200;
    QTest::newRow("an image of 40000 by 40000 pixels")
        << hugeImagePdf() << 201 << QByteArray() << 200 << 200;
}

void TestHostile::hostileDocuments_areRefusedOrServedInBoundedMemory()
{
    QFETCH(QByteArray, pdf);
    QFETCH(int, uploadStatus);
    QFETCH(QByteArray, detailMentions);
    QFETCH(int, previewStatus);
    QFETCH(int, textStatus);

    const auto client = service.client();
    const httplib::Result uploaded = uploadPdf(*client, token, "hostile.pdf", pdf);
    QCOMPARE(statusOf(uploaded), uploadStatus);
    if (uploadStatus == 201) {
        const QByteArray id = idOf(uploaded);
        QCOMPARE(statusOf(client->Get(documentPath(id, "/preview/0?w=2400"), bearer(token))),
                 previewStatus);
        QCOMPARE(statusOf(client->Get(documentPath(id, "/text"), bearer(token))), textStatus);
    } else {
        QVERIFY(jsonOf(uploaded).value("detail").toString().contains(
            QString::fromLatin1(detailMentions)));
    }
    QVERIFY2(service.peakMemory() < kPeakMemoryLimit,
             qPrintable(QString::number(service.peakMemory() >> 20) + " MB"));
}

void TestHostile::slowAndManyConnections_leaveRoomForASignedInClient()
{
    // Half of them stop in the middle of their headers, half in the middle of a body.
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < 60; ++i) {
        auto connection = std::make_unique<RawConnection>(service.port());
        if (i % 2 == 0)
            connection->send("GET /api/pdf/list HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
        else
            connection->send("POST /api/pdf/" + documentId +
                             "/rotate HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                             token + "\r\nContent-Length: 100\r\n\r\n{");
        slow.push_back(std::move(connection));
    }
    const auto client = service.client();
    QElapsedTimer timer;
    timer.start();
    const httplib::Result list = client->Get("/api/pdf/list", bearer(token));
    QCOMPARE(statusOf(list), 200);
    QVERIFY2(timer.elapsed() < 1000, qPrintable(QString::number(timer.elapsed()) + " ms"));
    QVERIFY(!jsonOf(list).value("pdfs").toArray().isEmpty());
}

void TestHostile::parallelSignIns_areTurnedAwayNotQueuedWithoutEnd()
{
    // Each sign-in hashes a password on a core; far more arrive at once than there are cores.
    std::vector<std::future<httplib::Result>> attempts;
    for (int i = 0; i < 80; ++i) {
        attempts.push_back(std::async(std::launch::async, [this, i] {
            const QJsonObject body{{"email", QStringLiteral("crowd%1@example.com").arg(i)},
                                   {"password", "wrong password"}};
            return service.client()->Post("/api/auth/native-login",
                                          QJsonDocument(body).toJson().toStdString(),
                                          "application/json");
        }));
    }
    const auto client = service.client();
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(statusOf(client->Get("/api/pdf/list", bearer(token))), 200);
    QVERIFY2(timer.elapsed() < 1000, qPrintable(QString::number(timer.elapsed()) + " ms"));

    int busy = 0;
    for (auto &attempt : attempts) {
        const httplib::Result reply = attempt.get();
        QVERIFY2(statusOf(reply) == 401 || statusOf(reply) == 503,
                 qPrintable(QString::number(statusOf(reply))));
        if (statusOf(reply) == 503) {
            ++busy;
            QVERIFY(reply->has_header("Retry-After"));
            QVERIFY(!jsonOf(reply).value("detail").toString().isEmpty());
        }
    }
    QVERIFY(busy > 0);
    QVERIFY2(service.peakMemory() < kPeakMemoryLimit,
             qPrintable(QString::number(service.peakMemory() >> 20) + " MB"));
}

void TestHostile::parallelWrongPasswords_getNoMoreGuessesThanOneAtATime()
{
    QVERIFY(service.addUser("guarded@example.com", "Guarded", "the right password"));
    std::vector<std::future<int>> guesses;
    for (int i = 0; i < 24; ++i) {
        guesses.push_back(std::async(std::launch::async, [this, i] {
            // Passwords past the longest allowed are checked like any other.
            const QString password =
                i % 3 == 0 ? QString(5000, QLatin1Char('g')) : QStringLiteral("guess %1").arg(i);
            const QJsonObject body{{"email", "guarded@example.com"}, {"password", password}};
            return statusOf(service.client()->Post("/api/auth/native-login",
                                                   QJsonDocument(body).toJson().toStdString(),
                                                   "application/json"));
        }));
    }
    int checked = 0;
    for (auto &guess : guesses) {
        const int status = guess.get();
        QVERIFY2(status == 401 || status == 429 || status == 503,
                 qPrintable(QString::number(status)));
        checked += status == 401;
    }
    QVERIFY2(checked <= SignInThrottle::kFreeAttempts, qPrintable(QString::number(checked)));
    QVERIFY(service.signIn("guarded@example.com", "the right password").isEmpty());
}

void TestHostile::manyPages_areReorderedQuicklyAndEditsKeepTheTimeLimit()
{
    ServiceProcess limited;
    QVERIFY2(limited.start({"--time-limit", "5", "--max-pages", "20000"}),
             qPrintable(limited.lastError()));
    const QByteArray owner = limited.newSignedInUser("limited@example.com");
    const auto client = limited.client();
    const QByteArray id = idOf(uploadPdf(*client, owner, "many.pdf", pagesPdf(20000, true)));
    QVERIFY(!id.isEmpty());

    // Reversed, as the client sends it: indented, one page a line.
    QJsonArray order;
    for (int page = 20000 - 1; page >= 0; --page)
        order.append(page);
    const QByteArray reorder = QJsonDocument(QJsonObject{{"order", order}}).toJson();
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(statusOf(postOperation(*client, owner, id, "reorder", reorder)), 200);
    QVERIFY2(timer.elapsed() < 20000, qPrintable(QString::number(timer.elapsed()) + " ms"));

    // A drawing for each of the 20,000 page sizes takes seconds: several times a limit of one.
    QVERIFY(limited.stop());
    QVERIFY2(limited.start({"--time-limit", "1", "--max-pages", "20000"}),
             qPrintable(limited.lastError()));
    const httplib::Result watermark =
        postOperation(*limited.client(), owner, id, "watermark", R"({"text": "DRAFT"})");
    QCOMPARE(statusOf(watermark), 422);
    QVERIFY(jsonOf(watermark).value("detail").toString().contains("longer"));
    QVERIFY2(limited.peakMemory() < kPeakMemoryLimit,
             qPrintable(QString::number(limited.peakMemory() >> 20) + " MB"));
    limited.kill();
}

void TestHostile::redactingManyLargePages_holdsOnePageAtATime()
{
    constexpr int kPages = 4;
    ServiceProcess redacting;
    QVERIFY2(redacting.start({"--time-limit", "120"}), qPrintable(redacting.lastError()));
    const QByteArray owner = redacting.newSignedInUser("redacting@example.com");
    const auto client = redacting.client();
    client->set_read_timeout(120);
    const QByteArray id = idOf(uploadPdf(*client, owner, "large.pdf", largePagesPdf(kPages)));
    QVERIFY(!id.isEmpty());

    QJsonArray boxes;
    for (int page = 0; page < kPages; ++page)
        boxes.append(QJsonObject{{"page", page}, {"x", 90}, {"y", 80}, {"w", 300}, {"h", 40}});
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(statusOf(postOperation(*client, owner, id, "redact", QJsonDocument(boxes).toJson())),
             200);
    qInfo() << "redacted" << kPages << "pages in" << timer.elapsed() << "ms, peak"
            << (redacting.peakMemory() >> 20) << "MB";
    const QString text = pdfToText(storedPdf(*client, owner, id), 0);
    QVERIFY2(!text.contains("Largepagesecret") && text.contains("Largepagekept"), qPrintable(text));
    QVERIFY2(redacting.peakMemory() < 512LL * 1024 * 1024,
             qPrintable(QString::number(redacting.peakMemory() >> 20) + " MB"));
    redacting.kill();
}

// The shipped HAProxy configuration turns these away before they reach an instance.
void TestHostile::balancer_refusesMultiRangeLargeAndSlowHeads()
{
    if (LoadBalancer::program().isEmpty())
        QSKIP("HAProxy is not installed");
    LoadBalancer balancer;
    QVERIFY2(balancer.start(service.port(), service.port()), qPrintable(balancer.lastError()));
    const auto client = balancer.client();
    const std::string path = documentPath(documentId, "/preview/0?w=200");

    httplib::Headers ranges = bearer(token);
    ranges.emplace("Range", "bytes=0-,0-");
    const httplib::Result many = client->Get(path, ranges);
    QCOMPARE(statusOf(many), 416);
    QVERIFY(!jsonOf(many).value("detail").toString().isEmpty());
    httplib::Headers twice = bearer(token);
    twice.emplace("Range", "bytes=0-9");
    twice.emplace("Range", "bytes=0-9");
    QCOMPARE(statusOf(client->Get(path, twice)), 416);
    httplib::Headers one = bearer(token);
    one.emplace("Range", "bytes=0-9");
    const httplib::Result single = client->Get(path, one);
    QCOMPARE(statusOf(single), 206);
    QCOMPARE(single->body.size(), size_t(10));

    httplib::Headers large = bearer(token);
    large.emplace("X-Large", std::string(20 * 1024, 'h'));
    QCOMPARE(statusOf(client->Get("/api/pdf/list", large)), 400);
    httplib::Headers manyLines = bearer(token);
    for (int i = 0; i < 120; ++i)
        manyLines.emplace("X-Line-" + std::to_string(i), "x");
    QCOMPARE(statusOf(client->Get("/api/pdf/list", manyLines)), 400);

    RawConnection slow(balancer.port());
    slow.send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(slow.status(), 408);
    QVERIFY2(timer.elapsed() < 15000, qPrintable(QString::number(timer.elapsed()) + " ms"));
}

void TestHostile::wrongMethod_isRefusedWith405()
{
    const auto client = service.client();
    const httplib::Result put = client->Put(documentPath(documentId, "/rotate"), bearer(token),
                                            R"({"page": 0, "deg": 90})", "application/json");
    QCOMPARE(statusOf(put), 405);
    QCOMPARE(put->get_header_value("Allow"), "POST");
    QVERIFY(!jsonOf(put).value("detail").toString().isEmpty());
    const httplib::Result get = client->Get("/api/pdf/upload", bearer(token));
    QCOMPARE(statusOf(get), 405);
    QCOMPARE(statusOf(client->Get("/api/pdf/no/such/route", bearer(token))), 404);
}

void TestHostile::loggedTarget_cannotForgeLogLines_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<int>("status");
    // How the request is logged; empty where the front refuses the head before any route.
    QTest::addColumn<QByteArray>("logged");
    QTest::newRow("terminal escape and carriage return")
        << QByteArray("/api/\x1b[2Jforged\rline") << 400 << QByteArray();
    QTest::newRow("8-bit control sequence introducer")
        << QByteArray("/api/\x9b"
                      "2Jforged")
        << 404 << QByteArray("GET /api/%9B2Jforged 404");
}

void TestHostile::loggedTarget_cannotForgeLogLines()
{
    QFETCH(QByteArray, target);
    QFETCH(int, status);
    QFETCH(QByteArray, logged);

    RawConnection connection(service.port());
    connection.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QCOMPARE(connection.status(), status);
    if (!logged.isEmpty())
        QTRY_VERIFY(service.log().contains(logged));
    for (const char control : {'\x1b', '\r'})
        QVERIFY(!service.log().contains(control));
}

// A client may send its request and close its side at once, as a request written to a pipe is.
void TestHostile::requestThenHalfClose_isAnswered()
{
    RawConnection connection(service.port());
    connection.send("GET /api/pdf/list HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                    token + "\r\n\r\n");
    connection.finishSending();
    QCOMPARE(connection.status(), 200);
    QVERIFY(connection.answer().contains("\"pdfs\""));
}

QTEST_MAIN(TestHostile)
#include "tst_hostile.moc"
