#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// A PostgreSQL server of the test's own: a cluster made by initdb in a temporary folder, served
// on a unix socket in that folder only. The Debian binaries refuse to run as root, so a test run
// as root runs them as the `postgres` user, which then owns the folder.
class PostgresServer {
public:
    PostgresServer();
    ~PostgresServer();
    PostgresServer(const PostgresServer &) = delete;
    PostgresServer &operator=(const PostgresServer &) = delete;

    // The newest installed server's programs (initdb, postgres), or empty when none is installed.
    static QString binDir();
    // The one server of this test program, made and started when first asked for.
    static PostgresServer &forTests();

    // Makes the cluster the first time, then starts the server and waits until it answers.
    bool start();
    // A fast shutdown: open sessions are ended, and the server can start again.
    bool stop();
    bool isRunning() const { return process.state() == QProcess::Running; }
    // A new, empty database; its URL for --database.
    QString newDatabase();
    QString urlOf(const QString &database) const;
    // Where the server keeps its data, its write-ahead log included.
    QString clusterDir() const { return folder.filePath("cluster"); }
    // Writes everything committed out to the files of the cluster.
    bool checkpoint();
    QString lastError() const { return error; }

private:
    bool execute(const QString &sql);
    bool runAsServerUser(QProcess &program, const QString &name, const QStringList &arguments);
    bool answers() const;

    QTemporaryDir folder;
    QProcess process;
    bool made = false;
    int databases = 0;
    QString error;
};
