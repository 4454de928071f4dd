#include "pdfimport.h"

#include <poppler-qt6.h>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <memory>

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

ImportedPdf rewrite(const QByteArray &upload)
{
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    pdf.processMemoryFile("upload", upload.constData(), upload.size());
    const int pages = int(QPDFPageDocumentHelper(pdf).getAllPages().size());
    if (pages == 0)
        return refused(422, "This PDF has no pages.");

    keepOnlyStandardTrailerKeys(pdf);
    QPDFWriter writer(pdf);
    writer.setOutputMemory();
    // A file that opens without a password is stored without encryption, so that every later
    // step reads it the same way.
    writer.setPreserveEncryption(false);
    // Streams are copied, not decoded and encoded again: a small upload can hold a stream that
    // inflates to gigabytes, and decoding it here would tie up a core for minutes.
    writer.setDecodeLevel(qpdf_dl_none);
    writer.write();
    const std::shared_ptr<Buffer> buffer = writer.getBufferSharedPointer();

    ImportedPdf result;
    result.pdf = QByteArray(reinterpret_cast<const char *>(buffer->getBuffer()),
                            qsizetype(buffer->getSize()));
    result.pages = pages;
    return result;
}

// The pages are drawn with poppler, so it must read the rewritten file too.
bool popplerReads(const ImportedPdf &imported)
{
    const std::unique_ptr<Poppler::Document> document =
        Poppler::Document::loadFromData(imported.pdf);
    return document && !document->isLocked() && document->numPages() == imported.pages;
}

} // namespace

ImportedPdf importPdf(const QByteArray &upload)
{
    if (!upload.left(kHeaderWindow).contains("%PDF-"))
        return refused(415, "This file is not a PDF.");
    ImportedPdf result;
    try {
        result = rewrite(upload);
    } catch (const QPDFExc &error) {
        if (error.getErrorCode() == qpdf_e_password)
            return refused(422, "This PDF is protected by a password. Remove the password and "
                                "upload it again.");
        return refused(422, "This PDF is too damaged to be read.");
    } catch (const std::exception &) {
        return refused(422, "This PDF is too damaged to be read.");
    }
    if (result.accepted() && !popplerReads(result))
        return refused(422, "This PDF is too damaged to be read.");
    return result;
}
