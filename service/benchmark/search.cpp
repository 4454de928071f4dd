// Measures search over HTTP against its limits, in one run:
// - search over 2,000 documents of 50 pages each, p95 under 100 ms;
// - find in a 1,000-page document, under 150 ms;
// - reading a 1,000-page text document into the index, at least 200 pages a second;
// - preview latency while OCR reads scanned pages, p95 within 1.2 times that of an idle service.
// The large library is written straight into the database through the index itself, so that the
// run takes minutes rather than hours; the other figures come from documents sent over HTTP.
#include "accounts.h"
#include "database.h"
#include "deadline.h"
#include "pagewords.h"
#include "samplepdfs.h"
#include "searchindex.h"
#include "servicefixture.h"
#include "workerpool.h"

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QPainter>
#include <QPdfWriter>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>

#include <poppler-qt6.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// Together 100,000 pages and 25 million words. prepareLibrary writes documents in batches of 100,
// so this must stay a multiple of 100.
constexpr int kDocuments = 2000;
constexpr int kPagesPerDocument = 50;
constexpr int kWordsPerPage = 250;
constexpr int kVocabulary = 20000;
constexpr int kLongDocumentPages = 1000;
constexpr int kSearches = 200;
constexpr int kFinds = 40;
constexpr int kReadPages = 1000;
constexpr int kPreviewPages = 30;
constexpr int kScannedPages = 12;

double percentile(std::vector<double> values, double share)
{
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(share * double(values.size())))];
}

double elapsedMs(const QElapsedTimer &timer)
{
    return timer.nsecsElapsed() / 1e6;
}

// The machine's load over the last 1, 5 and 15 minutes.
QString loadAverage()
{
    // The first three fields are the averages; the process counts and the last process id after
    // them are dropped.
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("unknown\n");
    return QString::fromLatin1(file.readAll().split(' ').mid(0, 3).join(' ')) + QLatin1Char('\n');
}

const char *verdict(bool met)
{
    return met ? "goal met" : "goal MISSED";
}

// Made-up words of 4 to 10 letters, some with accents.
QStringList vocabulary()
{
    const QString letters = QStringLiteral("abcdefghijklmnopqrstuvwxyzéü");
    // A fixed seed gives the same words in every run. A library kept by an earlier run depends on
    // this: its pages hold words from this list, so another seed or another list of letters would
    // make the searches look for words it lacks.
    QRandomGenerator random(7);
    QStringList words;
    while (words.size() < kVocabulary) {
        QString word;
        // bounded(7) gives 0 to 6, hence 4 to 10 letters. Words are not checked for duplicates.
        const int length = 4 + int(random.bounded(7));
        for (int i = 0; i < length; ++i)
            word += letters[int(random.bounded(letters.size()))];
        words.append(word);
    }
    return words;
}

// A page of words drawn with a skew: low indexes are common, high ones rare.
PageWords pageOf(const QStringList &words, QRandomGenerator &random)
{
    PageWords page;
    for (int i = 0; i < kWordsPerPage; ++i) {
        const double u = random.generateDouble();
        // Cubing a number between 0 and 1 pushes it towards 0: u = 0.5 gives 0.125 and index 2499
        // of 20,000, so about half of all words on a page come from the first eighth of the
        // vocabulary.
        const QString &text = words[int(u * u * u * (words.size() - 1))];
        // Lays the words out ten to a row in 25 rows. The last box, for word 249, starts at (500,
        // 722) and ends at (545, 734), so all boxes lie within an A4 page in points.
        page.append({text, QRectF(50 + (i % 10) * 50, 50 + (i / 10) * 28, 45, 12), true});
    }
    return page;
}

// Adds the document's row and its words through the caller's connection and opens no transaction
// itself, so the caller decides how many documents share one commit.
void addDocument(Database::Connection &db, SearchIndex &index, qint64 owner, int number, int pages,
                 const QStringList &words, QRandomGenerator &random)
{
    // Pads the number to eight digits, as in bench00000007. measureLibrary builds the long
    // document's id the same way, so the two must change together.
    const QString id = QStringLiteral("bench%1").arg(number, 8, 10, QLatin1Char('0'));
    const QString fileName = id + QLatin1String(".pdf");
    db.prepare("INSERT INTO documents (id, owner_id, title, pages, modified, version, file_name)"
               " VALUES (?, ?, ?, ?, ?, 1, ?)")
        .bind(1, id)
        .bind(2, owner)
        .bind(3, QStringLiteral("Document %1").arg(number))
        .bind(4, qint64(pages))
        .bind(5, QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs))
        .bind(6, fileName)
        .run();
    FileWords read;
    for (int page = 0; page < pages; ++page)
        read.pages.append(pageOf(words, random));
    index.record(db, id, fileName, read);
}

// A4 pages, each a picture of lines of text and nothing else.
QByteArray scannedPdf(int pages)
{
    QByteArray pdf;
    QBuffer buffer(&pdf);
    buffer.open(QIODevice::WriteOnly);
    QPdfWriter writer(&buffer);
    // At 72 dots per inch one painter unit is one point, which is why a rectangle of 595 by 842
    // covers the whole A4 page below.
    writer.setResolution(72);
    writer.setPageSize(QPageSize(QPageSize::A4));
    writer.setPageMargins(QMarginsF(0, 0, 0, 0));
    QPainter painter(&writer);
    for (int page = 0; page < pages; ++page) {
        // The writer starts with its first page already open, so a new one is begun only from the
        // second page on.
        if (page > 0)
            writer.newPage();
        // 1240 by 1754 pixels on an A4 page is a scan at 150 dpi. The text is painted into the
        // image, so the PDF holds only pixels and its words can be had only through OCR.
        QImage scan(1240, 1754, QImage::Format_RGB32);
        scan.fill(Qt::white);
        QPainter scanPainter(&scan);
        QFont font(QStringLiteral("DejaVu Sans"));
        font.setPixelSize(34);
        scanPainter.setFont(font);
        for (int line = 0; line < 30; ++line)
            scanPainter.drawText(
                QPointF(120, 160 + line * 48),
                QStringLiteral("Scanned line %1 of page %2 reads plainly").arg(line).arg(page));
        // Ends painting on the image before the image itself is drawn onto the page.
        scanPainter.end();
        painter.drawImage(QRectF(0, 0, 595, 842), scan);
    }
    // Ending the painter finishes the PDF and writes its closing part into the buffer, so it has
    // to happen before `pdf` is returned.
    painter.end();
    return pdf;
}

// Requests the pages one after another and gives the time of each, or an empty list as soon as one
// fails. Callers must check for that before taking a percentile.
std::vector<double> previewTimes(httplib::Client &client, const QByteArray &token,
                                 const QByteArray &id, int width)
{
    std::vector<double> times;
    for (int page = 0; page < kPreviewPages; ++page) {
        QElapsedTimer timer;
        timer.start();
        const std::string path = documentPath(id, "/preview/" + QByteArray::number(page)) +
                                 "?w=" + std::to_string(width);
        if (statusOf(client.Get(path, bearer(token))) != 200)
            return {};
        times.push_back(elapsedMs(timer));
    }
    return times;
}

// Polls the document list every 50 ms until it shows the document as indexed. A time measured
// around this call can therefore be up to one pause, plus one request, longer than the indexing
// itself.
bool waitUntilIndexed(httplib::Client &client, const QByteArray &token, const QByteArray &id,
                      int timeoutMs)
{
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < timeoutMs) {
        for (const QJsonValue &pdf :
             jsonOf(client.Get("/api/pdf/list", bearer(token)))["pdfs"].toArray()) {
            if (pdf["id"].toString().toLatin1() == id && pdf["indexed"].toBool())
                return true;
        }
        QThread::msleep(50);
    }
    return false;
}

// The reading and indexing work itself, in this process at normal priority: the background
// reader does the same in a worker that gets only the processor time nothing else wants.
bool measureIndexing()
{
    QTemporaryDir folder;
    const QByteArray pdf = samplePdf(QStringLiteral("Indexing"), kReadPages);
    Database database(folder.filePath(QStringLiteral("index.db")));
    WorkerPool unused(serviceExecutable(), WorkerPool::Limits{1, 0});
    SearchIndex index(database, unused, folder.path());
    // Starts after the PDF is made and the index is set up, so neither counts towards the rate.
    QElapsedTimer timer;
    timer.start();
    const std::unique_ptr<Poppler::Document> document = Poppler::Document::loadFromData(pdf);
    const std::optional<QList<PageWords>> words =
        document ? readDocumentWords(*document, Deadline(std::chrono::minutes(10))) : std::nullopt;
    // Covers both a PDF that does not load and words that could not be read.
    if (!words)
        return false;
    const double readMs = elapsedMs(timer);
    Database::Connection db(database);
    Database::Transaction transaction(db);
    index.record(db, QStringLiteral("indexing"), QStringLiteral("indexing.pdf"), FileWords{*words});
    transaction.commit();
    // Taken after the commit, so that the cost of storing the index is part of the rate. 1000
    // pages in 4000 ms, for example, make 250 pages a second.
    const double allMs = elapsedMs(timer);
    const double rate = kReadPages / (allMs / 1000);
    std::printf("reading and indexing a %d-page text document in process: %.0f ms (%.0f ms of "
                "it reading the words), %.0f pages/s (goal >= 200): %s\n",
                kReadPages, allMs, readMs, rate, verdict(rate >= 200));
    return true;
}

// Writes the library into the service's new database, or copies the one kept in
// CORVANE_BENCH_LIBRARY (a folder) by an earlier run; a run that writes it keeps it there.
bool prepareLibrary(ServiceProcess &service, const QString &email, const QByteArray &password,
                    const QStringList &words)
{
    const QString kept = qEnvironmentVariable("CORVANE_BENCH_LIBRARY");
    const QString keptDatabase = kept + QLatin1String("/corvane.db");
    if (!kept.isEmpty() && QFile::exists(keptDatabase)) {
        // The service has not been started yet, so its data folder may still be missing.
        // QFile::copy does not overwrite, so the copy also fails if a database is already there.
        if (!QDir().mkpath(service.serviceDataDir()) ||
            !QFile::copy(keptDatabase, service.databaseLocation()))
            return false;
        std::printf("library: copied from %s\n", qPrintable(keptDatabase));
        return true;
    }
    // Only a new library needs the user. A copied one brings along the user of the run that wrote
    // it, so the email and password in measureLibrary must stay the same for a kept library to
    // work.
    if (!service.addUser(email, QStringLiteral("Bench"), password)) {
        std::printf("cannot add the user\n");
        return false;
    }
    {
        // The block closes the connection and the database before the file is copied to the kept
        // folder and before the service opens it.
        Database database(service.databaseLocation());
        const std::optional<User> user = Accounts(database).find(email);
        WorkerPool unused(serviceExecutable(), WorkerPool::Limits{1, 0});
        SearchIndex index(database, unused, service.filesDir());
        QRandomGenerator random(11);
        QElapsedTimer timer;
        timer.start();
        Database::Connection db(database);
        // One commit for 100 documents, 20 in all, saves the cost of a commit for each document.
        for (int first = 0; first < kDocuments; first += 100) {
            Database::Transaction transaction(db);
            for (int number = first; number < first + 100; ++number)
                addDocument(db, index, user->id, number, kPagesPerDocument, words, random);
            transaction.commit();
        }
        Database::Transaction transaction(db);
        // The numbers before it run from 0 to kDocuments - 1, so kDocuments is the first free one:
        // the long document becomes bench00002000.
        addDocument(db, index, user->id, kDocuments, kLongDocumentPages, words, random);
        transaction.commit();
        std::printf("library: %d documents of %d pages and one of %d, %d words a page, written "
                    "in %.0f s\n",
                    kDocuments, kPagesPerDocument, kLongDocumentPages, kWordsPerPage,
                    timer.elapsed() / 1000.0);
    }
    // Without a folder to keep the library in, there is nothing left to do. Otherwise a failed
    // copy fails the preparation, although the service's own database is complete.
    return kept.isEmpty() ||
           (QDir().mkpath(kept) && QFile::copy(service.databaseLocation(), keptDatabase));
}

bool measureLibrary()
{
    ServiceProcess service;
    const QString email = QStringLiteral("bench@example.com");
    const QByteArray password = "password-of-bench";
    const QStringList words = vocabulary();
    // The library has to be in place before the service starts, because it is written or copied
    // straight to the service's database path.
    if (!prepareLibrary(service, email, password, words))
        return false;
    if (!service.start()) {
        std::printf("service did not start: %s\n", qPrintable(service.lastError()));
        return false;
    }
    const QByteArray token = service.signIn(email, password);
    const std::unique_ptr<httplib::Client> client = service.client();

    // Words of middling frequency, as people search for them, and a few common ones.
    QRandomGenerator random(13);
    std::vector<double> searches;
    for (int i = 0; i < kSearches; ++i) {
        // Picks an index from 1000 to 9999. Low indexes are the frequent words in pageOf, so this
        // leaves out the most common words and the rarer half.
        const QString &word = words[int(random.bounded(kVocabulary / 20, kVocabulary / 2))];
        QElapsedTimer timer;
        timer.start();
        const httplib::Result reply = client->Get(
            "/api/pdf/search?q=" + QUrl::toPercentEncoding(word).toStdString(), bearer(token));
        if (statusOf(reply) != 200)
            return false;
        // Read after the whole reply has arrived, so it covers the request, the search and the
        // transfer.
        searches.push_back(elapsedMs(timer));
    }
    const double searchP95 = percentile(searches, 0.95);
    std::printf("search over %d documents of %d pages: median %.1f ms, p95 %.1f ms (goal < 100 "
                "ms): %s\n",
                kDocuments, kPagesPerDocument, percentile(searches, 0.5), searchP95,
                verdict(searchP95 < 100));

    std::vector<double> finds;
    // Must match the id that addDocument gives the long document.
    const QByteArray longId =
        QStringLiteral("bench%1").arg(kDocuments, 8, 10, QLatin1Char('0')).toLatin1();
    int foundPages = 0;
    for (int i = 0; i < kFinds; ++i) {
        // Indexes 400 to 3999, more frequent words than in the searches above, so that a find has
        // pages and boxes to return.
        const QString &word = words[int(random.bounded(kVocabulary / 50, kVocabulary / 5))];
        QElapsedTimer timer;
        timer.start();
        const httplib::Result reply = client->Get(
            documentPath(longId, "/find?q=" + QUrl::toPercentEncoding(word)), bearer(token));
        if (statusOf(reply) != 200)
            return false;
        finds.push_back(elapsedMs(timer));
        foundPages += int(jsonOf(reply)["pages"].toArray().size());
    }
    const double findP95 = percentile(finds, 0.95);
    std::printf("find in a %d-page document (%d pages with hits on average): median %.1f ms, "
                "p95 %.1f ms, slowest %.1f ms (goal < 150 ms): %s\n",
                kLongDocumentPages, foundPages / kFinds, percentile(finds, 0.5), findP95,
                percentile(finds, 1.0), verdict(findP95 < 150));
    // A service that does not stop properly fails the measurement, even when all figures were
    // printed.
    return service.stop();
}

bool measureReading()
{
    ServiceProcess service;
    if (!service.start())
        return false;
    const QByteArray token = service.newSignedInUser(QStringLiteral("reader@example.com"));
    const std::unique_ptr<httplib::Client> client = service.client();

    const QByteArray pdf = samplePdf(QStringLiteral("Reading"), kReadPages);
    QElapsedTimer timer;
    timer.start();
    const QByteArray id = idOf(uploadPdf(*client, token, QStringLiteral("long.pdf"), pdf));
    const double uploadMs = elapsedMs(timer);
    if (id.isEmpty() || !waitUntilIndexed(*client, token, id, 300000))
        return false;
    // Leaves out the upload, so this is the time from its reply until the list shows the document
    // as indexed.
    const double readMs = elapsedMs(timer) - uploadMs;
    const QJsonArray found =
        jsonOf(client->Get("/api/pdf/search?q=previews", bearer(token)))["results"].toArray();
    // Requires exactly one document with as many hits as it has pages, so a document read only in
    // part is not reported as a fast one.
    if (found.size() != 1 || found[0]["total_hits"].toInt() != kReadPages) {
        std::printf("the long document was not read whole\n");
        return false;
    }
    const double rate = kReadPages / (readMs / 1000);
    std::printf("reading a %d-page text document into the index in the background: %.1f s, %.0f "
                "pages/s (goal >= 200): %s\n",
                kReadPages, readMs / 1000, rate, verdict(rate >= 200));

    const QByteArray text = idOf(uploadPdf(*client, token, QStringLiteral("text.pdf"),
                                           samplePdf(QStringLiteral("Previews"), kPreviewPages)));
    const std::vector<double> idle = previewTimes(*client, token, text, 700);
    QElapsedTimer ocrTimer;
    ocrTimer.start();
    const QByteArray scanned =
        idOf(uploadPdf(*client, token, QStringLiteral("scanned.pdf"), scannedPdf(kScannedPages)));
    // Gives the background reader half a second to get to the scanned pages before the previews
    // are timed.
    QThread::msleep(500);
    // One pixel wider than the idle run, so the pages are not served from the previews cached at
    // 700, while the drawing work stays nearly the same.
    const std::vector<double> busy = previewTimes(*client, token, text, 701);
    const bool stillReading = !waitUntilIndexed(*client, token, scanned, 0);
    if (idle.empty() || busy.empty())
        return false;
    const double ratio = percentile(busy, 0.95) / percentile(idle, 0.95);
    std::printf("preview p95, %d uncached pages: idle %.1f ms, while OCR reads %d scanned pages "
                "%.1f ms%s, %.2fx (goal <= 1.2x): %s\n",
                kPreviewPages, percentile(idle, 0.95), kScannedPages, percentile(busy, 0.95),
                stillReading ? "" : " (OCR ended before the last preview)", ratio,
                verdict(ratio <= 1.2));
    // Waits up to ten minutes for the OCR to end. If it takes longer, the line is left out and the
    // measurement still counts.
    if (waitUntilIndexed(*client, token, scanned, 600000))
        std::printf("OCR of %d scanned pages took %.1f s in all\n", kScannedPages,
                    elapsedMs(ocrTimer) / 1000);
    return service.stop();
}

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    // Each figure as soon as it is measured, also into a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // "indexing", "reading" or "library" runs only those measurements.
    const QStringList only = app.arguments().mid(1);
    const auto runs = [&](const char *part) {
        return only.isEmpty() || only.contains(QLatin1String(part));
    };
    // The parts run in this order, and the first that fails keeps the later ones from starting;
    // the load average is printed either way. A missed goal is not a failure and does not change
    // the exit code.
    const bool ok = (!runs("indexing") || measureIndexing()) &&
                    (!runs("reading") || measureReading()) &&
                    (!runs("library") || measureLibrary());
    std::printf("load average at the end: %s", qPrintable(loadAverage()));
    return ok ? 0 : 1;
}
