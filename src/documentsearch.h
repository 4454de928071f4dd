#pragma once

#include "documentapi.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <QTimer>

// The words typed into "Find documents", looked for inside the documents too: a while after the
// last key, so that typing sends no request for every letter, and a newer query gives up the
// older one. It knows nothing of the table: it says which documents hold the words.
class DocumentSearch : public QObject {
    Q_OBJECT
public:
    static constexpr int kPauseMs = 250;

    DocumentSearch(DocumentApi documents, QObject *parent = nullptr);

    // Whether the service searches inside documents; until it does, nothing is asked.
    void setOffered(bool offered);
    // The text of the field; empty asks nothing and forgets the last matches.
    void setQuery(const QString &query);
    // The first snippet of a document found by its content, or nothing when it was not.
    std::optional<QString> snippetFor(const QString &id) const;

signals:
    void matchesChanged();

private:
    void ask();

    DocumentApi documents;
    QTimer pause;
    QString query;
    bool offered = false;
    QHash<QString, QString> snippets;
};
