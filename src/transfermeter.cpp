#include "transfermeter.h"

#include "statusline.h"

#include <QAction>
#include <QProgressBar>
#include <QToolBar>

#include <algorithm>
#include <memory>

TransferMeter::TransferMeter(QToolBar *bar, StatusLine *status, QObject *parent)
    : QObject(parent), status(status), progressBar(new QProgressBar)
{
    progressBar->setAccessibleName(tr("Transfers"));
    progressBar->setMaximumWidth(120);
    progressBar->setTextVisible(false);
    barAction = bar->addWidget(progressBar);
    barAction->setVisible(false);
    cancelAction = bar->addAction(tr("Cancel"));
    cancelAction->setToolTip(tr("Cancel the running uploads and downloads"));
    cancelAction->setVisible(false);
    connect(cancelAction, &QAction::triggered, this, &TransferMeter::cancelAll);
}

void TransferMeter::track(ApiCall *call, ProgressSignal progress)
{
    // What this transfer has put into the sums, to be replaced on the next report and taken out
    // when it ends.
    auto counted = std::make_shared<Bytes>();
    calls.append(call);
    connect(call, progress, this, [this, counted](qint64 done, qint64 total) {
        // An unknown size comes as -1.
        const Bytes now{total > 0 ? std::clamp<qint64>(done, 0, total) : 0,
                        std::max<qint64>(total, 0)};
        sum.done += now.done - counted->done;
        sum.total += now.total - counted->total;
        *counted = now;
        showProgress();
    });
    connect(call, &ApiCall::ended, this, [this, call, counted] {
        calls.removeAll(call);
        sum.done -= counted->done;
        sum.total -= counted->total;
        showProgress();
    });
    showProgress();
}

void TransferMeter::cancelAll()
{
    // Aborting ends each call, which takes it off the list.
    for (const QPointer<ApiCall> &call : QList<QPointer<ApiCall>>(calls)) {
        if (call)
            call->abort();
    }
    status->showProgress(tr("  Transfer cancelled"));
}

void TransferMeter::showProgress()
{
    barAction->setVisible(!calls.isEmpty());
    cancelAction->setVisible(!calls.isEmpty());
    // Without a known size the bar only shows that something is moving.
    if (sum.total <= 0) {
        progressBar->setRange(0, 0);
        return;
    }
    progressBar->setRange(0, 100);
    progressBar->setValue(int(sum.done * 100 / sum.total));
}
