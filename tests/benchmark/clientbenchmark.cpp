// Drives the real client (the main window, in process) against the real service on this machine
// with qpdf-assembled multi-page PDFs, and prints each figure next to its reference from the
// same run: the service's own time for the same page images, and curl for large transfers.
// The client's own events come from its trace file (CORVANE_TRACE).
#include "apiclient.h"
#include "documents.h"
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
#include <QJsonDocument>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSignalBlocker>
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

#include <unistd.h>
#include <zlib.h>

namespace {

constexpr int kRuns = 3;
constexpr int kQuietMs = 2000; // no image request for this long: the strip has settled
constexpr int kScenarioMs = 60'000;
constexpr int kTransferRuns = 3;
constexpr int kTransferMs = 1'800'000;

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
    // From the row at the left edge on: the benchmark polls this while the client works, and must
    // not take the client's time by walking every row of a long document.
    const QRect shown = view->viewport()->rect();
    const QModelIndex first = view->indexAt(QPoint(shown.left(), shown.center().y()));
    for (int row = first.isValid() ? first.row() : 0; row < view->model()->rowCount(); ++row) {
        if (!view->visualRect(view->model()->index(row, 0)).intersects(shown))
            break;
        pages.append(row);
    }
    return pages;
}

// The time, from start, until the window showed the preview of previewPage (none when it is -1)
// and every thumbnail in view; -1 when that did not happen within the scenario's time.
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
            bool previewShown = previewPage < 0;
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
            // A thumbnail from the cache leaves no event: it is shown by the time it is seen.
            const QAbstractItemView *view = strip(window);
            if (view && waiting.removeIf([&](int row) {
                    return !view->model()->index(row, 0).data(Qt::DecorationRole).isNull();
                }) > 0)
                last = std::max(last, now());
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

// The service alone: the preview on a connection of its own and the thumbnails over two more, in
// milliseconds. That is how the client may overlap them: the preview at once, and at most two
// thumbnails in flight while it is drawn and after.
double serviceTime(ServiceProcess &service, const QByteArray &token, const QByteArray &id,
                   int previewPage, const QList<int> &thumbnails)
{
    QList<std::string> paths;
    for (int page : thumbnails)
        paths.append(documentPath(id, "/preview/" + QByteArray::number(page) + "?w=120"));
    std::atomic<int> next = 0;
    std::atomic<bool> failed = false;
    const auto fetch = [&](const QList<std::string> &queue, std::atomic<int> &at) {
        const std::unique_ptr<httplib::Client> client = service.client();
        client->set_keep_alive(true);
        for (int i = at++; i < queue.size(); i = at++) {
            if (statusOf(client->Get(queue.at(i), bearer(token))) != 200)
                failed = true;
        }
    };
    const QList<std::string> preview{
        documentPath(id, "/preview/" + QByteArray::number(previewPage) + "?w=760")};
    std::atomic<int> previewAt = 0;
    const qint64 start = now();
    std::vector<std::thread> connections;
    connections.emplace_back([&] { fetch(preview, previewAt); });
    for (int i = 0; i < ApiClient::kThumbnailsInFlight; ++i)
        connections.emplace_back([&] { fetch(paths, next); });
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

// A valid one-page PDF of about `bytes` bytes, written in pieces: most of it one unused stream of
// random bytes, deflated without compression. Like the images that make real files large, it
// cannot be packed smaller, and being filtered already, it is stored as it came.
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
    file.write("5 0 obj\n<< /Type /XObject /Subtype /Form /BBox [0 0 1 1] /Filter /FlateDecode "
               "/Length 6 0 R >>\nstream\n");
    const qint64 streamStart = file.pos();
    z_stream deflater{};
    if (deflateInit(&deflater, Z_NO_COMPRESSION) != Z_OK)
        return false;
    QList<quint32> random(1 << 18);
    QByteArray out(1 << 21, Qt::Uninitialized);
    for (qint64 left = bytes; left >= 0; left -= random.size() * 4) {
        QRandomGenerator::global()->fillRange(random.data(), random.size());
        deflater.next_in = reinterpret_cast<Bytef *>(random.data());
        deflater.avail_in = uInt(std::min<qint64>(left, random.size() * 4));
        const int flush = left <= random.size() * 4 ? Z_FINISH : Z_NO_FLUSH;
        do {
            deflater.next_out = reinterpret_cast<Bytef *>(out.data());
            deflater.avail_out = uInt(out.size());
            deflate(&deflater, flush);
            file.write(out.constData(), out.size() - deflater.avail_out);
        } while (deflater.avail_out == 0);
    }
    deflateEnd(&deflater);
    const qint64 length = file.pos() - streamStart;
    file.write("\nendstream\nendobj\n");
    object(QByteArray::number(length));
    const qint64 xref = file.pos();
    file.write("xref\n0 7\n0000000000 65535 f \n");
    for (qint64 offset : offsets)
        file.write(QByteArray::number(offset).rightJustified(10, '0') + " 00000 n \n");
    file.write("trailer\n<< /Size 7 /Root 1 0 R >>\nstartxref\n" + QByteArray::number(xref) +
               "\n%%EOF\n");
    return file.error() == QFileDevice::NoError;
}

bool syncToDisk(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) && ::fsync(file.handle()) == 0;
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
    // Say why the scenario ends when a document is missing.
    static bool uploaded(const QByteArray &id, const char *what)
    {
        if (id.isEmpty())
            std::printf("  not measured: %s could not be uploaded\n", what);
        return !id.isEmpty();
    }
    bool listed(const QByteArray &id, const char *what)
    {
        if (!uploaded(id, what))
            return false;
        window->refresh();
        if (waitUntil([&] { return rowOf(id) >= 0; }, kScenarioMs))
            return true;
        std::printf("  not measured: %s is not in the window's list\n", what);
        return false;
    }
    int rowOf(const QByteArray &id) const
    {
        return window->findChild<Documents *>()->rowOf(QString::fromLatin1(id));
    }
    // The document at its first page, as a click on its row shows it after a fresh start. No
    // document is current while the page box goes back: it would otherwise turn the document
    // shown before to its first page, whose pictures are not what is measured.
    void select(const QByteArray &id)
    {
        WindowFixture::table(*window)->setCurrentCell(-1, -1);
        WindowFixture::pageBox(*window)->setValue(1);
        WindowFixture::table(*window)->setCurrentCell(rowOf(id), 0);
    }
    int drawnSince(qsizetype logSize) const
    {
        return int(service.log().mid(logSize).count(" drawn\n"));
    }
    QList<QByteArray> documentsTitled(const QString &title) const
    {
        const std::unique_ptr<httplib::Client> client = service.client();
        QList<QByteArray> ids;
        for (const QJsonValue &pdf :
             jsonOf(client->Get("/api/pdf/list", bearer(token)))["pdfs"].toArray()) {
            if (pdf["title"].toString() == title)
                ids.append(pdf["id"].toString().toLatin1());
        }
        return ids;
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
    std::printf("300-page document (median of %d)\n", kRuns);
    std::vector<double> client, reference, jump, jumpReference;
    for (int run = 0; run < kRuns; ++run) {
        // Fresh uploads: no page of them is drawn yet, for the client as for the reference.
        const QByteArray id = upload(pdf);
        const QByteArray referenceId = upload(pdf);
        if (!listed(id, "the document") || !uploaded(referenceId, "the reference's copy"))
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
    std::printf("  first screen: client, preview and thumbnails in view %8.0f ms%s\n", first,
                first < 0 ? " (not shown in time)" : "");
    std::printf("  service alone, same images               %8.0f ms  %.2fx (goal <= 1.05x, %s)\n",
                firstRef, first / firstRef, verdict(first > 0 && first <= 1.05 * firstRef));
    std::printf("  jump to the last page: client, its preview and thumbnails %8.0f ms%s\n", end,
                end < 0 ? " (not shown in time)" : "");
    std::printf("  service alone, same images               %8.0f ms  %.2fx (goal <= 1.1x, %s)\n",
                endRef, end / endRef, verdict(end > 0 && end <= 1.1 * endRef));
}

void Benchmark::longDocument(const QString &pdf)
{
    std::printf("1,000-page document, on selection\n");
    const QByteArray id = upload(pdf);
    if (!listed(id, "the document"))
        return;
    QTest::qWait(500);
    const qint64 beforeKb = memoryKb("VmRSS:");
    resetPeakMemory();
    const qint64 start = now();
    select(id);
    timeToScreen(*window, trace, start, 0);
    const int inView = int(pagesInView(*window).size());
    const int requests = settledImageRequests(trace, start);
    const qint64 peakKb = memoryKb("VmHWM:");
    std::printf("  image requests sent                      %8d    thumbnails in view: %d "
                "(goal <= %d, %s)\n",
                requests, inView, 2 * inView, verdict(requests <= 2 * inView));
    std::printf("  peak resident memory of the process      %8.1f MB  (goal < 90 MB, %s), "
                "%.1f MB before the selection\n",
                peakKb / 1024.0, verdict(peakKb < 90 * 1024), beforeKb / 1024.0);
    reselect(id);
}

void Benchmark::reselect(const QByteArray &id)
{
    // Away to another document and back; nothing about the first one has changed.
    std::printf("Re-selecting an unchanged document\n");
    QTableWidget *table = WindowFixture::table(*window);
    if (table->rowCount() < 2) {
        std::printf("  not measured: no other document to select in between\n");
        return;
    }
    const int row = rowOf(id);
    table->setCurrentCell(row == 0 ? 1 : 0, 0);
    settledImageRequests(trace, now());
    const qint64 start = now();
    table->setCurrentCell(row, 0);
    const int requests = settledImageRequests(trace, start);
    std::printf("  image requests sent                      %8d    (goal 0, %s)\n", requests,
                verdict(requests == 0));
}

void Benchmark::rotate(const QString &pdf)
{
    std::printf("Rotating page 1 of the 300-page document\n");
    const QByteArray id = upload(pdf);
    if (!listed(id, "the document"))
        return;
    qint64 start = now();
    select(id);
    timeToScreen(*window, trace, start, 0);
    settledImageRequests(trace, start);

    const qsizetype logSize = service.log().size();
    start = now();
    window->op(window->selId(), DocumentApi::rotation(window->page(), 90));
    static_cast<void>(
        waitUntil([&] { return statusText() != QLatin1String("  rotate..."); }, kScenarioMs));
    const double current = timeToScreen(*window, trace, start, 0);
    const int requests = settledImageRequests(trace, start);
    const int drawn = drawnSince(logSize);
    std::printf("  pages the service drew                   %8d    (goal 2: its thumbnail and "
                "preview, %s)\n",
                drawn, verdict(drawn <= 2));
    std::printf("  image requests sent                      %8d\n", requests);
    std::printf("  time until the strip is current          %8.0f ms\n", current);
}

void Benchmark::hugeDocument(const QString &pdf)
{
    std::printf("20,000-page document\n");
    const QByteArray id = upload(pdf);
    const QByteArray referenceId = upload(pdf);
    if (!listed(id, "the document") || !uploaded(referenceId, "the reference's copy"))
        return;
    const qint64 beforeKb = memoryKb("VmRSS:");
    resetPeakMemory();
    qint64 start = now();
    select(id);
    const double first = timeToScreen(*window, trace, start, 0);
    // The reference runs in this process too; its memory is left out of the client's peak.
    qint64 peakKb = memoryKb("VmHWM:");
    const double firstRef = serviceTime(service, token, referenceId, 0, pagesInView(*window));
    resetPeakMemory();
    start = now();
    QSpinBox *box = WindowFixture::pageBox(*window);
    box->setValue(20'000);
    const int target = box->value() - 1;
    const double last = timeToScreen(*window, trace, start, target);
    peakKb = std::max(peakKb, memoryKb("VmHWM:"));
    const double lastRef = serviceTime(service, token, referenceId, target, pagesInView(*window));
    std::printf("  first screen                             %8.0f ms, service alone %.0f ms\n",
                first, firstRef);
    std::printf("  jump to the last page (page box at %d)  %8.0f ms%s, service alone %.0f ms\n",
                target + 1, last, last < 0 ? " (not shown in time)" : "", lastRef);
    std::printf(
        "  peak resident memory of the process      %8.1f MB, %.1f MB before the selection\n",
        peakKb / 1024.0, beforeKb / 1024.0);

    // Back to the start and through the strip to its end, stopping at every 400th page until
    // the thumbnails in view are shown.
    box->setValue(1);
    timeToScreen(*window, trace, now(), 0);
    resetPeakMemory();
    QScrollBar *bar = strip(*window)->horizontalScrollBar();
    constexpr int kStops = 50;
    int shown = 0;
    start = now();
    for (int stop = 1; stop <= kStops; ++stop) {
        bar->setValue(int(qint64(bar->maximum()) * stop / kStops));
        shown += timeToScreen(*window, trace, now(), -1) >= 0;
    }
    const double through = double(now() - start);
    std::printf("  scrolling through the strip: %d of %d stops shown in %.0f ms, last page %s, "
                "peak resident memory %.1f MB\n",
                shown, kStops, through,
                pagesInView(*window).contains(19'999) ? "shown" : "NOT shown",
                memoryKb("VmHWM:") / 1024.0);
    // Another document ends the strip's requests for this one.
    WindowFixture::table(*window)->setCurrentCell(rowOf(id) == 0 ? 1 : 0, 0);
    settledImageRequests(trace, now());
}

void Benchmark::transfers(qint64 bytes)
{
    std::printf("%.2f GB upload and download (median of %d)\n", bytes / double(1 << 30),
                kTransferRuns);
    const QString big = work + "/large.pdf";
    if (!writeLargePdf(big, bytes)) {
        std::printf("  not measured: cannot write %s\n", qPrintable(big));
        return;
    }
    const QString headers = work + "/headers";
    QFile headerFile(headers);
    if (!headerFile.open(QIODevice::WriteOnly) ||
        !headerFile.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
        headerFile.write("Authorization: Bearer " + token + "\n") < 0) {
        std::printf("  not measured: cannot write the header file for curl\n");
        return;
    }
    headerFile.close();
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(service.port());
    const QString uploadReply = work + "/upload-reply.json";
    const QString saved = work + "/saved.pdf";
    window->askForFile = [big, saved](QFileDialog::AcceptMode mode, QWidget *, const QString &,
                                      const QString &, const QString &) {
        return mode == QFileDialog::AcceptOpen ? big : saved;
    };

    std::vector<double> curlUp, clientUp, curlDown, clientDown, upGrowth, downGrowth;
    for (int run = 0; run < kTransferRuns; ++run) {
        curlUp.push_back(curlMs({"-o", uploadReply, "-F", "file=@" + big + ";type=application/pdf",
                                 base + "/api/pdf/upload"},
                                headers));
        const QByteArray id =
            QJsonDocument::fromJson(readFile(uploadReply))["id"].toString().toLatin1();
        if (curlUp.back() < 0 || id.isEmpty()) {
            std::printf("  not measured: curl's upload failed\n");
            return;
        }

        // The client's memory grows by what the transfer holds, beyond what the window holds.
        QTest::qWait(200);
        qint64 before = memoryKb("VmRSS:");
        resetPeakMemory();
        qint64 start = now();
        window->openFile();
        static_cast<void>(waitUntil([&] { return statusText() != QLatin1String("  Uploading..."); },
                                    kTransferMs));
        const qint64 end = now();
        // "  Uploaded" stands only until the list that follows shows the count, so the service's
        // list tells whether the client's copy arrived.
        if (documentsTitled("large").size() != 2) {
            std::printf("  not measured: the client's upload ended with \"%s\"\n",
                        qPrintable(statusText()));
            return;
        }
        clientUp.push_back(double(end - start));
        upGrowth.push_back(double(memoryKb("VmHWM:") - before));

        QFile::remove(saved);
        // The client puts the copy in place only once it is on the disk (QSaveFile syncs before
        // it renames), so curl's copy is synced too before its time is taken.
        const qint64 curlStart = now();
        const bool curlDone =
            curlMs({"-o", saved, base + QString::fromLatin1(documentPath(id, "/file"))}, headers) >=
                0 &&
            syncToDisk(saved);
        curlDown.push_back(curlDone ? double(now() - curlStart) : -1);
        // The service stores the file as it rewrote it, a little different in size.
        const qint64 stored = QFileInfo(saved).size();
        if (curlDown.back() < 0 || stored < bytes) {
            std::printf("  not measured: curl's download failed\n");
            return;
        }
        QFile::remove(saved);

        if (!listed(id, "the uploaded document"))
            return;
        select(id);
        settledImageRequests(trace, now());
        before = memoryKb("VmRSS:");
        resetPeakMemory();
        start = now();
        window->saveCopy();
        static_cast<void>(waitUntil(
            [&] { return statusText().startsWith(QLatin1String("  Save")); }, kTransferMs));
        if (statusText() != QLatin1String("  Saved a copy") || QFileInfo(saved).size() != stored) {
            std::printf("  not measured: the client's download ended with \"%s\"\n",
                        qPrintable(statusText()));
            return;
        }
        clientDown.push_back(double(now() - start));
        downGrowth.push_back(double(memoryKb("VmHWM:") - before));
        QFile::remove(saved);

        // Both copies go, so that the runs do not fill the disk.
        const std::unique_ptr<httplib::Client> client = service.client();
        for (const QByteArray &copy : documentsTitled("large"))
            client->Delete(documentPath(copy), bearer(token));
    }

    const double up = median(clientUp), upRef = median(curlUp);
    const double down = median(clientDown), downRef = median(curlDown);
    const double upMb = median(upGrowth) / 1024, downMb = median(downGrowth) / 1024;
    std::printf("  upload:   client %8.0f ms, curl %8.0f ms  %.2fx (goal <= 1.1x, %s)\n", up, upRef,
                up / upRef, verdict(up <= 1.1 * upRef));
    std::printf("            client memory growth %6.1f MB (goal < 64 MB, %s)\n", upMb,
                verdict(upMb < 64));
    std::printf("  download: client %8.0f ms, curl %8.0f ms  %.2fx (goal <= 1.1x, %s)\n", down,
                downRef, down / downRef, verdict(down <= 1.1 * downRef));
    std::printf("            client memory growth %6.1f MB (goal < 64 MB, %s)\n", downMb,
                verdict(downMb < 64));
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
    // CORVANE_BENCH_ONLY names the scenarios to run, separated by commas; all run without it.
    const QList<QByteArray> only = qgetenv("CORVANE_BENCH_ONLY").split(',');
    const auto runs = [&](const QByteArray &scenario) {
        return only == QList<QByteArray>{""} || only.contains(scenario);
    };
    if (runs("300"))
        firstScreenAndJump(pdf300);
    if (runs("1000"))
        longDocument(pdf1000);
    if (runs("rotate"))
        rotate(pdf300);
    if (runs("20000") && qEnvironmentVariableIntValue("CORVANE_BENCH_SKIP_HUGE") == 0)
        hugeDocument(pdf20000);
    const qint64 megabytes = qEnvironmentVariableIsSet("CORVANE_BENCH_TRANSFER_MB")
                                 ? qEnvironmentVariableIntValue("CORVANE_BENCH_TRANSFER_MB")
                                 : 1024;
    if (runs("transfers"))
        transfers(megabytes << 20);
    window.reset();
}

} // namespace

int main(int argc, char **argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir work(QDir::tempPath() + "/corvane-client-benchmark-XXXXXX");
    // CORVANE_BENCH_KEEP=1 leaves the trace, the service's log and the documents behind.
    work.setAutoRemove(qEnvironmentVariableIntValue("CORVANE_BENCH_KEEP") == 0);
    if (!work.autoRemove())
        std::printf("Keeping %s\n", qPrintable(work.path()));
    qputenv("CORVANE_TRACE", (work.path() + "/trace.log").toLocal8Bit());
    // The window starts with its default views, whatever a user of this machine chose.
    qputenv("XDG_CONFIG_HOME", (work.path() + "/config").toLocal8Bit());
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
