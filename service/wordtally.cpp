/*
 * Counts whole-word occurrences of given words in text, PDF strings and streams. The constructor
 * turns the words into byte patterns, filed by the run of word bytes they start with. After that,
 * countReachable walks the objects and hands strings to countText and streams to countStream; both
 * end in countPiece, which adds to the tally. Streams get there through StreamScan, which cuts
 * them into pieces. Counts add up over calls and are not reset.
 */
#include "wordtally.h"

#include "pdfedit.h"

#include <qpdf/Pipeline.hh>

#include <algorithm>
#include <stdexcept>

namespace {

// Letters and digits; bytes of characters beyond ASCII count as letters.
bool isWordByte(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x80 || (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') ||
           (byte >= 'A' && byte <= 'Z');
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

size_t firstRunLength(std::string_view text)
{
    size_t length = 0;
    while (length < text.size() && isWordByte(text[length]))
        ++length;
    return length;
}

// Feeds a decoded stream to the tally in pieces, keeping only the end of the last piece, which a
// word may run across.
class StreamScan : public Pipeline {
public:
    StreamScan(WordTally &tally, const Deadline &deadline)
        : Pipeline("word tally", nullptr), tally(tally), deadline(deadline)
    {}

    void write(unsigned char const *data, size_t length) override
    {
        // countStream catches std::exception, so the flag is what tells a passed deadline from
        // damaged data.
        if (deadline.passed()) {
            timedOut = true;
            throw std::runtime_error("deadline passed");
        }
        pending.append(reinterpret_cast<const char *>(data), length);
        // A piece is counted once enough text follows it to judge a word that starts on its last
        // byte. Until then the bytes wait for the next write or for finish.
        while (pending.size() >= from + WordTally::kStreamPiece + tally.lookahead()) {
            tally.countPiece(pending, from, from + WordTally::kStreamPiece, false);
            from += WordTally::kStreamPiece;
        }
        // Two bytes before the next piece tell whether a word starts at its beginning.
        if (from > 2) {
            pending.erase(0, from - 2);
            from = 2;
        }
    }
    void finish() override
    {
        tally.countPiece(pending, from, pending.size(), true);
        pending.clear();
        from = 0;
    }

    bool timedOut = false;

private:
    WordTally &tally;
    const Deadline &deadline;
    std::string pending;
    size_t from = 0;
};

} // namespace

WordTally::WordTally(const QStringList &words)
{
    for (const QString &word : words) {
        if (word.size() < kShortestWord || counted.contains(word))
            continue;
        const int index = int(counted.size());
        counted.append(word);
        tally.append(0);
        patterns.push_back({word.toStdString(), index});
        // Older single-byte encodings, as page content written with simple fonts holds them.
        const bool latin1 =
            std::all_of(word.begin(), word.end(), [](QChar c) { return c.unicode() < 0x100; });
        // Both patterns carry the same index, so either encoding adds to one count: "Zürich" is 7
        // bytes in UTF-8 and 6 in Latin-1. An ASCII word has the same bytes in both, and a second
        // pattern would count it twice.
        if (latin1 &&
            !std::all_of(word.begin(), word.end(), [](QChar c) { return c.unicode() < 0x80; }))
            patterns.push_back({word.toLatin1().toStdString(), index});
    }
    // The map's keys are views into patterns, so this waits until the vector has stopped growing;
    // a later push_back could move the strings and leave the keys dangling. "well-known" is filed
    // under "well".
    for (size_t i = 0; i < patterns.size(); ++i) {
        const std::string_view bytes = patterns[i].bytes;
        const std::string_view firstRun = bytes.substr(0, firstRunLength(bytes));
        byFirstRun[firstRun].push_back(i);
        longestPattern = std::max(longestPattern, bytes.size());
        longestFirstRun = std::max(longestFirstRun, firstRun.size());
    }
}

void WordTally::countText(std::string_view text)
{
    countPiece(text, 0, text.size(), true);
}

void WordTally::countPiece(std::string_view text, size_t from, size_t until, bool last)
{
    if (patterns.empty())
        return;
    for (size_t start = from; start < until; ++start) {
        if (!isWordByte(text[start]))
            continue;
        // The number 3.1415 does not hold the word 1415, and /Word does not hold Word.
        if (start > 0) {
            const char before = text[start - 1];
            // Inside a word, a name, or the digits after a decimal point.
            if (isWordByte(before) || before == '/' ||
                (before == '.' && start > 1 && isDigit(text[start - 2]) && isDigit(text[start])))
                continue;
        }
        size_t run = 0;
        // Stops one byte past the longest first run. With a longest of 6, a run of 10 is cut at 7
        // and matches no key; its other bytes are passed over above, as they follow a word byte.
        while (start + run < text.size() && run <= longestFirstRun && isWordByte(text[start + run]))
            ++run;
        const auto candidates = byFirstRun.find(text.substr(start, run));
        if (candidates != byFirstRun.end()) {
            for (size_t index : candidates->second) {
                const Pattern &pattern = patterns[index];
                const size_t end = start + pattern.bytes.size();
                if (end > text.size() || text.compare(start, pattern.bytes.size(), pattern.bytes))
                    continue;
                // In "2024.5" the word 2024 is refused, while in "2024." before a space it counts.
                // The 2 in lookahead() covers these two bytes after the pattern.
                const bool wholeWord =
                    end == text.size() ||
                    (!isWordByte(text[end]) && !(text[end] == '.' && isDigit(text[end - 1]) &&
                                                 end + 1 < text.size() && isDigit(text[end + 1])));
                if (wholeWord && (last || end < text.size()))
                    ++tally[pattern.word];
            }
        }
        // Moves to the run's last byte, and the loop steps past it. The next run is looked up
        // afresh, so the text "well-known" can count for that word and for "known" too.
        start += run > 0 ? run - 1 : 0;
    }
}

void WordTally::countStream(QPDFObjectHandle stream, const Deadline &deadline)
{
    StreamScan scan(*this, deadline);
    bool decoded = false;
    try {
        decoded = stream.pipeStreamData(&scan, 0, qpdf_dl_generalized, true);
    } catch (const std::exception &) {
        // Damaged data: what was decoded so far has been counted; the raw bytes follow.
    }
    if (scan.timedOut)
        checkDeadline(deadline);
    if (decoded)
        return;
    // Data that cannot be decoded is searched as it is stored, where it may be in the clear.
    StreamScan raw(*this, deadline);
    try {
        stream.pipeStreamData(&raw, 0, qpdf_dl_none, true);
    } catch (const std::exception &) {
    }
    if (raw.timedOut)
        checkDeadline(deadline);
}

void WordTally::countReachable(std::vector<QPDFObjectHandle> roots, std::set<QPDFObjGen> skipped,
                               const Deadline &deadline)
{
    std::vector<QPDFObjectHandle> pending = std::move(roots);
    while (!pending.empty()) {
        QPDFObjectHandle object = pending.back();
        pending.pop_back();
        // Skipped and visited objects share one set, so a loop such as a page and its parent ends
        // at the second visit. The explicit stack keeps deep nesting off the call stack.
        if (object.isIndirect() && !skipped.insert(object.getObjGen()).second)
            continue;
        if (object.isString()) {
            countText(object.getUTF8Value());
        } else if (object.isArray()) {
            for (QPDFObjectHandle item : object.getArrayAsVector())
                pending.push_back(item);
        } else if (object.isDictionary() || object.isStream()) {
            QPDFObjectHandle dictionary = object.isStream() ? object.getDict() : object;
            for (const std::string &key : dictionary.getKeys())
                pending.push_back(dictionary.getKey(key));
            if (object.isStream()) {
                checkDeadline(deadline);
                countStream(object, deadline);
            }
        }
    }
}
