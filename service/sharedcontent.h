#pragma once

#include "deadline.h"

#include <QList>
#include <QMap>
#include <QRectF>
#include <QTransform>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include <map>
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
    // Drawn through a tiling pattern or a Type 3 glyph: where it shows is not followed, so it may
    // show anywhere on the page.
    bool anywhere = false;
};

// The places where the page draws its content streams, pictures and forms, soft masks included.
std::vector<Placement> placementsOn(QPDFPageObjectHelper &page, const Deadline &deadline);

// What a redaction changes beyond the boxes it was given.
struct SharedContentChanges {
    // The pages to redraw, keyed by index, with their boxes in the page's own coordinates: the
    // boxes given, and every place where what lies under them shows again, through a content
    // stream, picture or form that another page (or the same page elsewhere) also draws. The
    // boxes mapped onto a page may lie outside what it shows.
    QMap<int, QList<QRectF>> boxes;
    // Pictures drawn under a box that only redrawn pages draw: none may stay in the file.
    std::set<QPDFObjGen> picturesGone;
    // Pictures drawn under a box that pages not redrawn draw too, with the parts of their unit
    // square to black out (see pictureblackout.h).
    std::map<QPDFObjGen, QList<QRectF>> picturesToBlackOut;
    // Content streams and forms drawn under a box that pages not redrawn draw too, with where the
    // boxes fall on each of those pages: their text there is to go, in place.
    std::map<QPDFObjGen, QMap<int, QList<QRectF>>> contentToEdit;
    // The pages, not redrawn, that draw a picture to black out.
    std::set<int> pagesShowingBlackedOut;
};

// Follows the boxes, keyed by page index in the pages' own coordinates, through shared content.
// A picture that can be blacked out in place, and a content stream or form that is not in
// `redrawnWhereDrawn`, spread no redrawing: the pages that draw them keep their content, edited
// in place. Gives up (422) past kMaxSpreadBoxes boxes.
SharedContentChanges spreadOverSharedContent(std::vector<QPDFPageObjectHelper> &pages,
                                             const QMap<int, QList<QRectF>> &boxes,
                                             const std::set<QPDFObjGen> &redrawnWhereDrawn,
                                             const Deadline &deadline);

constexpr int kMaxSpreadBoxes = 1000;
