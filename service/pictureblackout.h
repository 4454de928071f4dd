#pragma once

#include "deadline.h"

#include <QList>
#include <QRectF>

#include <qpdf/QPDFObjectHandle.hh>

// Paints parts of a picture black in its own samples, so that every page that draws the picture
// shows black there and the file keeps nothing of what was painted over. Parts are given in the
// picture's unit square, as the page places it (y upwards), and cover every sample they touch.

// Whether the picture's samples can be read and written here: its filters decode, its colour
// space has a black to write, and its samples fit in memory. Looks at the dictionary only.
bool canBlackOut(QPDFObjectHandle picture);

// Blacks out the parts, and makes the picture's soft mask opaque there. The picture is stored
// without filters, to be compressed on writing. Throws RequestRefused when the samples do not
// decode as the dictionary says.
void blackOut(QPDFObjectHandle picture, const QList<QRectF> &parts, const Deadline &deadline);

// Whether every sample of the parts reads black, and opaque where there is a soft mask.
bool isBlackedOut(QPDFObjectHandle picture, const QList<QRectF> &parts, const Deadline &deadline);
