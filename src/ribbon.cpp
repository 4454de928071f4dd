#include "mainwindow.h"

#include "documents.h"
#include "versionhistory.h"

#include <QAction>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QSpinBox>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

QToolButton *ribbonButton(const QString &text, const QString &toolTip)
{
    auto *button = new QToolButton;
    button->setText(text);
    button->setToolTip(toolTip);
    button->setAutoRaise(true);
    button->setMinimumWidth(30);
    return button;
}

// A button that shows and triggers an action of the window, whose shortcut works on any tab.
QToolButton *actionButton(QAction *action)
{
    QToolButton *button = ribbonButton(action->text(), action->toolTip());
    button->setDefaultAction(action);
    return button;
}

QWidget *ribbonGroup(const QString &caption, const QList<QWidget *> &widgets)
{
    auto *row = new QWidget;
    auto *rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    rowLayout->setSpacing(2);
    for (QWidget *widget : widgets)
        rowLayout->addWidget(widget);

    auto *label = new QLabel(caption);
    label->setAlignment(Qt::AlignHCenter);
    label->setStyleSheet(QStringLiteral("color:#888;font-size:10px"));

    auto *group = new QWidget;
    auto *groupLayout = new QVBoxLayout(group);
    groupLayout->setContentsMargins(2, 0, 2, 0);
    groupLayout->setSpacing(2);
    groupLayout->addWidget(row);
    groupLayout->addWidget(label);
    return group;
}

QWidget *ribbonTab(const QList<QWidget *> &groups)
{
    auto *tab = new QWidget;
    auto *layout = new QHBoxLayout(tab);
    layout->setContentsMargins(6, 4, 6, 4);
    layout->setSpacing(4);
    for (QWidget *group : groups) {
        layout->addWidget(group);
        auto *separator = new QFrame;
        separator->setFrameShape(QFrame::VLine);
        separator->setStyleSheet(QStringLiteral("color:#E3E6EA"));
        layout->addWidget(separator);
    }
    layout->addStretch(1);
    return tab;
}

} // namespace

QWidget *MainWindow::buildRibbon()
{
    auto *ribbon = new QTabWidget;
    ribbon->setMaximumHeight(96);

    QToolButton *open = ribbonButton(tr("Open"), tr("Open a PDF"));
    QToolButton *saveCopy = ribbonButton(tr("Save a Copy"), tr("Download the PDF"));
    QToolButton *deletePdf = ribbonButton(tr("Delete"), tr("Delete this PDF"));
    connect(open, &QToolButton::clicked, this, &MainWindow::openFile);
    connect(saveCopy, &QToolButton::clicked, this, &MainWindow::saveCopy);
    connect(deletePdf, &QToolButton::clicked, this, &MainWindow::deletePdf);
    const auto windowAction = [this](const QString &text, const QString &toolTip,
                                     const QKeySequence &keys) {
        auto *action = new QAction(text, this);
        // A tool button would show the icon text, which drops the "...".
        action->setIconText(text);
        action->setToolTip(toolTip);
        action->setShortcut(keys);
        addAction(action);
        return action;
    };
    QAction *undo = windowAction(tr("Undo"), tr("Undo the last change to the PDF"),
                                 QKeySequence(Qt::CTRL | Qt::Key_Z));
    QAction *redo = windowAction(tr("Redo"), tr("Redo the change undone last"),
                                 QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z));
    QAction *showHistory = windowAction(tr("History..."), tr("Earlier versions of the PDF"), {});
    connect(undo, &QAction::triggered, this, &MainWindow::undo);
    connect(redo, &QAction::triggered, this, &MainWindow::redo);
    connect(showHistory, &QAction::triggered, this, &MainWindow::showHistory);
    const QList<QWidget *> historyButtons{actionButton(undo), actionButton(redo),
                                          actionButton(showHistory)};
    // Only a service that keeps versions gets these buttons, and only what it allows is enabled.
    const auto showWhatHistoryAllows = [this, undo, redo, showHistory, historyButtons] {
        for (QWidget *button : historyButtons)
            button->setVisible(history->offered());
        undo->setEnabled(history->canUndo());
        redo->setEnabled(history->canRedo());
        showHistory->setEnabled(history->canRestore());
    };
    connect(history, &VersionHistory::changed, this, showWhatHistoryAllows);
    showWhatHistoryAllows();
    ribbon->addTab(
        ribbonTab({ribbonGroup(tr("File"), QList<QWidget *>{open, saveCopy} + historyButtons +
                                               QList<QWidget *>{deletePdf})}),
        tr("Home"));

    pageBox = new QSpinBox;
    // The selected document's page count raises the maximum.
    pageBox->setRange(1, 1);
    pageBox->setPrefix(tr("p."));
    pageBox->setToolTip(tr("Target page"));
    pageBox->setAccessibleName(tr("Target page"));
    connect(pageBox, &QSpinBox::valueChanged, this,
            [this](int value) { cursor->setPage(value - 1); });

    // The strip's context menu offers the same three commands.
    const auto pageAction = [this](const QString &text, const QString &toolTip,
                                   void (MainWindow::*command)()) {
        auto *action = new QAction(text, this);
        action->setToolTip(toolTip);
        connect(action, &QAction::triggered, this, command);
        return action;
    };
    pageActions = {
        pageAction(tr("Rotate"), tr("Rotate target page 90 deg"), &MainWindow::rotatePage),
        pageAction(tr("Delete Pg"), tr("Delete target page"), &MainWindow::deletePage),
        pageAction(tr("Split"), tr("Split target page into a new PDF"), &MainWindow::splitPage)};
    QToolButton *rotate = actionButton(pageActions.at(0));
    QToolButton *deletePage = actionButton(pageActions.at(1));
    QToolButton *pageUp = ribbonButton(tr("Pg \u2191"), tr("Move target page up (reorder)"));
    QToolButton *pageDown = ribbonButton(tr("Pg \u2193"), tr("Move target page down (reorder)"));
    QToolButton *split = actionButton(pageActions.at(2));
    connect(pageUp, &QToolButton::clicked, this, [this] { movePage(-1); });
    connect(pageDown, &QToolButton::clicked, this, [this] { movePage(+1); });
    QToolButton *merge = ribbonButton(tr("Merge"), tr("Append another PDF"));
    connect(merge, &QToolButton::clicked, this, &MainWindow::mergeFile);
    QToolButton *compress = ribbonButton(tr("Compress"), tr("Compress"));
    connect(compress, &QToolButton::clicked, this, &MainWindow::compress);
    ribbon->addTab(
        ribbonTab({ribbonGroup(tr("Page"), {pageBox, rotate, deletePage, pageUp, pageDown, split}),
                   ribbonGroup(tr("Document"), {merge, compress})}),
        tr("Organize"));

    QToolButton *addText = ribbonButton(tr("Add Text"), tr("Stamp text on the target page"));
    connect(addText, &QToolButton::clicked, this, &MainWindow::addText);
    QToolButton *addImage = ribbonButton(tr("Add Image"), tr("Insert an image on the target page"));
    connect(addImage, &QToolButton::clicked, this, &MainWindow::addImage);
    ribbon->addTab(ribbonTab({ribbonGroup(tr("Annotate"), {addText, addImage})}), tr("Comment"));

    QToolButton *password = ribbonButton(tr("Password"), tr("Encrypt with a password"));
    QToolButton *watermark = ribbonButton(tr("Watermark"), tr("Diagonal watermark on all pages"));
    QToolButton *redact = ribbonButton(tr("Redact Box"), tr("Black out a rectangle (page points)"));
    connect(password, &QToolButton::clicked, this, &MainWindow::protect);
    connect(watermark, &QToolButton::clicked, this, &MainWindow::watermark);
    connect(redact, &QToolButton::clicked, this, &MainWindow::redact);
    ribbon->addTab(ribbonTab({ribbonGroup(tr("Secure"), {password, watermark}),
                              ribbonGroup(tr("Redact (target page)"), {redact})}),
                   tr("Protect"));

    QToolButton *toWord = ribbonButton(tr("To Word"), tr("Export to .docx"));
    QToolButton *toText = ribbonButton(tr("To Text"), tr("Export to .txt"));
    QToolButton *viewText = ribbonButton(tr("View Text"), tr("Show extracted text"));
    connect(toWord, &QToolButton::clicked, this, [this] {
        convert(QStringLiteral("docx"), tr("Word (*.docx)"), QStringLiteral("docx"));
    });
    connect(toText, &QToolButton::clicked, this,
            [this] { convert(QStringLiteral("txt"), tr("Text (*.txt)"), QStringLiteral("txt")); });
    connect(viewText, &QToolButton::clicked, this, &MainWindow::viewText);
    ribbon->addTab(ribbonTab({ribbonGroup(tr("Export"), {toWord, toText, viewText})}),
                   tr("Convert"));

    return ribbon;
}
