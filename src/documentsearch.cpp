/*
 * Turns the typed words into a map from document id to snippet, which the document table looks up
 * row by row. Each new text drops the old matches and restarts a single-shot timer; when it runs
 * out the service is asked, and its answer refills the map and emits matchesChanged().
 */
#include "documentsearch.h"

DocumentSearch::DocumentSearch(DocumentApi documents, QObject *parent)
    : QObject(parent), documents(documents)
{
    pause.setSingleShot(true);
    pause.setInterval(kPauseMs);
    connect(&pause, &QTimer::timeout, this, &DocumentSearch::ask);
}

void DocumentSearch::setOffered(bool offer)
{
    offered = offer;
}

void DocumentSearch::setQuery(const QString &text)
{
    query = text.trimmed();
    documents.askAnew(ApiClient::Question::Search);
    pause.stop();
    // With nothing to forget no signal goes out, so the table, which already filters on every
    // change of the text, is not filtered twice.
    if (!snippets.isEmpty()) {
        snippets.clear();
        emit matchesChanged();
    }
    if (!query.isEmpty() && offered)
        pause.start();
}

std::optional<QString> DocumentSearch::snippetFor(const QString &id) const
{
    const auto found = snippets.constFind(id);
    if (found == snippets.cend())
        return std::nullopt;
    return *found;
}

void DocumentSearch::ask()
{
    documents.search(query, this, [this](const ApiResult &result) {
        const std::optional<QList<DocumentApi::ContentMatch>> matches =
            result.ok ? DocumentApi::contentMatchesIn(result.body) : std::nullopt;
        // A failed search leaves the name filter alone to decide.
        snippets.clear();
        for (const DocumentApi::ContentMatch &match :
             matches.value_or(QList<DocumentApi::ContentMatch>()))
            snippets.insert(match.id, match.snippet);
        emit matchesChanged();
    });
}
