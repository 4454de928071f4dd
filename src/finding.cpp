// Finding words: inside the documents from the "Find documents" field, and within the shown
// document from the find bar above the preview.
#include "mainwindow.h"

#include "documents.h"
#include "documentsearch.h"
#include "findbar.h"
#include "pagepreview.h"
#include "pagestripmodel.h"

#include <QAction>
#include <QVBoxLayout>

QWidget *MainWindow::buildFinding(PagePreview *pagePreview)
{
    findBar = new FindBar(documents);
    // The cursor has to exist before this method is called; the preview and the strip model are
    // needed only once hitsChanged() fires.
    connect(findBar, &FindBar::pageWanted, cursor, &DocumentCursor::setPage);
    connect(findBar, &FindBar::hitsChanged, this, [this] { showFindMarks(page()); });
    auto *findInPdf = new QAction(tr("Find in PDF"), this);
    findInPdf->setShortcuts(QKeySequence::Find);
    connect(findInPdf, &QAction::triggered, this, [this] {
        // Without a shown document the shortcut does nothing.
        if (!shownDocument().id.isEmpty())
            findBar->open();
    });
    addAction(findInPdf);

    // The layout makes this widget the parent of the bar and the preview. It has no parent itself,
    // so the caller must place it in one.
    auto *area = new QWidget;
    auto *column = new QVBoxLayout(area);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(findBar);
    column->addWidget(pagePreview, 1);
    return area;
}

void MainWindow::offerFinding(bool offered)
{
    contentSearch->setOffered(offered);
    findBar->setOffered(offered);
}

void MainWindow::showFindMarks(int shownPage)
{
    // The preview gets the boxes of the shown page alone, with -1 when the current hit is on
    // another page; the strip gets every page with hits.
    preview->setHighlights(findBar->boxesOn(shownPage), findBar->currentBoxOn(shownPage));
    stripModel->setPagesWithHits(findBar->pagesWithHits());
}
