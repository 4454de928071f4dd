#include "pdfimport.h"

#include <QFile>

#include <poppler-qt6.h>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <memory>
#include <optional>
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

// Checks the opened upload and writes it out afresh through `writer`, which the caller has
// pointed at memory or a file.
ImportedPdf rewrite(QPDF &pdf, QPDFWriter &writer, int maxPages)
{
    if (!cappedPageCount(pdf, maxPages))
        return refused(422, QStringLiteral("This PDF has more than the %1 pages this service "
                                           "accepts, or a damaged list of pages.")
                                .arg(maxPages));
    const int pages = int(QPDFPageDocumentHelper(pdf).getAllPages().size());
    if (pages == 0)
        return refused(422, "This PDF has no pages.");
    if (pages > maxPages)
        return refused(422, QStringLiteral("This PDF has %1 pages; this service accepts at most "
                                           "%2.")
                                .arg(pages)
                                .arg(maxPages));

    keepOnlyStandardTrailerKeys(pdf);
    // A file that opens without a password is stored without encryption, so that every later
    // step reads it the same way.
    writer.setPreserveEncryption(false);
    // Streams are copied, not decoded and encoded again: a small upload can hold a stream that
    // inflates to gigabytes, and decoding it here would tie up a core for minutes.
    writer.setDecodeLevel(qpdf_dl_none);
    writer.write();
    ImportedPdf result;
    result.pages = pages;
    return result;
}

ImportedPdf rewrite(const QByteArray &upload, int maxPages)
{
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    pdf.processMemoryFile("upload", upload.constData(), upload.size());
    QPDFWriter writer(pdf);
    writer.setOutputMemory();
    ImportedPdf result = rewrite(pdf, writer, maxPages);
    if (!result.accepted())
        return result;
    const std::shared_ptr<Buffer> buffer = writer.getBufferSharedPointer();
    result.pdf = QByteArray(reinterpret_cast<const char *>(buffer->getBuffer()),
                            qsizetype(buffer->getSize()));
    return result;
}

ImportedPdf refusalFor(const QPDFExc &error)
{
    if (error.getErrorCode() == qpdf_e_password)
        return refused(422, "This PDF is protected by a password. Remove the password and "
                            "upload it again.");
    return refused(422, "This PDF is too damaged to be read.");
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
    ImportedPdf result;
    try {
        result = rewrite(upload, maxPages);
    } catch (const QPDFExc &error) {
        return refusalFor(error);
    } catch (const std::exception &) {
        return refused(422, "This PDF is too damaged to be read.");
    }
    if (result.accepted() && !popplerReads(result))
        return refused(422, "This PDF is too damaged to be read.");
    return result;
}

ImportedPdf importPdfFile(const QString &path, const QString &rewrittenPath, int maxPages)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return refused(422, "This PDF could not be read.");
    if (!file.read(kHeaderWindow).contains("%PDF-"))
        return refused(415, "This file is not a PDF.");
    file.close();
    ImportedPdf result;
    try {
        QPDF pdf;
        pdf.setSuppressWarnings(true);
        pdf.processFile(QFile::encodeName(path).constData());
        QPDFWriter writer(pdf, QFile::encodeName(rewrittenPath).constData());
        result = rewrite(pdf, writer, maxPages);
    } catch (const QPDFExc &error) {
        return refusalFor(error);
    } catch (const std::exception &) {
        return refused(422, "This PDF is too damaged to be read.");
    }
    if (!result.accepted())
        return result;
    const std::unique_ptr<Poppler::Document> document = Poppler::Document::load(rewrittenPath);
    if (!document || document->isLocked() || document->numPages() != result.pages)
        return refused(422, "This PDF is too damaged to be read.");
    return result;
}
