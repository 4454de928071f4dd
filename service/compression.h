#pragma once

#include "deadline.h"
#include "pdfedit.h"

#include <QString>

struct CompressedPdf {
    EditedPdf edited;
    qint64 bytesBefore = 0;
    qint64 bytesAfter = 0;

    bool isSmaller() const { return bytesAfter < bytesBefore; }
};

// Packs the stored PDF at `path` tighter without losing anything a reader shows: streams inflated
// and deflated again at zlib's highest level, objects gathered into object streams, and images
// re-encoded as JPEG where that makes them smaller. Refuses (422) a document whose streams
// inflate past what this service decodes, or that takes longer than the deadline.
CompressedPdf compressPdf(const QString &path, const Deadline &deadline);
