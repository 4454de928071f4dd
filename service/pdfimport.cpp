#include "pdfimport.h"

#include "emptypassword.h"
#include "mappedfile.h"
#include "pdfedit.h"

#include <QDataStream>
#include <QFile>

#include <poppler-qt6.h>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace {

// PDF readers accept the header anywhere in the first kilobyte.
constexpr int kHeaderWindow = 1024;

ImportedPdf refused(int status, const QString &reason)
{
    ImportedPdf result;
    result.refusalStatus = status;
    result.refusal = reason;
    return result;
}

// The writer copies the trailer as it finds it, misspelt or stray keys included; keep only what
// a sound trailer holds. /Size is rewritten by the writer, but only when the key is present.
void keepOnlyStandardTrailerKeys(QPDF &pdf)
{
    QPDFObjectHandle trailer = pdf.getTrailer();
    for (const std::string &key : trailer.getKeys()) {
        if (key != "/Root" && key != "/Info")
            trailer.removeKey(key);
    }
    trailer.replaceKey("/Size", QPDFObjectHandle::newInteger(0));
}

// The number of pages the page tree names, counted without building the list of pages: a small
// file can name one page a million times, and qpdf would make a copy for each. Nothing when the
// tree names more than `maxPages`, or takes more steps to walk than that many pages could need.
std::optional<int> cappedPageCount(QPDF &pdf, int maxPages)
{
    const qint64 maxSteps = 4 * qint64(maxPages) + 1024;
    qint64 steps = 0;
    int pages = 0;
    std::vector<QPDFObjectHandle> pending{pdf.getRoot().getKey("/Pages")};
    while (!pending.empty()) {
        QPDFObjectHandle node = pending.back();
        pending.pop_back();
        if (++steps > maxSteps)
            return std::nullopt;
        QPDFObjectHandle kids =
            node.isDictionary() ? node.getKey("/Kids") : QPDFObjectHandle::newNull();
        if (!kids.isArray()) {
            if (++pages > maxPages)
                return std::nullopt;
            continue;
        }
        const int count = kids.getArrayNItems();
        if (count > maxSteps - steps)
            return std::nullopt;
        for (int i = count - 1; i >= 0; --i)
            pending.push_back(kids.getArrayItem(i));
    }
    return pages;
}

// Leaves out the attached files that stay encrypted: without the password they are noise.
void dropLockedAttachments(QPDF &pdf)
{
    std::vector<QPDFObjectHandle> locked;
    for (QPDFObjectHandle object : pdf.getAllObjects()) {
        if (object.isStream() && object.getDict().getKey("/Type").isNameAndEquals("/EmbeddedFile"))
            locked.push_back(object);
    }
    removeReferences(pdf, locked);
}

// Opens the upload through `process` (which hands qpdf the file or the bytes, with a password),
// using the key that the empty password gives where qpdf asks for one.
void openUpload(QPDF &pdf, const std::function<void(const char *password)> &process,
                const EmptyPasswordKey *key)
{
    pdf.setSuppressWarnings(true);
    if (!key) {
        process(nullptr);
        return;
    }
    pdf.setPasswordIsHexKey(true);
    process(key->hexKey.c_str());
    if (key->attachmentsLocked)
        dropLockedAttachments(pdf);
}

// The pages of the opened upload, or the reason it is refused.
ImportedPdf countPages(QPDF &pdf, int maxPages)
{
    if (!cappedPageCount(pdf, maxPages))
        return refused(422, QStringLiteral("This PDF has more than the %1 pages this service "
                                           "accepts, or a damaged list of pages.")
                                .arg(maxPages));
    std::vector<QPDFPageObjectHelper> pageList = QPDFPageDocumentHelper(pdf).getAllPages();
    const int pages = int(pageList.size());
    if (pages == 0)
        return refused(422, "This PDF has no pages.");
    if (pages > maxPages)
        return refused(422, QStringLiteral("This PDF has %1 pages; this service accepts at most "
                                           "%2.")
                                .arg(pages)
                                .arg(maxPages));
    ImportedPdf result;
    result.pages = pages;
    return result;
}

// Readers differ over pages whose boxes are missing, empty or apart: the stored file says what
// the page images show. True when some page needed it.
bool pinAllPageBoxes(QPDF &pdf)
{
    bool changed = false;
    for (QPDFPageObjectHelper &page : QPDFPageDocumentHelper(pdf).getAllPages()) {
        QPDFObjectHandle object = page.getObjectHandle();
        const auto boxes = [&] {
            return object.getKey("/MediaBox").unparse() + object.getKey("/CropBox").unparse();
        };
        const std::string before = boxes();
        pinPageBoxes(page);
        changed = changed || boxes() != before;
    }
    return changed;
}

// No stray keys, and one cross-reference section: a file with earlier revisions (/Prev) or a
// second table for older readers (/XRefStm) can show one reader another document than qpdf.
bool oneSoundTrailer(QPDF &pdf)
{
    // A cross-reference stream's dictionary serves as the trailer.
    static const std::set<std::string> kStandard = {"/Root",   "/Info",       "/Size",  "/ID",
                                                    "/Type",   "/W",          "/Index", "/Length",
                                                    "/Filter", "/DecodeParms"};
    for (const std::string &key : pdf.getTrailer().getKeys()) {
        if (!kStandard.count(key))
            return false;
    }
    return true;
}

// Whether the opened upload can be stored as it came: qpdf found nothing to repair while it read
// every object, nothing is encrypted, and no page box or trailer would be rewritten.
bool intactAsSent(QPDF &pdf)
{
    if (pdf.isEncrypted() || !oneSoundTrailer(pdf))
        return false;
    for (QPDFObjectHandle &object : pdf.getAllObjects())
        object.getTypeCode();
    return !pinAllPageBoxes(pdf) && !pdf.anyWarnings();
}

// Checks the opened upload and writes it out afresh through `writer`, which the caller has
// pointed at memory or a file.
ImportedPdf rewrite(QPDF &pdf, QPDFWriter &writer, int maxPages)
{
    ImportedPdf result = countPages(pdf, maxPages);
    if (!result.accepted())
        return result;
    pinAllPageBoxes(pdf);
    keepOnlyStandardTrailerKeys(pdf);
    // A file that opens without a password is stored without encryption, so that every later
    // step reads it the same way.
    writer.setPreserveEncryption(false);
    // Streams are copied, not decoded and encoded again: a small upload can hold a stream that
    // inflates to gigabytes, and decoding it here would tie up a core for minutes.
    writer.setDecodeLevel(qpdf_dl_none);
    writer.write();
    return result;
}

// One import without a key and, where the file asks for a password that the empty one opens,
// one with that key; `contents` reads the whole upload for that check, which only such files
// need. Nothing: a password is needed.
std::optional<ImportedPdf>
importAllowingEmptyPassword(const std::function<ImportedPdf(const EmptyPasswordKey *)> &import,
                            const std::function<QByteArray()> &contents)
{
    const auto attempt = [&](const EmptyPasswordKey *key) -> std::optional<ImportedPdf> {
        try {
            return import(key);
        } catch (const QPDFExc &error) {
            if (error.getErrorCode() == qpdf_e_password)
                return std::nullopt;
            return refused(422, "This PDF is too damaged to be read.");
        } catch (const std::exception &) {
            return refused(422, "This PDF is too damaged to be read.");
        }
    };
    std::optional<ImportedPdf> result = attempt(nullptr);
    if (!result) {
        if (const std::optional<EmptyPasswordKey> key = emptyPasswordKey(contents()))
            result = attempt(&*key);
    }
    return result;
}

ImportedPdf passwordNeeded()
{
    return refused(422, "This PDF is protected by a password. Remove the password and upload it "
                        "again.");
}

// The pages are drawn with poppler, so it must read the rewritten file too.
bool popplerReads(const ImportedPdf &imported)
{
    const std::unique_ptr<Poppler::Document> document =
        Poppler::Document::loadFromData(imported.pdf);
    return document && !document->isLocked() && document->numPages() == imported.pages;
}

} // namespace

ImportedPdf importPdf(const QByteArray &upload, int maxPages)
{
    if (!upload.left(kHeaderWindow).contains("%PDF-"))
        return refused(415, "This file is not a PDF.");
    const std::optional<ImportedPdf> result = importAllowingEmptyPassword(
        [&](const EmptyPasswordKey *key) {
            QPDF pdf;
            openUpload(
                pdf,
                [&](const char *password) {
                    pdf.processMemoryFile("upload", upload.constData(), upload.size(), password);
                },
                key);
            QPDFWriter writer(pdf);
            writer.setOutputMemory();
            ImportedPdf imported = rewrite(pdf, writer, maxPages);
            if (imported.accepted()) {
                const std::shared_ptr<Buffer> buffer = writer.getBufferSharedPointer();
                imported.pdf = QByteArray(reinterpret_cast<const char *>(buffer->getBuffer()),
                                          qsizetype(buffer->getSize()));
            }
            return imported;
        },
        [&] { return upload; });
    if (!result)
        return passwordNeeded();
    if (result->accepted() && !popplerReads(*result))
        return refused(422, "This PDF is too damaged to be read.");
    return *result;
}

ImportedPdf importPdfFile(int upload, int rewritten, int maxPages)
{
    QByteArray start(kHeaderWindow, Qt::Uninitialized);
    const ssize_t read = ::pread(upload, start.data(), size_t(start.size()), 0);
    if (read < 0)
        return refused(422, "This PDF could not be read.");
    start.truncate(qsizetype(read));
    if (!start.contains("%PDF-"))
        return refused(415, "This file is not a PDF.");
    const MappedFile mapped(upload);
    const std::optional<ImportedPdf> result = importAllowingEmptyPassword(
        [&](const EmptyPasswordKey *key) {
            QPDF pdf;
            openUpload(
                pdf, [&](const char *password) { openPdfFile(pdf, mapped, upload, password); },
                key);
            if (!key && start.startsWith("%PDF-")) {
                ImportedPdf counted = countPages(pdf, maxPages);
                if (!counted.accepted())
                    return counted;
                if (intactAsSent(pdf)) {
                    counted.intact = true;
                    return counted;
                }
            }
            if (::ftruncate(rewritten, 0) != 0)
                throw std::runtime_error("cannot write the rewritten upload");
            QPDFWriter writer(pdf);
            writer.setOutputFile("rewritten", streamOver(rewritten, "wb"), true);
            return rewrite(pdf, writer, maxPages);
        },
        // Read whole only for a file that asks for a password; it is within the upload limit.
        [&] {
            QFile whole;
            return whole.open(::dup(upload), QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)
                       ? whole.readAll()
                       : QByteArray();
        });
    if (!result)
        return passwordNeeded();
    if (!result->accepted())
        return *result;
    QFile stored;
    if (!stored.open(::dup(result->intact ? upload : rewritten), QIODevice::ReadOnly,
                     QFileDevice::AutoCloseHandle) ||
        !stored.seek(0))
        return refused(422, "This PDF is too damaged to be read.");
    const std::unique_ptr<Poppler::Document> document = Poppler::Document::load(&stored);
    if (!document || document->isLocked() || document->numPages() != result->pages)
        return refused(422, "This PDF is too damaged to be read.");
    return *result;
}

QByteArray ImportedPdf::toBytes() const
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream << qint32(pages) << intact << qint32(refusalStatus) << refusal;
    return bytes;
}

std::optional<ImportedPdf> ImportedPdf::fromBytes(const QByteArray &bytes)
{
    ImportedPdf result;
    QDataStream stream(bytes);
    stream >> result.pages >> result.intact >> result.refusalStatus >> result.refusal;
    if (stream.status() != QDataStream::Ok)
        return std::nullopt;
    return result;
}
