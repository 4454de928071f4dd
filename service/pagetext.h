#pragma once

#include "deadline.h"

#include <QByteArray>
#include <QList>
#include <QRectF>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

// A word of a page's text with the type it was set in, as poppler reads it: enough to lay the
// same word elsewhere so that poppler reads it back in the same place, line and order.
struct SetWord {
    // One entry per character poppler read, each with its box.
    QStringList characters;
    QList<QRectF> boxes;
    QRectF box;
    // Quarter turns clockwise of the baseline: 0 left to right, 1 top to bottom, and so on.
    int rotation = 0;
    double fontSize = 0;
    // Across the writing direction: y for rotations 0 and 2, x for 1 and 3.
    double baseline = 0;
    // Of the word's font, in font sizes.
    double ascent = 0;
    double descent = 0;

    QString text() const { return characters.join(QString()); }
};

class PDFDoc;

// A document of poppler's own, whose text and drawings can be followed glyph by glyph where its
// Qt interface gives only words. It reads the file's bytes in place: they must outlive it.
struct PopplerDocumentDeleter {
    void operator()(PDFDoc *document) const;
};
using PopplerDocument = std::unique_ptr<PDFDoc, PopplerDocumentDeleter>;
PopplerDocument popplerDocument(const QByteArray &pdf);

// The words of the zero-based page `index` in reading order, in points from the top-left corner
// of the visible page. Nothing when the file or page cannot be read, or the deadline passes.
std::optional<QList<SetWord>> readSetWords(PDFDoc &document, int index, const Deadline &deadline);
