#pragma once

#include "apiclient.h"

#include <QObject>
#include <QString>

#include <functional>

class DocumentCursor;
class StatusLine;
class VersionHistory;

// Runs the commands that change a document: the request of each step (the whole command, or one
// page of a run over several) one after another, stopping at the first failure, with the
// command's own texts in the status line. Before the first step the document's kept states are
// set aside; after the last, whatever the outcome (a failed or lost reply may hide an edit that
// was made), documentChanged() asks for the document's states, pictures and list again.
class CommandRunner : public QObject {
    Q_OBJECT
public:
    // Sends one step's request; the handler gets its outcome.
    using Step = std::function<ApiCall *(ApiClient::Handler done)>;
    // What the status line says: while it runs (none when empty), and how it ended.
    struct Texts {
        QString busy;
        QString done;
        QString failed;
    };
    // Runs once the last step has answered, before the reload; may change the texts shown.
    using Finished = std::function<void(const ApiResult &last)>;

    CommandRunner(StatusLine *status, VersionHistory *history, QObject *parent);

    // True, saying "  Select a PDF", when a command has no document to act on.
    bool lacksDocument(const QString &documentId) const;
    // The id of the cursor's document; empty, saying "  Select a PDF", when none is current.
    QString documentOf(const DocumentCursor &cursor) const;

    // One request; returns its call (for transfer progress).
    ApiCall *run(const QString &documentId, const Step &step, const Texts &texts,
                 const Finished &finished = {});
    // One request per page, in the order given. The status line counts ("  rotate 3/12...")
    // and names the page where a run stops ("  rotate failed (p.5)").
    void runPages(const QString &documentId, const QString &name, const QList<int> &pages,
                  const std::function<Step(int page)> &stepOf);

signals:
    // The document may have changed, whatever the command's outcome; empty for a new document.
    void documentChanged(const QString &documentId);

private:
    void runPage(const QString &documentId, const QString &name, const QList<int> &pages,
                 const std::function<Step(int page)> &stepOf, int done);

    StatusLine *status;
    VersionHistory *history;
};
