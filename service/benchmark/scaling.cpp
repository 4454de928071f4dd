// Measures page images and edits through HAProxy, with the shipped configuration, to one and to
// two instances on one PostgreSQL database, next to the single instance on SQLite reached
// directly, in one run on this machine:
// - all thumbnails of a fresh document, requested over several connections at once;
// - rotations of several documents at once: edits per second and the median time of one.
// Each figure is a median of several runs. Read them against the core count printed with them:
// instances on one machine share its cores, so a second one can only win where the first leaves
// cores idle.
#include "loadbalancer.h"
#include "postgresserver.h"
#include "samplepdfs.h"
#include "servicefixture.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr int kThumbnailPages = 100;
constexpr int kThumbnailWidth = 120;
constexpr int kEditedDocuments = 8;
constexpr int kEditsPerDocument = 6;
constexpr int kEditedPages = 20;
constexpr int kRuns = 3;
constexpr int kClientConnections = 8;

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::unique_ptr<httplib::Client> clientOf(int port)
{
    auto client = std::make_unique<httplib::Client>("127.0.0.1", port);
    client->set_read_timeout(120);
    client->set_write_timeout(120);
    client->set_keep_alive(true);
    return client;
}

// Runs `work(connection, item)` for every item over a few connections at once; false when any
// returned false.
bool spread(int port, int items, const std::function<bool(httplib::Client &, int)> &work)
{
    std::atomic<int> next = 0;
    std::atomic<bool> failed = false;
    std::vector<std::thread> connections;
    for (int i = 0; i < kClientConnections; ++i) {
        connections.emplace_back([&] {
            const std::unique_ptr<httplib::Client> client = clientOf(port);
            for (int item = next++; item < items; item = next++) {
                if (!work(*client, item))
                    failed = true;
            }
        });
    }
    for (std::thread &connection : connections)
        connection.join();
    return !failed;
}

struct Figures {
    double thumbnailsMs = -1;
    double editsPerSecond = -1;
    double editMs = -1;
};

// The figures of the service reached at `port`; -1 where a request failed.
Figures measure(int port, const QByteArray &token)
{
    Figures figures;
    std::vector<double> thumbnails;
    std::vector<double> rates;
    std::vector<double> editTimes;
    for (int run = 0; run < kRuns; ++run) {
        // A document of its own for each run: none of its pages is in any instance's cache.
        const QByteArray thumbnailed =
            idOf(uploadPdf(*clientOf(port), token, "thumbnails.pdf",
                           samplePdf(QStringLiteral("Thumbnails %1").arg(run), kThumbnailPages)));
        QElapsedTimer timer;
        timer.start();
        const bool drawn = spread(port, kThumbnailPages, [&](httplib::Client &client, int page) {
            const std::string path =
                documentPath(thumbnailed, "/preview/" + QByteArray::number(page) +
                                              "?w=" + QByteArray::number(kThumbnailWidth));
            return statusOf(client.Get(path, bearer(token))) == 200;
        });
        if (thumbnailed.isEmpty() || !drawn)
            return figures;
        thumbnails.push_back(timer.nsecsElapsed() / 1e6);

        QList<QByteArray> documents;
        for (int i = 0; i < kEditedDocuments; ++i)
            documents.append(idOf(uploadPdf(*clientOf(port), token, "edited.pdf",
                                            samplePdf(QStringLiteral("Edited"), kEditedPages))));
        std::mutex timesMutex;
        timer.restart();
        const bool edited = spread(
            port, kEditedDocuments * kEditsPerDocument, [&](httplib::Client &client, int edit) {
                QElapsedTimer one;
                one.start();
                const bool ok =
                    statusOf(postOperation(client, token, documents[edit % kEditedDocuments],
                                           "rotate", R"({"page": 0, "deg": 90})")) == 200;
                std::lock_guard lock(timesMutex);
                editTimes.push_back(one.nsecsElapsed() / 1e6);
                return ok;
            });
        if (!edited)
            return figures;
        rates.push_back(kEditedDocuments * kEditsPerDocument / (timer.nsecsElapsed() / 1e9));
    }
    figures.thumbnailsMs = median(thumbnails);
    figures.editsPerSecond = median(rates);
    figures.editMs = median(editTimes);
    return figures;
}

int fail(const QString &message)
{
    std::fprintf(stderr, "scaling benchmark: %s\n", qPrintable(message));
    return 1;
}

void print(const char *name, const Figures &figures, const Figures &reference)
{
    std::printf("  %-34s %9.1f ms (%.2fx) %8.1f/s (%.2fx) %8.1f ms\n", name, figures.thumbnailsMs,
                reference.thumbnailsMs / figures.thumbnailsMs, figures.editsPerSecond,
                figures.editsPerSecond / reference.editsPerSecond, figures.editMs);
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (PostgresServer::binDir().isEmpty() || LoadBalancer::program().isEmpty())
        return fail("needs the PostgreSQL server and HAProxy (scripts/setup installs them)");

    ServiceProcess single;
    if (!single.start())
        return fail(single.lastError());
    const QByteArray singleToken = single.newSignedInUser("benchmark@example.com");
    const Figures sqlite = measure(single.port(), singleToken);
    single.stop();

    PostgresServer &server = PostgresServer::forTests();
    if (!server.isRunning())
        return fail(server.lastError());
    ServiceProcess first;
    first.useDatabase(server.newDatabase());
    ServiceProcess second(ServiceProcess::SameStoreAs{first});
    if (!first.start() || !second.start())
        return fail(first.lastError() + second.lastError());
    const QByteArray token = first.newSignedInUser("benchmark@example.com");

    Figures balanced[2];
    for (int instances = 1; instances <= 2; ++instances) {
        // One instance: both of the configuration's servers are the same one.
        LoadBalancer balancer;
        if (!balancer.start(first.port(), instances == 1 ? first.port() : second.port()))
            return fail(balancer.lastError());
        balanced[instances - 1] = measure(balancer.port(), token);
    }
    first.stop();
    second.stop();
    for (const Figures &figures : {sqlite, balanced[0], balanced[1]}) {
        if (figures.thumbnailsMs < 0 || figures.editMs < 0)
            return fail("a request failed");
    }

    std::printf("Several instances, %d cores (medians of %d runs, %d connections)\n",
                QThread::idealThreadCount(), kRuns, kClientConnections);
    std::printf("  %-34s %-20s %-18s %s\n", "", "thumbnails", "edits", "one edit");
    std::printf("  (%d thumbnails at %d px; %d rotations over %d documents of %d pages)\n",
                kThumbnailPages, kThumbnailWidth, kEditedDocuments * kEditsPerDocument,
                kEditedDocuments, kEditedPages);
    print("SQLite, one instance, direct", sqlite, sqlite);
    print("PostgreSQL, HAProxy, one instance", balanced[0], sqlite);
    print("PostgreSQL, HAProxy, two instances", balanced[1], sqlite);
    std::printf("The test server runs PostgreSQL without fsync; a production server's commits cost "
                "more.\n");
    return 0;
}
