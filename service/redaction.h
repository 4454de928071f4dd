#pragma once

#include "deadline.h"
#include "pdfedit.h"

#include <QList>
#include <QRectF>

// A rectangle to black out, in points from the top-left corner of the page as the reader sees it.
struct RedactionBox {
    int page = 0;
    QRectF rect;
};

// Removes everything under the boxes for good: each page that holds a box is redrawn as a picture
// with the boxes painted black, its content, resources and the annotations touching a box dropped.
// The words that do not touch a box are laid over the picture as invisible text, so the page
// stays searchable. The document's structure tree goes too, since its entries can repeat the
// page's text, and so do resources that no page draws any more. The result is checked: no text
// may be extractable inside a box, or the redaction is refused. Pages without a box look and read
// as before.
EditedPdf redact(const QByteArray &pdf, const QList<RedactionBox> &boxes, const Deadline &deadline);
