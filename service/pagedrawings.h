#pragma once

#include "deadline.h"

#include <QByteArray>
#include <QList>
#include <QRectF>
#include <QSizeF>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFMatrix.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include <functional>
#include <vector>

class QPainter;

// A page as the reader sees it: its visible box (see pageBoxes()), turned by its rotation.
struct VisiblePage {
    explicit VisiblePage(QPDFPageObjectHelper &page);

    QSizeF size() const;
    // From the visible page, in points from its top-left corner, to the page's own coordinates.
    QPDFMatrix fromTopLeft(double drawingHeight) const;
    QRectF toPageSpace(const QRectF &visibleRect) const;

    QPDFObjectHandle::Rectangle cropBox;
    int rotation = 0;
};

// `pdf`, drawn with QPdfWriter, with its text reading back as the characters of `drawnText` that
// were drawn, where fonts draw two characters with one glyph (ligatures) or one glyph for two
// characters (radicals and ideographs).
QByteArray withTextAsDrawn(const QByteArray &pdf, const QString &drawnText);

// Drawings made with QPainter on pages the size of existing pages as the reader sees them, in
// points from the top-left corner, then laid onto those pages, upright whatever the pages'
// rotation and crop box. Text stays text: QPdfWriter embeds the fonts and what the glyphs mean.
// A target PDF that takes a drawing must be written while the PageDrawings still exist.
class PageDrawings {
public:
    using Paint = std::function<void(QPainter &painter, int index, const QSizeF &size)>;

    // One drawing for each size, given up (422) once `deadline` has passed. Drawing text needs a
    // QGuiApplication. `drawnText` holds the characters the drawings write, so that each reads
    // back as itself where fonts draw two characters with one glyph.
    PageDrawings(const QList<QSizeF> &sizes, const Paint &paint, const Deadline &deadline,
                 const QString &drawnText = {});
    PageDrawings(const PageDrawings &) = delete;
    PageDrawings &operator=(const PageDrawings &) = delete;

    // Lays drawing `index` over the page's content, wrapped so that the drawing starts from the
    // page's own graphics state whatever the content leaves behind: open text objects are
    // closed, open q balanced, and content with a Q too many becomes a form of its own.
    void drawOver(QPDF &target, QPDFPageObjectHelper &page, int index);
    // Makes drawing `index` the page's only content, with no other resources.
    void replaceContent(QPDF &target, QPDFPageObjectHelper &page, int index);

private:
    QByteArray placement(QPDFPageObjectHelper &page, int index, const std::string &name) const;

    const Deadline deadline;
    // QPDF reads the bytes lazily: they must outlive it.
    QByteArray bytes;
    QPDF drawings;
    std::vector<QPDFObjectHandle> forms;
    std::vector<double> heights;
};
