#pragma once

#include <QtGlobal>

#include <chrono>
#include <cstddef>

// What the service and its PDF workers say to each other over one Unix stream socket: a job
// header (with the input file's descriptor attached), the job's key and argument, for some jobs
// an output file's descriptor, then a reply header and the result's bytes.
namespace WorkerProtocol {

// The descriptor a worker finds its socket on.
constexpr int kChannelFd = 3;

enum class JobKind : quint32 {
    DrawPage = 1,
    PageTexts = 2,
    // The key of one page (PageKey::toBytes()); Unreadable when there is none.
    PageKey = 3,
    // An EditJob (EditJob::toBytes()) on the input into the output; answers EditResult::toBytes().
    EditPdf = 4,
    // An upload (the input) checked and, unless it is stored as sent, rewritten into the output;
    // the argument is the most pages a document may have. Answers ImportedPdf::toBytes().
    ImportPdf = 5,
    // Every page's words with their boxes, for the search index.
    PageWords = 20,
    // The words of one page read from its picture, for pages without a text layer.
    OcrPage = 21,
    // Faults a worker runs only when started with CORVANE_WORKER_TEST_FAULTS=1, so that tests
    // can show what happens when a job crashes, spins or grows, and what the sandbox lets through.
    TestCrash = 100,
    TestSpin = 101,
    TestAllocate = 102,
    TestProbe = 103,
};

enum class Outcome : quint32 {
    Done = 0,
    // The file or page cannot be read or drawn.
    Unreadable = 1,
    OverTime = 2,
    OverMemory = 3,
    // Set by the service, never sent: the worker ended without an answer.
    Crashed = 4,
};

struct JobHeader {
    JobKind kind;
    qint32 page;
    qint32 width;
    qint32 milliseconds;
    quint32 documentKeyBytes;
    quint32 argumentBytes;
    // Whether a second descriptor, the file to write the result into, follows the argument.
    quint32 withOutput;
};

struct ReplyHeader {
    Outcome outcome;
    quint32 reserved;
    quint64 resultBytes;
};

// Blocking writes and reads of exactly `size` bytes; false when the other end is gone.
bool sendAll(int socket, const void *data, size_t size);
bool receiveAll(int socket, void *data, size_t size);
bool sendWithDescriptor(int socket, const void *data, size_t size, int descriptor);
// `descriptor` gets the descriptor that came with the bytes, or -1.
bool receiveWithDescriptor(int socket, void *data, size_t size, int *descriptor);
// Reads exactly `size` bytes unless `until` comes first; false on timeout or a closed socket, and
// `timedOut` tells which.
bool receiveBefore(int socket, void *data, size_t size, std::chrono::steady_clock::time_point until,
                   bool *timedOut);

} // namespace WorkerProtocol
