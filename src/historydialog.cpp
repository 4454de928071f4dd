/*
 * Shows the kept states as rows and lets one be chosen for restoring. The constructor stores each
 * state's version and current mark as item data in column 0, and chosenVersion() reads them back
 * from the selected row. The Restore button is enabled by the same answer, so it accepts the
 * dialog for versions from 0 up.
 */
#include "historydialog.h"

#include <QDateTime>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLocale>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {

constexpr int kVersionRole = Qt::UserRole;
constexpr int kCurrentRole = Qt::UserRole + 1;

// The service's time in the user's own time zone and format; as written when it is not one.
QString shownTime(const QString &made)
{
    const QDateTime time = QDateTime::fromString(made, Qt::ISODateWithMs);
    return time.isValid() ? QLocale().toString(time.toLocalTime(), QLocale::ShortFormat) : made;
}

} // namespace

HistoryDialog::HistoryDialog(const QList<VersionHistory::State> &states, QWidget *parent)
    : QDialog(parent), list(new QTreeWidget(this))
{
    setWindowTitle(tr("History"));
    resize(520, 360);

    list->setRootIsDecorated(false);
    list->setHeaderLabels({tr("Time"), tr("Operation"), tr("Pages"), QString()});
    list->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    list->header()->setSectionResizeMode(1, QHeaderView::Stretch);
    for (const VersionHistory::State &state : states) {
        // Passing the list as parent appends the row and gives the list ownership of it, so the
        // rows keep the order of the states.
        auto *row = new QTreeWidgetItem(list, {shownTime(state.made), state.operation,
                                               QString::number(state.pages),
                                               state.current ? tr("Current") : QString()});
        row->setData(0, kVersionRole, state.version);
        row->setData(0, kCurrentRole, state.current);
        if (state.current) {
            QFont bold = row->font(0);
            bold.setBold(true);
            for (int column = 0; column < list->columnCount(); ++column)
                row->setFont(column, bold);
            // Starting on the current state means Restore is disabled until another row is chosen.
            list->setCurrentItem(row);
        }
    }

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close);
    restoreButton = buttons->addButton(tr("Restore"), QDialogButtonBox::AcceptRole);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // The current state is what the document already is.
    const auto enableRestore = [this] { restoreButton->setEnabled(chosenVersion() >= 0); };
    connect(list, &QTreeWidget::currentItemChanged, this, enableRestore);
    // The current row was set before the connection was made, so the button's first state has to
    // be worked out here.
    enableRestore();

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(list);
    layout->addWidget(buttons);
}

int HistoryDialog::chosenVersion() const
{
    const QTreeWidgetItem *row = list->currentItem();
    if (!row || row->data(0, kCurrentRole).toBool())
        return -1;
    return row->data(0, kVersionRole).toInt();
}
