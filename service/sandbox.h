#pragma once

#include <QString>

// What a PDF worker may still do once it has started, set for the rest of its life:
// - resource limits: address space (`memoryBytes`), no core files;
// - files (Landlock): read-only under the system folders that libraries, fonts and their
//   configuration live in, read and write in its own private folder, nothing else; the input
//   file comes as a descriptor that the service opened;
// - system calls (seccomp, through libseccomp): no sockets, no new processes or programs, no
//   tracing, mounts, namespaces, kernel keys or io_uring, signals only to itself.
// `ok` is false, with what could not be set up in `note`, unless every part holds; on a kernel
// without Landlock the files are left unrestricted, and `note` says so.
struct SandboxResult {
    bool ok = false;
    QString note;
};
SandboxResult enterSandbox(const QString &privateFolder, qint64 memoryBytes);
