// The PDF workers: faults stay in their worker and are held to the limits, the sandbox refuses
// what a job does not need, and hostile documents are answered within the time limit while the
// service keeps answering everyone else.

#include "cpugate.h"
#include "requestrefused.h"
#include "samplepdfs.h"
#include "servicefixture.h"
#include "workerpool.h"

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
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

// Tests the worker pool from two sides: some tests build a WorkerPool and call it directly, others
// send HTTP requests to a service process that initTestCase starts once for the whole run. Helper
// functions build documents that are small to send but costly to read or draw, and a background
// sampler follows the memory of the service and its child processes through /proc. The costly
// requests run on std::async threads, while the main thread measures how long list requests take
// meanwhile. The same time and memory constants go to the service's command line and to the pools,
// and the allowed durations are derived from them.
Q_DECLARE_METATYPE(JobKind)
Q_DECLARE_METATYPE(Outcome)

namespace {

// Time checks turn this into milliseconds and allow one second more for starting, stopping and
// answering: 3 * 1000 + 1000 = 4000 ms.
constexpr int kTimeLimitSeconds = 3;
constexpr qint64 kWorkerMemoryMb = 768;
// What the service and its workers may hold together at any moment.
constexpr qint64 kMemoryCeiling = qint64(1536) * 1024 * 1024;
// A signed-in list must never wait longer than this behind PDF work.
constexpr qint64 kListAnswerMs = 2000;

// Returns a memory field of /proc/<pid>/status in bytes; the kernel reports these fields in kB.
// The field name is passed with its colon, as it stands at the start of the line.
qint64 statusField(qint64 pid, const char *field)
{
    const QByteArray status = readFile(QStringLiteral("/proc/%1/status").arg(pid));
    for (const QByteArray &line : status.split('\n')) {
        // For "VmRSS:    2048 kB" the prefix is cut off, trimming leaves "2048 kB", the first word
        // gives 2048 and the result is 2097152.
        if (line.startsWith(field))
            return line.mid(qsizetype(qstrlen(field))).trimmed().split(' ').value(0).toLongLong() *
                   1024;
    }
    // A process may end between being listed and being read. Zero then adds nothing to a sum and
    // never raises a maximum.
    return 0;
}

// Watches the memory of a service and its workers while it runs: the most they held at once
// (resident), and the highest peak (VmHWM) of the service and of any one worker.
class MemoryWatch {
public:
    // The thread starts in the constructor and works on this object through `this`, so the object
    // has to outlive it; stop() sees to that by joining.
    explicit MemoryWatch(qint64 servicePid) : servicePid(servicePid)
    {
        watcher = std::thread([this] {
            // Resident memory is only seen every 20 ms or so, and a shorter spike can be missed.
            // The peaks come from the kernel's own high-water mark, which does not depend on the
            // moment of sampling as long as the process is still there to be read.
            while (!stopping) {
                sample();
                std::this_thread::sleep_for(20ms);
            }
        });
    }
    // A failed QVERIFY returns from the test early. Joining here covers that path, because
    // destroying a std::thread that is still joinable ends the whole program.
    ~MemoryWatch() { stop(); }
    void stop()
    {
        // The flag has to be set before the join, or the loop would never end. Calling stop()
        // twice is fine: the second call finds nothing to join, which happens whenever a test
        // stops the watch itself and the destructor follows.
        stopping = true;
        if (watcher.joinable())
            watcher.join();
    }

    // These three hold bytes. They are atomic because the watcher thread writes them while the
    // test may read them.
    std::atomic<qint64> mostTogether{0};
    std::atomic<qint64> servicePeak{0};
    std::atomic<qint64> workerPeak{0};

private:
    // Runs on the watcher thread alone, so reading a maximum and storing the larger value cannot
    // lose an update from another thread.
    void sample()
    {
        // Resident memory counts pages shared between processes once for each of them, so the sum
        // is rather too high than too low.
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
    // The function gets x and y between 0 and 1 and first takes their mean. Each round then
    // computes v * v * 0.9 + 0.05, which stays between 0.05 and 0.95, so the value never overflows
    // however many rounds follow. Four operators a round times 200 rounds make the 800.
    QByteArray function = "{ add 0.5 mul";
    for (int i = 0; i < 200; ++i)
        function += " dup mul 0.9 mul 0.05 add";
    // Two copies leave three equal values on the stack, one for each component of DeviceRGB.
    function += " dup dup }";
    // References such as 5 0 R rely on the position in this list: the first string is object 1.
    // Inserting an object means renumbering the ones after it. The shading's matrix stretches its
    // unit square over the whole page, so that every pixel needs the function.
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

// Deflates `block` repeated until `totalBytes`, a piece at a time, between `head` and `tail`.
QByteArray deflatedRepeats(const QByteArray &block, qint64 totalBytes, const QByteArray &head = {},
                           const QByteArray &tail = {})
{
    QByteArray compressed;
    // Zeroed allocator fields make zlib use its own default allocation functions; deflateInit
    // reads them.
    z_stream zip{};
    deflateInit(&zip, Z_BEST_COMPRESSION);
    QByteArray chunk(1 << 16, Qt::Uninitialized);
    // Feeds one piece of input and empties the output buffer until deflate leaves room in it. A
    // completely filled buffer means that more output may be pending, so the loop goes round
    // again.
    const auto pump = [&](const QByteArray &input, int flush) {
        // zlib's input pointer is not const by default, though deflate only reads from it.
        zip.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(input.constData()));
        zip.avail_in = uInt(input.size());
        do {
            zip.next_out = reinterpret_cast<Bytef *>(chunk.data());
            zip.avail_out = uInt(chunk.size());
            deflate(&zip, flush);
            // Only the part that was filled is kept: the buffer's 65536 bytes less what deflate
            // left unused.
            compressed.append(chunk.constData(), chunk.size() - qsizetype(zip.avail_out));
        } while (zip.avail_out == 0);
    };
    pump(head, Z_NO_FLUSH);
    // Whole blocks are written, so the total is rounded up to a multiple of the block size: 10000
    // bytes of an 8192-byte block become 16384.
    for (qint64 written = 0; written < totalBytes; written += block.size())
        pump(block, Z_NO_FLUSH);
    // This call is needed even when `tail` is empty, since Z_FINISH writes out what deflate still
    // holds and the end of the stream.
    pump(tail, Z_FINISH);
    deflateEnd(&zip);
    return compressed;
}

// One page whose content stream inflates to `megabytes` of text-showing operators.
QByteArray textFloodPdf(int megabytes)
{
    const QByteArray line = "(Every line of this page says the same thing again.) Tj 0 -1 Td\n";
    // The line is 64 bytes long, so 16384 of them make exactly 1 MiB and `megabytes` blocks are
    // written. For 400 that is 6,553,600 text operators. Changing the line's length changes the
    // rounding.
    const QByteArray block = line.repeated(16384);
    const QByteArray compressed =
        deflatedRepeats(block, qint64(megabytes) * 1024 * 1024, "BT /F1 1 Tf 10 800 Td\n", "ET\n");
    // /Length is the compressed size, as the stream holds the deflated bytes; the inflated size
    // appears nowhere in the document.
    return assemblePdf({"<< /Type /Catalog /Pages 2 0 R >>",
                        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R"
                        " /Resources << /Font << /F1 5 0 R >> >> >>",
                        "<< /Length " + QByteArray::number(compressed.size()) +
                            " /Filter /FlateDecode >>\nstream\n" + compressed + "\nendstream",
                        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"});
}

// A square RGB image `side` pixels wide, filtered [/FlateDecode /RunLengthDecode]: some kilobytes
// that decode to side * side * 3 bytes.
QByteArray runLengthImagePdf(int side)
{
    // Each pair repeats a zero byte 128 times.
    const QByteArray runs = QByteArray("\x81\x00", 2).repeated(4096);
    // For a side of 20000 this is 1,200,000,000 bytes. The multiplication is done in 64 bits
    // because a larger side would overflow an int.
    const qint64 pixelBytes = qint64(side) * side * 3;
    // Two encoded bytes stand for 128 decoded ones, so 1,200,000,000 pixel bytes need 18,750,000
    // bytes of runs. Those are equal pairs throughout, which deflate shrinks again to very little.
    const QByteArray encoded = deflatedRepeats(runs, pixelBytes / 128 * 2);
    return assemblePdf(
        {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R"
         " /Resources << /XObject << /Im0 5 0 R >> >> >>",
         "<< /Length 31 >>\nstream\nq 612 0 0 792 0 0 cm /Im0 Do Q\n\nendstream",
         "<< /Type /XObject /Subtype /Image /Width " + QByteArray::number(side) + " /Height " +
             QByteArray::number(side) +
             " /ColorSpace /DeviceRGB /BitsPerComponent 8"
             " /Filter [/FlateDecode /RunLengthDecode] /Length " +
             QByteArray::number(encoded.size()) + " >>\nstream\n" + encoded + "\nendstream"});
}

// A PNG of one colour, `side` pixels square: small to send, large to decode.
QByteArray largePlainPng(int side)
{
    // Four bytes a pixel: a side of 5790 takes 134,096,400 bytes once decoded, just under 128 MiB.
    QImage image(side, side, QImage::Format_RGB32);
    image.fill(Qt::white);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "png");
    return png;
}

// `pages` pages that all share one resource dictionary of `objects` small objects.
QByteArray sharedResourcesPdf(int pages, int objects)
{
    // Objects: catalog, page tree, resources, contents, the pages, then the shared objects.
    const int firstPage = 5;
    // With 200 pages, the pages are objects 5 to 204 and the shared objects start at 205.
    const int firstShared = firstPage + pages;
    QByteArray kids;
    for (int page = 0; page < pages; ++page)
        kids += QByteArray::number(firstPage + page) + " 0 R ";
    QByteArray properties = "<< /Properties <<";
    // Gives each shared object a name in the dictionary, /P0 for the first, so that anything
    // walking a page's resources reaches all of them.
    for (int i = 0; i < objects; ++i)
        properties +=
            " /P" + QByteArray::number(i) + ' ' + QByteArray::number(firstShared + i) + " 0 R";
    properties += " >> >>";
    // The order of appending has to match the numbers worked out above: four fixed objects, then
    // the pages, then the shared objects.
    QList<QByteArray> pdf{"<< /Type /Catalog /Pages 2 0 R >>",
                          "<< /Type /Pages /Kids [" + kids + "] /Count " +
                              QByteArray::number(pages) + " >>",
                          properties, "<< /Length 8 >>\nstream\n0 0 m S\n\nendstream"};
    for (int page = 0; page < pages; ++page)
        pdf.append("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R"
                   " /Resources 3 0 R >>");
    // The running number makes each object's content different from the others.
    for (int i = 0; i < objects; ++i)
        pdf.append("<< /Kind /OCMD /N " + QByteArray::number(i) + " >>");
    return assemblePdf(pdf);
}

// Sets the same time and memory limits as the service is started with, and leaves the remaining
// fields of Limits at their defaults. `maxWaiting` is how many jobs may queue once all workers are
// busy.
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

// Qt Test creates one instance and runs the private slots in their declared order, calling a slot
// ending in _data first to fill the rows of its test. The members below are therefore shared by
// all tests, and what one leaves in the service is there for the next.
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
    void identicalPictures_shareOneJobAndTheirPageIsRefusedAtEveryWidth();
    void manyDifferentPictures_areTurnedAwayInsteadOfQueued();
    void finishedJobs_leaveTheirMemoryToTheSystem();
    void pageKeys_followThePageTreeAsItIs_data();
    void pageKeys_followThePageTreeAsItIs();

private:
    QString storedPath(const QByteArray &name, const QByteArray &pdf);

    QTemporaryDir folder;
    ServiceProcess service;
    // Signs the requests sent to `service`. The test that starts a second service needs a user of
    // its own there.
    QByteArray token;
    // Two pages, because the fault test draws the first before the fault and the second after it.
    QByteArray samplePdfBytes;
    QByteArray shadingId;
};

// A failed check in here makes Qt Test skip all the test functions, so they can rely on the
// service running and the token being set.
void TestWorkers::initTestCase()
{
    // Workers inherit it, in this test's own pools and in the service it starts.
    qputenv("CORVANE_WORKER_TEST_FAULTS", "1");
    QVERIFY(folder.isValid());
    samplePdfBytes = samplePdf(QStringLiteral("Workers"), 2);
    // The variable set above has to be in place by now: a process gets its environment when it
    // starts, and later changes here would not reach the service.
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

// Writes the bytes to a file in the test's temporary folder and returns its path, or an empty path
// if it could not be opened or written in full. A name used before is overwritten, as happens with
// each row of a data-driven test.
QString TestWorkers::storedPath(const QByteArray &name, const QByteArray &pdf)
{
    const QString path = folder.filePath(QString::fromLatin1(name));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(pdf) != pdf.size())
        return {};
    // The file is closed as the function returns, which writes out buffered bytes before a worker
    // gets to read them.
    return path;
}

void TestWorkers::faults_endInTheirWorkerWhichIsReplaced_data()
{
    QTest::addColumn<JobKind>("kind");
    QTest::addColumn<Outcome>("outcome");
    QTest::addColumn<qint64>("mostMs");
    const qint64 limitMs = kTimeLimitSeconds * 1000;
    // A second is well below the three-second limit, so a crash has to be noticed as such and not
    // merely when the time runs out.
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
    // With a single worker, the fault hits the very process that drew the first page, and the next
    // page needs its replacement.
    WorkerPool::Limits limits = testLimits(1, 1);
    // Less to fill before the limit, so that a busy machine still gets there within the time.
    limits.memoryBytes = qint64(512) * 1024 * 1024;
    WorkerPool pool(serviceExecutable(), limits);
    // Drawing a page first shows that the worker was in working order, so that the outcome below
    // comes from the fault alone.
    QVERIFY(!pool.drawPage(pdf, 0, 200).isEmpty());
    const std::vector<qint64> before = pool.workerIds();

    QElapsedTimer clock;
    clock.start();
    const WorkerPool::Reply reply = pool.run(kind, {});
    QCOMPARE(reply.outcome, outcome);
    QVERIFY2(clock.elapsed() <= mostMs, qPrintable(QString::number(clock.elapsed())));
    // The worker is gone and a new one draws the next page.
    QVERIFY(pool.workerIds() != before);
    // A process that has ended keeps its /proc entry until its parent collects it, so this also
    // shows that the pool did so.
    QVERIFY(!QFile::exists(QStringLiteral("/proc/%1").arg(before.front())));
    const QImage page = QImage::fromData(pool.drawPage(pdf, 1, 200), "png");
    QCOMPARE(page.width(), 200);
}

void TestWorkers::sandbox_refusesFilesOutsideTheJobSocketsAndProcesses()
{
    const QString outside = storedPath("someone-elses.pdf", samplePdfBytes);
    // The test itself can open the file, so the refusal below comes from the sandbox and not from
    // the file's permissions.
    QVERIFY(QFile(outside).open(QIODevice::ReadOnly));
    WorkerPool pool(serviceExecutable(), testLimits(1, 1));
    // The probe tries each forbidden action inside the worker and reports the results as text. It
    // ends as Done even though its attempts are refused.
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
    // One worker and one waiting place: the third job is the first that finds no room.
    WorkerPool pool(serviceExecutable(), testLimits(1, 1));
    // True only when the pool throws Busy. A job that was taken and then failed, even by running
    // over time, counts as not turned away.
    const auto turnedAway = [&](JobKind kind) {
        try {
            pool.run(kind, {});
            return false;
        } catch (const CpuGate::Busy &) {
            return true;
        }
    };
    // The async policy forces a thread at once; a deferred call would not start until get(). The
    // future waits for its thread when destroyed, and being declared after the pool it goes first,
    // even if a check returns early.
    auto running = std::async(std::launch::async, [&] { return pool.run(JobKind::TestSpin, {}); });
    // The first job must hold the worker before the second is sent, or the two could swap places.
    // The wait for the queue below has the same reason.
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
    // _exit ends the child without running the exit handlers or flushing the buffers it copied
    // from the test process.
    if (ended == 0)
        ::_exit(0);
    QVERIFY(ended > 0);
    // Until the child is collected its id still belongs to an existing process, and the folder
    // would not count as abandoned.
    QCOMPARE(::waitpid(ended, nullptr, 0), ended);
    const QString abandoned =
        QDir::temp().filePath(QStringLiteral("corvane-worker-%1-test").arg(ended));
    const QString running =
        QDir::temp().filePath(QStringLiteral("corvane-worker-%1-test").arg(service.processId()));
    // A folder inside makes the abandoned one non-empty, so removing it takes a recursive removal.
    QVERIFY(QDir().mkpath(abandoned + QLatin1String("/fontconfig")));
    QVERIFY(QDir().mkpath(running));

    // Nothing is asked of this pool: the clearing away happens as it is constructed. The folder
    // carrying the id of the running service must survive it.
    const WorkerPool pool(serviceExecutable(), testLimits(1, 1));
    QVERIFY(!QFile::exists(abandoned));
    QVERIFY(QFile::exists(running));
    QVERIFY(QDir(running).removeRecursively());
}

// Rows whose outcome depends on the machine's speed accept both a success and a 422. The others
// demand the refusal, since their work cannot fit the limits.
void TestWorkers::hostileRequests_answerWithinTheLimitWhileListsStayQuick_data()
{
    QTest::addColumn<QByteArray>("pdf");
    // "GET suffix", "POST operation", "FILE operation?query" with `upload` as its file, or
    // "UPLOAD" for the upload of `pdf` itself.
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("upload");
    QTest::addColumn<QByteArray>("ifNoneMatch");
    // The answers that count as handled; a 422 must name `namedLimit`.
    QTest::addColumn<QList<int>>("statuses");
    QTest::addColumn<QByteArray>("namedLimit");

    const QByteArray shading = slowShadingPdf();
    QTest::newRow("a function shading drawn at the largest width")
        << shading << QByteArray("GET /preview/0?w=2400") << QByteArray() << QByteArray()
        << QList<int>{422} << QByteArray("time limit");
    const QByteArray flood = textFloodPdf(400);
    QTest::newRow("text that inflates to 400 MB")
        << flood << QByteArray("GET /text") << QByteArray() << QByteArray() << QList<int>{422}
        << QByteArray("limit");
    QTest::newRow("the same text converted to a Word file")
        << flood << QByteArray("GET /convert?to=docx") << QByteArray() << QByteArray()
        << QList<int>{422} << QByteArray("limit");
    // Decoded, the picture would take 1,200,000,000 bytes, more than the 768 MiB a worker may
    // hold.
    QTest::newRow("an image past the inflation cap, compressed")
        << runLengthImagePdf(20000) << QByteArray("POST compress") << QByteArray() << QByteArray()
        << QList<int>{422} << QByteArray("limit");
    QTest::newRow("a 5790 x 5790 picture placed on a page")
        << samplePdf(QStringLiteral("Image"), 1)
        << QByteArray("FILE add-image?page=0&x=10&y=10&w=100&h=100") << largePlainPng(5790)
        << QByteArray() << QList<int>{200, 422} << QByteArray("limit");
    // 150,000 objects under one dictionary are read within the time limit on a quiet machine and
    // past it on a busy one: taken or turned away, the upload is answered within the limit.
    QTest::newRow("an upload whose pages share 150,000 resources")
        << sharedResourcesPdf(200, 150000) << QByteArray("UPLOAD") << QByteArray() << QByteArray()
        << QList<int>{201, 422} << QByteArray("time limit");
    // The star matches any current version of the page, so success here is a 304 that carries no
    // picture.
    QTest::newRow("page keys of pages sharing 15,000 resources")
        << sharedResourcesPdf(200, 15000) << QByteArray("GET /preview/7?w=120") << QByteArray()
        << QByteArray("*") << QList<int>{304, 422} << QByteArray("limit");
    const QByteArray unbounded =
        readFile(testDataPath("hostile/text-extraction-unbounded_bomb_giant.pdf"));
    QTest::newRow("real-world text that took minutes to extract")
        << unbounded << QByteArray("GET /text") << QByteArray() << QByteArray()
        << QList<int>{200, 422} << QByteArray("limit");
    QTest::newRow("the same page's picture")
        << unbounded << QByteArray("GET /preview/0") << QByteArray() << QByteArray()
        << QList<int>{200, 422} << QByteArray("limit");
}

// Sends the costly request from a second thread and, until it is answered, keeps asking for the
// document list from this one. Status, duration, slowest list and memory are checked afterwards.
void TestWorkers::hostileRequests_answerWithinTheLimitWhileListsStayQuick()
{
    QFETCH(QByteArray, pdf);
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, upload);
    QFETCH(QByteArray, ifNoneMatch);
    QFETCH(QList<int>, statuses);
    QFETCH(QByteArray, namedLimit);
    const std::unique_ptr<httplib::Client> client = service.client();
    QByteArray id;
    // For an upload the sending itself is measured, so nothing is stored beforehand and `id` stays
    // empty until the answer is read.
    if (request != "UPLOAD") {
        id = idOf(uploadPdf(*client, token, QStringLiteral("hostile.pdf"), pdf));
        QVERIFY(!id.isEmpty());
    }

    // The kernel's peak covers a process's whole life, so the peaks checked below include what
    // earlier rows and tests made the same processes hold.
    MemoryWatch memory(service.processId());
    QElapsedTimer clock;
    clock.start();
    auto hostile = std::async(std::launch::async, [&] {
        const std::unique_ptr<httplib::Client> own = service.client();
        // A read timeout far beyond the limit lets a late answer arrive and fail the duration
        // check with its real time.
        own->set_read_timeout(60, 0);
        // "GET /preview/0?w=2400" splits into "GET" and "/preview/0?w=2400". "UPLOAD" has no space
        // and is recognised by its whole text before method or target are looked at.
        const qsizetype space = request.indexOf(' ');
        const QByteArray method = request.left(space);
        const QByteArray target = request.mid(space + 1);
        const auto send = [&] {
            if (request == "UPLOAD")
                return uploadPdf(*own, token, QStringLiteral("hostile.pdf"), pdf);
            if (method == "POST")
                return postOperation(*own, token, id, target);
            // The targets of FILE rows have no leading slash, unlike those of GET rows, so it is
            // added here.
            if (method == "FILE")
                return postFile(*own, token, documentPath(id, '/' + target), upload,
                                QStringLiteral("picture.png"));
            httplib::Headers headers = bearer(token);
            if (!ifNoneMatch.isEmpty())
                headers.emplace("If-None-Match", ifNoneMatch.toStdString());
            return own->Get(documentPath(id, target), headers);
        };
        const httplib::Result result = send();
        // Without an answer there is no body to read, and an empty string takes its place.
        return std::make_pair(statusOf(result), result ? result->body : std::string());
    });
    qint64 slowestList = 0;
    int lists = 0;
    // A wait of zero only asks whether the answer is there. If a check in the loop fails and
    // returns, the future's destructor still waits for the request.
    while (hostile.wait_for(0s) != std::future_status::ready) {
        QElapsedTimer listClock;
        listClock.start();
        const httplib::Result list = client->Get("/api/pdf/list", bearer(token));
        QCOMPARE(statusOf(list), 200);
        slowestList = std::max(slowestList, listClock.elapsed());
        ++lists;
        // Pauses between lists, but ends as soon as the answer arrives, so the pause does not
        // lengthen the measured time. A list request still under way does count into it.
        hostile.wait_for(100ms);
    }
    const qint64 answeredMs = clock.elapsed();
    const auto [status, body] = hostile.get();
    // Stopping the watch first keeps the figures the same in the log line and in the checks.
    memory.stop();

    qInfo("%d in %lld ms: %.200s; slowest list %lld ms; at most %lld MB together, service peak "
          "%lld MB, worker peak %lld MB",
          status, answeredMs, body.c_str(), slowestList, qint64(memory.mostTogether >> 20),
          qint64(memory.servicePeak >> 20), qint64(memory.workerPeak >> 20));
    QVERIFY2(statuses.contains(status), qPrintable(QString::number(status)));
    if (status == 422)
        QVERIFY2(QByteArray::fromStdString(body).contains(namedLimit), body.c_str());
    // An upload's 13 MB are received and written to disk before any PDF work starts.
    const qint64 receivingMs = request == "UPLOAD" ? 1500 : 0;
    // 4000 ms for most rows, 5500 ms for the upload.
    QVERIFY2(answeredMs <= kTimeLimitSeconds * 1000 + 1000 + receivingMs,
             qPrintable(QString::number(answeredMs)));
    QVERIFY2(slowestList <= kListAnswerMs, qPrintable(QString::number(slowestList)));
    QVERIFY2(memory.mostTogether < kMemoryCeiling,
             qPrintable(QString::number(memory.mostTogether >> 20)));
    // The service process alone may take half the ceiling, 768 MiB.
    QVERIFY2(memory.servicePeak < kMemoryCeiling / 2,
             qPrintable(QString::number(memory.servicePeak >> 20)));
    QVERIFY2(memory.workerPeak <= kWorkerMemoryMb * 1024 * 1024,
             qPrintable(QString::number(memory.workerPeak >> 20)));
    // An accepted upload has created a document; its id is needed to delete it, as the other rows
    // do with theirs. After a refusal `id` stays empty and nothing is deleted.
    if (request == "UPLOAD" && status == 201)
        id = QJsonDocument::fromJson(QByteArray::fromStdString(body))["id"].toString().toLatin1();
    if (!id.isEmpty())
        QCOMPARE(statusOf(client->Delete(documentPath(id), bearer(token))), 204);
}

void TestWorkers::identicalPictures_shareOneJobAndTheirPageIsRefusedAtEveryWidth()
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
        // The threads use `path` by reference. It is declared before the futures, which wait for
        // their threads when destroyed, so it outlives them.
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
        // Adds one for each 422. Refusals for being busy are accepted but not enough: at least one
        // request must have learned that the page itself is too costly.
        refused += status == 422;
    }
    QVERIFY(refused > 0);
    // All twelve share one allowance of 4000 ms; one after the other at three seconds each, they
    // would need 36 seconds.
    QVERIFY2(clock.elapsed() <= kTimeLimitSeconds * 1000 + 1000,
             qPrintable(QString::number(clock.elapsed())));

    // The refusal is kept for the page: asking again, at any width, costs nothing.
    for (const char *width : {"2399", "120", "760"}) {
        clock.restart();
        const httplib::Result again =
            client->Get(documentPath(id, QByteArray("/preview/0?w=") + width), bearer(token));
        QCOMPARE(statusOf(again), 422);
        QVERIFY(jsonOf(again).value("detail").toString().contains(QLatin1String("time limit")));
        QVERIFY2(clock.elapsed() < 1000, width);
    }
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
        // `i` is copied because the loop goes on changing it while the threads run; the rest is
        // shared by reference.
        answers.push_back(std::async(std::launch::async, [&, i] {
            const std::unique_ptr<httplib::Client> own = service.client();
            own->set_read_timeout(60, 0);
            // Widths 2000 to 2029, so no two requests ask for the same picture.
            const httplib::Result result = own->Get(
                documentPath(id, "/preview/0?w=" + QByteArray::number(2000 + i)), bearer(token));
            return std::make_pair(statusOf(result), result && result->has_header("Retry-After"));
        }));
    }
    QElapsedTimer listClock;
    listClock.start();
    // Sent while the thirty requests are under way, to show that signed-in lists do not queue
    // behind them.
    QCOMPARE(statusOf(client->Get("/api/pdf/list", bearer(token))), 200);
    QVERIFY2(listClock.elapsed() <= kListAnswerMs,
             qPrintable(QString::number(listClock.elapsed())));

    int busy = 0;
    for (auto &answer : answers) {
        const auto [status, retryAfter] = answer.get();
        QVERIFY2(status == 422 || status == 503, qPrintable(QString::number(status)));
        if (status == 503) {
            // A busy answer has to tell the client when to try again.
            QVERIFY(retryAfter);
            ++busy;
        }
    }
    QVERIFY(busy > 0);
    QVERIFY2(clock.elapsed() <= kTimeLimitSeconds * 1000 + 1000,
             qPrintable(QString::number(clock.elapsed())));
}

// Defines main(), which runs the slots of one TestWorkers. The moc output is included because a
// class with Q_OBJECT is declared in this source file. The functions defined further down are run
// as well, since the class declares them.
QTEST_MAIN(TestWorkers)
#include "tst_workers.moc"

void TestWorkers::finishedJobs_leaveTheirMemoryToTheSystem()
{
    // Reading the file takes longer than this test's usual service allows.
    ServiceProcess patient;
    // Started without arguments, so the service's own default limits apply.
    QVERIFY(patient.start());
    const QByteArray owner = patient.newSignedInUser("patient@example.com");
    const std::unique_ptr<httplib::Client> client = patient.client();
    const QByteArray pdf =
        readFile(testDataPath("hostile/memory-blowup-32k-annotations_bug1978317.pdf"));
    QVERIFY(!pdf.isEmpty());
    // Refused or taken, reading it took a worker past 256 MB.
    QVERIFY(statusOf(uploadPdf(*client, owner, QStringLiteral("annotations.pdf"), pdf)) != 0);
    qint64 highestPeak = 0;
    // The high-water mark stays after memory is given back, so it can still be read once the
    // upload has been answered.
    for (qint64 worker : childrenOf(patient.processId()))
        highestPeak = std::max(highestPeak, statusField(worker, "VmHWM:"));
    // Without this check the one below would pass trivially for a worker that never needed much
    // memory.
    QVERIFY2(highestPeak > 256LL * 1024 * 1024, qPrintable(QString::number(highestPeak >> 20)));

    const auto largestResident = [&] {
        qint64 largest = 0;
        for (qint64 worker : childrenOf(patient.processId()))
            largest = std::max(largest, statusField(worker, "VmRSS:"));
        return largest;
    };
    // Checked repeatedly, since memory may be given back shortly after the answer. The children
    // are listed anew each time, so a worker that was replaced counts with its successor.
    QTRY_VERIFY2(largestResident() < 128LL * 1024 * 1024,
                 qPrintable(QString::number(largestResident() >> 20)));
}

void TestWorkers::pageKeys_followThePageTreeAsItIs_data()
{
    QTest::addColumn<QByteArray>("branchCount");
    // The branch really holds two pages, so only this row's count is true; the last row leaves the
    // entry out altogether.
    QTest::newRow("counts that add up") << QByteArray("/Count 2");
    QTest::newRow("a branch that overstates its pages") << QByteArray("/Count 5");
    QTest::newRow("a branch without a count") << QByteArray();
}

void TestWorkers::pageKeys_followThePageTreeAsItIs()
{
    QFETCH(QByteArray, branchCount);
    // Pages of different sizes: the first two under a branch, the third beside it.
    const QString path = storedPath(
        "tree.pdf",
        assemblePdf({"<< /Type /Catalog /Pages 2 0 R >>",
                     "<< /Type /Pages /Kids [3 0 R 6 0 R] /Count 3 >>",
                     "<< /Type /Pages /Parent 2 0 R /Kids [4 0 R 5 0 R] " + branchCount + " >>",
                     "<< /Type /Page /Parent 3 0 R /MediaBox [0 0 100 110] >>",
                     "<< /Type /Page /Parent 3 0 R /MediaBox [0 0 200 210] >>",
                     "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 310] >>"}));
    WorkerPool pool(serviceExecutable(), testLimits(1, 1));
    // Page 2 comes first, as reaching it means passing the whole branch. Anyone trusting a count
    // of 5 would look for it inside the branch, which has only pages 0 and 1.
    for (int page : {2, 0, 1}) {
        const std::optional<PageKey> key = pool.pageKey(path, page);
        QVERIFY(key);
        // The size tells which page was found: index 1 must give 200 x 210, the second page's box.
        QCOMPARE(key->visibleSize, QSize(100 * (page + 1), 100 * (page + 1) + 10));
        QVERIFY(!key->digest.isEmpty());
    }
    // Three pages have the indexes 0 to 2, so 3 yields no key, even where the branch claims more
    // pages.
    QVERIFY(!pool.pageKey(path, 3));
}
