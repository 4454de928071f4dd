/*
 * Carries out document commands with a step that sends its request, a status line that reports on
 * it and a version history paused before the first request. run() handles a single request.
 * runPages() hands over to runPage(), which starts the next page from the previous page's handler,
 * so the pages' requests do not overlap. documentChanged() follows the closing status text, on
 * success and failure alike.
 */
#include "commandrunner.h"

#include "documents.h"
#include "statusline.h"
#include "versionhistory.h"

CommandRunner::CommandRunner(StatusLine *status, VersionHistory *history, QObject *parent)
    : QObject(parent), status(status), history(history)
{}

bool CommandRunner::lacksDocument(const QString &documentId) const
{
    if (documentId.isEmpty())
        status->showHint(tr("  Select a PDF"));
    return documentId.isEmpty();
}

QString CommandRunner::documentOf(const DocumentCursor &cursor) const
{
    if (!cursor.hasDocument())
        status->showHint(tr("  Select a PDF"));
    return cursor.document().id;
}

ApiCall *CommandRunner::run(const QString &documentId, const Step &step, const Texts &texts,
                            const Finished &finished)
{
    status->startOver();
    if (!texts.busy.isEmpty())
        status->showProgress(texts.busy);
    history->pause();
    // The handler may run after run() has returned, so it holds its own copies of the id, the
    // texts and the callback.
    return step([this, documentId, texts, finished](const ApiResult &result) {
        if (result.ok)
            status->showProgress(texts.done);
        else
            status->showFailure(texts.failed);
        if (finished)
            finished(result);
        emit documentChanged(documentId);
    });
}

void CommandRunner::runPages(const QString &documentId, const QString &name,
                             const QList<int> &pages, const std::function<Step(int page)> &stepOf)
{
    status->startOver();
    history->pause();
    runPage(documentId, name, pages, stepOf, 0);
}

void CommandRunner::runPage(const QString &documentId, const QString &name, const QList<int> &pages,
                            const std::function<Step(int page)> &stepOf, int done)
{
    // done is both the number of finished steps and the index of the next page. An empty list ends
    // here at once, with no request sent.
    if (done == pages.size()) {
        status->showProgress(tr("  %1 done").arg(name));
        emit documentChanged(documentId);
        return;
    }
    //: %1 is the operation's name, %2 the step being run, %3 the number of steps.
    status->showProgress(tr("  %1 %2/%3...").arg(name).arg(done + 1).arg(pages.size()));
    const int page = pages.at(done);
    stepOf(page)([=, this](const ApiResult &result) {
        if (!result.ok) {
            //: %1 is the operation's name, %2 the page it failed on.
            status->showFailure(tr("  %1 failed (p.%2)").arg(name).arg(page + 1));
            emit documentChanged(documentId);
            return;
        }
        runPage(documentId, name, pages, stepOf, done + 1);
    });
}
