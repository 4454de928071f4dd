#pragma once

#include "versionhistory.h"

#include <QDialog>

class QPushButton;
class QTreeWidget;

// The kept states of one document, newest first, the current one marked; "Restore" accepts the
// dialog with another state chosen.
class HistoryDialog : public QDialog {
    Q_OBJECT

public:
    HistoryDialog(const QList<VersionHistory::State> &states, QWidget *parent);

    // The version of the chosen state; -1 when none, or the current one, is chosen.
    int chosenVersion() const;

private:
    QTreeWidget *list;
    QPushButton *restoreButton;
};
