/*
 * Takes the glyphs that lie under given boxes out of PDF content streams and leaves the remaining
 * text where it was. removeGlyphsUnderBoxes goes object by object: qpdf parses the stream and
 * counts its text operators, tracing through poppler gives the glyphs with their places, and the
 * two are matched by operator order. withoutGlyphs then rewrites the stream, leaving a gap where a
 * glyph went. Where the two views disagree, or one rewritten stream could not serve every drawing,
 * the object is refused. The PDF itself is not changed here; the new content is returned.
 */
#include "glyphremoval.h"

#include "pdfedit.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace {

// A content stream decoded past this is not rewritten.
constexpr size_t kMaxRewrittenContent = 64 * 1024 * 1024;

// A piece of a content stream and where it stands in the decoded bytes, which withoutGlyphs cuts
// at these offsets.
struct Token {
    // Mutable so that accessors which are not const can be called on a token held by const
    // reference.
    mutable QPDFObjectHandle object;
    size_t offset;
    size_t length;
};

class TokenList : public QPDFObjectHandle::ParserCallbacks {
public:
    void handleObject(QPDFObjectHandle object, size_t offset, size_t length) override
    {
        tokens.push_back({object, offset, length});
    }
    void handleEOF() override {}

    std::vector<Token> tokens;
};

bool showsText(QPDFObjectHandle object)
{
    if (!object.isOperator())
        return false;
    const std::string op = object.getOperatorValue();
    // textOperatorsIn and withoutGlyphs both count by this test, so an operator has the same index
    // in either.
    return op == "Tj" || op == "TJ" || op == "'" || op == "\"";
}

struct ParsedContent {
    std::string data;
    std::vector<Token> tokens;
};

std::optional<ParsedContent> parsed(QPDFObjectHandle stream, const Deadline &deadline)
{
    std::optional<std::string> data =
        decodedUpTo(stream, qpdf_dl_generalized, kMaxRewrittenContent, deadline);
    if (!data)
        return std::nullopt;
    ParsedContent content{std::move(*data), {}};
    try {
        TokenList list;
        stream.parseAsContents(&list);
        content.tokens = std::move(list.tokens);
    } catch (const std::exception &) {
        // The tokens gathered so far are dropped, since a partial list would give a wrong count of
        // text operators.
        return std::nullopt;
    }
    return content;
}

// The operator's shown strings and the numbers between them, as TJ takes them.
std::vector<QPDFObjectHandle> shownItems(const std::vector<Token> &operands)
{
    if (operands.empty())
        return {};
    // The text is the last operand of all four operators; for " the two before it are spacings. A
    // lone string is treated as an array of one.
    QPDFObjectHandle last = operands.back().object;
    if (last.isArray())
        return last.getArrayAsVector();
    return {last};
}

// The TJ array that shows `items` without the glyphs that go; nothing when the glyphs do not
// cover the strings byte for byte.
std::optional<std::string> rewrittenArray(const std::vector<QPDFObjectHandle> &items,
                                          const TracedText &text, const QSet<int> &removed)
{
    // With one-byte glyphs, (ABC) without glyph 1, whose gap is -500, gives [(A) -500 (C)] TJ: A
    // fills `piece`, B flushes it and adds to `gap`, and C flushes the gap before starting a new
    // piece.
    std::string array = "[";
    std::string piece;
    // At most one of `piece` and `gap` holds something at a time, because adding to one first
    // flushes the other; this keeps the output in order.
    double gap = 0;
    const auto flushPiece = [&] {
        if (!piece.empty())
            array += QPDFObjectHandle::newString(piece).unparse();
        piece.clear();
    };
    const auto flushGap = [&] {
        if (gap != 0)
            array += " " + QPDFObjectHandle::newReal(gap, 4).unparse() + " ";
        gap = 0;
    };
    // Runs on across all strings of the operator, as the indexes in `removed` do.
    qsizetype glyph = 0;
    for (QPDFObjectHandle item : items) {
        if (item.isNumber()) {
            flushPiece();
            // Adds to what removed glyphs left, so a number of -20 next to a gap of -500 comes out
            // as one -520.
            gap += item.getNumericValue();
            continue;
        }
        if (!item.isString())
            return std::nullopt;
        const std::string bytes = item.getStringValue();
        for (size_t at = 0; at < bytes.size(); ++glyph) {
            if (glyph >= text.glyphs.size())
                return std::nullopt;
            const size_t length = size_t(text.glyphs[glyph].bytes);
            // A glyph must take at least one byte and end within its own string; otherwise glyphs
            // and strings do not belong together.
            if (length == 0 || at + length > bytes.size())
                return std::nullopt;
            if (removed.contains(int(glyph))) {
                flushPiece();
                gap += text.glyphs[glyph].gap;
            } else {
                flushGap();
                piece += bytes.substr(at, length);
            }
            at += length;
        }
    }
    if (glyph != text.glyphs.size())
        return std::nullopt;
    flushPiece();
    // A gap at the end is kept too, because text shown next without a new position continues from
    // there.
    flushGap();
    return array + "] TJ";
}

} // namespace

std::optional<int> textOperatorsIn(QPDFObjectHandle stream, const Deadline &deadline)
{
    const std::optional<ParsedContent> content = parsed(stream, deadline);
    if (!content)
        return std::nullopt;
    int count = 0;
    for (const Token &token : content->tokens)
        count += showsText(token.object);
    return count;
}

std::optional<std::string> withoutGlyphs(QPDFObjectHandle stream, const QList<TracedText> &texts,
                                         const QList<QSet<int>> &removed, const Deadline &deadline)
{
    const std::optional<ParsedContent> content = parsed(stream, deadline);
    if (!content || texts.size() != removed.size())
        return std::nullopt;
    std::string rewritten;
    // The end of the source already dealt with. For BT (AB) Tj ET without B, whose gap is -500,
    // the bytes before offset 3 are copied, [(A) -500 ] TJ is written, and this becomes 10, so
    // that the rest follows unchanged.
    size_t copiedTo = 0;
    std::vector<Token> operands;
    qsizetype index = 0;
    for (const Token &token : content->tokens) {
        if (!token.object.isOperator()) {
            operands.push_back(token);
            continue;
        }
        if (showsText(token.object)) {
            if (index >= texts.size())
                return std::nullopt;
            const TracedText &text = texts[index];
            const QSet<int> &going = removed[index];
            ++index;
            // Every operator's glyphs must cover its strings, byte for byte, whether any go or
            // not: text that poppler did not draw (hidden, say) is text whose place is unknown.
            const std::optional<std::string> array =
                rewrittenArray(shownItems(operands), text, going);
            if (!array || (!going.isEmpty() && !text.gapsKnown))
                return std::nullopt;
            if (!going.isEmpty()) {
                const std::string op = token.object.getOperatorValue();
                // ' moves to the next line first; " also sets the word and character spacing.
                std::string before;
                // The operands 2, 1 and (AB) give "2 Tw 1 Tc T* " in front of the array. The
                // spacings stay in force after the operator, so later text depends on them as
                // well.
                if (op == "\"" && operands.size() == 3)
                    before = operands[0].object.unparse() + " Tw " + operands[1].object.unparse() +
                             " Tc ";
                else if (op == "\"")
                    return std::nullopt;
                if (op == "'" || op == "\"")
                    before += "T* ";
                // Starts at the first operand, so that the old strings go together with their
                // operator; otherwise the removed text would still be in the stream.
                const size_t start = operands.front().offset;
                rewritten += content->data.substr(copiedTo, start - copiedTo);
                rewritten += before + *array;
                copiedTo = token.offset + token.length;
            }
        }
        // Operands belong to one operator only, so they are dropped after each operator, whether
        // it shows text or not.
        operands.clear();
    }
    // Traced texts left over mean that the matches above may be off by some operators, so the
    // whole rewrite is dropped.
    if (index != texts.size())
        return std::nullopt;
    rewritten += content->data.substr(copiedTo);
    return rewritten;
}

namespace {

// Whether two boxes meet, edges included: a glyph of no width still has a place.
bool touch(const QRectF &a, const QRectF &b)
{
    // A glyph of width 0 at x = 10 meets a box from 10 to 20, as 10 <= 20 and 10 <= 10.
    // QRectF::intersects would not count it.
    return a.left() <= b.right() && b.left() <= a.right() && a.top() <= b.bottom() &&
           b.top() <= a.bottom();
}

bool touchesAny(const QRectF &box, const QList<QRectF> &boxes)
{
    return std::any_of(boxes.begin(), boxes.end(),
                       [&](const QRectF &other) { return touch(box, other); });
}

// Whether two drawings of one form show the same glyphs the same way.
bool sameGlyphs(const QList<TracedText> &a, const QList<TracedText> &b)
{
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        // Places are not compared, because a form may be drawn at several spots. Bytes and gaps
        // must agree, since one rewritten stream serves all of them; the gaps are floating-point
        // values, hence the tolerance below.
        if (a[i].glyphs.size() != b[i].glyphs.size() || a[i].gapsKnown != b[i].gapsKnown)
            return false;
        for (qsizetype g = 0; g < a[i].glyphs.size(); ++g) {
            if (a[i].glyphs[g].bytes != b[i].glyphs[g].bytes ||
                std::abs(a[i].glyphs[g].gap - b[i].glyphs[g].gap) > 1e-3)
                return false;
        }
    }
    return true;
}

// One appearance of an object on a page, with the texts cut down to those of its own stream.
struct Drawn {
    QList<TracedText> texts;
    QList<QRectF> painted;
    bool typeThreeGlyphs;
};

// The text operators of each stream, counted once however many pages draw it.
class OperatorCounts {
public:
    explicit OperatorCounts(const Deadline &deadline) : deadline(deadline) {}

    std::optional<int> of(QPDFObjectHandle stream)
    {
        // A new stream gets an empty value that is then filled in. A failed count is kept as
        // nothing, so a stream that cannot be parsed is not tried again.
        const auto [known, added] = counts.try_emplace(stream.getObjGen());
        if (added)
            known->second = textOperatorsIn(stream, deadline);
        return known->second;
    }

private:
    // Held by reference, so the deadline must outlive this object.
    const Deadline &deadline;
    std::map<QPDFObjGen, std::optional<int>> counts;
};

// Each drawing of `object` on the page, with its own text operators; nothing when they cannot be
// told apart from the rest of the page.
std::optional<QList<Drawn>> drawingsOf(QPDFObjectHandle object, QPDFPageObjectHelper &page,
                                       const QList<TracedDrawing> &drawings,
                                       OperatorCounts &operatorCounts)
{
    const QPDFObjGen id = object.getObjGen();
    QList<Drawn> found;
    if (object.getDict().getKey("/Subtype").isNameAndEquals("/Form")) {
        // A form may be drawn several times on the page, or not at all; the caller refuses the
        // object when the list stays empty.
        for (const TracedDrawing &drawing : drawings) {
            if (drawing.form == id)
                found.append({drawing.texts, drawing.painted, drawing.typeThreeGlyphs});
        }
        return found;
    }
    // One of the page's content streams, which poppler draws as one: its operators are those
    // after the ones of the streams before it. What the streams paint cannot be told apart.
    const TracedDrawing &content = drawings.front();
    // With streams of 3, 2 and 4 operators and the second one wanted, the loop takes texts 3 and 4
    // and must end at 9. A stream that cannot be counted leaves the later offsets unknown, so
    // nothing is returned.
    qsizetype offset = 0;
    for (QPDFObjectHandle stream : page.getPageContents()) {
        const std::optional<int> count = operatorCounts.of(stream);
        if (!count || offset + *count > content.texts.size())
            return std::nullopt;
        // The painted areas are those of the whole page content, so paint from another stream
        // under a box blocks this one too. A stream listed twice gives two entries.
        if (stream.getObjGen() == id)
            found.append(
                {content.texts.mid(offset, *count), content.painted, content.typeThreeGlyphs});
        offset += *count;
    }
    if (offset != content.texts.size())
        return std::nullopt;
    return found;
}

} // namespace

ContentEdits removeGlyphsUnderBoxes(QPDF &pdf, std::vector<QPDFPageObjectHelper> &pages,
                                    const std::map<QPDFObjGen, QMap<int, QList<QRectF>>> &content,
                                    PDFDoc &poppler, const Deadline &deadline)
{
    ContentEdits edits;
    OperatorCounts operatorCounts(deadline);
    // Each object ends in one of three ways: refused, rewritten with its black boxes, or in
    // neither group when no glyph touches a box.
    for (const auto &[id, boxesByPage] : content) {
        QPDFObjectHandle object = pdf.getObjectByObjGen(id);
        const std::optional<int> count = operatorCounts.of(object);
        std::optional<QList<TracedText>> texts;
        // One set per text operator, filled over all pages and drawings: a glyph touched in one
        // drawing leaves the stream, and so disappears wherever the stream is drawn.
        QList<QSet<int>> removed(count.value_or(0));
        QMap<int, QList<QRectF>> black;
        // Once this is false both loops stop, and what `removed` and `black` have gathered goes
        // unused.
        bool editable = count.has_value();
        for (auto page = boxesByPage.begin(); editable && page != boxesByPage.end(); ++page) {
            checkDeadline(deadline);
            const std::optional<QList<TracedDrawing>> drawings =
                traceDrawings(poppler, page.key(), deadline);
            // The page key is an index from 0 into `pages`, and traceDrawings gets the same
            // number.
            const std::optional<QList<Drawn>> drawn =
                drawings ? drawingsOf(object, pages[size_t(page.key())], *drawings, operatorCounts)
                         : std::nullopt;
            editable = drawn && !drawn->isEmpty();
            for (qsizetype d = 0; editable && d < drawn->size(); ++d) {
                const Drawn &drawing = (*drawn)[d];
                // The count must match the parsed stream, which also keeps `removed[i]` below in
                // range. Anything painted that meets a box blocks the edit, because only text is
                // taken out here.
                editable = drawing.texts.size() == *count && !drawing.typeThreeGlyphs &&
                           (!texts || sameGlyphs(*texts, drawing.texts)) &&
                           std::none_of(drawing.painted.begin(), drawing.painted.end(),
                                        [&](const QRectF &box) { return touchesAny(box, *page); });
                if (!editable)
                    break;
                texts = drawing.texts;
                for (qsizetype i = 0; i < drawing.texts.size(); ++i) {
                    const QList<TracedGlyph> &glyphs = drawing.texts[i].glyphs;
                    for (qsizetype g = 0; g < glyphs.size(); ++g) {
                        for (const QRectF &box : *page) {
                            if (!touch(glyphs[g].box, box))
                                continue;
                            removed[i].insert(int(g));
                            // Only boxes that met a glyph are listed, and once per page for this
                            // object, however many glyphs they touch.
                            if (!black[page.key()].contains(box))
                                black[page.key()].append(box);
                        }
                    }
                }
            }
        }
        if (!editable) {
            edits.refused.insert(id);
            continue;
        }
        // Past this point `texts` is set, since a box gets into `black` only through an accepted
        // drawing.
        if (black.isEmpty())
            continue;
        const std::optional<std::string> rewritten =
            withoutGlyphs(object, *texts, removed, deadline);
        // The glyphs may still not fit the strings, or their gaps may be unknown. No black boxes
        // are recorded then, as those are added only after a successful rewrite.
        if (!rewritten) {
            edits.refused.insert(id);
            continue;
        }
        edits.content[id] = *rewritten;
        for (auto page = black.begin(); page != black.end(); ++page)
            edits.blackOnPages[page.key()] += *page;
    }
    return edits;
}
