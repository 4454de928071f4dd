/*
 * Builds tabs of captioned widget groups and the flat tool buttons to put in them. addGroups has
 * groupWidget turn each group into a column, lines the columns up and adds the finished tab.
 * Widgets start without a parent and get one when their layout belongs to a widget, so the tab
 * ends up owning the whole tree, including the widgets the caller passed in.
 */
#include "ribbon.h"

#include <QAction>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

QWidget *groupWidget(const Ribbon::Group &group)
{
    auto *row = new QWidget;
    auto *rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    rowLayout->setSpacing(2);
    for (QWidget *widget : group.widgets)
        rowLayout->addWidget(widget);

    auto *label = new QLabel(group.caption);
    label->setAlignment(Qt::AlignHCenter);
    label->setStyleSheet(QStringLiteral("color:#888;font-size:10px"));

    auto *widget = new QWidget;
    auto *groupLayout = new QVBoxLayout(widget);
    groupLayout->setContentsMargins(2, 0, 2, 0);
    groupLayout->setSpacing(2);
    groupLayout->addWidget(row);
    groupLayout->addWidget(label);
    return widget;
}

} // namespace

Ribbon::Ribbon(QWidget *parent) : QTabWidget(parent)
{
    setMaximumHeight(96);
}

void Ribbon::addGroups(const QString &tabName, const QList<Group> &groups)
{
    auto *tab = new QWidget;
    auto *layout = new QHBoxLayout(tab);
    layout->setContentsMargins(6, 4, 6, 4);
    layout->setSpacing(4);
    for (const Group &group : groups) {
        layout->addWidget(groupWidget(group));
        auto *separator = new QFrame;
        separator->setFrameShape(QFrame::VLine);
        separator->setStyleSheet(QStringLiteral("color:#E3E6EA"));
        layout->addWidget(separator);
    }
    // The stretch takes the spare width, keeping the groups packed at the left.
    layout->addStretch(1);
    addTab(tab, tabName);
}

QToolButton *Ribbon::button(const QString &text, const QString &toolTip)
{
    auto *button = new QToolButton;
    button->setText(text);
    button->setToolTip(toolTip);
    button->setAutoRaise(true);
    button->setMinimumWidth(30);
    return button;
}

QToolButton *Ribbon::button(QAction *action)
{
    QToolButton *button = Ribbon::button(action->text(), action->toolTip());
    // From here on the button follows the action's text, tool tip and enabled state.
    button->setDefaultAction(action);
    return button;
}
