// Measures page images over HTTP against their limits, in one run:
// - one 760 px preview, uncached, against the same page drawn and encoded in this process;
// - 300 thumbnails of a 300-page document requested in parallel, against pdftoppm over the
//   whole document, and the same thumbnails again from the cache;
// - a 300 MB upload sent by curl, against cp, sync and sha256sum of the same file, with the
//   service's memory growth while it takes it.
#include "pageimages.h"
#include "samplepdfs.h"
#include "servicefixture.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <poppler-qt6.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

constexpr int kPages = 300;
constexpr int kPreviewWidth = 760;
constexpr int kThumbnailWidth = 120;
constexpr int kPreviewSamples = 15;
constexpr int kThumbnailRuns = 5;
constexpr int kClientConnections = 8;
constexpr qint64 kLargeUploadBytes = 300LL * 1024 * 1024;
constexpr int kUploadRuns = 3;

// Takes a copy, so sorting leaves the caller's order alone. The list must not be empty. With 15
// samples it returns the one at index 7; an even count gives the mean of the two middle values.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double elapsedMs(const QElapsedTimer &timer)
{
    return timer.nsecsElapsed() / 1e6;
}

const char *verdict(bool met)
{
    return met ? "goal met" : "goal MISSED";
}

// Times loading the page, drawing it and encoding it as PNG, or returns -1 when the encoding comes
// out empty. The caller looks for -1 before it takes medians.
double inProcessPreviewMs(Poppler::Document &document, int page)
{
    QElapsedTimer timer;
    timer.start();
    const std::unique_ptr<Poppler::Page> pdfPage = document.page(page);
    // A page size is in points, 72 to the inch, so this is the resolution that makes the page
    // kPreviewWidth pixels wide: a page 595 points wide needs 760 * 72 / 595, about 92 dpi.
    const double dpi = kPreviewWidth * 72.0 / pdfPage->pageSizeF().width();
    const QByteArray png = PageImages::encodePng(pdfPage->renderToImage(dpi, dpi));
    const double ms = elapsedMs(timer);
    return png.isEmpty() ? -1 : ms;
}

// Counts only a 200 that the service marks as a cache miss. A reply from the cache would make the
// comparison with drawing in this process meaningless, so it is a failure (-1) like any other.
double httpPreviewMs(ServiceProcess &service, const QByteArray &token, const QByteArray &id,
                     int page)
{
    const std::unique_ptr<httplib::Client> client = service.client();
    const std::string path = documentPath(id, "/preview/" + QByteArray::number(page) +
                                                  "?w=" + QByteArray::number(kPreviewWidth));
    QElapsedTimer timer;
    timer.start();
    const httplib::Result reply = client->Get(path, bearer(token));
    const double ms = elapsedMs(timer);
    return statusOf(reply) == 200 && reply->get_header_value("X-Cache") == "miss" ? ms : -1;
}

// All thumbnails of the document over a few keep-alive connections; -1 when any request fails.
double httpThumbnailsMs(ServiceProcess &service, const QByteArray &token, const QByteArray &id)
{
    // Shared by all connections: each takes the next page number as soon as it is free, so every
    // page is requested exactly once and a slow page holds up one connection, not a fixed share of
    // the pages.
    std::atomic<int> nextPage = 0;
    std::atomic<bool> failed = false;
    QElapsedTimer timer;
    timer.start();
    std::vector<std::thread> connections;
    for (int i = 0; i < kClientConnections; ++i) {
        connections.emplace_back([&] {
            const std::unique_ptr<httplib::Client> client = service.client();
            client->set_keep_alive(true);
            for (int page = nextPage++; page < kPages; page = nextPage++) {
                const std::string path =
                    documentPath(id, "/preview/" + QByteArray::number(page) +
                                         "?w=" + QByteArray::number(kThumbnailWidth));
                // A failure does not end the run. The remaining pages are still requested, and the
                // whole run is reported as -1 after the threads are joined.
                if (statusOf(client->Get(path, bearer(token))) != 200)
                    failed = true;
            }
        });
    }
    for (std::thread &connection : connections)
        connection.join();
    return failed ? -1 : elapsedMs(timer);
}

// The time includes starting the process and writing the PNG files. Each run uses the same output
// prefix, so later runs write over the files of earlier ones.
double pdftoppmMs(const QString &pdfPath, const QString &outputDir)
{
    QElapsedTimer timer;
    timer.start();
    const int exitCode =
        QProcess::execute("pdftoppm", {"-scale-to", QString::number(kThumbnailWidth), "-png",
                                       pdfPath, outputDir + "/page"});
    return exitCode == 0 ? elapsedMs(timer) : -1;
}

// Returns the new document's id, or an empty array when the reply is not a 201.
QByteArray uploadedId(ServiceProcess &service, const QByteArray &token, const QByteArray &pdf)
{
    const httplib::Result reply = uploadPdf(*service.client(), token, "benchmark.pdf", pdf);
    return statusOf(reply) == 201 ? jsonOf(reply)["id"].toString().toLatin1() : QByteArray();
}

// A one-page PDF of `bytes`, written to `path` without holding it in memory.
bool writeLargePdf(const QString &path, qint64 bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QByteArray content = "%PDF-1.4\n";
    QList<qint64> offsets;
    // Notes where the object will start before adding its text. `content` is not written yet, so
    // its length is added to the file position. The number of offsets noted so far is the object's
    // number, which ties the order of these calls to the references such as "2 0 R".
    const auto object = [&](const QByteArray &text) {
        offsets.append(file.pos() + content.size());
        content += QByteArray::number(offsets.size()) + " 0 obj\n" + text + "\nendobj\n";
    };
    object("<< /Type /Catalog /Pages 2 0 R >>");
    object("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Contents 4 0 R >>");
    offsets.append(file.pos() + content.size());
    // The stream opens with "% ", which turns the filler after it into one long PDF comment, so
    // the page is huge but draws nothing. Those two bytes are the 2 added to the length.
    content += "4 0 obj\n<< /Length " + QByteArray::number(bytes + 2) + " >>\nstream\n% ";
    file.write(content);
    const QByteArray filler(1024 * 1024, 'x');
    // Writes the filler one mebibyte at a time, 300 times for the 300 MB upload; std::min cuts the
    // last piece short when `bytes` is not a multiple of that.
    for (qint64 written = 0; written < bytes; written += filler.size())
        file.write(filler.constData(), std::min<qint64>(filler.size(), bytes - written));
    content = "\nendstream\nendobj\n";
    // The cross-reference table starts right after the object's end, which is still waiting in
    // `content`, so this must be worked out before the table is added.
    const qint64 xref = file.pos() + content.size();
    content += "xref\n0 5\n0000000000 65535 f \n";
    // Table entries have a fixed size of 20 bytes: a ten-digit offset, a five-digit generation,
    // the letter n and the spaces and line end between them. The space before the newline is part
    // of that size.
    for (const qint64 offset : offsets)
        content += QByteArray::number(offset).rightJustified(10, '0') + " 00000 n \n";
    content +=
        "trailer\n<< /Size 5 /Root 1 0 R >>\nstartxref\n" + QByteArray::number(xref) + "\n%%EOF\n";
    return file.write(content) == content.size() && file.flush();
}

// With `sh -c`, the argument after the command becomes $0, so the commands refer to the file as
// "$0" and the path needs no quoting of its own. A non-zero exit status gives -1.
double shellMs(const QString &command, const QString &path)
{
    QElapsedTimer timer;
    timer.start();
    return QProcess::execute("sh", {"-c", command, path}) == 0 ? elapsedMs(timer) : -1;
}

int fail(const char *message)
{
    std::fprintf(stderr, "benchmark: %s\n", message);
    return 1;
}

} // namespace

// Returns 1 only when something could not be measured. A missed goal is printed but still ends
// with 0.
int main(int argc, char **argv)
{
    // Must come before the application object, which picks its platform when constructed; the
    // offscreen one needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    Poppler::setDebugErrorFunction([](const QString &, const QVariant &) {}, QVariant());

    ServiceProcess service;
    if (!service.start())
        return fail(qPrintable(service.lastError()));
    const QByteArray token = service.newSignedInUser("benchmark@example.com");
    const QByteArray id = uploadedId(service, token, samplePdf("Benchmark", kPages));
    if (token.isEmpty() || id.isEmpty())
        return fail("cannot sign in or upload the benchmark document");

    // The stored file, exactly as the service renders it.
    const httplib::Result stored = service.client()->Get(documentPath(id, "/file"), bearer(token));
    QTemporaryDir work;
    const QString pdfPath = work.filePath("benchmark.pdf");
    QFile file(pdfPath);
    if (statusOf(stored) != 200 || !file.open(QIODevice::WriteOnly))
        return fail("cannot fetch the stored document");
    file.write(stored->body.data(), qint64(stored->body.size()));
    file.close();
    const QByteArray pdf = readFile(pdfPath);

    std::unique_ptr<Poppler::Document> document = Poppler::Document::load(pdfPath);
    document->setRenderHint(Poppler::Document::Antialiasing);
    document->setRenderHint(Poppler::Document::TextAntialiasing);
    std::vector<double> limit;
    std::vector<double> http;
    for (int i = 0; i < kPreviewSamples; ++i) {
        // A different page for each sample, 10 to 24, so that each HTTP preview is a cache miss.
        // Both ways draw the same page one right after the other, so a change in the machine's
        // load touches both alike.
        const int page = 10 + i;
        limit.push_back(inProcessPreviewMs(*document, page));
        http.push_back(httpPreviewMs(service, token, id, page));
    }
    if (std::count(limit.begin(), limit.end(), -1) || std::count(http.begin(), http.end(), -1))
        return fail("a preview failed");

    std::vector<double> pdftoppm;
    std::vector<double> uncached;
    std::vector<double> cached;
    for (int run = 0; run < kThumbnailRuns; ++run) {
        // A fresh upload is a new document, so none of its pages is in the cache yet.
        const QByteArray copy = uploadedId(service, token, pdf);
        // The order of the two HTTP runs matters: the first fills the cache for this copy, and the
        // second requests the same pages at the same width.
        pdftoppm.push_back(pdftoppmMs(pdfPath, work.path()));
        uncached.push_back(httpThumbnailsMs(service, token, copy));
        cached.push_back(httpThumbnailsMs(service, token, copy));
    }
    for (const auto *figures : {&pdftoppm, &uncached, &cached}) {
        if (std::count(figures->begin(), figures->end(), -1))
            return fail("a thumbnail run failed");
    }
    // The first service is stopped so that it takes no processor time or memory from the upload
    // runs.
    service.stop();

    ServiceProcess uploads;
    // The file is a little over 300 MB once the PDF structure is added, and the form data adds
    // more, so the limit is set well above that.
    if (!uploads.start({"--max-upload-mb", "400"}))
        return fail(qPrintable(uploads.lastError()));
    const QByteArray uploader = uploads.newSignedInUser("uploads@example.com");
    const QString largePath = work.filePath("large.pdf");
    if (uploader.isEmpty() || !writeLargePdf(largePath, kLargeUploadBytes))
        return fail("cannot prepare the large upload");
    std::vector<double> copied;
    std::vector<double> uploaded;
    qint64 grown = 0;
    // curl prints only the status code, and `test` turns anything but 201 into a failing exit
    // status, which shellMs reports as -1. QString::arg replaces only % followed by a digit, so
    // %{http_code} reaches curl unchanged.
    const QString curl =
        QStringLiteral("test \"$(curl -s -o /dev/null -w '%{http_code}' -H 'Authorization: "
                       "Bearer %1' -F \"file=@$0;type=application/pdf\" "
                       "http://127.0.0.1:%2/api/pdf/upload)\" = 201")
            .arg(QString::fromLatin1(uploader))
            .arg(uploads.port());
    for (int run = 0; run < kUploadRuns; ++run) {
        // The reference does the least an upload needs: copy the bytes, force them to disk and
        // hash them. The && chain makes a failure in any step fail the run.
        copied.push_back(
            shellMs("cp \"$0\" \"$0.copy\" && sync && sha256sum \"$0.copy\" >/dev/null && "
                    "rm \"$0.copy\"",
                    largePath));
        // Signing in hashed a password in 64 MB: the upload's own memory counts from here.
        uploads.resetPeakMemory();
        const qint64 before = uploads.peakMemory();
        uploaded.push_back(shellMs(curl, largePath));
        // Keeps the worst run, not a median, since the goal is a bound on memory.
        grown = std::max(grown, uploads.peakMemory() - before);
    }
    uploads.stop();
    for (const auto *figures : {&copied, &uploaded}) {
        if (std::count(figures->begin(), figures->end(), -1))
            return fail("a large upload failed");
    }

    // The first ratio is a cost, where lower is better; the two speedups divide the slower way by
    // the faster, where higher is better. Verdicts use the unrounded values, so 1.304 prints as
    // 1.30x and still misses a goal of 1.3x.
    const double previewRatio = median(http) / median(limit);
    const double thumbnailSpeedup = median(pdftoppm) / median(uncached);
    const double cacheSpeedup = median(uncached) / median(cached);
    std::printf("Page images, %d cores (medians)\n", QThread::idealThreadCount());
    std::printf("One %d px preview, uncached (%d pages)\n", kPreviewWidth, kPreviewSamples);
    std::printf("  in process, poppler render + PNG:  %8.1f ms\n", median(limit));
    std::printf(
        "  over HTTP:                         %8.1f ms  %.2fx the limit (goal <= 1.3x, %s)\n",
        median(http), previewRatio, verdict(previewRatio <= 1.3));
    std::printf("All %d thumbnails at %d px (%d runs, %d connections)\n", kPages, kThumbnailWidth,
                kThumbnailRuns, kClientConnections);
    std::printf("  pdftoppm -scale-to %d -png:        %8.1f ms\n", kThumbnailWidth,
                median(pdftoppm));
    std::printf("  over HTTP, uncached:               %8.1f ms  %.2fx faster (goal >= 1.5x, %s)\n",
                median(uncached), thumbnailSpeedup, verdict(thumbnailSpeedup >= 1.5));
    std::printf("  over HTTP, cached:                 %8.1f ms  %.1fx faster than uncached "
                "(goal >= 10x, %s)\n",
                median(cached), cacheSpeedup, verdict(cacheSpeedup >= 10));
    const double uploadRatio = median(uploaded) / median(copied);
    std::printf("A one-page PDF of %lld MB (%d runs)\n", kLargeUploadBytes >> 20, kUploadRuns);
    std::printf("  cp + sync + sha256sum:             %8.1f ms\n", median(copied));
    std::printf("  curl upload to the 201:            %8.1f ms  %.2fx (goal <= 3x, %s)\n",
                median(uploaded), uploadRatio, verdict(uploadRatio <= 3));
    // The shift rounds down to whole megabytes, while the verdict compares bytes: one byte under
    // 64 MB prints as 63 and meets the goal.
    std::printf("  service memory growth:             %8lld MB  (goal < 64 MB, %s)\n", grown >> 20,
                verdict(grown < 64LL * 1024 * 1024));
    return 0;
}
