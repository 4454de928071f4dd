#pragma once

#include <QByteArray>

// Time-stamped events for measuring the client from outside: one line per event,
// "MILLISECONDS EVENT DETAIL", appended to the file that CORVANE_TRACE names. Without it nothing
// is written; the console never sees an event.
namespace Trace {

void event(const QByteArray &what, const QByteArray &detail = QByteArray());

} // namespace Trace
