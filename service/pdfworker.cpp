/*
 * Runs a worker process that takes PDF jobs from a socket one at a time and answers each before it
 * reads the next. Start-up comes in a fixed order: descriptors and environment, then the sandbox,
 * then signal handlers, then the job loop. A job arrives as a header, a document key, an argument
 * and up to two descriptors; the worker object picks the method for its kind, and the outcome and
 * bytes go back over the same socket. Opened documents and engines stay in that object between
 * jobs, so repeated work on one document skips the opening. Running out of memory or a fatal
 * signal still produces a last reply before the process ends.
 */
#include "pdfworker.h"

#include "deadline.h"
#include "editjobs.h"
#include "pageimages.h"
#include "pagekeys.h"
#include "pageocr.h"
#include "pagewords.h"
#include "pdfedit.h"
#include "pdfimport.h"
#include "sandbox.h"
#include "workerprotocol.h"

#include <QByteArray>
#include <QDataStream>
#include <QFile>
#include <QGuiApplication>
#include <QString>
#include <QStringList>

#include <poppler-qt6.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <list>
#include <malloc.h>
#include <memory>
#include <new>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace WorkerProtocol;

namespace {

// Room that must still be free for a failure not to count as running out of memory.
constexpr size_t kMemoryProbeBytes = 32 * 1024 * 1024;

bool addressSpaceExhausted()
{
    // Asks for address space without touching it, so the probe costs no real memory. It is a plain
    // system call that leaves the heap alone, which matters because the signal handler calls it
    // when the heap may be damaged.
    void *probe = ::mmap(nullptr, kMemoryProbeBytes, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (probe == MAP_FAILED)
        return true;
    ::munmap(probe, kMemoryProbeBytes);
    return false;
}

// A fatal signal still tells the service whether the job ran out of memory (the libraries abort
// when an allocation fails) before the worker ends.
void onFatalSignal(int signal)
{
    // The last field is the number of bytes that follow, as in sendReply(); zero means that the
    // header is the whole answer.
    const ReplyHeader reply{addressSpaceExhausted() ? Outcome::OverMemory : Outcome::Crashed, 0, 0};
    (void)::send(kChannelFd, &reply, sizeof(reply), MSG_NOSIGNAL);
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

void catchFatalSignals()
{
    // A stack overflow leaves no room for a handler on the normal stack, so the handler gets one
    // of its own. It is static because it must outlive this function.
    static char alternateStack[64 * 1024];
    stack_t stack{};
    stack.ss_sp = alternateStack;
    stack.ss_size = sizeof(alternateStack);
    ::sigaltstack(&stack, nullptr);
    struct sigaction action {};
    action.sa_handler = onFatalSignal;
    // SA_RESETHAND restores the default action on entry, so the same signal raised again inside
    // the handler ends the process instead of looping.
    action.sa_flags = SA_ONSTACK | SA_RESETHAND;
    for (int signal : {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE})
        ::sigaction(signal, &action, nullptr);
}

// Processor time is the second limit besides the service's clock: the job may use its time
// limit and a second more from now.
void limitProcessorTime(std::chrono::milliseconds limit)
{
    rusage used{};
    ::getrusage(RUSAGE_SELF, &used);
    // The kernel counts processor time over the whole life of the process, so what earlier jobs
    // used is added first. The limit is rounded up to whole seconds, and the 2 makes up for the
    // fractions dropped from user and system time. With 3 s and 1 s used and a limit of 1500 ms: 4
    // + 2 + 2 = 8.
    const rlim_t seconds = rlim_t(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
                           rlim_t((limit.count() + 999) / 1000) + 2;
    rlimit cpu{};
    ::getrlimit(RLIMIT_CPU, &cpu);
    // Only the soft limit moves, and never above the hard one, so the next job can raise it again.
    cpu.rlim_cur = std::min(seconds, cpu.rlim_max);
    ::setrlimit(RLIMIT_CPU, &cpu);
}

struct Result {
    // The default is a failure: every `return {}` below answers Unreadable with no bytes.
    Outcome outcome = Outcome::Unreadable;
    QByteArray bytes;
};

// Stamped text, and the picture of a redacted page, are drawn with Qt's painter, which needs an
// application and a platform. Only the workers that stamp or redact make one, on their
// first such job, and keep it.
void makeApplication()
{
    // QGuiApplication keeps references to the count and the array, so they must live as long as
    // the application does; hence static.
    static int argumentCount = 1;
    static char name[] = "corvane-pdf-worker";
    static char *arguments[] = {name, nullptr};
    static std::unique_ptr<QGuiApplication> application;
    if (!application) {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        application = std::make_unique<QGuiApplication>(argumentCount, arguments);
    }
}

class Worker {
public:
    explicit Worker(bool testFaults) : testFaults(testFaults) {}

    // The deadline starts here, once the job has been received in full. An import is not given it
    // and is held by the processor time limit that the main loop sets.
    Result run(const JobHeader &job, const QByteArray &documentKey, const QByteArray &argument,
               int input, int output)
    {
        const Deadline deadline{std::chrono::milliseconds(job.milliseconds)};
        switch (job.kind) {
        case JobKind::DrawPage:
            return drawPage(documentKey, input, job.page, job.width, deadline);
        case JobKind::PageTexts:
            return pageTexts(documentKey, input, deadline);
        case JobKind::PageWords:
            return pageWords(documentKey, input, deadline);
        case JobKind::OcrPage:
            return ocrPage(documentKey, input, job.page, deadline);
        case JobKind::PageKey:
            return pageKey(documentKey, input, job.page, deadline);
        case JobKind::EditPdf:
            return edit(argument, input, output, deadline);
        case JobKind::ImportPdf:
            return importUpload(argument, input, output);
        case JobKind::TestCrash:
        case JobKind::TestSpin:
        case JobKind::TestAllocate:
        case JobKind::TestProbe:
            if (testFaults)
                return testFault(job.kind, argument);
            // Test jobs without the test setting end here, and get the same answer as an
            // unreadable document.
            break;
        }
        return {};
    }

private:
    // Returns the document for this key, opening it from `input` unless it is the one already
    // open. The pointer is borrowed: the next call with another key destroys what it points to.
    // Null when there is no descriptor or the file does not open.
    Poppler::Document *documentFor(const QByteArray &documentKey, int input)
    {
        // A hit does not look at `input`, so a job for the open document needs no descriptor.
        if (document && openKey == documentKey)
            return document.get();
        // The document goes before the file it was opened on. Clearing the key as well leaves
        // nothing half open if a step below fails.
        document.reset();
        file.reset();
        openKey.clear();
        if (input < 0)
            return nullptr;
        auto opened = std::make_unique<QFile>();
        // The main loop closes `input` after the job, while this file stays open for later ones,
        // so it gets a duplicate that it closes itself.
        if (!opened->open(::dup(input), QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
            return nullptr;
        document = PageImages::openDocument(opened.get());
        if (!document)
            return nullptr;
        // Kept only once the document has opened, so a failed attempt is tried afresh by the next
        // job.
        file = std::move(opened);
        openKey = documentKey;
        return document.get();
    }

    Result drawPage(const QByteArray &documentKey, int input, int page, int width,
                    const Deadline &deadline)
    {
        Poppler::Document *pdf = documentFor(documentKey, input);
        if (!pdf)
            return {};
        const PageImages::Drawn drawn = PageImages::drawPage(*pdf, page, width, deadline);
        if (drawn.overTime)
            return {Outcome::OverTime, {}};
        // An empty picture does not say why drawing failed; the memory probe tells the two causes
        // apart.
        if (drawn.png.isEmpty())
            return {addressSpaceExhausted() ? Outcome::OverMemory : Outcome::Unreadable, {}};
        return {Outcome::Done, drawn.png};
    }

    Result pageTexts(const QByteArray &documentKey, int input, const Deadline &deadline)
    {
        Poppler::Document *pdf = documentFor(documentKey, input);
        if (!pdf)
            return {};
        const std::optional<QStringList> pages = PageImages::readPageTexts(*pdf, deadline);
        if (!pages)
            return {Outcome::OverTime, {}};
        QByteArray bytes;
        QDataStream stream(&bytes, QIODevice::WriteOnly);
        stream << *pages;
        return {Outcome::Done, bytes};
    }

    Result pageWords(const QByteArray &documentKey, int input, const Deadline &deadline)
    {
        Poppler::Document *pdf = documentFor(documentKey, input);
        if (!pdf)
            return {};
        const std::optional<QList<PageWords>> pages = readDocumentWords(*pdf, deadline);
        if (!pages)
            return {Outcome::OverTime, {}};
        return {Outcome::Done, encodeDocumentWords(*pages)};
    }

    Result ocrPage(const QByteArray &documentKey, int input, int page, const Deadline &deadline)
    {
        Poppler::Document *pdf = documentFor(documentKey, input);
        if (!pdf)
            return {};
        // The engine is made by the first OCR job and kept for the following ones, whatever their
        // document.
        if (!ocr)
            ocr = std::make_unique<PageOcr>();
        const std::optional<PageWords> words = ocr->read(*pdf, page, deadline);
        // No words can mean a failure or lack of time, so the deadline decides which one is
        // reported.
        if (!words)
            return {deadline.passed() ? Outcome::OverTime : Outcome::Unreadable, {}};
        return {Outcome::Done, encodeWords(*words)};
    }

    Result pageKey(const QByteArray &documentKey, int input, int page, const Deadline &deadline)
    {
        // The key reader is cached apart from the Poppler document, under its own key, so the two
        // may belong to different documents.
        if (!keys || keysKey != documentKey) {
            keys.reset();
            keysKey.clear();
            if (input < 0)
                return {};
            keys = std::make_unique<PageKeyReader>(input);
            keysKey = documentKey;
        }
        bool overTime = false;
        const std::optional<PageKey> key = keys->keyOf(page, deadline, &overTime);
        if (overTime)
            return {Outcome::OverTime, {}};
        if (!key)
            return {};
        return {Outcome::Done, key->toBytes()};
    }

    Result edit(const QByteArray &argument, int input, int output, const Deadline &deadline)
    {
        const std::optional<EditJob> job = EditJob::fromBytes(argument);
        if (!job || input < 0 || output < 0)
            return {};
        if (job->kind == EditJob::Kind::AddText || job->kind == EditJob::Kind::Watermark ||
            job->kind == EditJob::Kind::Redact)
            makeApplication();
        try {
            return {Outcome::Done,
                    runEditJob(*job, input, output, qEnvironmentVariable("TMPDIR"), deadline)
                        .toBytes()};
        } catch (const EditOverTime &) {
            // Other exceptions leave this method: bad_alloc is answered in pdfWorkerMain(), and
            // one that nobody catches ends in abort(), which onFatalSignal() answers.
            return {Outcome::OverTime, {}};
        }
    }

    // The argument is the page maximum as decimal text, such as "500"; an empty one fails the
    // conversion. A refused upload still counts as Done, because the refusal and its status travel
    // inside the returned bytes.
    static Result importUpload(const QByteArray &argument, int input, int output)
    {
        bool ok = false;
        const int maxPages = argument.toInt(&ok);
        if (!ok || input < 0 || output < 0)
            return {};
        return {Outcome::Done, importPdfFile(input, output, maxPages).toBytes()};
    }

    static Result testFault(JobKind kind, const QByteArray &argument)
    {
        if (kind == JobKind::TestCrash)
            std::abort();
        if (kind == JobKind::TestSpin) {
            // The volatile counter makes each turn a side effect, so the compiler may not drop the
            // endless loop.
            for (volatile quint64 turn = 0;; turn = turn + 1) {
            }
        }
        if (kind == JobKind::TestAllocate) {
            // Holding each block keeps memory growing until an allocation fails, and filling it
            // makes the pages really used.
            std::list<QByteArray> held;
            for (;;)
                held.emplace_back(16 * 1024 * 1024, 'x');
        }
        // What the sandbox lets through: a file outside the job, the private folder, sockets.
        const auto outcome = [](bool done) {
            // Reads errno, so it must run before another call can change it. A refusal is reported
            // by name, for example "EACCES".
            return done ? QByteArray("allowed") : QByteArray(strerrorname_np(errno));
        };
        QByteArray report;
        const int outside = ::open(argument.constData(), O_RDONLY | O_CLOEXEC);
        report += "open outside: " + outcome(outside >= 0) + '\n';
        if (outside >= 0)
            ::close(outside);
        const QByteArray privatePath = qgetenv("TMPDIR") + "/probe";
        const int inside = ::open(privatePath.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        report += "write private: " + outcome(inside >= 0) + '\n';
        if (inside >= 0)
            ::close(inside);
        for (const auto &[name, family] :
             {std::pair("inet", AF_INET), std::pair("unix", AF_UNIX)}) {
            const int socket = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
            report += QByteArray("socket ") + name + ": " + outcome(socket >= 0) + '\n';
            if (socket >= 0)
                ::close(socket);
        }
        const pid_t child = ::fork();
        // _exit() ends the child without running the exit handlers or flushing the buffers it
        // copied from the worker.
        if (child == 0)
            ::_exit(0);
        report += "fork: " + outcome(child > 0) + '\n';
        return {Outcome::Done, report};
    }

    const bool testFaults;
    // Names the document held in `document`; empty while none is open.
    QByteArray openKey;
    // Declared before `document`, so that destruction, which runs in reverse, ends the document
    // first.
    std::unique_ptr<QFile> file;
    std::unique_ptr<Poppler::Document> document;
    std::unique_ptr<PageOcr> ocr;
    QByteArray keysKey;
    std::unique_ptr<PageKeyReader> keys;
};

// The size goes first so that the receiver knows how much to read. False means that the channel
// failed, and the main loop then ends the worker.
bool sendReply(const Result &result)
{
    const ReplyHeader reply{result.outcome, 0, quint64(result.bytes.size())};
    return sendAll(kChannelFd, &reply, sizeof(reply)) &&
           sendAll(kChannelFd, result.bytes.constData(), size_t(result.bytes.size()));
}

} // namespace

// Returns 1 when the sandbox cannot be set up, before any job is read, and 0 when the channel ends
// or after a job ran out of memory.
int pdfWorkerMain(const QString &privateFolder, qint64 memoryBytes)
{
    // Nothing but the socket is inherited: not the service's listening socket, its database or
    // its log. Standard output belongs to the service.
    ::close_range(kChannelFd + 1, ~0U, 0);
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    const QByteArray folder = privateFolder.toLocal8Bit();
    ::setenv("TMPDIR", folder.constData(), 1);
    ::setenv("HOME", folder.constData(), 1);
    ::setenv("XDG_CACHE_HOME", folder.constData(), 1);
    // Tesseract's threads would compete with the other workers for the same cores.
    ::setenv("OMP_THREAD_LIMIT", "1", 1);
    ::setenv("XDG_RUNTIME_DIR", folder.constData(), 1);
    const bool testFaults = qEnvironmentVariable("CORVANE_WORKER_TEST_FAULTS") == "1";

    const SandboxResult sandbox = enterSandbox(privateFolder, memoryBytes);
    if (!sandbox.ok) {
        std::cerr << "corvane-service: PDF worker: " << sandbox.note.toStdString() << std::endl;
        return 1;
    }
    // A note can come with a working sandbox too; it is logged and the worker carries on.
    if (!sandbox.note.isEmpty())
        std::cerr << "corvane-service: PDF worker: " << sandbox.note.toStdString() << std::endl;
    catchFatalSignals();
    Poppler::setDebugErrorFunction([](const QString &, const QVariant &) {}, QVariant());

    Worker worker(testFaults);
    for (;;) {
        JobHeader job{};
        int input = -1;
        if (!receiveWithDescriptor(kChannelFd, &job, sizeof(job), &input))
            return 0;
        // The header gives both lengths, and the key comes before the argument; reading them in
        // another order would mix up the two.
        QByteArray documentKey(qsizetype(job.documentKeyBytes), Qt::Uninitialized);
        QByteArray argument(qsizetype(job.argumentBytes), Qt::Uninitialized);
        if (!receiveAll(kChannelFd, documentKey.data(), size_t(documentKey.size())) ||
            !receiveAll(kChannelFd, argument.data(), size_t(argument.size())))
            return 0;
        int output = -1;
        // On a stream socket a descriptor has to travel beside at least one byte of data. This is
        // that byte, and its value is not used.
        char marker = 0;
        if (job.withOutput && !receiveWithDescriptor(kChannelFd, &marker, 1, &output))
            return 0;
        limitProcessorTime(std::chrono::milliseconds(job.milliseconds));
        Result result;
        try {
            result = worker.run(job, documentKey, argument, input, output);
        } catch (const std::bad_alloc &) {
            // What is left after a failed allocation is not worth trusting: answer and end.
            sendReply({Outcome::OverMemory, {}});
            return 0;
        }
        // The worker outlives many jobs, so descriptors left open here would pile up.
        if (input >= 0)
            ::close(input);
        if (output >= 0)
            ::close(output);
        if (!sendReply(result))
            return 0;
        // What the job freed goes back to the system while the worker waits: a job that read a
        // large file leaves many small blocks free inside the heap, which the allocator would
        // otherwise keep for as long as the worker lives.
        result = {};
        ::malloc_trim(0);
    }
}
