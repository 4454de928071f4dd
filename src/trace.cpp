/*
 * Appends each event as one flushed line to a file whose name is read from the environment on the
 * first call only.
 */
#include "trace.h"

#include <QDateTime>
#include <QFile>

void Trace::event(const QByteArray &what, const QByteArray &detail)
{
    static QFile file(qEnvironmentVariable("CORVANE_TRACE"));
    if (file.fileName().isEmpty())
        return;
    if (!file.isOpen() && !file.open(QIODevice::WriteOnly | QIODevice::Append))
        return;
    file.write(QByteArray::number(QDateTime::currentMSecsSinceEpoch()) + ' ' + what + ' ' + detail +
               '\n');
    file.flush();
}
