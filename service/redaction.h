#pragma once

#include "deadline.h"
#include "pdfedit.h"

#include <QList>
#include <QRectF>
#include <QStringList>

#include <set>

// A rectangle to black out, in points from the top-left corner of the page as the reader sees it.
struct RedactionBox {
    int page = 0;
    QRectF rect;
};

// A redacted document, with what else the redaction changed.
struct RedactedPdf {
    EditedPdf edited;
    // The pages redrawn besides those with a box, which showed content shared with a box.
    QList<int> alsoChanged;
    // What else went, for the reply: "metadata", "bookmarks: 2"...
    QStringList removed;
};

// Removes everything under the boxes for good: each page that holds a box is redrawn as a picture
// with the boxes painted black, its content, resources and the annotations touching a box dropped.
// The words that do not touch a box are laid over the picture as invisible text, so the page
// stays searchable. Content a boxed page shares with other pages (content streams, pictures,
// forms) holds what lay under the box there too: those pages are redrawn the same way, black
// wherever they show the shared content under the box. The document's structure tree goes too,
// since its entries can repeat the page's text, and so do resources that no page draws any more.
// Form fields with a widget on a box go whole, and the words from under the boxes go from the
// rest of the document (metadata, bookmarks, names, scripts, annotations...). The result is
// checked: no text may be extractable inside a box, no picture drawn under one may be left, and no
// word from under a box may stand in the file more often than the pages show it, or the redaction
// is refused. Pages without a box look and read as before.
RedactedPdf redact(const QByteArray &pdf, const QList<RedactionBox> &boxes,
                   const Deadline &deadline);

// Refuses (422) a redacted file that holds a removed word, in any string or decoded stream, more
// often than the text a reader sees on its pages (inside their crop boxes, the redrawn pages'
// text layer included) shows it: form values, notes, hidden text, anything else that repeated
// the words under the boxes must have gone with them. The pictures of the redrawn pages and the
// programs of embedded fonts are not searched: they hold no text of the document, though a
// font's licence may use the same words.
void checkNoRemovedWordLeft(const QStringList &removedWords, const QByteArray &redacted,
                            const std::set<int> &redrawnPages, const Deadline &deadline);
