#pragma once

#include "deadline.h"

#include <QList>
#include <QStringList>

#include <qpdf/QPDFObjectHandle.hh>

#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Counts how often each of a few words stands in a PDF's strings and decoded streams, as a whole
// word: not inside a longer word or number, and not as a name ("/Word"). Words shorter than
// kShortestWord are not counted: the file's own syntax is full of them.
class WordTally {
public:
    static constexpr int kShortestWord = 4;
    // Streams are searched in pieces of this many bytes, as they are decoded.
    static constexpr size_t kStreamPiece = 1 << 20;

    explicit WordTally(const QStringList &words);

    // Every string and stream reachable from `roots`, each object once; objects in `skipped` and
    // what is reachable only through them are left out. Gives up (422) once `deadline` has
    // passed; a stream is decoded piece by piece, never held whole.
    void countReachable(std::vector<QPDFObjectHandle> roots, std::set<QPDFObjGen> skipped,
                        const Deadline &deadline);
    void countText(std::string_view text);
    // The stream's data, decoded where it can be, piece by piece.
    void countStream(QPDFObjectHandle stream, const Deadline &deadline);

    // The words that were counted, in the order given, shorter words left out.
    const QStringList &words() const { return counted; }
    const QList<qint64> &counts() const { return tally; }

    // A piece of a longer text; `from` onwards is counted, what comes before it only tells
    // whether a word starts there. Unless `last`, the text must run on past the end of the piece
    // by at least lookahead() bytes.
    void countPiece(std::string_view text, size_t from, size_t until, bool last);
    size_t lookahead() const { return longestPattern + 2; }

private:
    struct Pattern {
        std::string bytes;
        int word = 0;
    };

    QStringList counted;
    QList<qint64> tally;
    std::vector<Pattern> patterns;
    // Patterns by the run of letters and digits they start with.
    std::unordered_map<std::string_view, std::vector<size_t>> byFirstRun;
    size_t longestPattern = 0;
    size_t longestFirstRun = 0;
};
