#pragma once

#include "deadline.h"

#include <QList>
#include <QMap>
#include <QRectF>
#include <QTransform>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include <optional>
#include <set>
#include <vector>

// Where a page draws an object it may share with other pages: one of its content streams, or a
// picture or form it draws, directly or inside a form.
struct Placement {
    QPDFObjGen object;
    // From the object's own space to the page's.
    QTransform toPage;
    // What the object can cover in its own space: the unit square of a picture, the bounding box
    // of a form; nothing for a content stream, which covers the whole page.
    std::optional<QRectF> extent;
    bool picture = false;
};

// The places where the page draws its content streams, pictures and forms.
std::vector<Placement> placementsOn(QPDFPageObjectHelper &page, const Deadline &deadline);

// The boxes, in the pages' own coordinates and keyed by page index, grown by every place where
// what lies under them shows again: a content stream, picture or form that another page (or the
// same page elsewhere) also draws holds the same content there. Pages that draw such an object
// are keyed too, with the boxes mapped onto them, though those may lie outside what they show.
// The pictures drawn under a box are added to `picturesUnderBoxes`. Gives up (422) past
// kMaxSpreadBoxes boxes.
QMap<int, QList<QRectF>> spreadOverSharedContent(std::vector<QPDFPageObjectHelper> &pages,
                                                 const QMap<int, QList<QRectF>> &boxes,
                                                 std::set<QPDFObjGen> &picturesUnderBoxes,
                                                 const Deadline &deadline);

constexpr int kMaxSpreadBoxes = 1000;
