#include "pagekeys.h"

#include "pdfedit.h"

#include <QCryptographicHash>
#include <QFile>

#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <vector>

namespace {

constexpr size_t kMaxOpenFiles = 8;
// Past these, a page stands only for itself: a hostile file could otherwise nest objects deep
// enough to exhaust the stack, or make every page reach millions of them.
constexpr int kMaxDepth = 200;
constexpr int kMaxObjects = 200000;
// Flate data inflated to compare streams, per open file; past it, streams compare as stored.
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

// What a stream holds. `plain` when `digest` is of its data unfiltered: then the same data
// stored plain or Flate-compressed compares equal. Uploads are stored as sent, and the first edit
// compresses the streams that came plain; without this, every page's key would change with it.
struct StreamDigest {
    QByteArray digest;
    bool plain = false;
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
    GraphHash(std::map<QPDFObjGen, StreamDigest> &streamDigests, qint64 &inflateBudget)
        : streamDigests(streamDigests), inflateBudget(inflateBudget)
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
    std::map<QPDFObjGen, int> path;
    int objects = 0;
};

bool GraphHash::add(QPDFObjectHandle object, int depth)
{
    if (depth > kMaxDepth || ++objects > kMaxObjects)
        return false;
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

} // namespace

struct PageKeys::OpenFile {
    std::mutex mutex;
    bool tried = false;
    QPDF pdf;
    std::vector<QPDFPageObjectHelper> pages;
    std::map<int, PageKey> keys;
    std::map<QPDFObjGen, StreamDigest> streamDigests;
    qint64 inflateBudget = kMaxInflatedBytes;

    bool open(const QString &pdfPath);
    PageKey keyOf(int page);
};

bool PageKeys::OpenFile::open(const QString &pdfPath)
{
    if (!tried) {
        tried = true;
        try {
            pdf.setSuppressWarnings(true);
            pdf.processFile(QFile::encodeName(pdfPath).constData());
            pages = QPDFPageDocumentHelper(pdf).getAllPages();
        } catch (const std::exception &) {
            pages.clear();
        }
    }
    return !pages.empty();
}

PageKey PageKeys::OpenFile::keyOf(int page)
{
    QPDFPageObjectHelper &pdfPage = pages[size_t(page)];
    PageKey key;
    key.visibleSize = visibleSizeOf(pdfPage);

    GraphHash hash(streamDigests, inflateBudget);
    bool complete = true;
    QPDFObjectHandle root = pdf.getRoot();
    hash.addText("/OCProperties");
    complete = complete && hash.add(root.getKey("/OCProperties"));
    QPDFObjectHandle form = root.getKey("/AcroForm");
    for (const char *name : kFormDrawingKeys) {
        hash.addText(name);
        complete = complete && (!form.isDictionary() || hash.add(form.getKey(name)));
    }
    complete = complete && hash.addPage(pdfPage);
    if (complete)
        key.digest = hash.result();
    return key;
}

std::optional<PageKey> PageKeys::keyOf(const QString &pdfPath, int page)
{
    const std::shared_ptr<OpenFile> file = fileFor(pdfPath);
    std::lock_guard lock(file->mutex);
    if (!file->open(pdfPath) || page < 0 || size_t(page) >= file->pages.size())
        return std::nullopt;
    const auto found = file->keys.find(page);
    if (found != file->keys.end())
        return found->second;
    try {
        return file->keys[page] = file->keyOf(page);
    } catch (const std::exception &) {
        // A damaged object that qpdf reads only now.
        return std::nullopt;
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

std::shared_ptr<PageKeys::OpenFile> PageKeys::fileFor(const QString &pdfPath)
{
    std::lock_guard lock(mutex);
    const auto found = std::find_if(recentFirst.begin(), recentFirst.end(),
                                    [&](const auto &open) { return open.first == pdfPath; });
    if (found != recentFirst.end()) {
        recentFirst.splice(recentFirst.begin(), recentFirst, found);
    } else {
        recentFirst.emplace_front(pdfPath, std::make_shared<OpenFile>());
        if (recentFirst.size() > kMaxOpenFiles)
            recentFirst.pop_back();
    }
    return recentFirst.front().second;
}
