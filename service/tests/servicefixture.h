#pragma once

#include <httplib.h>

#include <QByteArray>
#include <QImage>
#include <QJsonObject>
#include <QProcess>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <optional>

// A real corvane-service process for one test: its own temporary data folder, a free loopback
// port, stopped (or killed) by the test and always cleaned up. When the environment holds
// CORVANE_TEST_STORE=postgresql, the service keeps its database in a fresh database of the test
// program's own PostgreSQL server instead of SQLite, and removes replaced files at once as it does
// with SQLite.
class ServiceProcess {
public:
    ServiceProcess();
    // Another instance of the service on the same data folder and database as `other`.
    struct SameStoreAs {
        const ServiceProcess &other;
    };
    explicit ServiceProcess(SameStoreAs same);
    ~ServiceProcess();

    // Starts the service and waits until it listens; extra arguments go to its command line.
    // Starting again after stop() or kill() reuses the same data folder.
    bool start(const QStringList &extraArguments = {});
    // start() in two halves, so that several services can start at once.
    bool launch(const QStringList &extraArguments = {});
    bool waitUntilListening();
    // SIGTERM, and true when the service then exits cleanly.
    bool stop();
    void kill();

    // Runs corvane-service on the same data folder; its standard output when it succeeds.
    std::optional<QByteArray> runCommand(const QStringList &arguments,
                                         const QByteArray &input = {}) const;
    bool addUser(const QString &email, const QString &name, const QByteArray &password,
                 const QStringList &extraArguments = {});
    // A bearer token for the account, or an empty array when the sign-in fails.
    QByteArray signIn(const QString &email, const QByteArray &password);
    // Adds an account and signs it in.
    QByteArray newSignedInUser(const QString &email);

    std::unique_ptr<httplib::Client> client() const;
    // Everything of this test's service: its data folder and, beside it, its log.
    QString dataDir() const { return dataPath; }
    QString serviceDataDir() const { return dataPath + QLatin1String("/data"); }
    QString filesDir() const { return serviceDataDir() + QLatin1String("/files"); }
    // The URL of the PostgreSQL database the service uses, or empty for SQLite.
    QString databaseUrl() const { return database; }
    // What a test opens as `Database` to read the service's own: the URL, or the SQLite file.
    QString databaseLocation() const
    {
        return database.isEmpty() ? serviceDataDir() + QLatin1String("/corvane.db") : database;
    }
    // Keeps the database in `url` (PostgreSQL) from the next start on.
    void useDatabase(const QString &url) { database = url; }
    // Every byte the service has stored: its data folder and, with PostgreSQL, the server's files
    // once it has written everything out.
    QByteArray storedBytes() const;
    // The arguments that name this service's data folder and database.
    QStringList storeArguments() const;
    int port() const { return listeningPort; }
    qint64 processId() const { return process.processId(); }
    // Everything the service wrote to its log so far.
    QByteArray log() const;
    QString logPath() const { return dataPath + QLatin1String("/service.log"); }
    QString lastError() const { return error; }
    // Processor time the running service and its running PDF workers have used so far, in
    // seconds.
    double cpuSeconds() const;
    // The most memory the running service has held at once so far (VmHWM), in bytes.
    qint64 peakMemory() const;
    // Starts peakMemory() again from what the service holds now; false when the system refuses.
    bool resetPeakMemory() const;

private:
    void configureProcess();

    QTemporaryDir data;
    QString dataPath;
    QString database;
    QProcess process;
    int listeningPort = 0;
    QString error;
};

// The corvane-service program under test.
QString serviceExecutable();
// The processes that `pid` has started and that still run: every thread's children.
QList<qint64> childrenOf(qint64 pid);
httplib::Headers bearer(const QByteArray &token);
QJsonObject jsonOf(const httplib::Result &result);
// The status of a reply, or 0 when no reply came.
int statusOf(const httplib::Result &result);
// A multipart upload exactly as the client sends it: one part "file" with a file name.
httplib::Result uploadPdf(httplib::Client &client, const QByteArray &token, const QString &fileName,
                          const QByteArray &content);
// "/api/pdf/ID" followed by `suffix`.
std::string documentPath(const QByteArray &id, const QByteArray &suffix = {});
QByteArray readFile(const QString &path);
// Page count of a PDF as qpdf reads it, or -1 when qpdf cannot read it or had to repair it.
int cleanPageCount(const QByteArray &pdf);
QString testDataPath(const QString &relative);
// The same PDF encrypted with AES-256 so that it opens only with `userPassword`.
QByteArray encryptedPdf(const QByteArray &pdf, const char *userPassword);
// A PDF whose pages are one long run of strokes: small to upload, minutes to draw.
QByteArray slowPdf(int pages);
// A PDF put together object by object: objects[i] becomes object i + 1, and object 1 is the
// catalog.
QByteArray assemblePdf(const QList<QByteArray> &objects);
// One A4 page of `content`, with Helvetica as /Helv; `fontEntries` go into the font's dictionary.
QByteArray helveticaPagePdf(const QByteArray &content, const QByteArray &fontEntries = {},
                            const QByteArray &pageEntries = {});
// PDFs made here with the faults found in real-world files (see data/realworld/README.md): a name
// and the file.
QList<std::pair<QString, QByteArray>> generatedRealWorldPdfs();
// Content that writes `text` in Helvetica at (x, y), in PDF points from the bottom left: the
// words stand in the file as they are, so its bytes show whether a word is still there.
QByteArray helveticaText(double x, double y, const QByteArray &text);

// The id in the reply to an upload or a new document, or an empty array.
QByteArray idOf(const httplib::Result &result);
// POST /api/pdf/ID/OPERATION with a JSON body (none when `body` is empty), as the client sends it.
httplib::Result postOperation(httplib::Client &client, const QByteArray &token,
                              const QByteArray &id, const QByteArray &operation,
                              const QByteArray &body = {});
// POST with a multipart form of one part "file", as the client sends it.
httplib::Result postFile(httplib::Client &client, const QByteArray &token,
                         const std::string &pathAndQuery, const QByteArray &content,
                         const QString &fileName = QStringLiteral("upload"));
// The stored PDF of a document, or an empty array.
QByteArray storedPdf(httplib::Client &client, const QByteArray &token, const QByteArray &id);

// Runs an independent command-line tool (qpdf, pdfinfo, pdftotext, unzip...) and gives its
// standard output, or nothing when it fails. "{}" in the arguments stands for a temporary file
// that holds `file`.
std::optional<QByteArray> runTool(const QString &program, const QStringList &arguments,
                                  const QByteArray &file = {});
// True when `qpdf --check` finds nothing wrong.
bool qpdfChecksClean(const QByteArray &pdf, const QByteArray &password = {});
// The rotation of each page as pdfinfo reports it.
QList<int> pageRotations(const QByteArray &pdf);
// The text of one zero-based page (all pages when -1) as pdftotext reads it; `raw` keeps the
// order of the content stream, which diagonal text needs.
QString pdfToText(const QByteArray &pdf, int page = -1, bool raw = false);
// Where pdftotext finds `word` on the zero-based page, in points from the top-left corner the
// reader sees; empty when it is not there.
QRectF wordBox(const QByteArray &pdf, int page, const QString &word);
// The PDF as `qpdf --qdf` writes it: every stream inflated, so its bytes show what it holds.
QByteArray expandedPdf(const QByteArray &pdf);
// Page `page` as the reader sees it (its crop box, turned), drawn by pdftoppm at 72 dots per inch:
// one pixel for each point.
QImage renderedPage(const QByteArray &pdf, int page);
// The PDF with a crop box and a rotation set on its first page.
QByteArray withPageBoxes(const QByteArray &pdf, const QRectF &cropBox, int rotate);
