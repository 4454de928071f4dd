#pragma once

#include "deadline.h"

#include <QStringList>

#include <qpdf/QPDF.hh>

#include <set>
#include <vector>

// Tells whether strings and streams hold one of a few words, whole, as WordTally counts them.
class WordSearch {
public:
    WordSearch(const QStringList &words, const Deadline &deadline);

    bool inString(QPDFObjectHandle string) const;
    // The stream's data, decoded.
    bool inStream(QPDFObjectHandle stream) const;
    // Strings and streams held directly in `object`, and in arrays and dictionaries held directly
    // in it; objects it refers to are not looked into.
    bool inObject(QPDFObjectHandle object) const;
    bool empty() const { return words.isEmpty(); }

private:
    QStringList words;
    const Deadline &deadline;
};

// Takes the copies of the words out of what repeats them across the document apart from page
// content: the document information and XMP metadata, page labels, embedded files, document
// scripts, layer names, and the annotations and form fields of every page. The entry holding a
// word goes, or its text is replaced where the file needs one; embedded files and scripts go
// whole. Returns what went, as the redaction reports it ("metadata", "scripts: 2"...); adds the
// annotations taken off pages to `removedAnnotations` and the pages whose annotations changed to
// `changedPages`.
QStringList removeCopiesOfWords(QPDF &pdf, const WordSearch &search,
                                std::vector<QPDFObjectHandle> &removedAnnotations,
                                std::set<int> &changedPages);
