/*
 * Carries out one requested change to a PDF, and turns the request and its outcome into bytes and
 * back. Jobs and results are packed by toBytes and unpacked by fromBytes, so each pair must keep
 * one field order. runEditJob picks the path: Compress works through a scratch file, Redact reads
 * the document into memory and reports extra findings, and the other kinds go through edited. The
 * output is written only after the edit has succeeded. Failures travel up to runEditJob as
 * exceptions, and it decides which of them become refusals.
 */
#include "editjobs.h"

#include "compression.h"
#include "pageedits.h"
#include "pdfimport.h"
#include "stamps.h"

#include <QBuffer>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QImageReader>

#include <cerrno>
#include <new>
#include <unistd.h>

namespace {

// Bounds the memory that copyInto needs: a 10 MiB document passes through one 1 MiB buffer in at
// least ten reads.
constexpr qint64 kCopyChunk = 1024 * 1024;

// What the image is, by its first bytes, whatever the upload claims.
QByteArray imageFormat(const QByteArray &image)
{
    if (image.startsWith("\x89PNG\r\n\x1a\n"))
        return "png";
    if (image.startsWith("\xff\xd8\xff"))
        return "jpeg";
    if (image.startsWith("BM"))
        return "bmp";
    return {};
}

QImage decodedImage(const QByteArray &upload)
{
    const QByteArray format = imageFormat(upload);
    // An empty format means that no known signature matched, which includes an empty upload.
    if (format.isEmpty())
        throw RequestRefused(415, QStringLiteral("Send a PNG, JPEG or BMP image."));
    QByteArray data = upload;
    // QBuffer keeps a pointer to `data` rather than a copy, so `data` is declared first and
    // outlives the buffer and the reader.
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    // The reader refuses images that would decode into more than its allocation limit.
    QImageReader reader(&buffer, format);
    // Has to be set before read(): it applies the orientation stored in the image, so a photo
    // taken sideways comes out upright.
    reader.setAutoTransform(true);
    const QImage image = reader.read();
    if (image.isNull())
        throw RequestRefused(422, QStringLiteral("This image is damaged or too large to read."));
    return image;
}

bool writeAll(int descriptor, const char *data, qint64 size)
{
    // write() may take fewer bytes than asked: with 10 bytes left and 4 taken, `data` moves on by
    // 4 and the next round asks for 6. A size of 0 succeeds without a call.
    while (size > 0) {
        const ssize_t written = ::write(descriptor, data, size_t(size));
        // A signal that arrived before anything was written is no failure, so the same bytes are
        // tried again.
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= written;
    }
    return true;
}

QByteArray readWhole(int descriptor)
{
    QFile file;
    // AutoCloseHandle closes the duplicate together with `file`, while the caller's descriptor
    // stays open. Both share one file offset, so reading starts where the caller's descriptor
    // stands and moves it along.
    if (!file.open(::dup(descriptor), QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
        throw std::runtime_error("cannot read the document");
    return file.readAll();
}

void copyInto(int from, int to)
{
    // Left uninitialised because read() fills it, and only the `got` bytes that it reports are
    // passed on.
    QByteArray chunk(kCopyChunk, Qt::Uninitialized);
    for (;;) {
        const ssize_t got = ::read(from, chunk.data(), size_t(chunk.size()));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw std::runtime_error("cannot read the document");
        if (got == 0)
            return;
        if (!writeAll(to, chunk.constData(), got))
            throw std::runtime_error("cannot write the result");
    }
}

// A file in the worker's own folder, removed when the job is done: for the libraries that want a
// file name rather than a descriptor.
class ScratchFile {
public:
    ScratchFile(const QString &folder, const QString &name) : path(QDir(folder).filePath(name)) {}
    // Also runs when the work on the file throws, so a partly written file does not stay behind.
    ~ScratchFile() { QFile::remove(path); }
    // A copy would remove the same file a second time, perhaps while the other object still needs
    // it.
    ScratchFile(const ScratchFile &) = delete;
    ScratchFile &operator=(const ScratchFile &) = delete;

    void fillFrom(int descriptor)
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            throw std::runtime_error("cannot write a scratch file");
        // Writes straight to the descriptor, past QFile's own buffer, which stays unused. `file`
        // closes at the end of this method, before the path is handed on.
        copyInto(descriptor, file.handle());
    }
    const QString path;
};

EditedPdf edited(const EditJob &job, const QByteArray &pdf, const Deadline &deadline)
{
    switch (job.kind) {
    case EditJob::Kind::Rotate:
        return rotatePage(pdf, job.page, job.degrees, deadline);
    case EditJob::Kind::DeletePage:
        return deletePage(pdf, job.page, deadline);
    case EditJob::Kind::Reorder:
        return reorderPages(pdf, job.order, deadline);
    case EditJob::Kind::Extract:
        return extractPages(pdf, job.page, job.lastPage, deadline);
    case EditJob::Kind::AddText:
        return stampText(pdf, job.page, job.text, deadline);
    case EditJob::Kind::Watermark:
        return addWatermark(pdf, job.text, deadline);
    case EditJob::Kind::AddImage:
        return placeImage(pdf, job.page, job.box, decodedImage(job.data), deadline);
    case EditJob::Kind::Merge: {
        const ImportedPdf imported = importPdf(job.data, job.maxPages);
        if (!imported.accepted())
            throw RequestRefused(imported.refusalStatus, imported.refusal);
        // The joint limit can be tested only on the merged page count: with a limit of 100, 60
        // pages plus 50 give 110 and a refusal.
        EditedPdf merged = appendPdf(pdf, imported.pdf, deadline);
        if (merged.pages > job.maxPages)
            throw RequestRefused(422, QStringLiteral("Together the documents would have %1 pages; "
                                                     "this service keeps at most %2.")
                                          .arg(merged.pages)
                                          .arg(job.maxPages));
        return merged;
    }
    case EditJob::Kind::Protect:
        return protectWithPassword(pdf, job.data, deadline);
    // runEditJob takes these two elsewhere, since Redact brings back more than an EditedPdf and
    // Compress needs a file name. They are listed so that the switch names every kind and a
    // compiler can warn when a new one is missing.
    case EditJob::Kind::Redact:
    case EditJob::Kind::Compress:
        break;
    }
    throw std::runtime_error("not an edit of the document's bytes");
}

EditResult compressed(int input, int output, const QString &scratchFolder, const Deadline &deadline)
{
    ScratchFile document(scratchFolder, QStringLiteral("compress-input.pdf"));
    document.fillFrom(input);
    const CompressedPdf result = compressPdf(document.path, deadline);
    // When isSmaller() says no, the output is left alone, but the pages and sizes are still
    // reported and this is no refusal.
    if (result.isSmaller() &&
        !writeAll(output, result.edited.pdf.constData(), result.edited.pdf.size()))
        throw std::runtime_error("cannot write the result");
    EditResult outcome;
    outcome.pages = result.edited.pages;
    outcome.bytesBefore = result.bytesBefore;
    outcome.bytesAfter = result.bytesAfter;
    return outcome;
}

EditResult refusal(int status, const QString &detail)
{
    // The page count and sizes stay 0; a status other than 0 is what makes refused() true.
    EditResult result;
    result.refusalStatus = status;
    result.refusal = detail;
    return result;
}

} // namespace

QByteArray EditJob::toBytes() const
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    // The box count goes ahead of the boxes so that fromBytes knows how many to read. The stream
    // carries no field names, so a field added here must be added there at the same place.
    stream << quint8(kind) << page << lastPage << degrees << order << text << box << data
           << qint32(boxes.size());
    for (const RedactionBox &redaction : boxes)
        stream << redaction.page << redaction.rect;
    stream << maxPages;
    return bytes;
}

std::optional<EditJob> EditJob::fromBytes(const QByteArray &bytes)
{
    EditJob job;
    QDataStream stream(bytes);
    quint8 kind = 0;
    qint32 boxCount = 0;
    stream >> kind >> job.page >> job.lastPage >> job.degrees >> job.order >> job.text >> job.box >>
        job.data >> boxCount;
    // Compress has to stay the last kind, because a larger number is taken as unknown; a new kind
    // placed after it would be rejected here.
    if (kind > quint8(Kind::Compress) || boxCount < 0)
        return std::nullopt;
    job.kind = Kind(kind);
    // The count comes from the message, so the loop also stops at the first failed read: a count
    // of a million with bytes for just two boxes ends on the third try.
    for (qint32 i = 0; i < boxCount && stream.status() == QDataStream::Ok; ++i) {
        RedactionBox redaction;
        stream >> redaction.page >> redaction.rect;
        job.boxes.append(redaction);
    }
    stream >> job.maxPages;
    // A failed read leaves the stream in its error state, so this one test covers all the fields
    // above.
    if (stream.status() != QDataStream::Ok)
        return std::nullopt;
    return job;
}

QByteArray EditResult::toBytes() const
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream << qint32(pages) << bytesBefore << bytesAfter << alsoChanged << removed
           << qint32(refusalStatus) << refusal;
    return bytes;
}

std::optional<EditResult> EditResult::fromBytes(const QByteArray &bytes)
{
    EditResult result;
    QDataStream stream(bytes);
    stream >> result.pages >> result.bytesBefore >> result.bytesAfter >> result.alsoChanged >>
        result.removed >> result.refusalStatus >> result.refusal;
    if (stream.status() != QDataStream::Ok)
        return std::nullopt;
    return result;
}

EditResult runEditJob(const EditJob &job, int input, int output, const QString &scratchFolder,
                      const Deadline &deadline)
{
    try {
        if (job.kind == EditJob::Kind::Compress)
            return compressed(input, output, scratchFolder, deadline);
        EditResult outcome;
        EditedPdf result;
        if (job.kind == EditJob::Kind::Redact) {
            RedactedPdf redacted = redact(readWhole(input), job.boxes, deadline);
            result = std::move(redacted.edited);
            outcome.alsoChanged = redacted.alsoChanged;
            outcome.removed = redacted.removed;
        } else {
            result = edited(job, readWhole(input), deadline);
        }
        if (!writeAll(output, result.pdf.constData(), result.pdf.size()))
            throw std::runtime_error("cannot write the result");
        outcome.pages = result.pages;
        return outcome;
    } catch (const RequestRefused &refused) {
        return refusal(refused.status, refused.detail);
    } catch (const std::bad_alloc &) {
        // bad_alloc derives from std::exception, so it has to be caught ahead of the last handler,
        // which would otherwise report a damaged PDF.
        throw;
    } catch (const EditOverTime &) {
        throw;
    } catch (const std::exception &) {
        // qpdf's errors on a damaged file.
        return refusal(422, QStringLiteral("This PDF is too damaged for this change. The "
                                           "document is unchanged."));
    }
}
