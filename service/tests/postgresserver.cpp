/*
 * Gives tests a throwaway PostgreSQL server. start() runs initdb once in the temporary folder,
 * launches postgres and polls until it takes connections; newDatabase() and checkpoint() then send
 * SQL through execute(), which opens a connection for each statement. Both programs are launched
 * by runAsServerUser(). `made` lets a stopped server start again on the same data, and `error`
 * keeps the reason of the latest failure.
 */
#include "postgresserver.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>

#include <libpq-fe.h>

#include <algorithm>
#include <csignal>
#include <grp.h>
#include <optional>
#include <pwd.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

constexpr int kStartTimeoutMs = 60000;
// Long enough for many instances with their connection pools at once.
constexpr int kMaxConnections = 400;

struct ServerUser {
    uid_t uid = 0;
    gid_t gid = 0;
};

// Who runs the server's programs: the `postgres` user under root, else the caller.
std::optional<ServerUser> serverUser()
{
    if (::geteuid() != 0)
        return ServerUser{::geteuid(), ::getegid()};
    const passwd *user = ::getpwnam("postgres");
    if (!user)
        return std::nullopt;
    // Copied out at once, since getpwnam() returns a pointer to storage that a later lookup may
    // overwrite.
    return ServerUser{user->pw_uid, user->pw_gid};
}

} // namespace

PostgresServer::PostgresServer()
{
    // Both streams append to one log, so a restart keeps what the earlier run wrote.
    process.setStandardOutputFile(folder.filePath("server.log"), QIODevice::Append);
    process.setStandardErrorFile(folder.filePath("server.log"), QIODevice::Append);
}

PostgresServer::~PostgresServer()
{
    // This runs before the members are destroyed, so the server is asked to leave the folder
    // before QTemporaryDir removes it.
    if (isRunning())
        stop();
}

QString PostgresServer::binDir()
{
    const QDir versions(QStringLiteral("/usr/lib/postgresql"));
    QStringList found = versions.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    // Newest first, compared as numbers: as text, 9 would come before 16. A name such as 9.6 is no
    // integer, counts as 0 and goes last.
    std::sort(found.begin(), found.end(),
              [](const QString &a, const QString &b) { return a.toInt() > b.toInt(); });
    for (const QString &version : found) {
        const QString bin = versions.filePath(version + QLatin1String("/bin"));
        // A version folder can exist without the server programs, so the search goes on to the
        // next older one until both are found.
        if (QFile::exists(bin + QLatin1String("/initdb")) &&
            QFile::exists(bin + QLatin1String("/postgres")))
            return bin;
    }
    return {};
}

PostgresServer &PostgresServer::forTests()
{
    // Built on the first call and destroyed when the program exits. A failed start shows in
    // isRunning() and lastError(), and the next call tries again.
    static PostgresServer server;
    if (!server.isRunning())
        server.start();
    return server;
}

bool PostgresServer::runAsServerUser(QProcess &program, const QString &name,
                                     const QStringList &arguments)
{
    const std::optional<ServerUser> user = serverUser();
    if (!user) {
        error = QStringLiteral("running as root, and there is no postgres user to run the server");
        return false;
    }
    program.setProgram(binDir() + QLatin1Char('/') + name);
    program.setArguments(arguments);
    const ServerUser as = *user;
    program.setChildProcessModifier([as] {
        // SIGINT is a fast shutdown: the server goes away cleanly with the test that started it.
        ::prctl(PR_SET_PDEATHSIG, SIGINT);
        // The groups and the group id go before the user id, because a process that has given up
        // root may no longer change them. A failure ends the child with _exit(), which skips the
        // exit handlers inherited from the test.
        if (::geteuid() == 0 && as.uid != 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(as.gid) != 0 || ::setuid(as.uid) != 0)
                ::_exit(127);
        }
    });
    program.start();
    if (!program.waitForStarted(kStartTimeoutMs)) {
        error = name + QLatin1String(": ") + program.errorString();
        return false;
    }
    return true;
}

bool PostgresServer::start()
{
    if (binDir().isEmpty()) {
        error = QStringLiteral("PostgreSQL is not installed (no /usr/lib/postgresql/*/bin/initdb)");
        return false;
    }
    if (!folder.isValid()) {
        error = QStringLiteral("cannot make a temporary folder");
        return false;
    }
    const QString cluster = clusterDir();
    if (!made) {
        // The folder belongs to the caller and is closed to others, so the server's user must own
        // it before initdb can write there. A missing user is not reported here; runAsServerUser()
        // does that below.
        const std::optional<ServerUser> user = serverUser();
        if (user &&
            ::chown(QFile::encodeName(folder.path()).constData(), user->uid, user->gid) != 0) {
            error = QStringLiteral("cannot give the temporary folder to the server's user");
            return false;
        }
        QProcess initdb;
        initdb.setStandardOutputFile(folder.filePath("initdb.log"));
        initdb.setProcessChannelMode(QProcess::MergedChannels);
        // `trust` lets execute() connect without a password, and the C locale makes text sort
        // alike on every machine.
        if (!runAsServerUser(initdb, QStringLiteral("initdb"),
                             {"-D", cluster, "-U", "postgres", "-A", "trust", "-E", "UTF8",
                              "--locale=C", "--no-sync"}))
            return false;
        if (!initdb.waitForFinished(kStartTimeoutMs) || initdb.exitCode() != 0) {
            error = QStringLiteral("initdb failed; see %1/initdb.log").arg(folder.path());
            return false;
        }
        // Set only after initdb has succeeded, so that a restart skips this block and finds its
        // data again.
        made = true;
    }
    // An empty listen_addresses means no TCP port at all, and -k puts the socket in the temporary
    // folder. The three settings turned off trade survival of a system crash for speed, which data
    // made for one test run can afford.
    if (!runAsServerUser(process, QStringLiteral("postgres"),
                         {"-D", cluster, "-k", folder.path(), "-c", "listen_addresses=", "-c",
                          "fsync=off", "-c", "synchronous_commit=off", "-c", "full_page_writes=off",
                          "-c", QStringLiteral("max_connections=%1").arg(kMaxConnections)}))
        return false;
    const QDeadlineTimer deadline(kStartTimeoutMs);
    while (!answers()) {
        // Returns at once when the server gives up, else after a short while to ask again.
        if (process.waitForFinished(50) || deadline.hasExpired()) {
            error =
                QStringLiteral("the server did not start; see %1/server.log").arg(folder.path());
            return false;
        }
    }
    return true;
}

// Sends SIGINT instead of calling QProcess::terminate(), whose SIGTERM makes PostgreSQL wait until
// the open sessions have ended by themselves.
bool PostgresServer::stop()
{
    ::kill(pid_t(process.processId()), SIGINT);
    return process.waitForFinished(kStartTimeoutMs);
}

bool PostgresServer::answers() const
{
    // While the server is still starting up PQping reports a rejection, not PQPING_OK, so start()
    // keeps waiting.
    return PQping(urlOf(QStringLiteral("postgres")).toUtf8().constData()) == PQPING_OK;
}

QString PostgresServer::urlOf(const QString &database) const
{
    // The host part of the URL is empty and `host` is a folder, which makes libpq use the unix
    // socket there.
    return QStringLiteral("postgresql:///%1?host=%2&user=postgres").arg(database, folder.path());
}

QString PostgresServer::newDatabase()
{
    // The counter moves on even when the creation fails, so no name is tried twice.
    const QString name = QStringLiteral("test%1").arg(++databases);
    return execute(QStringLiteral("CREATE DATABASE %1").arg(name)) ? urlOf(name) : QString();
}

bool PostgresServer::checkpoint()
{
    return execute(QStringLiteral("CHECKPOINT"));
}

bool PostgresServer::execute(const QString &sql)
{
    PGconn *connection = PQconnectdb(urlOf(QStringLiteral("postgres")).toUtf8().constData());
    PGresult *result = PQexec(connection, sql.toUtf8().constData());
    // This status is for statements that return no rows; a SELECT would count as failed. With no
    // connection the result is an error too, and the message must be read before PQfinish() frees
    // the connection.
    const bool done = PQresultStatus(result) == PGRES_COMMAND_OK;
    if (!done)
        error = QString::fromUtf8(PQerrorMessage(connection));
    PQclear(result);
    PQfinish(connection);
    return done;
}
