#pragma once

#include <QByteArray>
#include <QList>
#include <QRectF>
#include <QString>

#include <optional>
#include <vector>

namespace Poppler {
class Document;
}

class Deadline;

// One word of a page as a reader sees it: its text and its box in page points from the top-left
// corner of the page as shown (crop box, rotation applied).
struct Word {
    QString text;
    QRectF box;
    bool spaceAfter = true;
};

using PageWords = QList<Word>;

// What a page's words become in the database, and back; nothing when the bytes are damaged.
QByteArray encodeWords(const PageWords &words);
std::optional<PageWords> decodeWords(const QByteArray &bytes);
// Every page's words, as the PDF workers send them.
QByteArray encodeDocumentWords(const QList<PageWords> &pages);
std::optional<QList<PageWords>> decodeDocumentWords(const QByteArray &bytes);

// Whether a space stands between word `i` and the next in the page's text.
bool spaceFollows(const PageWords &words, qsizetype i);
// The page's text as read: its words with a space where the page has one or a line ends.
QString pageText(const PageWords &words);

// Text as search compares it: compatibility forms, no accents or other combining marks, case
// folded. "Résumé" and "RESUME" both become "resume".
QString foldForSearch(QStringView text);
// The same, with the index in `text` that each folded character came from.
struct FoldedText {
    QString text;
    std::vector<int> source;
};
FoldedText foldWithSources(QStringView text);

// Runs in the PDF workers: the words of every page of `document`, or nothing when they cannot
// be read before `deadline`. Pages hold at most kMaxWordsPerPage words.
std::optional<QList<PageWords>> readDocumentWords(Poppler::Document &document,
                                                  const Deadline &deadline);
constexpr int kMaxWordsPerPage = 20000;
