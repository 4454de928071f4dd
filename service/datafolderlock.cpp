/*
 * Takes an exclusive flock on service.lock in the data folder when constructed, and drops it by
 * closing the descriptor when destroyed. A refused lock throws nothing: fd stays -1 and why holds
 * the reason, so a caller has to ask isHeld().
 */
#include "datafolderlock.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

DataFolderLock::DataFolderLock(const QString &dataDir)
{
    const QString path = dataDir + QLatin1String("/service.lock");
    const int file =
        ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (file < 0) {
        why =
            QStringLiteral("cannot open %1: %2").arg(path, QString::fromLocal8Bit(strerror(errno)));
        return;
    }
    if (::flock(file, LOCK_EX | LOCK_NB) != 0) {
        // Saved before pread and close, which may overwrite errno.
        const int error = errno;
        char holder[32] = {};
        const ssize_t length = ::pread(file, holder, sizeof holder - 1, 0);
        ::close(file);
        const QByteArray pid = QByteArray(holder, length > 0 ? length : 0).trimmed();
        if (error != EWOULDBLOCK)
            why = QStringLiteral("cannot lock %1: %2")
                      .arg(path, QString::fromLocal8Bit(strerror(error)));
        else if (pid.isEmpty())
            why = QStringLiteral("the data folder %1 is in use by another process").arg(dataDir);
        else
            why = QStringLiteral("the data folder %1 is in use by process %2")
                      .arg(dataDir, QString::fromLatin1(pid));
        return;
    }
    // Written only once the lock is held, for a refused process to read. Without the truncation,
    // "99" written over "12345" would leave "45" on a second line.
    const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
    if (::ftruncate(file, 0) != 0 || ::pwrite(file, pid.constData(), size_t(pid.size()), 0) < 0) {
        // The lock holds all the same; only the name of its holder is missing.
    }
    fd = file;
}

DataFolderLock::~DataFolderLock()
{
    if (fd >= 0)
        ::close(fd);
}
