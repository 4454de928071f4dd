/*
 * Undo, redo and restoring a chosen version all end in one function, which hands the step built by
 * history to the command runner; without a step nothing is sent.
 */
#include "mainwindow.h"

#include "historydialog.h"
#include "versionhistory.h"

#include <QMessageBox>

void MainWindow::undo()
{
    runHistoryStep(history->undoStep());
}

void MainWindow::redo()
{
    runHistoryStep(history->redoStep());
}

void MainWindow::showHistory()
{
    if (!history->canRestore())
        return;
    // Read before the dialog opens, because its event loop lets history move on to another
    // document.
    const QString id = history->document();
    HistoryDialog dialog(history->states(), this);
    if (dialog.exec() != QDialog::Accepted || dialog.chosenVersion() < 0)
        return;
    runHistoryStep(history->restoreStep(id, dialog.chosenVersion()));
}

void MainWindow::runHistoryStep(const std::optional<VersionHistory::Step> &step)
{
    if (step)
        runner->run(step->documentId, editStep(step->documentId, step->edit),
                    {QString(), step->doneText, step->failedText});
}

bool MainWindow::confirmsHistoryLoss()
{
    // Without offered history there is nothing to warn about.
    if (!history->offered())
        return true;
    return QMessageBox::question(
               this, tr("Redact"),
               tr("Redacting removes the earlier versions of this document. Continue?")) ==
           QMessageBox::Yes;
}
