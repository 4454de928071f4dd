#pragma once

#include "apiclient.h"

#include <QList>
#include <QObject>
#include <QPointer>

class QAction;
class QProgressBar;
class QToolBar;
class StatusLine;

// The running uploads and downloads as one bar on the tool bar, with the action that cancels
// them all; both show only while something is moving. A transfer counts towards the bar from
// when its size is known.
class TransferMeter : public QObject {
    Q_OBJECT
public:
    // Adds the bar and the Cancel action to the end of the tool bar.
    TransferMeter(QToolBar *bar, StatusLine *status, QObject *parent);

    using ProgressSignal = void (ApiCall::*)(qint64 done, qint64 total);
    void track(ApiCall *call, ProgressSignal progress);
    void cancelAll();

private:
    struct Bytes {
        qint64 done = 0;
        qint64 total = 0;
    };
    void showProgress();

    StatusLine *status;
    QProgressBar *progressBar;
    QAction *barAction; // a tool bar widget shows and hides through its action
    QAction *cancelAction;
    QList<QPointer<ApiCall>> calls;
    Bytes sum;
};
