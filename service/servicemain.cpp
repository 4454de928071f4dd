#include "servicemain.h"

#include "accounts.h"
#include "api.h"
#include "cpugate.h"
#include "database.h"
#include "datafolderlock.h"
#include "documentstore.h"
#include "httpserver.h"
#include "idempotency.h"
#include "migration.h"
#include "pdfimport.h"
#include "pdfworker.h"
#include "rendercache.h"
#include "samplepdfs.h"
#include "searchindex.h"
#include "signinthrottle.h"
#include "workerpool.h"

#include <QCommandLineParser>
#include <QDir>
#include <QGuiApplication>
#include <QStandardPaths>
#include <QThread>

#include <qpdf/Pl_Flate.hh>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <malloc.h>
#include <optional>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <thread>

namespace {

// Pictures kept for their next request: with what the service holds besides, it stays well
// under 300 MB however busy it was.
constexpr qint64 kRenderCacheBytes = 160 * 1024 * 1024;
// Blocks from this size on get a mapping of their own (see serviceMain()).
constexpr int kOwnMappingBytes = 256 * 1024;
constexpr int kDefaultHistory = 20;
constexpr int kMaxHistory = 1000;
// Workers are cheap threads that mostly wait on sockets; enough of them that a crowd of slow
// connections, each held until the read timeout, leaves workers for everyone else.
constexpr int kMinWorkers = 128;
// Requests that wait for a core: a quarter of the workers at most, and not for long, so that the
// others keep answering the requests that need no core.
constexpr int kMaxCpuWaiters = kMinWorkers / 4;
constexpr std::chrono::seconds kLongestCpuWait{20};
// PDF jobs that may wait for a worker, for each worker, and requests that may wait for a picture
// another request is drawing: together far fewer than the request threads, so that cheap
// requests always find one.
constexpr int kWaitingJobsPerWorker = 4;
constexpr int kMaxPictureWaiters = 16;
constexpr int kDefaultWorkerMemoryMb = 1024;
// The background reader waits this long when it finds nothing to read.
constexpr std::chrono::milliseconds kIdleReading{500};
// Background reading never hurries, and runs only on time that requests leave: a long document
// read whole, or a page read with OCR, may take minutes on a busy machine.
constexpr std::chrono::minutes kBackgroundTimeLimit{10};
const char kDatabaseFile[] = "corvane.db";
const char kDefaultListen[] = "127.0.0.1:8480";
const char kDemoEmail[] = "demo@corvane.example";
// Where instances share the files folder, another may be writing any file that nothing names yet.
constexpr std::chrono::hours kSharedUnfinishedAfter{24};
constexpr std::chrono::minutes kSharedFileGrace{5};

struct Listen {
    std::string host;
    int port = -1;
};

struct SampleDocument {
    const char *title;
    int pages;
};

const SampleDocument kDemoDocuments[] = {
    {"Welcome to Corvane PDF", 3},
    {"Quarterly report", 8},
    {"Meeting notes", 1},
};

int fail(const QString &message)
{
    std::cerr << "corvane-service: " << message.toStdString() << std::endl;
    return 1;
}

std::optional<Listen> parseListen(const QString &text)
{
    const int colon = text.lastIndexOf(QLatin1Char(':'));
    bool ok = false;
    const int port = text.mid(colon + 1).toInt(&ok);
    if (colon <= 0 || !ok || port < 0 || port > 65535)
        return std::nullopt;
    QString host = text.left(colon);
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    return Listen{host.toStdString(), port};
}

QString defaultDataDir()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QLatin1String("/corvane-service");
}

QString databasePath(const QString &dataDir)
{
    return dataDir + QLatin1Char('/') + QLatin1String(kDatabaseFile);
}

// The folder holds password hashes and the users' files: only its owner may enter it. A folder
// that holds something else already is not made owner-only, nor used: it is someone else's.
std::optional<QString> prepareDataDir(const QString &dir)
{
    const QDir folder(dir);
    if (folder.exists() && !QFile::exists(databasePath(dir)) &&
        !QFile::exists(dir + QLatin1String("/service.lock")) &&
        !QFile::exists(dir + QLatin1String("/files")) &&
        !folder.isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
        return QStringLiteral("the data folder %1 holds files that are not the service's; "
                              "give an empty or new folder")
            .arg(dir);
    if (!QDir().mkpath(dir) ||
        !QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
        return QStringLiteral("cannot use the data folder %1").arg(dir);
    return std::nullopt;
}

// The shared database when one is named, else the SQLite file in the data folder.
QString chosenDatabase(const QString &dataDir, const QString &named)
{
    return named.isEmpty() ? databasePath(dataDir) : named;
}

QString filesDir(const QString &dataDir)
{
    return dataDir + QLatin1String("/files");
}

QByteArray readPasswordLine()
{
    std::string line;
    std::getline(std::cin, line);
    QByteArray password = QByteArray::fromStdString(line);
    if (password.endsWith('\r'))
        password.chop(1);
    return password;
}

// Reads what the search index still lacks, one file or page at a time, in a worker of its own
// that the system runs only on processor time that requests leave.
class BackgroundReading {
public:
    BackgroundReading(SearchIndex &index, WorkerPool::Limits limits)
        : workers(QCoreApplication::applicationFilePath(), limits),
          thread([this, &index] { run(index); })
    {}
    ~BackgroundReading()
    {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        woken.notify_all();
        // A page may take minutes: its work is dropped, and done again by the next start.
        for (const qint64 pid : workers.workerIds())
            ::kill(pid_t(pid), SIGKILL);
        thread.join();
    }

private:
    void run(SearchIndex &index)
    {
        for (;;) {
            bool worked = false;
            try {
                worked = index.readInBackground(workers, stopping);
            } catch (const std::exception &error) {
                std::cerr << "corvane-service: reading for the search index: " << error.what()
                          << std::endl;
            }
            std::unique_lock lock(mutex);
            if (!worked)
                woken.wait_for(lock, kIdleReading, [this] { return stopping.load(); });
            if (stopping)
                return;
        }
    }

    WorkerPool workers;
    std::mutex mutex;
    std::condition_variable woken;
    std::atomic<bool> stopping{false};
    std::thread thread;
};

int serve(const QString &dataDir, const QString &databaseLocation, FileRetention retention,
          const Listen &listen, const ApiSettings &settings, std::chrono::seconds timeLimit,
          qint64 workerMemoryBytes, int historyLimit, std::chrono::seconds tokenLifetime)
{
    // SIGINT and SIGTERM are blocked before any thread starts, so in all of them, and taken by one
    // waiting thread, which stops the server from outside any signal handler.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    // qpdf keeps the level for the whole process; compression should pack as tightly as zlib can.
    Pl_Flate::setCompressionLevel(Z_BEST_COMPRESSION);
    // Without a shared database the folder is this instance's alone; instances that share one
    // keep each other's files safe through the database instead.
    std::optional<DataFolderLock> folderLock;
    if (!Database::isServerLocation(databaseLocation)) {
        folderLock.emplace(dataDir);
        if (!folderLock->isHeld())
            return fail(folderLock->refusal());
    }
    Database database(databaseLocation);
    DocumentStore documents(database, filesDir(dataDir), historyLimit, retention);
    documents.removeUnlistedFiles();
    Accounts accounts(database, tokenLifetime);
    CpuGate cpu(QThread::idealThreadCount(), kMaxCpuWaiters, kLongestCpuWait);
    WorkerPool::Limits workerLimits;
    workerLimits.workers = QThread::idealThreadCount();
    workerLimits.maxWaiting = kWaitingJobsPerWorker * workerLimits.workers;
    workerLimits.time = timeLimit;
    workerLimits.memoryBytes = workerMemoryBytes;
    WorkerPool pdfWorkers(QCoreApplication::applicationFilePath(), workerLimits);
    SearchIndex searchIndex(database, pdfWorkers, filesDir(dataDir));
    documents.indexWith(searchIndex);
    WorkerPool::Limits backgroundLimits = workerLimits;
    backgroundLimits.workers = 1;
    backgroundLimits.maxWaiting = 0;
    backgroundLimits.time = std::max<std::chrono::milliseconds>(timeLimit, kBackgroundTimeLimit);
    backgroundLimits.niceness = 19;
    BackgroundReading backgroundReading(searchIndex, backgroundLimits);
    RenderCache renderCache(kRenderCacheBytes, kMaxPictureWaiters,
                            timeLimit + std::chrono::seconds(1));
    SignInThrottle throttle(database);
    IdempotencyLimits keyLimits;
    // Longer than any request may run: the CPU wait, and several steps each within the limit.
    keyLimits.lease = std::max<std::chrono::milliseconds>(keyLimits.lease, 10 * timeLimit);
    IdempotencyKeys idempotency(database, keyLimits);
    Api api(accounts, documents, searchIndex, pdfWorkers, renderCache, cpu, throttle, idempotency,
            settings);

    HttpServer server(std::max(kMinWorkers, 16 * QThread::idealThreadCount()));
    api.install(server);
    const int port = server.bindTo(listen.host, listen.port);
    if (port < 0)
        return fail(QStringLiteral("cannot listen on %1:%2")
                        .arg(QString::fromStdString(listen.host))
                        .arg(listen.port));
    const bool ipv6 = listen.host.find(':') != std::string::npos;
    const std::string shownHost = ipv6 ? '[' + listen.host + ']' : listen.host;
    std::cout << "listening on http://" << shownHost << ':' << port << std::endl;

    std::thread stopper([&] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        server.shutDown();
    });
    server.serve();
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
    std::cerr << "corvane-service: stopped" << std::endl;
    return 0;
}

std::optional<QByteArray> readNewPassword()
{
    const QByteArray password = readPasswordLine();
    if (password.size() < Accounts::kMinPasswordLength ||
        password.size() > Accounts::kMaxPasswordLength) {
        fail(QStringLiteral("the password (one line on standard input) must have %1 to %2 "
                            "characters")
                 .arg(Accounts::kMinPasswordLength)
                 .arg(Accounts::kMaxPasswordLength));
        return std::nullopt;
    }
    return password;
}

int addUser(const QString &databaseLocation, const NewUser &user)
{
    if (!user.email.contains(QLatin1Char('@')) || user.name.trimmed().isEmpty())
        return fail(QStringLiteral("user add needs --email ADDRESS and --name NAME"));
    const std::optional<QByteArray> password = readNewPassword();
    if (!password)
        return 1;
    Database database(databaseLocation);
    Accounts accounts(database);
    if (!accounts.add(user, *password))
        return fail(QStringLiteral("an account for %1 exists already").arg(user.email));
    std::cout << "added " << user.email.toStdString() << std::endl;
    return 0;
}

int changePassword(const QString &databaseLocation, const QString &email)
{
    if (email.isEmpty())
        return fail(QStringLiteral("user password needs --email ADDRESS"));
    const std::optional<QByteArray> password = readNewPassword();
    if (!password)
        return 1;
    Database database(databaseLocation);
    Accounts accounts(database);
    if (!accounts.setPassword(email, *password))
        return fail(QStringLiteral("there is no account for %1").arg(email));
    std::cout << "changed the password of " << email.toStdString() << "; its sign-ins have ended"
              << std::endl;
    return 0;
}

// Makes sure the demo account exists with a fresh password, and gives it the sample documents
// when it has none. Any other account at that address is left alone.
int prepareDemo(const QString &dataDir, const QString &databaseLocation, const QString &email,
                int maxPages)
{
    Database database(databaseLocation);
    Accounts accounts(database);
    DocumentStore documents(database, filesDir(dataDir));
    const NewUser demo{email, QStringLiteral("Demo User"), QStringLiteral("Demo"), true};
    const std::optional<User> existing = accounts.find(email);
    if (existing && (existing->name != demo.name || existing->planLabel != demo.planLabel))
        return fail(QStringLiteral("%1 belongs to an account that is not a demo account; its "
                                   "password stays as it is")
                        .arg(email));
    const QByteArray password = Accounts::generatePassword();
    if (!accounts.setPassword(email, password))
        accounts.add(demo, password);
    const std::optional<User> user = accounts.find(email);
    if (!user)
        return fail(QStringLiteral("cannot create the demo account"));
    if (documents.list(user->id).isEmpty()) {
        for (const SampleDocument &sample : kDemoDocuments) {
            const ImportedPdf imported =
                importPdf(samplePdf(QString::fromUtf8(sample.title), sample.pages), maxPages);
            if (!imported.accepted())
                return fail(QStringLiteral("cannot make the sample documents"));
            documents.add(user->id, QString::fromUtf8(sample.title), imported.pdf, imported.pages);
        }
    }
    std::cout << "email: " << email.toStdString() << '\n'
              << "password: " << password.toStdString() << std::endl;
    return 0;
}

} // namespace

int serviceMain(int argc, char **argv)
{
    // A PDF worker started by the service: no application object, no options.
    if (argc == 4 && qstrcmp(argv[1], WorkerPool::kWorkerArgument) == 0)
        return pdfWorkerMain(QString::fromLocal8Bit(argv[2]), QByteArray(argv[3]).toLongLong());

    // Large blocks (request bodies, replies, text read by a worker) are mapped on their own and
    // go back to the system when freed. Left to itself, the allocator raises this threshold
    // after the first large free, and every request thread's arena then keeps its peak.
    mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
    // Everything the service writes (database, documents) is for its own user only.
    umask(077);
    // The service never shows a window; text drawing still needs a platform with fonts.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("corvane-service"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Local reference document service for Corvane PDF.\n\n"
        "  corvane-service [--data DIR] [--listen HOST:PORT]   serve\n"
        "  corvane-service [--data DIR] user add --email E --name N [--plan LABEL] [--included]\n"
        "                                       add an account; the password is read from stdin\n"
        "  corvane-service [--data DIR] user password --email E\n"
        "                                       set a new password (from stdin), ending every\n"
        "                                       sign-in of the account\n"
        "  corvane-service [--data DIR] demo [--email E]\n"
        "                                       ensure the demo account, print a new password\n"
        "  corvane-service --data DIR --database URL migrate --from-sqlite OLD\n"
        "                                       copy a single-machine service into PostgreSQL\n\n"
        "Every command also takes --database URL (or CORVANE_DATABASE): PostgreSQL for several\n"
        "instances that share the data folder."));
    parser.addHelpOption();
    const QCommandLineOption dataOption(
        QStringLiteral("data"), QStringLiteral("Data folder (default %1).").arg(defaultDataDir()),
        QStringLiteral("DIR"), defaultDataDir());
    const QCommandLineOption listenOption(
        QStringLiteral("listen"),
        QStringLiteral("Address to serve on (default %1); port 0 picks a free one.")
            .arg(QLatin1String(kDefaultListen)),
        QStringLiteral("HOST:PORT"), QString::fromLatin1(kDefaultListen));
    const QCommandLineOption maxUploadOption(
        QStringLiteral("max-upload-mb"), QStringLiteral("Largest upload accepted (default 100)."),
        QStringLiteral("MB"), QStringLiteral("100"));
    const QCommandLineOption clientVersionOption(
        QStringLiteral("client-version"),
        QStringLiteral("Client version that the update check reports (default %1).")
            .arg(QLatin1String(CORVANE_CLIENT_VERSION)),
        QStringLiteral("VERSION"), QLatin1String(CORVANE_CLIENT_VERSION));
    const QCommandLineOption timeLimitOption(
        QStringLiteral("time-limit"),
        QStringLiteral("Longest time one page may take to draw, the text of one document to "
                       "extract, an upload to be read and checked, and one edit to draw or "
                       "rewrite pages (default 30). Each is answered within it and a second."),
        QStringLiteral("SECONDS"), QStringLiteral("30"));
    const QCommandLineOption workerMemoryOption(
        QStringLiteral("worker-memory-mb"),
        QStringLiteral("Address space each PDF worker may use (default %1).")
            .arg(kDefaultWorkerMemoryMb),
        QStringLiteral("MB"), QString::number(kDefaultWorkerMemoryMb));
    const QCommandLineOption historyOption(
        QStringLiteral("history"),
        QStringLiteral("States of each document kept for undo and restore (default %1; 0 turns "
                       "the history off).")
            .arg(kDefaultHistory),
        QStringLiteral("STATES"), QString::number(kDefaultHistory));
    const QCommandLineOption maxPagesOption(
        QStringLiteral("max-pages"),
        QStringLiteral("Most pages a document may have (default %1).").arg(ApiSettings().maxPages),
        QStringLiteral("PAGES"), QString::number(ApiSettings().maxPages));
    const QCommandLineOption quotaOption(
        QStringLiteral("quota-mb"),
        QStringLiteral("Most storage one account may use, versions kept for undo included "
                       "(default 0: no limit)."),
        QStringLiteral("MB"), QStringLiteral("0"));
    const QCommandLineOption tokenDaysOption(
        QStringLiteral("token-days"),
        QStringLiteral("Days a sign-in lasts after its last use (default 30)."),
        QStringLiteral("DAYS"), QStringLiteral("30"));
    const QCommandLineOption databaseOption(
        QStringLiteral("database"),
        QStringLiteral("PostgreSQL database that several instances share, as "
                       "postgresql://USER@HOST/NAME (default: CORVANE_DATABASE, else SQLite in "
                       "the data folder)."),
        QStringLiteral("URL"), qEnvironmentVariable("CORVANE_DATABASE"));
    const QCommandLineOption fromSqliteOption(
        QStringLiteral("from-sqlite"),
        QStringLiteral("Data folder of a single-machine service to migrate from."),
        QStringLiteral("DIR"));
    const QCommandLineOption fileGraceOption(
        QStringLiteral("file-grace-minutes"),
        QStringLiteral("Minutes that a replaced or deleted document's file stays for readers on "
                       "other instances (default %1 with --database, else 0).")
            .arg(kSharedFileGrace.count()),
        QStringLiteral("MINUTES"));
    const QCommandLineOption emailOption(QStringLiteral("email"), QStringLiteral("E-mail address."),
                                         QStringLiteral("E"));
    const QCommandLineOption nameOption(QStringLiteral("name"), QStringLiteral("Display name."),
                                        QStringLiteral("N"));
    const QCommandLineOption planOption(QStringLiteral("plan"), QStringLiteral("Plan label."),
                                        QStringLiteral("LABEL"));
    const QCommandLineOption includedOption(QStringLiteral("included"),
                                            QStringLiteral("The plan includes Corvane."));
    parser.addOptions({dataOption, databaseOption, fromSqliteOption, fileGraceOption, listenOption,
                       maxUploadOption, clientVersionOption, timeLimitOption, workerMemoryOption,
                       historyOption, maxPagesOption, quotaOption, tokenDaysOption, emailOption,
                       nameOption, planOption, includedOption});
    parser.addPositionalArgument(
        QStringLiteral("command"),
        QStringLiteral("Nothing to serve, \"user add\", \"user password\", \"demo\" or "
                       "\"migrate\"."));
    parser.process(app);

    const QString dataDir = QDir(parser.value(dataOption)).absolutePath();
    if (const std::optional<QString> refusal = prepareDataDir(dataDir))
        return fail(*refusal);
    bool ok = false;
    const int maxPages = parser.value(maxPagesOption).toInt(&ok);
    if (!ok || maxPages < 1)
        return fail(QStringLiteral("--max-pages needs a whole number above 0"));

    const QString namedDatabase = parser.value(databaseOption);
    if (!namedDatabase.isEmpty() && !Database::isServerLocation(namedDatabase))
        return fail(QStringLiteral("--database needs a postgresql:// URL"));
    const QString database = chosenDatabase(dataDir, namedDatabase);

    try {
        const QStringList command = parser.positionalArguments();
        if (command == QStringList{QStringLiteral("user"), QStringLiteral("add")}) {
            return addUser(database, {parser.value(emailOption).trimmed(), parser.value(nameOption),
                                      parser.value(planOption), parser.isSet(includedOption)});
        }
        if (command == QStringList{QStringLiteral("user"), QStringLiteral("password")})
            return changePassword(database, parser.value(emailOption).trimmed());
        if (command == QStringList{QStringLiteral("demo")}) {
            const QString email = parser.isSet(emailOption) ? parser.value(emailOption).trimmed()
                                                            : QString::fromLatin1(kDemoEmail);
            return prepareDemo(dataDir, database, email, maxPages);
        }
        if (command == QStringList{QStringLiteral("migrate")}) {
            if (!parser.isSet(fromSqliteOption) || namedDatabase.isEmpty())
                return fail(QStringLiteral("migrate needs --from-sqlite DIR and --database URL"));
            const QString source = QDir(parser.value(fromSqliteOption)).absolutePath();
            // A service still running on the source would change it while it is copied.
            const DataFolderLock sourceLock(source);
            if (!sourceLock.isHeld())
                return fail(sourceLock.refusal());
            return migrateFromSqlite(source, namedDatabase, dataDir, std::cout) ? 0 : 1;
        }
        if (!command.isEmpty())
            return fail(
                QStringLiteral("unknown command \"%1\"; see --help").arg(command.join(' ')));

        const std::optional<Listen> listen = parseListen(parser.value(listenOption));
        const qint64 maxUploadMb = parser.value(maxUploadOption).toLongLong(&ok);
        if (!listen)
            return fail(QStringLiteral("--listen needs HOST:PORT"));
        if (!ok || maxUploadMb < 1 || maxUploadMb > 4096)
            return fail(QStringLiteral("--max-upload-mb needs a number from 1 to 4096"));
        const int timeLimit = parser.value(timeLimitOption).toInt(&ok);
        if (!ok || timeLimit < 1)
            return fail(QStringLiteral("--time-limit needs a whole number of seconds"));
        const int workerMemoryMb = parser.value(workerMemoryOption).toInt(&ok);
        if (!ok || workerMemoryMb < 256 || workerMemoryMb > 65536)
            return fail(QStringLiteral("--worker-memory-mb needs a number from 256 to 65536"));
        const int history = parser.value(historyOption).toInt(&ok);
        if (!ok || history < 0 || history > kMaxHistory)
            return fail(QStringLiteral("--history needs a number from 0 to %1").arg(kMaxHistory));
        const int tokenDays = parser.value(tokenDaysOption).toInt(&ok);
        if (!ok || tokenDays < 1 || tokenDays > 3650)
            return fail(QStringLiteral("--token-days needs a number from 1 to 3650"));
        const qint64 quotaMb = parser.value(quotaOption).toLongLong(&ok);
        if (!ok || quotaMb < 0 || quotaMb > 1024 * 1024 * 1024)
            return fail(
                QStringLiteral("--quota-mb needs a whole number of megabytes (0: no limit)"));
        FileRetention retention;
        if (Database::isServerLocation(database)) {
            retention.unfinishedAfter = kSharedUnfinishedAfter;
            retention.grace = kSharedFileGrace;
        }
        if (parser.isSet(fileGraceOption)) {
            const int minutes = parser.value(fileGraceOption).toInt(&ok);
            if (!ok || minutes < 0)
                return fail(QStringLiteral("--file-grace-minutes needs a whole number of minutes"));
            retention.grace = std::chrono::minutes(minutes);
        }
        return serve(dataDir, database, retention, *listen,
                     {maxUploadMb * 1024 * 1024, maxPages, parser.value(clientVersionOption),
                      std::chrono::seconds(timeLimit), quotaMb * 1024 * 1024},
                     std::chrono::seconds(timeLimit), qint64(workerMemoryMb) * 1024 * 1024, history,
                     std::chrono::hours(24 * tokenDays));
    } catch (const std::exception &error) {
        return fail(QString::fromLocal8Bit(error.what()));
    }
}
