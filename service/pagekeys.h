#pragma once

#include "deadline.h"

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QSize>
#include <QString>

#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <qpdf/QPDFObjGen.hh>

class QPDF;
class WorkerPool;

// What a page's picture depends on, read with qpdf without drawing anything.
struct PageKey {
    // Equal for two pages whose content streams, resources, annotations with their appearances,
    // boxes and rotation are equal, whatever their object numbers or places in the document.
    // Empty when the page is too deep or too large to compare: it then stands only for itself.
    QByteArray digest;
    // The page as the reader sees it (crop box within the media box, turned by the rotation), in
    // whole points rounded to the nearest.
    QSize visibleSize;

    // How a worker sends a key back.
    QByteArray toBytes() const;
    static std::optional<PageKey> fromBytes(const QByteArray &bytes);
};

// What a stream holds, for a page key. `plain` when `digest` is of its data unfiltered: then the
// same data stored plain or Flate-compressed compares equal. Uploads are stored as sent, and the
// first edit compresses the streams that came plain; without this, every page's key would change
// with it.
struct StreamDigest {
    QByteArray digest;
    bool plain = false;
};

// Reads the keys of one PDF's pages, within a PDF worker. Only the pages asked for are read, and
// only as much of the page tree as leads to them.
class MappedFile;

class PageKeyReader {
public:
    // `input` is a descriptor of the file, which the reader maps or keeps a duplicate of.
    explicit PageKeyReader(int input);
    ~PageKeyReader();
    PageKeyReader(const PageKeyReader &) = delete;
    PageKeyReader &operator=(const PageKeyReader &) = delete;

    // The key of the zero-based page, or nothing when qpdf cannot read the file or the page, or
    // when `deadline` passes first (`overTime` then says so).
    std::optional<PageKey> keyOf(int page, const Deadline &deadline, bool *overTime);

private:
    // Declared before `pdf`, which reads from it until it is destroyed.
    std::unique_ptr<MappedFile> mapped;
    std::unique_ptr<QPDF> pdf;
    bool readable = false;
    std::map<QPDFObjGen, StreamDigest> streamDigests;
    // Flate data still to be inflated to compare streams; past it, streams compare as stored.
    qint64 inflateBudget;
};

// The page keys that the service's requests asked for, read in the PDF workers, a bounded number
// of them, least recently used first out. A stored file never changes once written, so what was
// read from it stays true. A page that could not be drawn is remembered here as well, whatever
// the width it was asked at, so that asking again costs nothing.
class PageKeys {
public:
    struct Refusal {
        int status = 0;
        QString detail;
    };

    explicit PageKeys(WorkerPool &pdfWorkers);

    // The key of the zero-based page of the stored file, read by a worker when it is not known
    // yet; nothing when the page cannot be read. Requests for the same page that arrive while it
    // is read wait for that reading, a few of them and within the pool's time limit; throws
    // RequestRefused when the page has been refused or its key takes longer than the limit, and
    // CpuGate::Busy when there is no room to wait.
    // `wasKnown` tells whether the answer was known already.
    std::optional<PageKey> keyOf(const QString &pdfPath, int page, bool *wasKnown = nullptr);
    void rememberRefusal(const QString &pdfPath, int page, const Refusal &refusal);

    // A strong entity tag for the picture of a page of one document at one width.
    static std::string entityTag(const QString &documentId, int width, const QByteArray &picture);

    static constexpr int kMaxPages = 4096;
    static constexpr int kMaxWaiting = 16;

private:
    struct Known {
        QString name;
        std::optional<PageKey> key;
        Refusal refusal;
    };

    static QString nameOf(const QString &pdfPath, int page);
    void store(Known known);

    WorkerPool &pdfWorkers;
    std::mutex mutex;
    std::condition_variable read;
    std::list<Known> recentFirst;
    QHash<QString, std::list<Known>::iterator> known;
    QSet<QString> reading;
    int waiting = 0;
};
