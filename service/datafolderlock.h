#pragma once

#include <QString>

// Keeps a data folder to one running service: a second one would take the files that the first
// has written but not yet recorded for leftovers and sweep them away. The lock is the kernel's,
// on a file in the folder, so it ends with the process however the process ends.
class DataFolderLock {
public:
    explicit DataFolderLock(const QString &dataDir);
    ~DataFolderLock();
    DataFolderLock(const DataFolderLock &) = delete;
    DataFolderLock &operator=(const DataFolderLock &) = delete;

    bool isHeld() const { return fd >= 0; }
    // Why the lock could not be taken, naming the process that holds it when it is known.
    QString refusal() const { return why; }

private:
    int fd = -1;
    QString why;
};
