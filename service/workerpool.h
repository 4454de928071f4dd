#pragma once

#include "editjobs.h"
#include "pagekeys.h"
#include "pdfimport.h"
#include "workerprotocol.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

// The PDF workers of one service: processes started from the service's own program before they
// are needed, one for each core, each in its sandbox. A job runs in one idle worker, preferring
// one that has the job's document open already. The service holds every job to its limits
// whatever the worker does: a job that has not answered by its time limit is killed with
// SIGKILL, and a worker that is killed, crashes or runs out of memory is replaced. A few jobs may
// wait for a worker, and only within their time limit; the rest are turned away at once
// (CpuGate::Busy).
class WorkerPool {
public:
    struct Limits {
        int workers = 2;
        // Jobs that may wait for a worker, beside those running.
        int maxWaiting = 8;
        // From the moment the job is handed to the pool, waiting included.
        std::chrono::milliseconds time{30000};
        qint64 memoryBytes = qint64(1) << 30;
        // Above 0 for workers that should only have the processor time that nothing else wants.
        int niceness = 0;
    };

    struct Reply {
        WorkerProtocol::Outcome outcome = WorkerProtocol::Outcome::Crashed;
        QByteArray bytes;
    };

    // `program` is the service's executable, started with the hidden argument --pdf-worker.
    WorkerPool(const QString &program, const Limits &limits);
    ~WorkerPool();
    WorkerPool(const WorkerPool &) = delete;
    WorkerPool &operator=(const WorkerPool &) = delete;

    // PNG of a page, `width` pixels wide. Throws RequestRefused (422, naming the limit) when the
    // page cannot be drawn within the limits, CpuGate::Busy when no worker comes free in time.
    QByteArray drawPage(const QString &pdfPath, int page, int width);
    // The text of each page; throws as drawPage.
    QStringList pageTexts(const QString &pdfPath);
    // The key of a page, or nothing when qpdf cannot read it; throws as drawPage.
    std::optional<PageKey> pageKey(const QString &pdfPath, int page);

    // Makes a change of the file at `pdfPath` and writes the result into `output`. Throws
    // RequestRefused (422, naming the limit) when the worker goes past a limit or crashes,
    // CpuGate::Busy as drawPage.
    EditResult edit(const QString &pdfPath, const EditJob &job, QFile &output);
    // Checks the upload at `uploadPath` and, unless it can be stored as sent, rewrites it into
    // `rewritten`; a refusal comes back in the result. Throws RequestRefused (422, naming the
    // limit) when the worker goes past a limit, CpuGate::Busy as drawPage.
    ImportedPdf importUpload(const QString &uploadPath, QFile &rewritten, int maxPages);

    // Runs one job on the file at `pdfPath` (none when empty), with the descriptor `output` for
    // its result when that is not -1, within the pool's time limit or `time` when that is
    // shorter; throws CpuGate::Busy.
    Reply run(WorkerProtocol::JobKind kind, const QString &pdfPath, int page = 0, int width = 0,
              const QByteArray &argument = {}, int output = -1,
              std::optional<std::chrono::milliseconds> time = std::nullopt);

    const Limits &limits() const { return settings; }
    // For tests that watch the pool: the process ids of the workers now running, and how many
    // are idle and how many jobs wait.
    std::vector<qint64> workerIds() const;
    int idleWorkers() const;
    int waitingJobs() const;

    static constexpr const char *kWorkerArgument = "--pdf-worker";

private:
    struct Worker;

    std::unique_ptr<Worker> start() const;
    std::unique_ptr<Worker> acquire(const QString &documentKey,
                                    std::chrono::steady_clock::time_point deadline);
    void release(std::unique_ptr<Worker> worker, qint64 ranAs);
    static Reply perform(Worker &worker, WorkerProtocol::JobKind kind, const QString &pdfPath,
                         int page, int width, const QByteArray &argument, int output,
                         std::chrono::steady_clock::time_point deadline);
    static void end(Worker &worker, bool kill);
    [[noreturn]] void refusePage(WorkerProtocol::Outcome outcome) const;

    const QByteArray program;
    const Limits settings;
    mutable std::mutex mutex;
    std::condition_variable freed;
    std::vector<std::unique_ptr<Worker>> idle;
    std::vector<qint64> busyIds;
    int waiting = 0;
};
