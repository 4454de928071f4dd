/*
 * Runs one page through poppler with an output device that paints nothing and records what it is
 * asked to draw. traceDrawings starts the run; startPage and beginForm each add a drawing and put
 * its index on a stack, and text and paint calls go to the drawing on top. Points pass from
 * content space through the current matrix to the device, then through toPage, set once in
 * startPage, back to page coordinates.
 */
#include "contenttrace.h"

#include <GfxFont.h>
#include <GfxState.h>
#include <OutputDev.h>
#include <PDFDoc.h>

#include <QTransform>

#include <cmath>
#include <vector>

namespace {

// Poppler's drawing calls, turned into drawings of operators. A drawing begins with the page and
// with each form drawn on it; what a form draws belongs to the form's drawing.
class TracingOutput : public OutputDev {
public:
    explicit TracingOutput(QList<TracedDrawing> &drawings) : drawings(drawings) {}

    bool upsideDown() override { return false; }
    bool useDrawChar() override { return true; }
    // Type 3 glyphs then arrive at drawChar like other glyphs, instead of having their procedures
    // run as content.
    bool interpretType3Chars() override { return false; }

    void startPage(int, GfxState *state, XRef *) override
    {
        const double *m = state->getCTM();
        // The matrix is still the page's initial one here, so its inverse takes off only what
        // poppler added to reach the device.
        toPage = QTransform(m[0], m[1], m[2], m[3], m[4], m[5]).inverted();
        begin(std::nullopt);
    }

    void beginForm(Ref id) override
    {
        begin(id.num > 0 ? std::optional<QPDFObjGen>(QPDFObjGen(id.num, id.gen)) : std::nullopt);
    }
    void endForm(Ref) override
    {
        // The page's own entry stays at the bottom, so current() still has a drawing to return
        // after an unmatched endForm.
        if (open.size() > 1)
            open.pop_back();
    }

    // One entry per operator: the strings of a TJ array share it.
    void beginStringOp(GfxState *) override { current().texts.append(TracedText()); }

    void drawChar(GfxState *state, double x, double y, double dx, double dy, double, double,
                  CharCode, int bytes, const Unicode *, int) override
    {
        TracedDrawing &drawing = current();
        if (drawing.texts.isEmpty())
            drawing.texts.append(TracedText());
        TracedText &text = drawing.texts.last();
        TracedGlyph glyph;
        glyph.bytes = bytes;
        // The text matrix without its translation takes the glyph's advance from text space to
        // the content's space; back through it, the advance gives the TJ number.
        const double *t = state->getTextMat();
        const QTransform textLinear(t[0], t[1], t[2], t[3], 0, 0);
        bool invertible = false;
        const QPointF advance = textLinear.inverted(&invertible).map(QPointF(dx, dy));
        const double scale = state->getFontSize() * state->getHorizScaling();
        const bool vertical = state->getFont() && state->getFont()->getWMode() != 0;
        if (!invertible || std::abs(scale) < 1e-9 || vertical)
            text.gapsKnown = false;
        else
            glyph.gap = -advance.x() * 1000 / scale;
        double ascent = 0.95;
        double descent = -0.35;
        if (const std::shared_ptr<GfxFont> font = state->getFont()) {
            ascent = font->getAscent();
            descent = font->getDescent();
            drawing.typeThreeGlyphs = drawing.typeThreeGlyphs || font->getType() == fontType3;
        }
        // One font size upwards, turned and slanted with the text. At size 10, an ascent of 0.95
        // puts the top 9.5 above the baseline.
        const QPointF up = textLinear.map(QPointF(0, state->getFontSize()));
        const QPointF origin(x, y);
        const QPointF end(x + dx, y + dy);
        QPolygonF corners;
        for (const QPointF &at : {origin, end})
            corners << at + up * descent << at + up * ascent;
        // The corners are not in outline order, which does no harm as only their bounding box is
        // kept.
        glyph.box = pageSpace(state, corners);
        text.glyphs.append(glyph);
    }

    void stroke(GfxState *state) override { paintPath(state, state->getLineWidth()); }
    void fill(GfxState *state) override { paintPath(state, 0); }
    void eoFill(GfxState *state) override { paintPath(state, 0); }

    void drawImageMask(GfxState *state, Object *ref, Stream *str, int width, int height,
                       bool invert, bool interpolate, bool inlineImg) override
    {
        if (inlineImg)
            paintUnitSquare(state);
        // For an inline picture the base class reads the data off the content stream; without
        // that, poppler would go on to parse image bytes as operators.
        OutputDev::drawImageMask(state, ref, str, width, height, invert, interpolate, inlineImg);
    }
    void drawImage(GfxState *state, Object *ref, Stream *str, int width, int height,
                   GfxImageColorMap *colorMap, bool interpolate, const int *maskColors,
                   bool inlineImg) override
    {
        if (inlineImg)
            paintUnitSquare(state);
        OutputDev::drawImage(state, ref, str, width, height, colorMap, interpolate, maskColors,
                             inlineImg);
    }

private:
    void begin(std::optional<QPDFObjGen> form)
    {
        drawings.append(TracedDrawing{form, {}, {}});
        // An index, not a pointer, as a later append may move the list's elements. For the same
        // reason a reference from current() holds only until the next begin().
        open.push_back(drawings.size() - 1);
    }

    TracedDrawing &current() { return drawings[open.back()]; }

    QRectF pageSpace(GfxState *state, const QPolygonF &points) const
    {
        QPolygonF onDevice;
        for (const QPointF &point : points) {
            double x, y;
            state->transform(point.x(), point.y(), &x, &y);
            onDevice << QPointF(x, y);
        }
        // The box is taken after both mappings, so a rotated shape gets the upright box around it.
        return toPage.map(onDevice).boundingRect();
    }

    void paintPath(GfxState *state, double lineWidth)
    {
        const GfxPath *path = state->getPath();
        QPolygonF points;
        for (int i = 0; path && i < path->getNumSubpaths(); ++i) {
            const GfxSubpath *subpath = path->getSubpath(i);
            // Control points of curves count too: a curve lies within their hull, so the box can
            // be too large but not too small.
            for (int j = 0; j < subpath->getNumPoints(); ++j)
                points << QPointF(subpath->getX(j), subpath->getY(j));
        }
        if (points.isEmpty())
            return;
        const QRectF box = pageSpace(state, points);
        // A stroke reaches beyond its path: half its width, more at mitred corners. A whole width
        // is counted, scaled as the page scales it.
        const double *m = state->getCTM();
        const double reach = lineWidth * std::sqrt(std::abs(m[0] * m[3] - m[1] * m[2])) *
                             std::sqrt(std::abs(toPage.determinant()));
        current().painted.append(box.adjusted(-reach, -reach, reach, reach));
    }

    void paintUnitSquare(GfxState *state)
    {
        // PDF paints every image into the unit square of the current matrix.
        current().painted.append(pageSpace(
            state, QPolygonF{QPointF(0, 0), QPointF(1, 0), QPointF(1, 1), QPointF(0, 1)}));
    }

    QList<TracedDrawing> &drawings;
    std::vector<qsizetype> open;
    QTransform toPage;
};

bool abortTracing(void *deadline)
{
    return static_cast<const Deadline *>(deadline)->passed();
}

bool noAnnotations(Annot *, void *)
{
    // Refusing each annotation keeps the trace to the page's content.
    return false;
}

} // namespace

std::optional<QList<TracedDrawing>> traceDrawings(PDFDoc &document, int index,
                                                  const Deadline &deadline)
{
    if (!document.isOk() || index < 0 || index >= document.getNumPages())
        return std::nullopt;
    QList<TracedDrawing> drawings;
    TracingOutput output(drawings);
    // 72 dpi makes a device unit one point. Poppler counts pages from 1, and its callback takes a
    // plain void pointer, which abortTracing turns back into a const Deadline.
    document.displayPage(&output, index + 1, 72, 72, 0, true, false, false, abortTracing,
                         const_cast<Deadline *>(&deadline), noAnnotations, nullptr);
    // An aborted run leaves a partial list, which must not pass for the whole page.
    if (deadline.passed() || drawings.isEmpty())
        return std::nullopt;
    return drawings;
}
