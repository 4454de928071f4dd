#include "pagekeys.h"

#include "cpugate.h"
#include "mappedfile.h"
#include "pdfedit.h"
#include "requestrefused.h"
#include "workerpool.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QIODevice>

#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>

namespace {

// Documents of up to this many pages have their whole page tree read, which is exact however
// their branch counts lie, and quick.
constexpr qint64 kPagesReadWhole = 1000;
// How often the walk over a page's objects looks at the clock.
constexpr int kObjectsBetweenClockChecks = 256;
// Past these, a page stands only for itself: a hostile file could otherwise nest objects deep
// enough to exhaust the stack, or make every page reach millions of them.
constexpr int kMaxDepth = 200;
constexpr int kMaxObjects = 200000;
// Flate data inflated to compare streams, per file read.
constexpr qint64 kMaxInflatedBytes = 64LL * 1024 * 1024;

// Keys that lead away from what the page shows: to other pages, the page tree, actions, the
// structure tree, pre-drawn thumbnails or metadata. A page's own /Parent is skipped as well, and
// the attributes it inherits through it are read on their own.
const std::set<std::string> kUnseenKeys = {
    "/P",     "/Kids", "/IRT",          "/Popup",         "/A",        "/AA",       "/Dest",
    "/Thumb", "/B",    "/StructParent", "/StructParents", "/Metadata", "/PieceInfo"};
const char *const kInheritedKeys[] = {"/Resources", "/MediaBox", "/CropBox", "/Rotate"};
// What the catalog says about how every page is drawn: which optional content shows, and how
// form fields without their own appearance look.
const char *const kFormDrawingKeys[] = {"/NeedAppearances", "/DA", "/DR", "/Q"};

// Hashes what passes, up to `budget` bytes; past it, throws.
class HashPipeline : public Pipeline {
public:
    HashPipeline(QCryptographicHash &hash, qint64 &budget)
        : Pipeline("page key", nullptr), hash(hash), budget(budget)
    {}
    void write(unsigned char const *data, size_t length) override
    {
        if (qint64(length) > budget)
            throw std::length_error("stream data over the page key budget");
        budget -= qint64(length);
        hash.addData(QByteArrayView(reinterpret_cast<const char *>(data), qsizetype(length)));
    }
    void finish() override {}

private:
    QCryptographicHash &hash;
    qint64 &budget;
};

bool onlyFlate(QPDFObjectHandle dictionary)
{
    QPDFObjectHandle filter = dictionary.getKey("/Filter");
    if (filter.isArray() && filter.getArrayNItems() == 1)
        filter = filter.getArrayItem(0);
    return filter.isNameAndEquals("/FlateDecode") && dictionary.getKey("/DecodeParms").isNull();
}

// Hashes an object graph by what it holds, as the tree it unfolds to: object numbers change from
// one version of a file to the next, and so can whether an object is shared or a direct copy.
// An object met again below itself is written as how far up it was met.
class GraphHash {
public:
    GraphHash(std::map<QPDFObjGen, StreamDigest> &streamDigests, qint64 &inflateBudget,
              const Deadline &deadline)
        : streamDigests(streamDigests), inflateBudget(inflateBudget), deadline(deadline)
    {}

    bool add(QPDFObjectHandle object, int depth = 0);
    // The page's dictionary with the attributes it inherits, without the way up to its page tree.
    bool addPage(QPDFPageObjectHelper &page)
    {
        QPDFObjectHandle object = page.getObjectHandle();
        std::map<std::string, QPDFObjectHandle> entries = object.getDictAsMap();
        for (const char *name : kInheritedKeys) {
            if (!entries.count(name))
                entries[name] = page.getAttribute(name, false);
        }
        const PathStep step(*this, object);
        return addEntries(entries, 1, true);
    }
    void addText(const std::string &text)
    {
        const quint64 size = text.size();
        hash.addData(QByteArrayView(reinterpret_cast<const char *>(&size), sizeof size));
        hash.addData(QByteArrayView(text.data(), qsizetype(text.size())));
    }
    QByteArray result() const { return hash.result(); }
    bool overTime() const { return passed; }

private:
    // Marks an indirect object as being hashed, from here down.
    class PathStep {
    public:
        PathStep(GraphHash &graph, QPDFObjectHandle &object)
            : path(graph.path), id(object.getObjGen())
        {
            if (object.isIndirect())
                path.emplace(id, int(path.size()));
        }
        ~PathStep() { path.erase(id); }

    private:
        std::map<QPDFObjGen, int> &path;
        const QPDFObjGen id;
    };

    bool addEntries(const std::map<std::string, QPDFObjectHandle> &entries, int depth, bool isPage);
    StreamDigest streamDigest(QPDFObjectHandle stream);

    QCryptographicHash hash{QCryptographicHash::Sha256};
    std::map<QPDFObjGen, StreamDigest> &streamDigests;
    qint64 &inflateBudget;
    const Deadline &deadline;
    std::map<QPDFObjGen, int> path;
    int objects = 0;
    bool passed = false;
};

bool GraphHash::add(QPDFObjectHandle object, int depth)
{
    if (depth > kMaxDepth || ++objects > kMaxObjects)
        return false;
    if (objects % kObjectsBetweenClockChecks == 0 && deadline.passed()) {
        passed = true;
        return false;
    }
    if (object.isIndirect()) {
        const auto found = path.find(object.getObjGen());
        if (found != path.end()) {
            addText("cycle " + std::to_string(int(path.size()) - found->second));
            return true;
        }
    }
    const PathStep step(*this, object);
    switch (object.getTypeCode()) {
    case ::ot_stream: {
        const StreamDigest data = streamDigest(object);
        addText(data.plain ? "plain stream" : "stream");
        addText(data.digest.toStdString());
        // The data's digest stands for its length, and for its filter when it is plain.
        std::map<std::string, QPDFObjectHandle> entries = object.getDict().getDictAsMap();
        entries.erase("/Length");
        if (data.plain)
            entries.erase("/Filter");
        return addEntries(entries, depth + 1, false);
    }
    case ::ot_dictionary:
        return addEntries(object.getDictAsMap(), depth + 1,
                          object.isDictionaryOfType("/Page") ||
                              object.isDictionaryOfType("/Pages"));
    case ::ot_array:
        addText("array " + std::to_string(object.getArrayNItems()));
        for (QPDFObjectHandle &item : object.getArrayAsVector()) {
            if (!add(item, depth + 1))
                return false;
        }
        return true;
    default:
        addText(object.unparse());
        return true;
    }
}

bool GraphHash::addEntries(const std::map<std::string, QPDFObjectHandle> &entries, int depth,
                           bool isPage)
{
    addText("dictionary");
    for (const auto &[key, entry] : entries) {
        QPDFObjectHandle value = entry;
        if (kUnseenKeys.count(key) || (isPage && key == "/Parent") || value.isNull())
            continue;
        addText(key);
        if (!add(value, depth))
            return false;
    }
    addText("end");
    return true;
}

StreamDigest GraphHash::streamDigest(QPDFObjectHandle stream)
{
    // Stream data is read once per file: resources are often shared by every page. Only Flate is
    // decoded, within the file's budget; any other data is read as stored.
    const auto found = streamDigests.find(stream.getObjGen());
    if (found != streamDigests.end())
        return found->second;
    StreamDigest result;
    QPDFObjectHandle dictionary = stream.getDict();
    const bool unfiltered = dictionary.getKey("/Filter").isNull();
    if (unfiltered || onlyFlate(dictionary)) {
        QCryptographicHash data(QCryptographicHash::Sha256);
        qint64 budget = unfiltered ? std::numeric_limits<qint64>::max() : inflateBudget;
        HashPipeline pipeline(data, budget);
        try {
            bool attempted = false;
            result.plain =
                stream.pipeStreamData(&pipeline, &attempted, 0,
                                      unfiltered ? qpdf_dl_none : qpdf_dl_generalized, true) &&
                (unfiltered || attempted);
        } catch (const std::length_error &) {
        }
        if (!unfiltered)
            inflateBudget = budget;
        result.digest = data.result();
    }
    if (!result.plain) {
        QCryptographicHash data(QCryptographicHash::Sha256);
        qint64 unlimited = std::numeric_limits<qint64>::max();
        HashPipeline pipeline(data, unlimited);
        stream.pipeStreamData(&pipeline, 0, qpdf_dl_none);
        result.digest = data.result();
    }
    return streamDigests[stream.getObjGen()] = result;
}

// The page as the page images show it (see pageBoxes()).
QSize visibleSizeOf(QPDFPageObjectHelper &page)
{
    const QPDFObjectHandle::Rectangle box = pageBoxes(page).visible;
    const double width = box.urx - box.llx;
    const double height = box.ury - box.lly;
    const auto points = [](double length) {
        return std::isfinite(length) ? int(std::clamp(std::round(length), 1.0, 1e9)) : 1;
    };
    const QSize size(points(width), points(height));
    return rotationOf(page) % 180 == 0 ? size : size.transposed();
}

// Follows the page tree down to the zero-based page by the counts of its branches, reading no
// more of it than the branches before the page: the whole tree of a large document is long to
// read. Nothing when a count is missing or too small, or the tree loops or is too deep.
std::optional<QPDFPageObjectHelper> pageByCounts(QPDF &pdf, int page)
{
    QPDFObjectHandle node = pdf.getRoot().getKey("/Pages");
    std::set<QPDFObjGen> onTheWay;
    for (int depth = 0; depth < kMaxDepth; ++depth) {
        if (!node.isDictionary() ||
            (node.isIndirect() && !onTheWay.insert(node.getObjGen()).second))
            return std::nullopt;
        QPDFObjectHandle kids = node.getKey("/Kids");
        if (!kids.isArray())
            return page == 0 && depth > 0 ? std::optional(QPDFPageObjectHelper(node))
                                          : std::nullopt;
        QPDFObjectHandle next;
        for (int kid = 0; kid < kids.getArrayNItems() && !next.isInitialized(); ++kid) {
            QPDFObjectHandle candidate = kids.getArrayItem(kid);
            if (!candidate.isDictionary())
                return std::nullopt;
            qint64 count = 1;
            if (candidate.getKey("/Kids").isArray()) {
                QPDFObjectHandle claimed = candidate.getKey("/Count");
                if (!claimed.isInteger() || claimed.getIntValue() < 0)
                    return std::nullopt;
                count = claimed.getIntValue();
            }
            if (page < count)
                next = candidate;
            else
                page -= int(count);
        }
        if (!next.isInitialized())
            return std::nullopt;
        node = next;
    }
    return std::nullopt;
}

// The page the way the page pictures count them. Small documents are read whole, as qpdf counts
// their pages; large ones by the counts of their branches where these lead to the page.
std::optional<QPDFPageObjectHelper> pageOf(QPDF &pdf, int page)
{
    QPDFObjectHandle total = pdf.getRoot().getKey("/Pages").getKey("/Count");
    if (total.isInteger() && total.getIntValue() > kPagesReadWhole) {
        if (std::optional<QPDFPageObjectHelper> found = pageByCounts(pdf, page))
            return found;
    }
    std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(pdf).getAllPages();
    if (page < 0 || size_t(page) >= pages.size())
        return std::nullopt;
    return pages[size_t(page)];
}

} // namespace

QByteArray PageKey::toBytes() const
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream << digest << visibleSize;
    return bytes;
}

std::optional<PageKey> PageKey::fromBytes(const QByteArray &bytes)
{
    PageKey key;
    QDataStream stream(bytes);
    stream >> key.digest >> key.visibleSize;
    if (stream.status() != QDataStream::Ok)
        return std::nullopt;
    return key;
}

PageKeyReader::PageKeyReader(int input)
    : mapped(std::make_unique<MappedFile>(input)), pdf(std::make_unique<QPDF>()),
      inflateBudget(kMaxInflatedBytes)
{
    try {
        openPdfFile(*pdf, *mapped, input);
        readable = true;
    } catch (const std::exception &) {
    }
}

PageKeyReader::~PageKeyReader() = default;

std::optional<PageKey> PageKeyReader::keyOf(int page, const Deadline &deadline, bool *overTime)
{
    *overTime = false;
    if (!readable || page < 0)
        return std::nullopt;
    try {
        std::optional<QPDFPageObjectHelper> pdfPage = pageOf(*pdf, page);
        if (!pdfPage)
            return std::nullopt;
        PageKey key;
        key.visibleSize = visibleSizeOf(*pdfPage);

        GraphHash hash(streamDigests, inflateBudget, deadline);
        bool complete = true;
        QPDFObjectHandle root = pdf->getRoot();
        hash.addText("/OCProperties");
        complete = complete && hash.add(root.getKey("/OCProperties"));
        QPDFObjectHandle form = root.getKey("/AcroForm");
        for (const char *name : kFormDrawingKeys) {
            hash.addText(name);
            complete = complete && (!form.isDictionary() || hash.add(form.getKey(name)));
        }
        complete = complete && hash.addPage(*pdfPage);
        if (hash.overTime()) {
            *overTime = true;
            return std::nullopt;
        }
        if (complete)
            key.digest = hash.result();
        return key;
    } catch (const std::exception &) {
        // A damaged object that qpdf reads only now.
        return std::nullopt;
    }
}

PageKeys::PageKeys(WorkerPool &pdfWorkers) : pdfWorkers(pdfWorkers) {}

QString PageKeys::nameOf(const QString &pdfPath, int page)
{
    return pdfPath + QLatin1Char('#') + QString::number(page);
}

std::optional<PageKey> PageKeys::keyOf(const QString &pdfPath, int page, bool *wasKnown)
{
    const QString name = nameOf(pdfPath, page);
    std::unique_lock lock(mutex);
    if (reading.contains(name)) {
        if (waiting >= kMaxWaiting)
            throw CpuGate::Busy();
        ++waiting;
        const bool done =
            read.wait_for(lock, pdfWorkers.limits().time, [&] { return !reading.contains(name); });
        --waiting;
        if (!done)
            throw CpuGate::Busy();
    }
    const auto found = known.constFind(name);
    if (found != known.cend()) {
        recentFirst.splice(recentFirst.begin(), recentFirst, *found);
        if (wasKnown)
            *wasKnown = true;
        const Known &entry = recentFirst.front();
        if (entry.refusal.status != 0)
            throw RequestRefused(entry.refusal.status, entry.refusal.detail);
        return entry.key;
    }
    if (wasKnown)
        *wasKnown = false;
    reading.insert(name);
    lock.unlock();
    Known entry{name, {}, {}};
    try {
        entry.key = pdfWorkers.pageKey(pdfPath, page);
    } catch (const RequestRefused &refusal) {
        entry.refusal = {refusal.status, refusal.detail};
    } catch (...) {
        lock.lock();
        reading.remove(name);
        read.notify_all();
        throw;
    }
    lock.lock();
    reading.remove(name);
    store(entry);
    read.notify_all();
    if (entry.refusal.status != 0)
        throw RequestRefused(entry.refusal.status, entry.refusal.detail);
    return entry.key;
}

void PageKeys::rememberRefusal(const QString &pdfPath, int page, const Refusal &refusal)
{
    const QString name = nameOf(pdfPath, page);
    std::lock_guard lock(mutex);
    const auto found = known.constFind(name);
    if (found != known.cend()) {
        (*found)->refusal = refusal;
        return;
    }
    store({name, {}, refusal});
}

void PageKeys::store(Known entry)
{
    recentFirst.push_front(std::move(entry));
    known.insert(recentFirst.front().name, recentFirst.begin());
    while (recentFirst.size() > size_t(kMaxPages)) {
        known.remove(recentFirst.back().name);
        recentFirst.pop_back();
    }
}

std::string PageKeys::entityTag(const QString &documentId, int width, const QByteArray &picture)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(documentId.toUtf8());
    hash.addData(QByteArrayView("\0", 1));
    hash.addData(QByteArray::number(width));
    hash.addData(QByteArrayView("\0", 1));
    hash.addData(picture);
    return '"' +
           hash.result()
               .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
               .toStdString() +
           '"';
}
