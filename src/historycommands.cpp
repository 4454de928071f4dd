#include "mainwindow.h"

#include "statusline.h"

#include "historydialog.h"
#include "versionhistory.h"

#include <QMessageBox>

void MainWindow::undo()
{
    status->startOver();
    history->undo(this, [this, id = history->document()](bool ok, const QString &text) {
        showHistoryStep(id, ok, text);
    });
}

void MainWindow::redo()
{
    status->startOver();
    history->redo(this, [this, id = history->document()](bool ok, const QString &text) {
        showHistoryStep(id, ok, text);
    });
}

void MainWindow::showHistory()
{
    if (!history->canRestore())
        return;
    const QString id = history->document();
    HistoryDialog dialog(history->states(), this);
    if (dialog.exec() != QDialog::Accepted || dialog.chosenVersion() < 0)
        return;
    status->startOver();
    history->restore(id, dialog.chosenVersion(), this,
                     [this, id](bool ok, const QString &text) { showHistoryStep(id, ok, text); });
}

void MainWindow::showHistoryStep(const QString &documentId, bool ok, const QString &statusText)
{
    if (ok)
        status->showProgress(statusText);
    else
        status->showFailure(statusText);
    // The states are asked for again with the strip.
    reloadAfterChange(documentId);
}

bool MainWindow::confirmsHistoryLoss()
{
    if (!history->offered())
        return true;
    return QMessageBox::question(
               this, tr("Redact"),
               tr("Redacting removes the earlier versions of this document. Continue?")) ==
           QMessageBox::Yes;
}
