#pragma once

#include <QList>
#include <QTabWidget>

class QAction;
class QToolButton;

// The tabs of command buttons under the tool bar: each tab a row of groups, each group a row of
// buttons over its caption.
class Ribbon : public QTabWidget {
public:
    struct Group {
        QString caption;
        QList<QWidget *> widgets;
    };

    explicit Ribbon(QWidget *parent = nullptr);

    void addGroups(const QString &tabName, const QList<Group> &groups);

    static QToolButton *button(const QString &text, const QString &toolTip);
    // A button that shows and triggers the action, whose shortcut works on any tab.
    static QToolButton *button(QAction *action);
};
