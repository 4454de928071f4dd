// Drives the real client (the main window, in process) against the real service on this machine
// with qpdf-assembled multi-page PDFs, and prints each figure next to its reference from the
// same run: the service's own time for the same page images, and curl for large transfers.
// The client's own events come from its trace file (CORVANE_TRACE).
#include "mainwindow.h"
#include "samplepdfs.h"
#include "servicefixture.h"
#include "session.h"
#include "windowfixture.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

namespace {

constexpr int kRuns = 3;
constexpr int kQuietMs = 2000; // no image request for this long: the strip has settled
constexpr int kScenarioMs = 60'000;

qint64 now()
{
    return QDateTime::currentMSecsSinceEpoch();
}

double median(std::vector<double> values)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

const char *verdict(bool met)
{
    return met ? "goal met" : "goal MISSED";
}

// Kilobytes from /proc/self/status ("VmRSS", "VmHWM").
qint64 memoryKb(const char *field)
{
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(qstrlen(field) + 1).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Starts a new peak for VmHWM.
void resetPeakMemory()
{
    QFile refs("/proc/self/clear_refs");
    if (refs.open(QIODevice::WriteOnly))
        refs.write("5");
}

struct Event {
    qint64 ms;
    QByteArray what;
    QByteArray detail;
};

// The client's trace, read on from where the last look stopped.
class TraceFile {
public:
    explicit TraceFile(const QString &path) : file(path) {}

    QList<Event> since(qint64 start)
    {
        if (!file.isOpen())
            file.open(QIODevice::ReadOnly);
        pending += file.readAll();
        const qsizetype complete = pending.lastIndexOf('\n') + 1;
        for (const QByteArray &line : pending.left(complete).split('\n')) {
            const QList<QByteArray> fields = line.split(' ');
            if (fields.size() >= 3)
                events.append({fields.at(0).toLongLong(), fields.at(1), fields.at(2)});
        }
        pending.remove(0, complete);
        QList<Event> recent;
        for (auto event = events.crbegin(); event != events.crend() && event->ms >= start; ++event)
            recent.prepend(*event);
        return recent;
    }

private:
    QFile file;
    QByteArray pending; // the start of a line still being written
    QList<Event> events;
};

// Runs the event loop until the condition holds or the time is up. Unlike a test's wait, it never
// sleeps between events, so the client runs at its own pace.
bool waitUntil(const std::function<bool()> &condition, int timeoutMs)
{
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (condition())
            loop.quit();
    });
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    poll.start();
    if (!condition())
        loop.exec();
    return condition();
}

int pageOf(const QByteArray &target)
{
    static const QRegularExpression page(QStringLiteral("/preview/(\\d+)\\?"));
    const QRegularExpressionMatch match = page.match(QString::fromLatin1(target));
    return match.hasMatch() ? match.captured(1).toInt() : -1;
}

bool isImageRequest(const Event &event)
{
    return event.what == "request" && pageOf(event.detail) >= 0;
}

int imageRequests(const QList<Event> &events)
{
    return int(std::count_if(events.begin(), events.end(), isImageRequest));
}

// The page strip: the item view that is not the document table.
QAbstractItemView *strip(const MainWindow &window)
{
    for (QAbstractItemView *view : window.findChildren<QAbstractItemView *>()) {
        if (!qobject_cast<QTableWidget *>(view) && view->isVisible() && view->model() &&
            view->model()->columnCount() == 1)
            return view;
    }
    return nullptr;
}

QList<int> pagesInView(const MainWindow &window)
{
    QList<int> pages;
    QAbstractItemView *view = strip(window);
    if (!view)
        return pages;
    const QRect shown = view->viewport()->rect();
    for (int row = 0; row < view->model()->rowCount(); ++row) {
        if (view->visualRect(view->model()->index(row, 0)).intersects(shown))
            pages.append(row);
    }
    return pages;
}

// The time, from start, until the window showed the preview of previewPage and every thumbnail in
// view; -1 when that did not happen within the scenario's time.
double timeToScreen(const MainWindow &window, TraceFile &trace, qint64 start, int previewPage,
                    qint64 thumbnailsSince = -1)
{
    // A thumbnail the strip already showed before the start counts as shown at the start.
    if (thumbnailsSince < 0)
        thumbnailsSince = start;
    qint64 last = -1;
    const bool shown = waitUntil(
        [&] {
            const QList<Event> events = trace.since(thumbnailsSince);
            QList<int> waiting = pagesInView(window);
            bool previewShown = false;
            last = start;
            for (const Event &event : events) {
                const int page = pageOf(event.detail);
                if (event.what == "preview-shown" && page == previewPage && event.ms >= start) {
                    previewShown = true;
                    last = std::max(last, event.ms);
                } else if (event.what == "thumbnail-shown" && waiting.removeAll(page) > 0) {
                    last = std::max(last, event.ms);
                }
            }
            return previewShown && waiting.isEmpty() && !pagesInView(window).isEmpty();
        },
        kScenarioMs);
    return shown ? double(last - start) : -1;
}

// Waits until no image request has been sent for a while; the number sent since start.
int settledImageRequests(TraceFile &trace, qint64 start)
{
    static_cast<void>(waitUntil(
        [&] {
            const QList<Event> events = trace.since(start);
            qint64 lastRequest = start;
            for (const Event &event : events) {
                if (isImageRequest(event))
                    lastRequest = event.ms;
            }
            return now() - lastRequest > kQuietMs;
        },
        kScenarioMs));
    return imageRequests(trace.since(start));
}

// The service alone: the preview and the thumbnails over three connections (the client's
// preview connection and its two for thumbnails), in milliseconds.
double serviceTime(ServiceProcess &service, const QByteArray &token, const QByteArray &id,
                   int previewPage, const QList<int> &thumbnails)
{
    QList<std::string> paths{
        documentPath(id, "/preview/" + QByteArray::number(previewPage) + "?w=760")};
    for (int page : thumbnails)
        paths.append(documentPath(id, "/preview/" + QByteArray::number(page) + "?w=120"));
    std::atomic<int> next = 0;
    std::atomic<bool> failed = false;
    const qint64 start = now();
    std::vector<std::thread> connections;
    for (int i = 0; i < 3; ++i) {
        connections.emplace_back([&] {
            const std::unique_ptr<httplib::Client> client = service.client();
            client->set_keep_alive(true);
            for (int at = next++; at < paths.size(); at = next++) {
                if (statusOf(client->Get(paths.at(at), bearer(token))) != 200)
                    failed = true;
            }
        });
    }
    for (std::thread &connection : connections)
        connection.join();
    return failed ? -1 : double(now() - start);
}

int pageCount(const QString &pdf)
{
    QProcess qpdf;
    qpdf.start("qpdf", {"--show-npages", pdf});
    qpdf.waitForFinished(-1);
    return qpdf.readAllStandardOutput().trimmed().toInt();
}

// A document of exactly `pages` pages, assembled by qpdf from the sources taken in turn.
bool assemble(const QStringList &sources, int pages, const QString &output)
{
    QStringList arguments{"--empty", "--pages"};
    int total = 0;
    for (int i = 0; total < pages; ++i) {
        const QString &source = sources.at(i % sources.size());
        const int count = std::min(pageCount(source), pages - total);
        arguments << source << QStringLiteral("1-%1").arg(count);
        total += count;
    }
    arguments << "--" << output;
    QProcess qpdf;
    qpdf.start("qpdf", arguments);
    return qpdf.waitForFinished(-1) && qpdf.exitCode() != 2 && pageCount(output) == pages;
}

// A valid one-page PDF of about `bytes` bytes: most of it one unused stream, written in pieces.
bool writeLargePdf(const QString &path, qint64 bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QList<qint64> offsets;
    const auto object = [&](const QByteArray &text) {
        offsets.append(file.pos());
        file.write(QByteArray::number(offsets.size()) + " 0 obj\n" + text + "\nendobj\n");
    };
    file.write("%PDF-1.7\n");
    object("<< /Type /Catalog /Pages 2 0 R >>");
    object("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
           "/Resources << /XObject << /Filler 5 0 R >> >> >>");
    object("<< /Length 0 >>\nstream\n\nendstream");
    offsets.append(file.pos());
    file.write("5 0 obj\n<< /Type /XObject /Subtype /Form /BBox [0 0 1 1] /Length " +
               QByteArray::number(bytes) + " >>\nstream\n");
    QByteArray chunk(1 << 20, ' ');
    for (int i = 0; i < chunk.size(); i += 64)
        chunk[i] = '\n';
    for (qint64 left = bytes; left > 0; left -= chunk.size())
        file.write(chunk.constData(), std::min<qint64>(left, chunk.size()));
    file.write("\nendstream\nendobj\n");
    const qint64 xref = file.pos();
    file.write("xref\n0 6\n0000000000 65535 f \n");
    for (qint64 offset : offsets)
        file.write(QByteArray::number(offset).rightJustified(10, '0') + " 00000 n \n");
    file.write("trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n" + QByteArray::number(xref) +
               "\n%%EOF\n");
    return file.error() == QFileDevice::NoError;
}

// Wall time of curl in milliseconds, -1 when it fails; the token goes in a header file.
double curlMs(const QStringList &arguments, const QString &headerFile)
{
    QProcess curl;
    const qint64 start = now();
    curl.start("curl", QStringList{"-sS", "-f", "-H", "@" + headerFile} + arguments);
    if (!curl.waitForFinished(-1) || curl.exitCode() != 0)
        return -1;
    return double(now() - start);
}

class Benchmark {
public:
    Benchmark(ServiceProcess &service, const QByteArray &token, const QString &work)
        : service(service), token(token), work(work), trace(work + "/trace.log")
    {}

    void run();

private:
    QByteArray upload(const QString &path)
    {
        const std::unique_ptr<httplib::Client> client = service.client();
        client->set_read_timeout(600);
        client->set_write_timeout(600);
        return idOf(uploadPdf(*client, token, QFileInfo(path).fileName(), readFile(path)));
    }
    bool listed(const QByteArray &id)
    {
        window->refresh();
        return waitUntil([&] { return rowOf(id) >= 0; }, kScenarioMs);
    }
    int rowOf(const QByteArray &id) const
    {
        QTableWidget *table = WindowFixture::table(*window);
        for (int row = 0; row < table->rowCount(); ++row) {
            if (table->item(row, 0)->data(Qt::UserRole).toByteArray() == id)
                return row;
        }
        return -1;
    }
    void select(const QByteArray &id)
    {
        WindowFixture::pageBox(*window)->setValue(1);
        WindowFixture::table(*window)->setCurrentCell(rowOf(id), 0);
    }
    int drawnSince(qsizetype logSize) const
    {
        return int(service.log().mid(logSize).count(" drawn\n"));
    }
    QString statusText() const { return WindowFixture::status(*window)->text(); }

    void firstScreenAndJump(const QString &pdf);
    void longDocument(const QString &pdf);
    void reselect(const QByteArray &id);
    void rotate(const QString &pdf);
    void hugeDocument(const QString &pdf);
    void transfers(qint64 bytes);

    ServiceProcess &service;
    QByteArray token;
    QString work;
    TraceFile trace;
    std::unique_ptr<MainWindow> window;
};

void Benchmark::firstScreenAndJump(const QString &pdf)
{
    std::vector<double> client, reference, jump, jumpReference;
    for (int run = 0; run < kRuns; ++run) {
        // Fresh uploads: no page of them is drawn yet, for the client as for the reference.
        const QByteArray id = upload(pdf);
        const QByteArray referenceId = upload(pdf);
        if (!listed(id))
            return;
        qint64 start = now();
        select(id);
        client.push_back(timeToScreen(*window, trace, start, 0));
        const QList<int> firstScreen = pagesInView(*window);
        const qint64 selected = start;
        reference.push_back(serviceTime(service, token, referenceId, 0, firstScreen));

        const int last = WindowFixture::pageBox(*window)->maximum() >= 300 ? 299 : -1;
        start = now();
        WindowFixture::pageBox(*window)->setValue(300);
        jump.push_back(last < 0 ? -1 : timeToScreen(*window, trace, start, last, selected));
        jumpReference.push_back(
            serviceTime(service, token, referenceId, 299, pagesInView(*window)));
    }
    const double first = median(client), firstRef = median(reference);
    const double end = median(jump), endRef = median(jumpReference);
    std::printf("300-page document, first screen (median of %d)\n", kRuns);
    std::printf("  client: preview and thumbnails in view   %8.0f ms\n", first);
    std::printf("  service alone, same images               %8.0f ms  %.2fx (goal <= 1.1x, %s)\n",
                firstRef, first / firstRef, verdict(first > 0 && first <= 1.1 * firstRef));
    std::printf("300-page document, jump to the last page\n");
    std::printf("  client: its preview and thumbnails       %8.0f ms%s\n", end,
                end < 0 ? " (not shown in time)" : "");
    std::printf("  service alone, same images               %8.0f ms  %.2fx (goal <= 1.1x, %s)\n",
                endRef, end / endRef, verdict(end > 0 && end <= 1.1 * endRef));
}

void Benchmark::longDocument(const QString &pdf)
{
    const QByteArray id = upload(pdf);
    if (!listed(id))
        return;
    QTest::qWait(500);
    resetPeakMemory();
    const qint64 start = now();
    select(id);
    timeToScreen(*window, trace, start, 0);
    const int inView = int(pagesInView(*window).size());
    const int requests = settledImageRequests(trace, start);
    const qint64 peakKb = memoryKb("VmHWM:");
    std::printf("1,000-page document, on selection\n");
    std::printf("  image requests sent                      %8d    thumbnails in view: %d "
                "(goal <= %d, %s)\n",
                requests, inView, 2 * inView, verdict(requests <= 2 * inView));
    std::printf("  peak resident memory of the process      %8.1f MB  (goal < 90 MB, %s)\n",
                peakKb / 1024.0, verdict(peakKb < 90 * 1024));
    reselect(id);
}

void Benchmark::reselect(const QByteArray &id)
{
    // Away to another document and back; nothing about the first one has changed.
    QTableWidget *table = WindowFixture::table(*window);
    const int row = rowOf(id);
    table->setCurrentCell(row == 0 ? 1 : 0, 0);
    settledImageRequests(trace, now());
    const qint64 start = now();
    table->setCurrentCell(row, 0);
    const int requests = settledImageRequests(trace, start);
    std::printf("Re-selecting an unchanged document\n");
    std::printf("  image requests sent                      %8d    (goal 0, %s)\n", requests,
                verdict(requests == 0));
}

void Benchmark::rotate(const QString &pdf)
{
    const QByteArray id = upload(pdf);
    if (!listed(id))
        return;
    qint64 start = now();
    select(id);
    timeToScreen(*window, trace, start, 0);
    settledImageRequests(trace, start);

    const qsizetype logSize = service.log().size();
    start = now();
    window->rotatePage();
    static_cast<void>(
        waitUntil([&] { return statusText() != QLatin1String("  rotate..."); }, kScenarioMs));
    const double current = timeToScreen(*window, trace, start, 0);
    const int requests = settledImageRequests(trace, start);
    const int drawn = drawnSince(logSize);
    std::printf("Rotating page 1 of the 300-page document\n");
    std::printf("  pages the service drew                   %8d    (goal 2: its thumbnail and "
                "preview, %s)\n",
                drawn, verdict(drawn <= 2));
    std::printf("  image requests sent                      %8d\n", requests);
    std::printf("  time until the strip is current          %8.0f ms\n", current);
}

void Benchmark::hugeDocument(const QString &pdf)
{
    const QByteArray id = upload(pdf);
    if (!listed(id))
        return;
    resetPeakMemory();
    qint64 start = now();
    select(id);
    const double first = timeToScreen(*window, trace, start, 0);
    start = now();
    QSpinBox *box = WindowFixture::pageBox(*window);
    box->setValue(20'000);
    const int target = box->value() - 1;
    const double last = timeToScreen(*window, trace, start, target);
    std::printf("20,000-page document\n");
    std::printf("  first screen                             %8.0f ms\n", first);
    std::printf("  jump to the last page (page box at %d)  %8.0f ms%s\n", target + 1, last,
                last < 0 ? " (not shown in time)" : "");
    std::printf("  peak resident memory of the process      %8.1f MB\n",
                memoryKb("VmHWM:") / 1024.0);
    // Another document ends the strip's requests for this one.
    WindowFixture::table(*window)->setCurrentCell(rowOf(id) == 0 ? 1 : 0, 0);
    settledImageRequests(trace, now());
}

void Benchmark::transfers(qint64 bytes)
{
    const QString big = work + "/large.pdf";
    if (!writeLargePdf(big, bytes)) {
        std::printf("Large transfers: cannot write the file\n");
        return;
    }
    const QString headers = work + "/headers";
    QFile headerFile(headers);
    headerFile.open(QIODevice::WriteOnly);
    headerFile.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    headerFile.write("Authorization: Bearer " + token + "\n");
    headerFile.close();
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(service.port());

    const double curlUp = curlMs({"-o", "/dev/null", "-F", "file=@" + big + ";type=application/pdf",
                                  base + "/api/pdf/upload"},
                                 headers);

    window->askForFile = [big](QFileDialog::AcceptMode, QWidget *, const QString &, const QString &,
                               const QString &) { return big; };
    QTest::qWait(200);
    const qint64 before = memoryKb("VmRSS:");
    resetPeakMemory();
    qint64 start = now();
    window->openFile();
    static_cast<void>(
        waitUntil([&] { return statusText() != QLatin1String("  Uploading..."); }, 1'800'000));
    const double clientUp = statusText() == QLatin1String("  Uploaded") ? now() - start : -1;
    const qint64 upGrowthKb = memoryKb("VmHWM:") - before;

    // The newest document is the one just uploaded.
    const std::unique_ptr<httplib::Client> client = service.client();
    const QJsonArray pdfs = jsonOf(client->Get("/api/pdf/list", bearer(token)))["pdfs"].toArray();
    QByteArray id;
    for (const QJsonValue &pdf : pdfs) {
        if (pdf["title"].toString() == "large.pdf")
            id = pdf["id"].toString().toLatin1();
    }
    const double curlDown = curlMs(
        {"-o", work + "/curl.pdf", base + QString::fromLatin1(documentPath(id, "/file"))}, headers);
    QFile::remove(work + "/curl.pdf");

    if (!listed(id))
        return;
    select(id);
    settledImageRequests(trace, now());
    const QString saved = work + "/saved.pdf";
    window->askForFile = [saved](QFileDialog::AcceptMode, QWidget *, const QString &,
                                 const QString &, const QString &) { return saved; };
    const qint64 beforeDown = memoryKb("VmRSS:");
    resetPeakMemory();
    start = now();
    window->saveCopy();
    static_cast<void>(
        waitUntil([&] { return statusText().startsWith(QLatin1String("  Save")); }, 1'800'000));
    const double clientDown = statusText() == QLatin1String("  Saved a copy") ? now() - start : -1;
    const qint64 downGrowthKb = memoryKb("VmHWM:") - beforeDown;

    std::printf("%.2f GB upload and download\n", bytes / double(1 << 30));
    std::printf("  upload:   client %8.0f ms, curl %8.0f ms  %.2fx (goal <= 1.1x, %s)\n", clientUp,
                curlUp, clientUp / curlUp, verdict(clientUp > 0 && clientUp <= 1.1 * curlUp));
    std::printf("            client memory growth %6.1f MB (goal < 64 MB, %s)\n",
                upGrowthKb / 1024.0, verdict(upGrowthKb < 64 * 1024));
    std::printf("  download: client %8.0f ms, curl %8.0f ms  %.2fx (goal <= 1.1x, %s)\n",
                clientDown, curlDown, clientDown / curlDown,
                verdict(clientDown > 0 && clientDown <= 1.1 * curlDown));
    std::printf("            client memory growth %6.1f MB (goal < 64 MB, %s)\n",
                downGrowthKb / 1024.0, verdict(downGrowthKb < 64 * 1024));
}

void Benchmark::run()
{
    // Real documents: the project's sample generator and PDFs of the test corpus, by qpdf.
    const QString sample = work + "/sample.pdf";
    QFile sampleFile(sample);
    sampleFile.open(QIODevice::WriteOnly);
    sampleFile.write(samplePdf("Benchmark", 40));
    sampleFile.close();
    const QStringList sources{sample, CORPUS_DIR "/11-pages-with-labels.pdf",
                              CORPUS_DIR "/annotations-rotated-90.pdf",
                              CORPUS_DIR "/appearances-1.pdf"};
    const QString pdf300 = work + "/300.pdf", pdf1000 = work + "/1000.pdf",
                  pdf20000 = work + "/20000.pdf";
    if (!assemble(sources, 300, pdf300) || !assemble(sources, 1000, pdf1000) ||
        !assemble({pdf1000}, 20'000, pdf20000)) {
        std::printf("cannot assemble the documents with qpdf\n");
        return;
    }

    qputenv("CORVANE_API", QByteArray("http://127.0.0.1:") + QByteArray::number(service.port()));
    Session::token = QString::fromLatin1(token);
    window = std::make_unique<MainWindow>();
    window->show();

    std::printf("Client benchmark: %d cores, Qt %s, offscreen, device pixel ratio 1\n",
                QThread::idealThreadCount(), qVersion());
    firstScreenAndJump(pdf300);
    longDocument(pdf1000);
    rotate(pdf300);
    if (qEnvironmentVariableIntValue("CORVANE_BENCH_SKIP_HUGE") == 0)
        hugeDocument(pdf20000);
    const qint64 megabytes = qEnvironmentVariableIsSet("CORVANE_BENCH_TRANSFER_MB")
                                 ? qEnvironmentVariableIntValue("CORVANE_BENCH_TRANSFER_MB")
                                 : 1024;
    transfers(megabytes << 20);
    window.reset();
}

} // namespace

int main(int argc, char **argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir work(QDir::tempPath() + "/corvane-client-benchmark-XXXXXX");
    qputenv("CORVANE_TRACE", (work.path() + "/trace.log").toLocal8Bit());
    QApplication app(argc, argv);

    ServiceProcess service;
    if (!service.start({"--max-upload-mb", "2048"})) {
        std::fprintf(stderr, "client benchmark: %s\n", qPrintable(service.lastError()));
        return 1;
    }
    const QByteArray token = service.newSignedInUser("benchmark@example.com");
    if (token.isEmpty()) {
        std::fprintf(stderr, "client benchmark: cannot sign in\n");
        return 1;
    }
    Benchmark(service, token, work.path()).run();
    service.stop();
    return 0;
}
