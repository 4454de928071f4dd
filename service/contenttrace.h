#pragma once

#include "deadline.h"

#include <QByteArray>
#include <QList>
#include <QRectF>

#include <qpdf/QPDFObjGen.hh>

#include <optional>

class PDFDoc;

// A glyph as poppler draws it.
struct TracedGlyph {
    // The length of its code in the shown string.
    int bytes = 1;
    // Where it lies, in the page's own coordinates: from its origin to the next glyph's, from its
    // font's descent to its ascent.
    QRectF box;
    // The number in a TJ array that moves the text position as this glyph did.
    double gap = 0;
};

// The glyphs of one text-showing operator (Tj, TJ, ' or "), in order.
struct TracedText {
    QList<TracedGlyph> glyphs;
    // Whether every glyph's gap could be worked out (a font size or horizontal scaling of zero
    // leaves none, and so does vertical writing).
    bool gapsKnown = true;
};

// What one drawing of the page's content, or of a form, shows by itself (not in the forms it
// draws).
struct TracedDrawing {
    // Nothing for the page's content streams, taken together.
    std::optional<QPDFObjGen> form;
    QList<TracedText> texts;
    // Everything painted other than text and pictures of their own: paths, shadings and inline
    // pictures, each with its bounding box in the page's own coordinates.
    QList<QRectF> painted;
    // A Type 3 glyph draws whatever its procedure says, wherever: its box is not known.
    bool typeThreeGlyphs = false;
};

// What poppler draws on the zero-based page `index`, operator by operator: its drawings in the
// order they begin, the page's content first. Nothing when the page cannot be read or the
// deadline passes.
std::optional<QList<TracedDrawing>> traceDrawings(PDFDoc &document, int index,
                                                  const Deadline &deadline);
