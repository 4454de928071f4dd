#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// An uploaded file checked and rewritten as a clean PDF, or the reason it was refused.
struct ImportedPdf {
    QByteArray pdf;
    int pages = 0;
    // The upload is sound as sent and is stored as it came: importPdfFile() wrote nothing.
    bool intact = false;
    int refusalStatus = 0;
    QString refusal;

    bool accepted() const { return refusalStatus == 0; }
    // What a PDF worker sends back: everything but `pdf`.
    QByteArray toBytes() const;
    static std::optional<ImportedPdf> fromBytes(const QByteArray &bytes);
};

// Opens the upload with qpdf (repairing what it can), refuses what cannot be read, needs a
// password, has no pages or more than `maxPages`, and writes the rest out afresh, decrypted. A
// file that opens without a password is accepted even where qpdf's own check asks for one (see
// emptyPasswordKey()); attached files that stay encrypted then are left out. Storing the
// rewritten file means every later reader sees a sound cross-reference table, whatever the upload
// looked like.
ImportedPdf importPdf(const QByteArray &upload, int maxPages);

// The same for an upload in the file open at the descriptor `upload`, rewritten into the file
// open for reading and writing at `rewritten` (then `pdf` is empty): neither is ever read whole
// into memory. An upload that needs nothing of the rewrite (it opens
// without a password and without repair, every object reads, its page boxes are sound, and it has
// one cross-reference section without stray trailer keys) is only checked: `intact` is set and
// the upload itself is to be stored.
ImportedPdf importPdfFile(int upload, int rewritten, int maxPages);
