/*
 * Keeps the words of stored files and answers searches over them. Words are kept by file and page
 * in page_words; search_pages holds the text of each document's pages, and without the shared
 * database an FTS5 table, search_text, indexes that text by row id. record() and follow() fill the
 * index, and readInBackground() later reads files that have no words yet and pages queued for OCR.
 * search() ranks documents and cuts snippets, while find() places hits on the pages of one
 * document. Index rows are replaced by unindex() followed by indexPages() over the same document
 * or page.
 */
#include "searchindex.h"

#include "cpugate.h"
#include "requestrefused.h"
#include "workerpool.h"

#include <QDateTime>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>

using WorkerProtocol::JobKind;
using WorkerProtocol::Outcome;

namespace {

// Steps through a statement's rows while the request has time left; past its deadline the
// database stops the statement, and the request is refused.
class WithinTime {
public:
    explicit WithinTime(std::chrono::steady_clock::time_point deadline) : deadline(deadline) {}

    // The clock is read before each step, so a long run of quick rows is stopped too. A
    // DatabaseError after the deadline is taken as the database stopping the statement and becomes
    // a refusal; an earlier one is passed on unchanged.
    bool operator()(Statement &statement) const
    {
        refuseWhenPassed();
        try {
            return statement.next();
        } catch (const DatabaseError &) {
            refuseWhenPassed();
            throw;
        }
    }

private:
    void refuseWhenPassed() const
    {
        if (std::chrono::steady_clock::now() >= deadline)
            throw RequestRefused(422, QStringLiteral("This search takes too long. Search for "
                                                     "longer or rarer words."));
    }

    const std::chrono::steady_clock::time_point deadline;
};

// Pages queued for OCR at most, in all and for one file; the rest stay without text.
constexpr qint64 kMaxQueuedPages = 20000;
constexpr int kMaxQueuedPagesPerFile = 2000;
// A page claimed for OCR by an instance that then died is taken up again after this.
constexpr qint64 kClaimSeconds = 600;
// The text kept of one page: far more than a page holds, and within what a full-text vector
// takes.
constexpr int kMaxPageText = 100000;
// Characters of context on either side of the first hit in a snippet.
constexpr int kSnippetContext = 60;

// The words row that marks a file that cannot be read at all.
constexpr qint64 kUnreadablePage = -1;

// `column` holds every term: SQL with one placeholder for each, bound with containsValue().
// PostgreSQL's LIKE can use the trigram index.
QByteArray containsAll(const Database::Connection &db, const char *column, qsizetype terms)
{
    // Each part begins with AND, so the result has to follow a condition in the statement; for no
    // terms it is empty. `column` goes into the SQL as it stands and must be a fixed name.
    QByteArray sql;
    for (qsizetype i = 0; i < terms; ++i) {
        sql += db.isShared() ? QByteArray(" AND ") + column + " LIKE ?"
                             : QByteArray(" AND instr(") + column + ", ?) > 0";
    }
    return sql;
}

// instr() takes the term literally, but LIKE gives %, _ and the backslash a meaning. The backslash
// is escaped first, or those added for the other two would be doubled: 50%_a becomes %50\%\_a%.
QString containsValue(const Database::Connection &db, QString term)
{
    if (!db.isShared())
        return term;
    for (const char *special : {"\\", "%", "_"})
        term.replace(QLatin1String(special), QLatin1Char('\\') + QLatin1String(special));
    return QLatin1Char('%') + term + QLatin1Char('%');
}

// Trigrams find terms of three characters or more.
bool trigramsFind(const QString &term)
{
    // size() counts UTF-16 units, so two characters outside the basic plane count as four there;
    // the count of code points settles it.
    return term.size() >= 3 && term.toUcs4().size() >= 3;
}

// The terms too short for trigrams to find: matched by scanning the pages.
QStringList shortOf(const QStringList &terms)
{
    QStringList found;
    for (const QString &term : terms) {
        if (!trigramsFind(term))
            found.append(term);
    }
    return found;
}

// An FTS5 query for the terms that trigrams can find: each a quoted string, all required.
QString trigramQuery(const QStringList &terms)
{
    // A quote inside a term is doubled, so a"bc becomes "a""bc". The result is empty when every
    // term is too short, and callers then scan the pages instead.
    QStringList quoted;
    for (const QString &term : terms) {
        if (trigramsFind(term))
            quoted.append(QLatin1Char('"') +
                          QString(term).replace(QLatin1Char('"'), QLatin1String("\"\"")) +
                          QLatin1Char('"'));
    }
    return quoted.join(QLatin1String(" AND "));
}

// Cuts the text around the earliest hit of any term. The hit is found in the folded text and
// traced back through `source`, since folding can change the length. Terms must be folded and not
// empty, as termsOf() gives them: an empty one would lead to an index of -1 below.
QString snippetOf(const QString &text, const QStringList &terms)
{
    const FoldedText folded = foldWithSources(text);
    qsizetype at = -1;
    qsizetype length = 0;
    for (const QString &term : terms) {
        const qsizetype found = folded.text.indexOf(term);
        if (found >= 0 && (at < 0 || found < at)) {
            at = found;
            length = term.size();
        }
    }
    // No term was found, so the beginning of the text serves; an empty text gives an empty
    // snippet.
    if (at < 0)
        return text.left(2 * kSnippetContext).simplified();
    // `end` is one past the hit. For a hit on characters 100 to 104 of a 300-character text, start
    // is 100 and end 105, so the window runs from 40 to 165 before it is fitted to words.
    const int start = folded.source[size_t(at)];
    const int end = folded.source[size_t(at + length - 1)] + 1;
    qsizetype from = std::max(0, start - kSnippetContext);
    qsizetype to = std::min(text.size(), qsizetype(end + kSnippetContext));
    // Whole words at the edges where there are spaces to cut at.
    if (from > 0) {
        // A space counts only if it comes before the hit; without one the cut stays inside a word.
        const qsizetype space = text.indexOf(QLatin1Char(' '), from);
        if (space >= 0 && space < start)
            from = space + 1;
    }
    if (to < text.size()) {
        const qsizetype space = text.lastIndexOf(QLatin1Char(' '), to);
        // Cutting at a space before `end` would take away part of the hit.
        if (space >= end)
            to = space;
    }
    QString snippet = text.mid(from, to - from).simplified();
    if (from > 0)
        snippet.prepend(QChar(0x2026));
    if (to < text.size())
        snippet.append(QChar(0x2026));
    return snippet;
}

// Where each term stands among the page's words: one box for each word a hit touches, cut to
// the characters it covers.
QList<QRectF> hitBoxes(const PageWords &words, const QStringList &terms, int room)
{
    // The folded words are joined into running text so that a hit can reach across words that have
    // no space between them. `origin` has one entry for each character of `joined`, added in the
    // same order, which is what lets a position in one be looked up in the other.
    QString joined;
    std::vector<std::pair<int, int>> origin; // word, character in the word (-1: a space)
    for (qsizetype w = 0; w < words.size(); ++w) {
        const FoldedText folded = foldWithSources(words[w].text);
        joined += folded.text;
        for (const int source : folded.source)
            origin.emplace_back(int(w), source);
        if (spaceFollows(words, w)) {
            joined += QLatin1Char(' ');
            origin.emplace_back(int(w), -1);
        }
    }
    QList<QRectF> boxes;
    for (const QString &term : terms) {
        // The next look starts behind the hit, so hits of one term do not overlap: aa is found
        // twice in aaaa. The room is checked before each hit, and a hit over several words can
        // still go a few boxes past it.
        for (qsizetype at = joined.indexOf(term); at >= 0 && boxes.size() < room;
             at = joined.indexOf(term, at + term.size())) {
            int word = -1;
            int first = 0;
            int last = 0;
            const auto flush = [&] {
                if (word < 0)
                    return;
                const Word &hit = words[word];
                // Character widths are not known, so the word's box is divided evenly. In a word
                // of five characters that is 50 wide and starts at 100, characters 1 to 2 give a
                // box from 110 that is 20 wide.
                const double perChar = hit.box.width() / std::max<qsizetype>(1, hit.text.size());
                boxes.append(QRectF(hit.box.left() + first * perChar, hit.box.top(),
                                    (last + 1 - first) * perChar, hit.box.height()));
            };
            for (qsizetype i = at; i < at + term.size(); ++i) {
                const auto [w, c] = origin[size_t(i)];
                if (c < 0)
                    continue;
                // The hit has moved on to another word: the box of the previous one is closed and
                // a new range begins.
                if (w != word) {
                    flush();
                    word = w;
                    first = c;
                }
                last = c;
            }
            flush();
        }
    }
    // Boxes were gathered term by term; sorting puts them in order down the page, then from left
    // to right.
    std::sort(boxes.begin(), boxes.end(), [](const QRectF &a, const QRectF &b) {
        return a.top() != b.top() ? a.top() < b.top() : a.left() < b.left();
    });
    return boxes;
}

// Inserts rows a batch at a time: one statement for many rows saves preparing a statement for
// each row, and with PostgreSQL a round trip to the server.
class RowBatch {
public:
    using Value = std::variant<qint64, QString, QByteArray>;

    // `insert` has to end in VALUES, and `tail` goes behind the last row. Nothing is written on
    // destruction, so the owner must call flush() after the last add().
    RowBatch(Database::Connection &db, const char *insert, const char *tail = "")
        : db(db), insert(insert), tail(tail)
    {}
    RowBatch(const RowBatch &) = delete;
    RowBatch &operator=(const RowBatch &) = delete;

    // All rows of a batch need the same number of values, as flush() takes the count from the
    // first one.
    void add(std::vector<Value> row)
    {
        rows.push_back(std::move(row));
        if (rows.size() == kRowsPerStatement)
            flush();
    }

    void flush()
    {
        if (rows.empty())
            return;
        QByteArray sql = insert;
        // Four values give " (?, ?, ?, ?)", repeated with commas for each row. Placeholders are
        // numbered from 1 right through all the rows, which is why the index below is not reset.
        const QByteArray placeholders =
            " (?" + QByteArray(", ?").repeated(qsizetype(rows.front().size()) - 1) + ')';
        for (size_t i = 0; i < rows.size(); ++i)
            sql += i == 0 ? placeholders : ',' + placeholders;
        sql += tail;
        Statement statement = db.prepare(sql.constData());
        int index = 0;
        for (const std::vector<Value> &row : rows) {
            for (const Value &value : row)
                std::visit([&](const auto &v) { statement.bind(++index, v); }, value);
        }
        statement.run();
        rows.clear();
    }

private:
    // Bounds the parameters of one statement: the rows inserted here have four values, so at most
    // 256.
    static constexpr size_t kRowsPerStatement = 64;

    Database::Connection &db;
    const QByteArray insert;
    const QByteArray tail;
    std::vector<std::vector<Value>> rows;
};

} // namespace

SearchIndex::SearchIndex(Database &database, WorkerPool &workers, const QString &filesDir)
    : database(database), workers(workers), filesDir(filesDir)
{}

// Two words that fold to the same term count once, and words that fold to nothing are dropped. The
// terms keep the order in which they were typed.
QStringList SearchIndex::termsOf(const QString &query)
{
    QStringList terms;
    for (const QString &word :
         query.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts)) {
        const QString term = foldForSearch(word).trimmed();
        if (!term.isEmpty() && !terms.contains(term))
            terms.append(term);
    }
    return terms;
}

QString SearchIndex::pathOf(const QString &fileName) const
{
    return filesDir + QLatin1Char('/') + fileName;
}

// Three results are possible: the words; nothing, when the file is too large, the workers are busy
// or time runs out, so that it is left to the background; or a FileWords without pages, for a file
// that cannot be read.
std::optional<FileWords> SearchIndex::read(const QString &path, int pages)
{
    if (pages > kPagesReadAtOnce || QFileInfo(path).size() > kBytesReadAtOnce)
        return std::nullopt;
    WorkerPool::Reply reply;
    try {
        reply = workers.run(JobKind::PageWords, path, 0, 0, {}, -1, kReadAtOnceTime);
    } catch (const CpuGate::Busy &) {
        return std::nullopt;
    }
    if (reply.outcome == Outcome::Done) {
        if (std::optional<QList<PageWords>> read = decodeDocumentWords(reply.bytes))
            return FileWords{*read};
    }
    // A file the workers could not read in time is read again in the background, which may
    // find it unreadable for good.
    if (reply.outcome == Outcome::OverTime)
        return std::nullopt;
    // Also reached when the worker finished but its reply does not decode. record() turns the
    // missing pages into the unreadable mark.
    return FileWords{};
}

// Without words, the document is indexed from whatever is already stored for the file. If that is
// nothing, the file has no page_words row, and this is how readUnreadFile() finds it later.
void SearchIndex::record(Database::Connection &db, const QString &documentId,
                         const QString &fileName, const std::optional<FileWords> &words)
{
    if (!words) {
        follow(db, documentId, fileName);
        return;
    }
    // Counted once and then kept up in memory while pages are added: with 19999 pages waiting, one
    // more is queued and the rest are not.
    qint64 queued = 0;
    {
        Statement count = db.prepare("SELECT count(*) FROM ocr_queue");
        if (count.next())
            queued = count.integer(0);
    }
    // Rows belong to the file, which several documents may share, so words already stored for a
    // page are kept.
    RowBatch stored(db, "INSERT INTO page_words (file_name, page, source, words) VALUES",
                    " ON CONFLICT (file_name, page) DO NOTHING");
    RowBatch toRead(db, "INSERT INTO ocr_queue (file_name, page, queued, claimed_until) VALUES",
                    " ON CONFLICT (file_name, page) DO NOTHING");
    // Without this mark the file would have no row at all, and the background would take it up
    // again and again.
    if (words->pages.isEmpty())
        stored.add({fileName, kUnreadablePage, QStringLiteral("none"), encodeWords({})});
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    int queuedHere = 0;
    NumberedPages pages;
    for (qsizetype page = 0; page < words->pages.size(); ++page) {
        const PageWords &pageWords = words->pages[page];
        // A page without words gets its row too: OCR later updates that row and does not insert
        // one.
        stored.add({fileName, qint64(page), QStringLiteral("text"), encodeWords(pageWords)});
        pages.emplace_back(int(page), pageWords);
        if (pageWords.isEmpty() && queued < kMaxQueuedPages &&
            queuedHere < kMaxQueuedPagesPerFile) {
            // A claim time of 0 lies in the past, so the page can be taken at once.
            toRead.add({fileName, qint64(page), now, qint64(0)});
            ++queued;
            ++queuedHere;
        }
    }
    stored.flush();
    toRead.flush();
    unindex(db, documentId);
    indexPages(db, documentId, pages);
}

// Indexes a document from words already stored for its file, with no worker involved. The page
// condition leaves out the mark of an unreadable file, and rows that do not decode are skipped.
void SearchIndex::follow(Database::Connection &db, const QString &documentId,
                         const QString &fileName)
{
    unindex(db, documentId);
    NumberedPages pages;
    {
        Statement row = db.prepare(
            "SELECT page, words FROM page_words WHERE file_name = ? AND page >= 0 ORDER BY page");
        row.bind(1, fileName);
        while (row.next()) {
            if (std::optional<PageWords> words = decodeWords(row.blob(1)))
                pages.emplace_back(int(row.integer(0)), std::move(*words));
        }
    }
    indexPages(db, documentId, pages);
}

// Only the document's index rows go. The words belong to the file and stay until forget() is
// called for it.
void SearchIndex::drop(Database::Connection &db, const QString &documentId)
{
    unindex(db, documentId);
}

// Removing the queue rows also tells readQueuedPage() that a page it is reading right now is no
// longer wanted.
void SearchIndex::forget(Database::Connection &db, const QSet<QString> &fileNames)
{
    for (const QString &fileName : fileNames) {
        db.prepare("DELETE FROM page_words WHERE file_name = ?").bind(1, fileName).run();
        db.prepare("DELETE FROM ocr_queue WHERE file_name = ?").bind(1, fileName).run();
    }
}

// Without a page, -1 is bound and the first half of the condition holds for every row; with page
// 3, only the row of page 3 matches.
void SearchIndex::unindex(Database::Connection &db, const QString &documentId,
                          std::optional<int> page)
{
    const qint64 onlyPage = page.value_or(-1);
    // The FTS5 table holds no copy of the text: each row goes out with the text it went in with.
    if (!db.isShared())
        db.prepare("INSERT INTO search_text (search_text, rowid, folded) SELECT 'delete', id,"
                   " folded FROM search_pages WHERE document_id = ? AND (? < 0 OR page = ?)")
            .bind(1, documentId)
            .bind(2, onlyPage)
            .bind(3, onlyPage)
            .run();
    // This has to come after the FTS5 delete, which reads the row ids and folded texts from these
    // very rows.
    db.prepare("DELETE FROM search_pages WHERE document_id = ? AND (? < 0 OR page = ?)")
        .bind(1, documentId)
        .bind(2, onlyPage)
        .bind(3, onlyPage)
        .run();
}

// The same document, or page of it, must have been cleared by unindex() first, or its rows would
// be in the index twice. Pages without text get no row.
void SearchIndex::indexPages(Database::Connection &db, const QString &documentId,
                             const NumberedPages &pages, std::optional<int> page)
{
    RowBatch rows(db, "INSERT INTO search_pages (document_id, page, text, folded) VALUES");
    for (const auto &[number, words] : pages) {
        const QString text = pageText(words).left(kMaxPageText);
        if (!text.isEmpty())
            rows.add({documentId, qint64(number), text, foldForSearch(text)});
    }
    // The statement below reads the rows back for the ids the database gave them, so a part-filled
    // batch has to be written first.
    rows.flush();
    // unindex() emptied this same scope, so the rows in it are those just added.
    const qint64 onlyPage = page.value_or(-1);
    if (!db.isShared())
        db.prepare("INSERT INTO search_text (rowid, folded) SELECT id, folded FROM search_pages"
                   " WHERE document_id = ? AND (? < 0 OR page = ?)")
            .bind(1, documentId)
            .bind(2, onlyPage)
            .bind(3, onlyPage)
            .run();
}

// A page matches only when it holds all the terms. Results come in three steps: collect the
// matching pages by document, sort and cut the documents, then load the texts of the few pages
// that need a snippet.
QList<SearchResult> SearchIndex::search(qint64 ownerId, const QStringList &terms, int limit,
                                        std::chrono::steady_clock::time_point deadline)
{
    if (terms.isEmpty() || limit <= 0)
        return {};
    Database::Connection db(database);
    db.limitTime(deadline);
    const WithinTime withinTime(deadline);
    const QString matchQuery = trigramQuery(terms);
    // The terms to be matched one by one: all of them with the shared database or when none is
    // long enough for trigrams, otherwise just the short ones. For "report" and "of", the index
    // looks up "report" and only "of" is compared with the page text.
    const QStringList shortTerms = db.isShared() || matchQuery.isEmpty() ? terms : shortOf(terms);

    // Every page that matches, with its document: the pages are counted and the first ones kept
    // here rather than by the database, which would have to go through the pages once more for
    // each document's first hits.
    QByteArray sql = "SELECT d.id, p.page, p.id, ";
    // All three forms select the same eight columns in the same order, since the loop below reads
    // them by number. The rank is 0 where the database does not compute one.
    if (db.isShared()) {
        // Whole words rank above parts of words.
        sql += "ts_rank(p.words, plainto_tsquery('simple', ?)), d.title, d.pages, d.modified,"
               " d.version FROM documents d JOIN search_pages p ON p.document_id = d.id"
               " WHERE d.owner_id = ?";
    } else if (!matchQuery.isEmpty()) {
        // The narrow index gives each match's document and page without reading its texts.
        sql += "0, d.title, d.pages, d.modified, d.version FROM search_text t JOIN search_pages p"
               " INDEXED BY search_pages_rows ON p.id = t.rowid JOIN documents d"
               " ON d.id = p.document_id WHERE search_text MATCH ? AND d.owner_id = ?";
    } else {
        sql += "0, d.title, d.pages, d.modified, d.version FROM documents d JOIN search_pages p"
               " ON p.document_id = d.id WHERE d.owner_id = ?";
    }
    sql += containsAll(db, "p.folded", shortTerms.size());
    Statement row = db.prepare(sql.constData());
    // Values are bound in the order their placeholders stand in the SQL: the query text if there
    // is one, the owner, then the remaining terms.
    int index = 0;
    if (db.isShared())
        row.bind(++index, terms.join(QLatin1Char(' ')));
    else if (!matchQuery.isEmpty())
        row.bind(++index, matchQuery);
    row.bind(++index, ownerId);
    for (const QString &term : shortTerms)
        row.bind(++index, containsValue(db, term));

    struct Matches {
        SearchResult result;
        double rank = 0;
        // The first pages that match, and their rows.
        QList<std::pair<int, qint64>> first;
    };
    std::vector<Matches> matches;
    // Holds positions in `matches` rather than pointers, which would dangle when the vector grows.
    QHash<QString, size_t> byDocument;
    while (withinTime(row)) {
        const QString id = row.text(0);
        auto known = byDocument.constFind(id);
        if (known == byDocument.cend()) {
            Matches added;
            added.result.document.id = id;
            added.result.document.title = row.text(4);
            added.result.document.pages = int(row.integer(5));
            added.result.document.modified = row.text(6);
            added.result.document.version = row.integer(7);
            matches.push_back(added);
            known = byDocument.insert(id, matches.size() - 1);
        }
        Matches &found = matches[*known];
        // Every matching page counts here, also those that are not kept for a snippet.
        ++found.result.totalHits;
        found.rank += row.text(3).toDouble();
        const std::pair<int, qint64> page{int(row.integer(1)), row.integer(2)};
        // Rows come in no set order, so the lowest pages are kept sorted. If three were kept and
        // these were 2, 5 and 9, page 4 would go in second and 9 would drop out; page 12 would be
        // passed over.
        const auto at = std::lower_bound(found.first.begin(), found.first.end(), page);
        if (at - found.first.begin() < kHitsPerDocument) {
            found.first.insert(at, page);
            if (found.first.size() > kHitsPerDocument)
                found.first.removeLast();
        }
    }
    // Equal ranks, as when they are all 0, leave the order to the number of pages hit, then to the
    // latest change. The id comes last so that ties always fall the same way.
    std::sort(matches.begin(), matches.end(), [](const Matches &a, const Matches &b) {
        const Document &x = a.result.document;
        const Document &y = b.result.document;
        if (a.rank != b.rank)
            return a.rank > b.rank;
        if (a.result.totalHits != b.result.totalHits)
            return a.result.totalHits > b.result.totalHits;
        return x.modified != y.modified ? x.modified > y.modified : x.id < y.id;
    });
    matches.resize(std::min(matches.size(), size_t(std::min(limit, kMaxLimit))));

    // Snippets from the texts of the first pages of the results only.
    QList<qint64> rows;
    for (const Matches &found : matches) {
        for (const auto &[page, id] : found.first)
            rows.append(id);
    }
    QHash<qint64, QString> texts;
    // With no rows the list would still contain one placeholder and nothing to bind to it.
    if (!rows.isEmpty()) {
        QByteArray textsSql = "SELECT id, text FROM search_pages WHERE id IN (?";
        textsSql += QByteArray(", ?").repeated(rows.size() - 1) + ')';
        Statement text = db.prepare(textsSql.constData());
        for (qsizetype i = 0; i < rows.size(); ++i)
            text.bind(int(i) + 1, rows[i]);
        while (withinTime(text))
            texts.insert(text.integer(0), text.text(1));
    }
    QList<SearchResult> results;
    for (Matches &found : matches) {
        // A page whose row was replaced between the two statements has no text here, and its
        // snippet is empty.
        for (const auto &[page, id] : found.first)
            found.result.hits.append({page, snippetOf(texts.value(id), terms)});
        results.append(found.result);
    }
    return results;
}

// Returns nothing when the owner has no such document, so another account's document looks the
// same as one that does not exist. A document without hits gives a result with no pages.
std::optional<FindResult> SearchIndex::find(qint64 ownerId, const QString &documentId,
                                            const QStringList &terms,
                                            std::chrono::steady_clock::time_point deadline)
{
    Database::Connection db(database);
    db.limitTime(deadline);
    const WithinTime withinTime(deadline);
    FindResult result;
    QString fileName;
    {
        Statement document = db.prepare((QByteArray("SELECT d.file_name, ") + kIndexedSql +
                                         " FROM documents d WHERE d.id = ? AND d.owner_id = ?")
                                            .constData());
        document.bind(1, documentId).bind(2, ownerId);
        if (!withinTime(document))
            return std::nullopt;
        fileName = document.text(0);
        // The two databases write a true value differently: 1 or t.
        result.indexed =
            document.text(1) == QLatin1String("1") || document.text(1) == QLatin1String("t");
    }
    const QString matchQuery = db.isShared() ? QString() : trigramQuery(terms);
    QByteArray sql = "SELECT w.page, w.words FROM ";
    qint64 firstRow = 0;
    // This range is empty, so a document with no index rows matches nothing.
    qint64 lastRow = -1;
    if (matchQuery.isEmpty()) {
        sql += "search_pages p JOIN page_words w ON w.page = p.page WHERE p.document_id = ?"
               " AND w.file_name = ?" +
               containsAll(db, "p.folded", terms.size());
    } else {
        // The index's rows of one document mostly follow each other: the trigram query looks only
        // between the first and the last.
        Statement rows =
            db.prepare("SELECT min(id), max(id) FROM search_pages WHERE document_id = ?");
        rows.bind(1, documentId);
        // min() and max() give one row even when there is nothing to take them from, and its
        // columns are then empty.
        if (withinTime(rows) && !rows.text(0).isEmpty()) {
            firstRow = rows.integer(0);
            lastRow = rows.integer(1);
        }
        while (rows.next()) {
        }
        // The index tells which pages match, and page_words, joined by file and page, supplies the
        // words with their boxes.
        sql += "search_text t JOIN search_pages p INDEXED BY search_pages_rows ON p.id = t.rowid"
               " JOIN page_words w ON w.file_name = ? AND w.page = p.page"
               " WHERE search_text MATCH ? AND t.rowid BETWEEN ? AND ? AND p.document_id = ?" +
               containsAll(db, "p.folded", shortOf(terms).size());
    }
    // When the room for boxes runs out, it is the later pages that are left out.
    sql += " ORDER BY w.page";
    Statement row = db.prepare(sql.constData());
    int index = 0;
    if (matchQuery.isEmpty()) {
        row.bind(1, documentId).bind(2, fileName);
        index = 2;
        for (const QString &term : terms)
            row.bind(++index, containsValue(db, term));
    } else {
        // The file name stands in the join, ahead of the query, so it is bound first here and
        // second in the other form.
        row.bind(1, fileName).bind(2, matchQuery).bind(3, firstRow).bind(4, lastRow);
        row.bind(5, documentId);
        index = 5;
        for (const QString &term : shortOf(terms))
            row.bind(++index, containsValue(db, term));
    }
    int room = kMaxBoxes;
    // `room` can fall below zero, because the last hit on a page may touch several words.
    while (room > 0 && withinTime(row)) {
        const std::optional<PageWords> words = decodeWords(row.blob(1));
        if (!words)
            continue;
        const QList<QRectF> boxes = hitBoxes(*words, terms, room);
        // The index matches the page's text, the boxes come from its words; a page where no hit
        // can be placed is left out.
        if (boxes.isEmpty())
            continue;
        room -= int(boxes.size());
        result.pages.append({int(row.integer(0)), boxes});
    }
    return result;
}

// Does one piece of work, unread files before OCR pages. True means that a file or page was dealt
// with and there may be more; false means nothing to do, busy workers or a stop.
bool SearchIndex::readInBackground(WorkerPool &background, const std::atomic<bool> &stopping)
{
    return readUnreadFile(background, stopping) || readQueuedPage(background, stopping);
}

bool SearchIndex::readUnreadFile(WorkerPool &background, const std::atomic<bool> &stopping)
{
    QString documentId;
    QString fileName;
    {
        Database::Connection db(database);
        // record() leaves at least one row for a file it is given words for, if only the
        // unreadable mark, so the file does not turn up here again. The connection is released
        // before the slow worker run.
        Statement row = db.prepare("SELECT d.id, d.file_name FROM documents d WHERE NOT EXISTS"
                                   " (SELECT 1 FROM page_words w WHERE w.file_name = d.file_name)"
                                   " LIMIT 1");
        if (!row.next())
            return false;
        documentId = row.text(0);
        fileName = row.text(1);
        while (row.next()) {
        }
    }
    WorkerPool::Reply reply;
    try {
        reply = background.run(JobKind::PageWords, pathOf(fileName));
    } catch (const CpuGate::Busy &) {
        // Nothing has been written, so the same file can be found again on the next call.
        return false;
    }
    // A run cut short by the stop must not be recorded, or a good file could be marked unreadable.
    if (stopping)
        return false;
    // Stays without pages unless the worker finished and its reply decodes; record() then marks
    // the file unreadable.
    FileWords words;
    if (reply.outcome == Outcome::Done) {
        if (std::optional<QList<PageWords>> read = decodeDocumentWords(reply.bytes))
            words.pages = *read;
    }
    Database::Connection db(database);
    Database::Transaction transaction(db);
    // The document may have been deleted or given another file while the worker ran, and the words
    // are then dropped. FOR UPDATE holds the row until the commit, so that it cannot change in
    // between.
    Statement current = db.prepare(
        db.isShared() ? "SELECT 1 FROM documents WHERE id = ? AND file_name = ? FOR UPDATE"
                      : "SELECT 1 FROM documents WHERE id = ? AND file_name = ?");
    current.bind(1, documentId).bind(2, fileName);
    if (current.next())
        record(db, documentId, fileName, words);
    transaction.commit();
    return true;
}

bool SearchIndex::readQueuedPage(WorkerPool &background, const std::atomic<bool> &stopping)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    QString fileName;
    qint64 page = 0;
    {
        Database::Connection db(database);
        // Finding and claiming a page is one statement, so two instances do not get the same one.
        // SKIP LOCKED passes over a row that another instance is claiming at that moment instead
        // of waiting for it.
        Statement claimed = db.prepare(
            db.isShared()
                ? "UPDATE ocr_queue SET claimed_until = ? WHERE (file_name, page) IN (SELECT"
                  " file_name, page FROM ocr_queue WHERE claimed_until < ? ORDER BY queued, page"
                  " LIMIT 1 FOR UPDATE SKIP LOCKED) RETURNING file_name, page"
                : "UPDATE ocr_queue SET claimed_until = ? WHERE (file_name, page) IN (SELECT"
                  " file_name, page FROM ocr_queue WHERE claimed_until < ? ORDER BY queued, page"
                  " LIMIT 1) RETURNING file_name, page");
        // Claimed at second 1000, a page is held until 1600 and can be taken again from 1601.
        claimed.bind(1, now + kClaimSeconds).bind(2, now);
        if (!claimed.next())
            return false;
        fileName = claimed.text(0);
        page = claimed.integer(1);
        while (claimed.next()) {
        }
    }
    WorkerPool::Reply reply;
    try {
        reply = background.run(JobKind::OcrPage, pathOf(fileName), int(page));
    } catch (const CpuGate::Busy &) {
        Database::Connection db(database);
        // Gives the claim back, so the page need not wait for it to run out.
        db.prepare("UPDATE ocr_queue SET claimed_until = 0 WHERE file_name = ? AND page = ?")
            .bind(1, fileName)
            .bind(2, page)
            .run();
        return false;
    }
    // The claim stays in place here, and the page is taken up again once it expires.
    if (stopping)
        return false;
    // A page that OCR cannot read stays without text rather than being tried for ever.
    std::optional<PageWords> words;
    if (reply.outcome == Outcome::Done)
        words = decodeWords(reply.bytes);
    Database::Connection db(database);
    Database::Transaction transaction(db);
    // The page leaves the queue whether or not OCR found words. The returned row shows that it was
    // still there, and the transaction makes this one change together with the new words and index
    // rows.
    Statement queued = db.prepare("DELETE FROM ocr_queue WHERE file_name = ? AND page = ?"
                                  " RETURNING page");
    queued.bind(1, fileName).bind(2, page);
    // Gone: the file was forgotten meanwhile.
    const bool stillQueued = queued.next();
    while (queued.next()) {
    }
    if (stillQueued && words) {
        // Updates the empty row that record() stored for this page.
        db.prepare(
              "UPDATE page_words SET source = 'ocr', words = ? WHERE file_name = ? AND page = ?")
            .bind(1, encodeWords(*words))
            .bind(2, fileName)
            .bind(3, page)
            .run();
        Statement documents = db.prepare("SELECT id FROM documents WHERE file_name = ?");
        documents.bind(1, fileName);
        // The ids are collected first, so the query is finished before the index is changed.
        QStringList ids;
        while (documents.next())
            ids.append(documents.text(0));
        for (const QString &id : ids) {
            // Only this page is replaced in each document that shares the file; the rows of its
            // other pages stay as they are.
            unindex(db, id, int(page));
            indexPages(db, id, {{int(page), *words}}, int(page));
        }
    }
    transaction.commit();
    return true;
}
