// The PDF workers: faults stay in their worker and are held to the limits, the sandbox refuses
// what a job does not need, and hostile documents are answered within the time limit while the
// service keeps answering everyone else.

#include "cpugate.h"
#include "requestrefused.h"
#include "samplepdfs.h"
#include "servicefixture.h"
#include "workerpool.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <future>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <zlib.h>

using namespace std::chrono_literals;
using WorkerProtocol::JobKind;
using WorkerProtocol::Outcome;

Q_DECLARE_METATYPE(JobKind)
Q_DECLARE_METATYPE(Outcome)

namespace {

constexpr int kTimeLimitSeconds = 3;
constexpr qint64 kWorkerMemoryMb = 768;
// What the service and its workers may hold together at any moment.
constexpr qint64 kMemoryCeiling = qint64(1536) * 1024 * 1024;
// A signed-in list must never wait longer than this behind PDF work.
constexpr qint64 kListAnswerMs = 2000;

qint64 statusField(qint64 pid, const char *field)
{
    const QByteArray status = readFile(QStringLiteral("/proc/%1/status").arg(pid));
    for (const QByteArray &line : status.split('\n')) {
        if (line.startsWith(field))
            return line.mid(qsizetype(qstrlen(field))).trimmed().split(' ').value(0).toLongLong() *
                   1024;
    }
    return 0;
}

// The processes the service has started: every thread's children.
QList<qint64> childrenOf(qint64 pid)
{
    QList<qint64> children;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString &task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QByteArray listed = readFile(tasks + '/' + task + QLatin1String("/children"));
        for (const QByteArray &child : listed.split(' ')) {
            if (!child.trimmed().isEmpty())
                children.append(child.trimmed().toLongLong());
        }
    }
    return children;
}

// Watches the memory of a service and its workers while it runs: the most they held at once
// (resident), and the highest peak (VmHWM) of the service and of any one worker.
class MemoryWatch {
public:
    explicit MemoryWatch(qint64 servicePid) : servicePid(servicePid)
    {
        watcher = std::thread([this] {
            while (!stopping) {
                sample();
                std::this_thread::sleep_for(20ms);
            }
        });
    }
    ~MemoryWatch() { stop(); }
    void stop()
    {
        stopping = true;
        if (watcher.joinable())
            watcher.join();
    }

    std::atomic<qint64> mostTogether{0};
    std::atomic<qint64> servicePeak{0};
    std::atomic<qint64> workerPeak{0};

private:
    void sample()
    {
        qint64 together = statusField(servicePid, "VmRSS:");
        servicePeak = std::max<qint64>(servicePeak, statusField(servicePid, "VmHWM:"));
        for (qint64 child : childrenOf(servicePid)) {
            together += statusField(child, "VmRSS:");
            workerPeak = std::max<qint64>(workerPeak, statusField(child, "VmHWM:"));
        }
        mostTogether = std::max<qint64>(mostTogether, together);
    }

    const qint64 servicePid;
    std::atomic<bool> stopping{false};
    std::thread watcher;
};

// One page filled with a function shading whose PostScript function runs 800 operations for
// each pixel: under a kilobyte, a minute to draw at the largest width.
QByteArray slowShadingPdf()
{
    QByteArray function = "{ add 0.5 mul";
    for (int i = 0; i < 200; ++i)
        function += " dup mul 0.9 mul 0.05 add";
    function += " dup dup }";
    return assemblePdf(
        {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R"
         " /Resources << /Shading << /Sh0 5 0 R >> >> >>",
         "<< /Length 7 >>\nstream\n/Sh0 sh\n\nendstream",
         "<< /ShadingType 1 /ColorSpace /DeviceRGB /Domain [0 1 0 1]"
         " /Matrix [612 0 0 792 0 0] /Function 6 0 R >>",
         "<< /FunctionType 4 /Domain [0 1 0 1] /Range [0 1 0 1 0 1] /Length " +
             QByteArray::number(function.size()) + " >>\nstream\n" + function + "\nendstream"});
}

// One page whose content stream inflates to `megabytes` of text-showing operators.
QByteArray textFloodPdf(int megabytes)
{
    const QByteArray line = "(Every line of this page says the same thing again.) Tj 0 -1 Td\n";
    const QByteArray block = line.repeated(16384);
    QByteArray compressed;
    z_stream zip{};
    deflateInit(&zip, Z_BEST_COMPRESSION);
    QByteArray chunk(1 << 16, Qt::Uninitialized);
    const auto pump = [&](const QByteArray &input, int flush) {
        zip.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(input.constData()));
        zip.avail_in = uInt(input.size());
        do {
            zip.next_out = reinterpret_cast<Bytef *>(chunk.data());
            zip.avail_out = uInt(chunk.size());
            deflate(&zip, flush);
            compressed.append(chunk.constData(), chunk.size() - qsizetype(zip.avail_out));
        } while (zip.avail_out == 0);
    };
    pump("BT /F1 1 Tf 10 800 Td\n", Z_NO_FLUSH);
    for (qint64 written = 0; written < qint64(megabytes) * 1024 * 1024; written += block.size())
        pump(block, Z_NO_FLUSH);
    pump("ET\n", Z_FINISH);
    deflateEnd(&zip);
    return assemblePdf({"<< /Type /Catalog /Pages 2 0 R >>",
                        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R"
                        " /Resources << /Font << /F1 5 0 R >> >> >>",
                        "<< /Length " + QByteArray::number(compressed.size()) +
                            " /Filter /FlateDecode >>\nstream\n" + compressed + "\nendstream",
                        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"});
}

WorkerPool::Limits testLimits(int workers, int maxWaiting)
{
    WorkerPool::Limits limits;
    limits.workers = workers;
    limits.maxWaiting = maxWaiting;
    limits.time = std::chrono::seconds(kTimeLimitSeconds);
    limits.memoryBytes = kWorkerMemoryMb * 1024 * 1024;
    return limits;
}

} // namespace

class TestWorkers : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void faults_endInTheirWorkerWhichIsReplaced_data();
    void faults_endInTheirWorkerWhichIsReplaced();
    void sandbox_refusesFilesOutsideTheJobSocketsAndProcesses();
    void busyWorkers_turnFurtherJobsAwayAtOnce();
    void privateFolders_ofServicesThatEnded_areRemoved();
    void hostileRequests_answerWithinTheLimitWhileListsStayQuick_data();
    void hostileRequests_answerWithinTheLimitWhileListsStayQuick();
    void identicalPictures_shareOneJobAndItsRefusal();
    void manyDifferentPictures_areTurnedAwayInsteadOfQueued();

private:
    QString storedPath(const QByteArray &name, const QByteArray &pdf);

    QTemporaryDir folder;
    ServiceProcess service;
    QByteArray token;
    QByteArray samplePdfBytes;
    QByteArray shadingId;
};

void TestWorkers::initTestCase()
{
    // Workers inherit it, in this test's own pools and in the service it starts.
    qputenv("CORVANE_WORKER_TEST_FAULTS", "1");
    QVERIFY(folder.isValid());
    samplePdfBytes = samplePdf(QStringLiteral("Workers"), 2);
    QVERIFY(
        service.start({QStringLiteral("--time-limit"), QString::number(kTimeLimitSeconds),
                       QStringLiteral("--worker-memory-mb"), QString::number(kWorkerMemoryMb)}));
    token = service.newSignedInUser(QStringLiteral("workers@example.com"));
    QVERIFY(!token.isEmpty());
}

void TestWorkers::cleanupTestCase()
{
    QVERIFY(service.stop());
}

QString TestWorkers::storedPath(const QByteArray &name, const QByteArray &pdf)
{
    const QString path = folder.filePath(QString::fromLatin1(name));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(pdf) != pdf.size())
        return {};
    return path;
}

void TestWorkers::faults_endInTheirWorkerWhichIsReplaced_data()
{
    QTest::addColumn<JobKind>("kind");
    QTest::addColumn<Outcome>("outcome");
    QTest::addColumn<qint64>("mostMs");
    const qint64 limitMs = kTimeLimitSeconds * 1000;
    QTest::newRow("crash") << JobKind::TestCrash << Outcome::Crashed << qint64(1000);
    QTest::newRow("endless loop") << JobKind::TestSpin << Outcome::OverTime << limitMs + 1000;
    QTest::newRow("endless allocation")
        << JobKind::TestAllocate << Outcome::OverMemory << limitMs + 1000;
}

void TestWorkers::faults_endInTheirWorkerWhichIsReplaced()
{
    QFETCH(JobKind, kind);
    QFETCH(Outcome, outcome);
    QFETCH(qint64, mostMs);
    const QString pdf = storedPath("sample.pdf", samplePdfBytes);
    WorkerPool pool(serviceExecutable(), testLimits(1, 1));
    QVERIFY(!pool.drawPage(pdf, 0, 200).isEmpty());
    const std::vector<qint64> before = pool.workerIds();

    QElapsedTimer clock;
    clock.start();
    const WorkerPool::Reply reply = pool.run(kind, {});
    QCOMPARE(reply.outcome, outcome);
    QVERIFY2(clock.elapsed() <= mostMs, qPrintable(QString::number(clock.elapsed())));
    // The worker is gone and a new one draws the next page.
    QVERIFY(pool.workerIds() != before);
    QVERIFY(!QFile::exists(QStringLiteral("/proc/%1").arg(before.front())));
    const QImage page = QImage::fromData(pool.drawPage(pdf, 1, 200), "png");
    QCOMPARE(page.width(), 200);
}

void TestWorkers::sandbox_refusesFilesOutsideTheJobSocketsAndProcesses()
{
    const QString outside = storedPath("someone-elses.pdf", samplePdfBytes);
    QVERIFY(QFile(outside).open(QIODevice::ReadOnly));
    WorkerPool pool(serviceExecutable(), testLimits(1, 1));
    const WorkerPool::Reply reply = pool.run(JobKind::TestProbe, {}, 0, 0, outside.toLocal8Bit());
    QCOMPARE(reply.outcome, Outcome::Done);
    const QByteArray report = reply.bytes;
    QVERIFY2(report.contains("open outside: EACCES"), report.constData());
    QVERIFY2(report.contains("write private: allowed"), report.constData());
    QVERIFY2(report.contains("socket inet: EPERM"), report.constData());
    QVERIFY2(report.contains("socket unix: EPERM"), report.constData());
    QVERIFY2(report.contains("fork: EPERM"), report.constData());
    // The job's own file still comes through its descriptor.
    QVERIFY(!pool.drawPage(outside, 0, 100).isEmpty());
}

void TestWorkers::busyWorkers_turnFurtherJobsAwayAtOnce()
{
    WorkerPool pool(serviceExecutable(), testLimits(1, 1));
    const auto turnedAway = [&](JobKind kind) {
        try {
            pool.run(kind, {});
            return false;
        } catch (const CpuGate::Busy &) {
            return true;
        }
    };
    auto running = std::async(std::launch::async, [&] { return pool.run(JobKind::TestSpin, {}); });
    QTRY_VERIFY(pool.idleWorkers() == 0);
    auto waiting = std::async(std::launch::async, [&] { return turnedAway(JobKind::TestSpin); });
    QTRY_COMPARE(pool.waitingJobs(), 1);

    // The queue is full: a third job is turned away without waiting.
    QElapsedTimer clock;
    clock.start();
    QVERIFY(turnedAway(JobKind::TestCrash));
    QVERIFY(clock.elapsed() < 500);
    // The waiting job gives up before the running one ends, so that it can still answer in time.
    QVERIFY(waiting.get());
    QCOMPARE(running.get().outcome, Outcome::OverTime);
}

void TestWorkers::privateFolders_ofServicesThatEnded_areRemoved()
{
    // A process id that no longer runs.
    const pid_t ended = ::fork();
    if (ended == 0)
        ::_exit(0);
    QVERIFY(ended > 0);
    QCOMPARE(::waitpid(ended, nullptr, 0), ended);
    const QString abandoned =
        QDir::temp().filePath(QStringLiteral("corvane-worker-%1-test").arg(ended));
    const QString running =
        QDir::temp().filePath(QStringLiteral("corvane-worker-%1-test").arg(service.processId()));
    QVERIFY(QDir().mkpath(abandoned + QLatin1String("/fontconfig")));
    QVERIFY(QDir().mkpath(running));

    const WorkerPool pool(serviceExecutable(), testLimits(1, 1));
    QVERIFY(!QFile::exists(abandoned));
    QVERIFY(QFile::exists(running));
    QVERIFY(QDir(running).removeRecursively());
}

void TestWorkers::hostileRequests_answerWithinTheLimitWhileListsStayQuick_data()
{
    QTest::addColumn<QByteArray>("pdf");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("namedLimit");

    const QByteArray shading = slowShadingPdf();
    QTest::newRow("a function shading drawn at the largest width")
        << shading << QByteArray("/preview/0?w=2400") << QByteArray("time limit");
    const QByteArray flood = textFloodPdf(400);
    QTest::newRow("text that inflates to 400 MB")
        << flood << QByteArray("/text") << QByteArray("limit");
    QTest::newRow("the same text converted to a Word file")
        << flood << QByteArray("/convert?to=docx") << QByteArray("limit");
}

void TestWorkers::hostileRequests_answerWithinTheLimitWhileListsStayQuick()
{
    QFETCH(QByteArray, pdf);
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, namedLimit);
    const std::unique_ptr<httplib::Client> client = service.client();
    const QByteArray id = idOf(uploadPdf(*client, token, QStringLiteral("hostile.pdf"), pdf));
    QVERIFY(!id.isEmpty());

    MemoryWatch memory(service.processId());
    QElapsedTimer clock;
    clock.start();
    auto hostile = std::async(std::launch::async, [&] {
        const std::unique_ptr<httplib::Client> own = service.client();
        own->set_read_timeout(60, 0);
        const httplib::Result result = own->Get(documentPath(id, request), bearer(token));
        return std::make_pair(statusOf(result), result ? result->body : std::string());
    });
    qint64 slowestList = 0;
    int lists = 0;
    while (hostile.wait_for(0s) != std::future_status::ready) {
        QElapsedTimer listClock;
        listClock.start();
        const httplib::Result list = client->Get("/api/pdf/list", bearer(token));
        QCOMPARE(statusOf(list), 200);
        slowestList = std::max(slowestList, listClock.elapsed());
        ++lists;
        hostile.wait_for(100ms);
    }
    const qint64 answeredMs = clock.elapsed();
    const auto [status, body] = hostile.get();
    memory.stop();

    qInfo("answered in %lld ms: %s; slowest list %lld ms; at most %lld MB together, service peak "
          "%lld MB, worker peak %lld MB",
          answeredMs, body.c_str(), slowestList, qint64(memory.mostTogether >> 20),
          qint64(memory.servicePeak >> 20), qint64(memory.workerPeak >> 20));
    QCOMPARE(status, 422);
    QVERIFY2(QByteArray::fromStdString(body).contains(namedLimit), body.c_str());
    QVERIFY2(answeredMs <= kTimeLimitSeconds * 1000 + 1000,
             qPrintable(QString::number(answeredMs)));
    QVERIFY(lists > 0);
    QVERIFY2(slowestList <= kListAnswerMs, qPrintable(QString::number(slowestList)));
    QVERIFY2(memory.mostTogether < kMemoryCeiling,
             qPrintable(QString::number(memory.mostTogether >> 20)));
    QVERIFY2(memory.servicePeak < kMemoryCeiling / 2,
             qPrintable(QString::number(memory.servicePeak >> 20)));
    QVERIFY2(memory.workerPeak <= kWorkerMemoryMb * 1024 * 1024,
             qPrintable(QString::number(memory.workerPeak >> 20)));
    QCOMPARE(statusOf(client->Delete(documentPath(id), bearer(token))), 204);
}

void TestWorkers::identicalPictures_shareOneJobAndItsRefusal()
{
    const std::unique_ptr<httplib::Client> client = service.client();
    const QByteArray id =
        idOf(uploadPdf(*client, token, QStringLiteral("shading.pdf"), slowShadingPdf()));
    QVERIFY(!id.isEmpty());
    const std::string path = documentPath(id, "/preview/0?w=2399");

    // More requests than there are workers: drawn one at a time, they would take many limits.
    constexpr int kRequests = 12;
    QElapsedTimer clock;
    clock.start();
    std::vector<std::future<int>> answers;
    for (int i = 0; i < kRequests; ++i) {
        answers.push_back(std::async(std::launch::async, [&] {
            const std::unique_ptr<httplib::Client> own = service.client();
            own->set_read_timeout(60, 0);
            return statusOf(own->Get(path, bearer(token)));
        }));
    }
    int refused = 0;
    for (std::future<int> &answer : answers) {
        const int status = answer.get();
        QVERIFY2(status == 422 || status == 503, qPrintable(QString::number(status)));
        refused += status == 422;
    }
    QVERIFY(refused > 0);
    QVERIFY2(clock.elapsed() <= kTimeLimitSeconds * 1000 + 1000,
             qPrintable(QString::number(clock.elapsed())));

    // The refusal is kept: asking again costs nothing.
    clock.restart();
    const httplib::Result again = client->Get(path, bearer(token));
    QCOMPARE(statusOf(again), 422);
    QVERIFY(jsonOf(again).value("detail").toString().contains(QLatin1String("time limit")));
    QVERIFY(clock.elapsed() < 1000);
}

void TestWorkers::manyDifferentPictures_areTurnedAwayInsteadOfQueued()
{
    const std::unique_ptr<httplib::Client> client = service.client();
    const QByteArray id =
        idOf(uploadPdf(*client, token, QStringLiteral("widths.pdf"), slowShadingPdf()));
    QVERIFY(!id.isEmpty());

    // Each width is a picture of its own: far more jobs than the workers and their queue hold.
    constexpr int kRequests = 30;
    QElapsedTimer clock;
    clock.start();
    std::vector<std::future<std::pair<int, bool>>> answers;
    for (int i = 0; i < kRequests; ++i) {
        answers.push_back(std::async(std::launch::async, [&, i] {
            const std::unique_ptr<httplib::Client> own = service.client();
            own->set_read_timeout(60, 0);
            const httplib::Result result = own->Get(
                documentPath(id, "/preview/0?w=" + QByteArray::number(2000 + i)), bearer(token));
            return std::make_pair(statusOf(result), result && result->has_header("Retry-After"));
        }));
    }
    QElapsedTimer listClock;
    listClock.start();
    QCOMPARE(statusOf(client->Get("/api/pdf/list", bearer(token))), 200);
    QVERIFY2(listClock.elapsed() <= kListAnswerMs,
             qPrintable(QString::number(listClock.elapsed())));

    int busy = 0;
    for (auto &answer : answers) {
        const auto [status, retryAfter] = answer.get();
        QVERIFY2(status == 422 || status == 503, qPrintable(QString::number(status)));
        if (status == 503) {
            QVERIFY(retryAfter);
            ++busy;
        }
    }
    QVERIFY(busy > 0);
    QVERIFY2(clock.elapsed() <= kTimeLimitSeconds * 1000 + 1000,
             qPrintable(QString::number(clock.elapsed())));
}

QTEST_MAIN(TestWorkers)
#include "tst_workers.moc"
