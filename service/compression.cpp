#include "compression.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <qpdf/Pipeline.hh>
#include <qpdf/QPDFJob.hh>
#include <qpdf/QPDFLogger.hh>

namespace {

constexpr qint64 kMaxInflatedStream = 256 * 1024 * 1024;
constexpr qint64 kMaxInflatedDocument = 1024 * 1024 * 1024;

RequestRefused tooLong()
{
    return RequestRefused(422, QStringLiteral("Compressing this document took too long and was "
                                              "given up. The document is unchanged."));
}

// Counts what the streams inflate to and stops the decoding as soon as it is too much: a small
// file can hold a stream that inflates to gigabytes.
class InflationBudget : public Pipeline {
public:
    explicit InflationBudget(const Deadline &deadline)
        : Pipeline("inflation budget", nullptr), deadline(deadline)
    {}

    void startStream() { streamBytes = 0; }
    void write(unsigned char const *, size_t length) override
    {
        streamBytes += qint64(length);
        documentBytes += qint64(length);
        if (streamBytes > kMaxInflatedStream || documentBytes > kMaxInflatedDocument)
            tooLarge = true;
        timedOut = deadline.passed();
        if (tooLarge || timedOut)
            throw std::length_error("inflation budget spent");
    }
    void finish() override {}

    bool tooLarge = false;
    bool timedOut = false;

private:
    const Deadline &deadline;
    qint64 streamBytes = 0;
    qint64 documentBytes = 0;
};

void checkInflatedSize(const QString &path, const Deadline &deadline)
{
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    pdf.processFile(QFile::encodeName(path).constData());
    InflationBudget budget(deadline);
    for (QPDFObjectHandle object : pdf.getAllObjects()) {
        if (!object.isStream())
            continue;
        budget.startStream();
        try {
            object.pipeStreamData(&budget, 0, qpdf_dl_generalized, true);
        } catch (const std::exception &) {
            // The budget was spent, or the stream is damaged: the writer copies those as they are.
        }
        if (budget.timedOut)
            throw tooLong();
        if (budget.tooLarge)
            throw RequestRefused(422, QStringLiteral("This document's content inflates to more "
                                                     "than %1 MB, more than this service "
                                                     "decodes. The document is unchanged.")
                                          .arg(kMaxInflatedDocument / (1024 * 1024)));
    }
}

std::shared_ptr<QPDFLogger> silentLogger()
{
    std::shared_ptr<QPDFLogger> logger = QPDFLogger::create();
    logger->setInfo(logger->discard());
    logger->setWarn(logger->discard());
    logger->setError(logger->discard());
    return logger;
}

QByteArray runCompression(const QString &path, const Deadline &deadline)
{
    // Beside the document, in the service's own folder: a file left there by a crash is swept with
    // the other unlisted files when the service starts again.
    QTemporaryFile output(QFileInfo(path).absolutePath() + QLatin1String("/.compressing-XXXXXX"));
    if (!output.open())
        throw std::runtime_error("cannot create a temporary file");
    QPDFJob job;
    job.setLogger(silentLogger());
    // The writer reports progress object by object; the deadline is checked there.
    job.registerProgressReporter([&](int) {
        if (deadline.passed())
            throw std::runtime_error("deadline passed");
    });
    job.config()
        ->inputFile(QFile::encodeName(path).toStdString())
        ->outputFile(QFile::encodeName(output.fileName()).toStdString())
        ->decodeLevel("generalized")
        ->recompressFlate()
        ->compressStreams("y")
        ->objectStreams("generate")
        ->optimizeImages()
        ->progress()
        ->checkConfiguration();
    try {
        job.run();
    } catch (const std::exception &) {
        if (deadline.passed())
            throw tooLong();
        throw;
    }
    if (job.getExitCode() == QPDFJob::EXIT_ERROR)
        throw std::runtime_error("qpdf could not compress the document");
    // The job wrote the file under its name, through a descriptor of its own.
    QFile written(output.fileName());
    if (!written.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read the compressed document");
    return written.readAll();
}

} // namespace

CompressedPdf compressPdf(const QString &path, const Deadline &deadline)
{
    checkInflatedSize(path, deadline);
    CompressedPdf result;
    result.bytesBefore = QFileInfo(path).size();
    QByteArray compressed = runCompression(path, deadline);
    QPDF check;
    openPdf(check, compressed);
    result.edited = {compressed, pageCount(check)};
    result.bytesAfter = compressed.size();
    return result;
}
