/*
 * Answers the two text searches of the HTTP API: one across a user's documents, and one inside a
 * single document whose id is the first group matched in the request path. Both get their terms
 * from the same check of the parameter q, which sends the 400 itself, so a caller left without
 * terms only has to return. Both then query the index with the user's id while holding a pass of
 * the processor gate, and turn the results into JSON after the pass is given back.
 */
#include "api.h"

#include "apireplies.h"
#include "cpugate.h"
#include "searchindex.h"

#include <QJsonArray>
#include <QJsonObject>

namespace {

constexpr int kDefaultLimit = 50;

// The query's terms, or nothing once the reply says why there are none.
std::optional<QStringList> queryTerms(const httplib::Request &request, httplib::Response &response)
{
    const QString query = QString::fromStdString(request.get_param_value("q"));
    // Counted in code points, not UTF-16 units, so a character outside the basic plane counts as
    // one and not two.
    if (query.toUcs4().size() > SearchIndex::kMaxQueryLength) {
        sendError(
            response, 400,
            QStringLiteral("Search for at most %1 characters.").arg(SearchIndex::kMaxQueryLength));
        return std::nullopt;
    }
    const QStringList terms = SearchIndex::termsOf(query);
    if (terms.isEmpty()) {
        sendError(response, 400, QStringLiteral("Say what to search for in the parameter q."));
        return std::nullopt;
    }
    if (terms.size() > SearchIndex::kMaxTerms) {
        sendError(
            response, 400,
            QStringLiteral("Search for at most %1 words at once.").arg(SearchIndex::kMaxTerms));
        return std::nullopt;
    }
    return terms;
}

} // namespace

void Api::search(const Request &request, Response &response, const User &user)
{
    // Set before the wait for a pass, so time spent waiting at the gate uses up the same time
    // limit as the search.
    const auto deadline = std::chrono::steady_clock::now() + settings.timeLimit;
    const std::optional<QStringList> terms = queryTerms(request, response);
    if (!terms)
        return;
    int limit = kDefaultLimit;
    if (request.has_param("limit")) {
        bool ok = false;
        // An empty value, text or a number too large for an int all clear `ok`. A limit above
        // kMaxLimit is not an error: it is lowered to the maximum below.
        limit = QByteArray::fromStdString(request.get_param_value("limit")).toInt(&ok);
        if (!ok || limit < 1) {
            sendError(response, 400, QStringLiteral("The limit must be a whole number above 0."));
            return;
        }
    }
    QList<SearchResult> results;
    {
        const CpuGate::Pass pass(cpu);
        results =
            searchIndex.search(user.id, *terms, std::min(limit, SearchIndex::kMaxLimit), deadline);
    }
    QJsonArray found;
    for (const SearchResult &result : results) {
        QJsonObject entry = documentJson(result.document);
        QJsonArray hits;
        for (const SearchHit &hit : result.hits)
            hits.append(QJsonObject{{"page", hit.page}, {"snippet", hit.snippet}});
        entry.insert("hits", hits);
        entry.insert("total_hits", result.totalHits);
        found.append(entry);
    }
    sendJson(response, {{"results", found}});
}

void Api::find(const Request &request, Response &response, const User &user)
{
    const auto deadline = std::chrono::steady_clock::now() + settings.timeLimit;
    const std::optional<QStringList> terms = queryTerms(request, response);
    if (!terms)
        return;
    std::optional<FindResult> result;
    {
        const CpuGate::Pass pass(cpu);
        result = searchIndex.find(user.id, QString::fromStdString(request.matches[1].str()), *terms,
                                  deadline);
    }
    // No value means a 404. A document that was found still gets a 200, and `indexed` passes on
    // what the index says about it.
    if (!result) {
        sendError(response, 404, QStringLiteral("There is no such document."));
        return;
    }
    QJsonArray pages;
    for (const FoundPage &page : result->pages) {
        QJsonArray boxes;
        for (const QRectF &box : page.boxes)
            boxes.append(QJsonObject{
                {"x", box.x()}, {"y", box.y()}, {"w", box.width()}, {"h", box.height()}});
        pages.append(QJsonObject{{"page", page.page}, {"boxes", boxes}});
    }
    sendJson(response, {{"pages", pages}, {"indexed", result->indexed}});
}
