#pragma once

#include <QtGlobal>

class QString;

// The PDF worker: a process the service starts from its own program (hidden argument
// --pdf-worker), which enters its sandbox and then runs one job at a time from the socket on
// WorkerProtocol::kChannelFd until the service closes it. It keeps the last document open for
// further jobs on the same document.
int pdfWorkerMain(const QString &privateFolder, qint64 memoryBytes);
