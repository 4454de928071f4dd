#pragma once

#include "contenttrace.h"

#include <QList>
#include <QMap>
#include <QRectF>
#include <QSet>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include <map>
#include <set>

#include <optional>
#include <string>
#include <vector>

// The text-showing operators (Tj, TJ, ' and ") of a content stream, counted in order; nothing
// when the stream cannot be decoded or parsed.
std::optional<int> textOperatorsIn(QPDFObjectHandle stream, const Deadline &deadline);

// The stream's content without the glyphs `removed` names: for each of its text-showing operators
// in order, the indexes of its glyphs that go. A glyph that goes leaves its advance as a number in
// a TJ array, so that everything after it stays in place; everything else is copied as it is.
// `texts` are the stream's operators as poppler drew them. Nothing when the stream does not match
// them, glyph for glyph.
std::optional<std::string> withoutGlyphs(QPDFObjectHandle stream, const QList<TracedText> &texts,
                                         const QList<QSet<int>> &removed, const Deadline &deadline);

// The edits that take the text under the boxes out of content streams and forms kept in place.
struct ContentEdits {
    // The new content of each stream or form whose text lay under a box.
    std::map<QPDFObjGen, std::string> content;
    // Where each page shows such text: it is to show black there.
    QMap<int, QList<QRectF>> blackOnPages;
    // Those that cannot be edited in place: poppler draws them otherwise than they parse, they
    // draw something other than text or pictures of their own under a box, or their text moves
    // in a way a TJ array cannot keep. The pages that draw them are to be redrawn instead.
    std::set<QPDFObjGen> refused;
};

// For each stream or form of `content`, and for each page that draws it with the boxes on that
// page (in the page's own coordinates): the stream without every glyph it draws under a box on
// any of those pages.
ContentEdits removeGlyphsUnderBoxes(QPDF &pdf, std::vector<QPDFPageObjectHelper> &pages,
                                    const std::map<QPDFObjGen, QMap<int, QList<QRectF>>> &content,
                                    PDFDoc &poppler, const Deadline &deadline);
