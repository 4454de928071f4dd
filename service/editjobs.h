#pragma once

#include "deadline.h"
#include "redaction.h"

#include <QByteArray>
#include <QList>
#include <QRectF>
#include <QString>
#include <QStringList>

#include <optional>

// A change a PDF worker makes for the service: the service sends what to do, the document's file
// as a descriptor and an empty file to write the result into; the worker reads, decodes and
// writes, and sends back what came of it.
struct EditJob {
    enum class Kind : quint8 {
        Rotate,
        DeletePage,
        Reorder,
        // Pages `page` to `lastPage` as a new document.
        Extract,
        AddText,
        Watermark,
        AddImage,
        Merge,
        Protect,
        Redact,
        Compress,
    };

    Kind kind = Kind::Rotate;
    int page = 0;
    int lastPage = 0;
    int degrees = 0;
    QList<int> order;
    QString text;
    QRectF box;
    // The image file to place, the PDF to append, or the password.
    QByteArray data;
    QList<RedactionBox> boxes;
    // For Merge: the most pages a document may have.
    int maxPages = 0;

    QByteArray toBytes() const;
    static std::optional<EditJob> fromBytes(const QByteArray &bytes);
};

// What came of an edit: the pages of the file written, or why there is none.
struct EditResult {
    int pages = 0;
    // For Compress: the sizes before and after. When the result is not smaller, nothing is
    // written.
    qint64 bytesBefore = 0;
    qint64 bytesAfter = 0;
    // For Redact: the pages changed besides those with a box, and what else went.
    QList<int> alsoChanged;
    QStringList removed;
    int refusalStatus = 0;
    QString refusal;

    bool refused() const { return refusalStatus != 0; }
    QByteArray toBytes() const;
    static std::optional<EditResult> fromBytes(const QByteArray &bytes);
};

// Runs in a PDF worker: reads the document from `input`, writes the result to `output`, using
// `scratchFolder` for what needs a file of its own. A request that does not fit the document,
// and a document too damaged to change, give a refusal; running out of memory throws
// std::bad_alloc, and running out of time EditOverTime.
EditResult runEditJob(const EditJob &job, int input, int output, const QString &scratchFolder,
                      const Deadline &deadline);
