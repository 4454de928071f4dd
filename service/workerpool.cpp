/*
 * Runs PDF jobs in a fixed number of child processes, so that a crash or an overrun ends a child
 * and not the service. Calls such as drawPage and edit go through run, which acquires an idle
 * worker, lets perform exchange a request and a reply over its socket, and gives it back through
 * release. A worker with a pid below 0 has no process, and release replaces it. The mutex covers
 * idle, busyIds and waiting, while the job itself runs unlocked. Callers get a result or an
 * exception.
 */
#include "workerpool.h"

#include "cpugate.h"
#include "requestrefused.h"

#include <QDataStream>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

using namespace WorkerProtocol;

namespace {

// A worker that stops within its time limit answers by itself; the service kills it this much
// later, so that the answer still comes within the limit and a second.
constexpr std::chrono::milliseconds kKillGrace{500};
// The most a job may send back: the service holds it, and turns text into files.
constexpr quint64 kMaxResultBytes = 64 * 1024 * 1024;

// removeAbandonedFolders reads the process id as the third part between hyphens, so the prefix
// must keep exactly two of them.
const char kFolderPrefix[] = "corvane-worker-";

// Private folders are removed with their workers, but not when the service itself was killed:
// those of services that no longer run go when the next one starts.
void removeAbandonedFolders()
{
    QDir temporary(QDir::tempPath());
    const QStringList folders = temporary.entryList(
        {QLatin1String(kFolderPrefix) + QLatin1Char('*')}, QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &name : folders) {
        const qint64 owner = name.section(QLatin1Char('-'), 2, 2).toLongLong();
        const QFileInfo folder(temporary.filePath(name));
        // A name without a number yields 0 and is left alone, as is a folder whose number belongs
        // to a running process. Other users may share the temporary directory, so the folder must
        // also be this user's own and not a link.
        if (owner > 0 && !QFile::exists(QStringLiteral("/proc/%1").arg(owner)) &&
            folder.ownerId() == ::getuid() && !folder.isSymLink())
            QDir(folder.filePath()).removeRecursively();
    }
}

QString secondsText(std::chrono::milliseconds limit)
{
    // Rounds up: 1500 ms gives 2, and so does 2000 ms.
    return QString::number((limit.count() + 999) / 1000);
}

} // namespace

// pid and channel are -1 while there is no process. documentKey is the path of the last job sent,
// by which acquire matches workers. The folder is deleted with this object, so the process has to
// be ended first.
struct WorkerPool::Worker {
    pid_t pid = -1;
    int channel = -1;
    QString documentKey;
    std::unique_ptr<QTemporaryDir> privateFolder;
};

WorkerPool::WorkerPool(const QString &program, const Limits &limits)
    : program(QFile::encodeName(program)), settings(limits)
{
    removeAbandonedFolders();
    // Sets up one worker even when the settings ask for 0, as jobs would otherwise wait for
    // nothing.
    for (int i = 0; i < std::max(1, settings.workers); ++i)
        idle.push_back(start());
}

WorkerPool::~WorkerPool()
{
    std::unique_lock lock(mutex);
    // Jobs still running return their workers first.
    freed.wait(lock, [&] { return busyIds.empty(); });
    for (const std::unique_ptr<Worker> &worker : idle)
        end(*worker, true);
}

// A failed start is not reported: the worker comes back with pid -1 and joins the pool like the
// others. The job that gets it ends as Crashed, and release then tries a new start.
std::unique_ptr<WorkerPool::Worker> WorkerPool::start() const
{
    auto worker = std::make_unique<Worker>();
    worker->privateFolder =
        std::make_unique<QTemporaryDir>(QStringLiteral("%1/%2%3-XXXXXX")
                                            .arg(QDir::tempPath(), QLatin1String(kFolderPrefix))
                                            .arg(::getpid()));
    int ends[2];
    // Close-on-exec keeps these sockets out of workers spawned later; a copy held there would hide
    // this worker's end from the service.
    if (!worker->privateFolder->isValid() ||
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return worker;
    int childEnd = ends[1];
    // dup2 onto the same number changes nothing and would leave close-on-exec set, so the worker
    // could lose its socket at exec. Moved to a higher number first, the end gets a real copy that
    // stays open.
    if (childEnd == kChannelFd) {
        childEnd = ::fcntl(ends[1], F_DUPFD_CLOEXEC, kChannelFd + 1);
        ::close(ends[1]);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, childEnd, kChannelFd);
    const QByteArray folder = QFile::encodeName(worker->privateFolder->path());
    const QByteArray memory = QByteArray::number(settings.memoryBytes);
    char *arguments[] = {
        const_cast<char *>(program.constData()), const_cast<char *>(kWorkerArgument),
        const_cast<char *>(folder.constData()), const_cast<char *>(memory.constData()), nullptr};
    pid_t pid = -1;
    const int failed =
        ::posix_spawn(&pid, program.constData(), &actions, nullptr, arguments, environ);
    // The worker has its own copy by now. While this one stayed open, a read at the other end
    // would not notice the worker's death.
    posix_spawn_file_actions_destroy(&actions);
    ::close(childEnd);
    if (failed != 0) {
        ::close(ends[0]);
        return worker;
    }
    worker->pid = pid;
    worker->channel = ends[0];
    if (settings.niceness > 0)
        ::setpriority(PRIO_PROCESS, id_t(pid), settings.niceness);
    return worker;
}

// A second call does nothing, because the first sets both numbers to -1; release takes that pid as
// the sign to start another process. The wait is needed after a kill as well, or the child stays a
// zombie, and it is repeated when a signal interrupts it.
void WorkerPool::end(Worker &worker, bool kill)
{
    if (worker.pid > 0) {
        if (kill)
            ::kill(worker.pid, SIGKILL);
        int status = 0;
        while (::waitpid(worker.pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (worker.channel >= 0)
        ::close(worker.channel);
    worker.pid = -1;
    worker.channel = -1;
}

std::vector<qint64> WorkerPool::workerIds() const
{
    std::lock_guard lock(mutex);
    // A worker being replaced is listed under its old id until release is done, and one that
    // failed to start as -1.
    std::vector<qint64> ids = busyIds;
    for (const std::unique_ptr<Worker> &worker : idle)
        ids.push_back(worker->pid);
    return ids;
}

int WorkerPool::idleWorkers() const
{
    std::lock_guard lock(mutex);
    return int(idle.size());
}

int WorkerPool::waitingJobs() const
{
    std::lock_guard lock(mutex);
    return waiting;
}

std::unique_ptr<WorkerPool::Worker>
WorkerPool::acquire(const QString &documentKey, std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock lock(mutex);
    if (idle.empty() && waiting >= settings.maxWaiting)
        throw CpuGate::Busy();
    // A job that waits leaves itself half its time limit at least.
    const auto waitUntil = std::min(deadline, std::chrono::steady_clock::now() + settings.time / 2);
    // The wait gives up the mutex and holds it again on return, so the counter changes only under
    // the lock. With a configured limit of 30 seconds, a job queues for 15 at most.
    ++waiting;
    const bool free = freed.wait_until(lock, waitUntil, [&] { return !idle.empty(); });
    --waiting;
    if (!free)
        throw CpuGate::Busy();
    // A worker that last had this document is preferred. Otherwise the front one is taken, idle
    // the longest because release appends at the back: with the workers of a.pdf and b.pdf idle in
    // that order, a job for c.pdf takes the first.
    auto chosen = std::find_if(idle.begin(), idle.end(), [&](const std::unique_ptr<Worker> &w) {
        return w->documentKey == documentKey;
    });
    if (chosen == idle.end())
        chosen = idle.begin();
    std::unique_ptr<Worker> worker = std::move(*chosen);
    idle.erase(chosen);
    busyIds.push_back(worker->pid);
    return worker;
}

void WorkerPool::release(std::unique_ptr<Worker> worker, qint64 ranAs)
{
    // The new process is started before the lock is taken, so that other jobs are not held up
    // meanwhile.
    if (worker->pid < 0) {
        end(*worker, true);
        worker = start();
    }
    {
        std::lock_guard lock(mutex);
        // The worker may have another pid by now, hence ranAs. Only one entry is erased, because
        // several workers that failed to start share the id -1.
        const auto found = std::find(busyIds.begin(), busyIds.end(), ranAs);
        if (found != busyIds.end())
            busyIds.erase(found);
        idle.push_back(std::move(worker));
    }
    freed.notify_all();
}

WorkerPool::Reply WorkerPool::run(JobKind kind, const QString &pdfPath, int page, int width,
                                  const QByteArray &argument, int output,
                                  std::optional<std::chrono::milliseconds> time)
{
    // The clock starts before acquire, so time spent queueing counts. A caller can shorten the
    // configured limit but not extend it: with 30 seconds configured, 60 gives 30 and 10 gives 10.
    const auto deadline =
        std::chrono::steady_clock::now() + std::min(settings.time, time.value_or(settings.time));
    std::unique_ptr<Worker> worker = acquire(pdfPath, deadline);
    const qint64 ranAs = worker->pid;
    Reply reply;
    try {
        reply = perform(*worker, kind, pdfPath, page, width, argument, output, deadline);
    } catch (...) {
        // The socket may still hold part of a reply, which the next job would read as its own, so
        // the worker is not reused. release below runs in this case too, and the pool keeps its
        // size.
        end(*worker, true);
    }
    release(std::move(worker), ranAs);
    return reply;
}

WorkerPool::Reply WorkerPool::perform(Worker &worker, JobKind kind, const QString &pdfPath,
                                      int page, int width, const QByteArray &argument, int output,
                                      std::chrono::steady_clock::time_point deadline)
{
    if (worker.pid < 0)
        return {Outcome::Crashed, {}};
    int input = -1;
    if (!pdfPath.isEmpty()) {
        input = ::open(QFile::encodeName(pdfPath).constData(), O_RDONLY | O_CLOEXEC);
        if (input < 0)
            return {Outcome::Unreadable, {}};
    }
    const QByteArray key = pdfPath.toUtf8();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Sent as raw bytes, so both ends need the same struct layout. Then follow the key and the
    // argument, whose sizes it names, and last the output descriptor if the flag is set. A
    // deadline already passed goes out as 1 ms, not as 0 or less.
    const JobHeader job{kind,
                        page,
                        width,
                        qint32(std::max<qint64>(1, left.count())),
                        quint32(key.size()),
                        quint32(argument.size()),
                        output >= 0};
    // A descriptor must travel with at least one byte; without a file, the worker's own socket
    // stands in and the worker closes it again.
    const bool sent = sendWithDescriptor(worker.channel, &job, sizeof(job),
                                         input >= 0 ? input : worker.channel) &&
                      sendAll(worker.channel, key.constData(), size_t(key.size())) &&
                      sendAll(worker.channel, argument.constData(), size_t(argument.size())) &&
                      (output < 0 || sendWithDescriptor(worker.channel, "o", 1, output));
    // A sent descriptor is a reference of its own, so this one can be closed whether or not the
    // job arrived. output belongs to the caller and stays open.
    if (input >= 0)
        ::close(input);
    worker.documentKey = pdfPath;

    const auto killAt = deadline + kKillGrace;
    ReplyHeader header{};
    bool timedOut = false;
    Reply reply;
    if (sent && receiveBefore(worker.channel, &header, sizeof(header), killAt, &timedOut)) {
        reply.outcome = header.outcome;
        // Checked before memory is set aside for the result. The bytes left unread would pass for
        // the next reply's header, so the worker has to go.
        if (header.resultBytes > kMaxResultBytes) {
            reply.outcome = Outcome::OverMemory;
            end(worker, true);
            return reply;
        }
        reply.bytes.resize(qsizetype(header.resultBytes));
        if (receiveBefore(worker.channel, reply.bytes.data(), size_t(reply.bytes.size()), killAt,
                          &timedOut)) {
            if (reply.outcome == Outcome::OverMemory || reply.outcome == Outcome::Crashed)
                end(worker, true);
            return reply;
        }
        // The partial result is dropped, but the outcome already read is kept for the check
        // further down.
        reply.bytes.clear();
    }
    if (timedOut) {
        end(worker, true);
        return {Outcome::OverTime, {}};
    }
    // The worker ended without a full answer. Its processor-time limit ends it with SIGXCPU.
    int status = 0;
    ::kill(worker.pid, SIGKILL);
    // SIGKILL does not change how a process that has already ended is reported, so SIGXCPU still
    // shows; one that was still running counts as Crashed. end() would discard the status needed
    // here.
    while (::waitpid(worker.pid, &status, 0) < 0 && errno == EINTR) {
    }
    worker.pid = -1;
    ::close(worker.channel);
    worker.channel = -1;
    if (reply.outcome == Outcome::OverMemory)
        return {Outcome::OverMemory, {}};
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU)
        return {Outcome::OverTime, {}};
    return {Outcome::Crashed, {}};
}

QByteArray WorkerPool::drawPage(const QString &pdfPath, int page, int width)
{
    const Reply reply = run(JobKind::DrawPage, pdfPath, page, width);
    if (reply.outcome == Outcome::Done)
        return reply.bytes;
    // refusePage throws on every path, so no return follows.
    refusePage(reply.outcome);
}

std::optional<PageKey> WorkerPool::pageKey(const QString &pdfPath, int page)
{
    const Reply reply = run(JobKind::PageKey, pdfPath, page);
    if (reply.outcome == Outcome::Done)
        return PageKey::fromBytes(reply.bytes);
    // An unreadable file gives no key here, where drawPage refuses the request.
    if (reply.outcome == Outcome::Unreadable)
        return std::nullopt;
    refusePage(reply.outcome);
}

void WorkerPool::refusePage(Outcome outcome) const
{
    switch (outcome) {
    case Outcome::OverTime:
        throw RequestRefused(422, QStringLiteral("This page takes longer than the %1-second time "
                                                 "limit to draw.")
                                      .arg(secondsText(settings.time)));
    case Outcome::OverMemory:
        throw RequestRefused(422, QStringLiteral("This page needs more than the %1 MB memory "
                                                 "limit to draw.")
                                      .arg(settings.memoryBytes / (1024 * 1024)));
    case Outcome::Done:
    case Outcome::Unreadable:
    case Outcome::Crashed:
        break;
    }
    throw RequestRefused(422, QStringLiteral("This page cannot be drawn."));
}

EditResult WorkerPool::edit(const QString &pdfPath, const EditJob &job, QFile &output)
{
    // output must be open: handle() of a closed QFile is -1, and perform then sends no descriptor
    // for the result.
    const Reply reply = run(JobKind::EditPdf, pdfPath, 0, 0, job.toBytes(), output.handle());
    switch (reply.outcome) {
    case Outcome::Done:
        // Done means that the worker answered. The answer can itself be a refusal with its own
        // status and text, and one that cannot be parsed ends in the refusal at the bottom.
        if (const std::optional<EditResult> result = EditResult::fromBytes(reply.bytes)) {
            if (result->refused())
                throw RequestRefused(result->refusalStatus, result->refusal);
            return *result;
        }
        break;
    case Outcome::OverTime:
        throw RequestRefused(422, QStringLiteral("This change takes longer than the %1-second time "
                                                 "limit. The document is unchanged.")
                                      .arg(secondsText(settings.time)));
    case Outcome::OverMemory:
        throw RequestRefused(422, QStringLiteral("This change needs more than the %1 MB memory "
                                                 "limit. The document is unchanged.")
                                      .arg(settings.memoryBytes / (1024 * 1024)));
    case Outcome::Unreadable:
    case Outcome::Crashed:
        break;
    }
    throw RequestRefused(422, QStringLiteral("This PDF is too damaged for this change. The "
                                             "document is unchanged."));
}

ImportedPdf WorkerPool::importUpload(const QString &uploadPath, QFile &rewritten, int maxPages)
{
    // The page limit travels as decimal text in the argument. As in edit, the file must be open
    // for its descriptor to be sent.
    const Reply reply =
        run(JobKind::ImportPdf, uploadPath, 0, 0, QByteArray::number(maxPages), rewritten.handle());
    switch (reply.outcome) {
    case Outcome::Done:
        if (const std::optional<ImportedPdf> imported = ImportedPdf::fromBytes(reply.bytes))
            return *imported;
        break;
    case Outcome::OverTime:
        throw RequestRefused(422, QStringLiteral("This PDF takes longer to read than the "
                                                 "%1-second time limit.")
                                      .arg(secondsText(settings.time)));
    case Outcome::OverMemory:
        throw RequestRefused(422, QStringLiteral("This PDF needs more than the %1 MB memory limit "
                                                 "to be read.")
                                      .arg(settings.memoryBytes / (1024 * 1024)));
    case Outcome::Unreadable:
    case Outcome::Crashed:
        break;
    }
    throw RequestRefused(422, QStringLiteral("This PDF is too damaged to be read."));
}

QStringList WorkerPool::pageTexts(const QString &pdfPath)
{
    const Reply reply = run(JobKind::PageTexts, pdfPath);
    switch (reply.outcome) {
    case Outcome::Done: {
        QStringList pages;
        QDataStream stream(reply.bytes);
        stream >> pages;
        // A short or malformed list is refused as a whole and not returned in part. The stream is
        // read with Qt's default version, so the worker must write with the same one.
        if (stream.status() == QDataStream::Ok)
            return pages;
        break;
    }
    case Outcome::OverTime:
        throw RequestRefused(422, QStringLiteral("The text of this document takes longer than the "
                                                 "%1-second time limit to read.")
                                      .arg(secondsText(settings.time)));
    case Outcome::OverMemory:
        throw RequestRefused(422, QStringLiteral("The text of this document needs more than the "
                                                 "%1 MB memory limit to read.")
                                      .arg(settings.memoryBytes / (1024 * 1024)));
    case Outcome::Unreadable:
    case Outcome::Crashed:
        break;
    }
    throw RequestRefused(422, QStringLiteral("The text of this document cannot be read."));
}
