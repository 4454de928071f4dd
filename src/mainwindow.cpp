#include "mainwindow.h"

#include "account.h"
#include "apiclient.h"
#include "documents.h"
#include "documentsearch.h"
#include "findbar.h"
#include "pagepreview.h"
#include "pagestripmodel.h"
#include "pagestripview.h"
#include "profilemenu.h"
#include "session.h"
#include "statusline.h"
#include "transfermeter.h"
#include "versionhistory.h"

#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QSettings>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QSplitter>
#include <QStackedWidget>
#include <QTableWidget>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent), client(new ApiClient(this)), documents(client),
      pictures(new PageImageLoader(documents, this)), listed(new Documents(this)),
      cursor(new DocumentCursor(this))
{
    setWindowTitle(tr("Corvane PDF"));
    resize(1040, 680);
    setAcceptDrops(true);
    history = new VersionHistory(documents, this);

    QToolBar *bar = addToolBar(tr("Main"));
    bar->addWidget(new QLabel(tr(" Corvane PDF   ")));
    QAction *openPdf = bar->addAction(tr("Open PDF..."));
    openPdf->setShortcuts(QKeySequence::Open);
    connect(openPdf, &QAction::triggered, this, &MainWindow::openFile);
    QAction *reload = bar->addAction(tr("Refresh"));
    reload->setShortcuts(QKeySequence::Refresh);
    connect(reload, &QAction::triggered, this, [this] {
        // Whoever presses it wants what the service has now, pictures included.
        status->startOver();
        pictures->markAllStale();
        this->reload(Reload::ListAndPages);
    });
    status = new StatusLine;
    bar->addWidget(status);
    runner = new CommandRunner(status, history, this);
    connect(runner, &CommandRunner::documentChanged, this, &MainWindow::reloadAfterChange);
    transfers = new TransferMeter(bar, status, this);
    bar->addWidget(ProfileMenu::makeButton(this, client, QStringLiteral("PDF"),
                                           QStringLiteral("pdf"),
                                           QStringLiteral(CORVANE_CLIENT_VERSION)));
    account = LiveAccount::of(client);
    connect(account, &LiveAccount::changed, this, [this] {
        if (!account->isRead())
            return;
        history->setOffered(account->account().keepsVersions);
        offerFinding(account->account().searches);
    });

    table = new QTableWidget(0, 3, this);
    table->setAccessibleName(tr("Documents"));
    table->setHorizontalHeaderLabels({tr("Name"), tr("Pages"), tr("Modified")});
    table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);

    search = new QLineEdit;
    search->setAccessibleName(tr("Find documents"));
    search->setPlaceholderText(tr("Find documents"));
    search->setClearButtonEnabled(true);
    connect(search, &QLineEdit::textChanged, this, &MainWindow::applySearch);
    emptyNote = new QLabel;
    emptyNote->setAlignment(Qt::AlignCenter);
    tableArea = new QStackedWidget;
    tableArea->addWidget(table);
    tableArea->addWidget(emptyNote);

    auto *listArea = new QWidget;
    auto *listColumn = new QVBoxLayout(listArea);
    listColumn->setContentsMargins(0, 0, 0, 0);
    listColumn->setSpacing(0);
    listColumn->addWidget(search);
    listColumn->addWidget(tableArea);

    QWidget *ribbon = buildRibbon();
    buildPageViews(listArea);

    auto *central = new QWidget(this);
    auto *column = new QVBoxLayout(central);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(ribbon, 0);
    column->addWidget(splitter, 1);
    setCentralWidget(central);

    // Tab visits the page views and the list as they stand, top to bottom; the arrows move
    // within the table.
    table->setTabKeyNavigation(false);
    setTabOrder(preview, strip);
    setTabOrder(strip, search);
    setTabOrder(search, table);

    connect(search, &QLineEdit::textChanged, contentSearch, &DocumentSearch::setQuery);
    connect(listed, &Documents::replaced, this, &MainWindow::fillTable);
    // A row made current because the cursor names it is no choice of the user's; a click on
    // another cell of the current row chooses its document again.
    connect(table, &QTableWidget::currentCellChanged, this, [this](int row, int, int previousRow) {
        if (row == cursor->row() && row != previousRow)
            return;
        status->startOver();
        if (row < 0)
            cursor->clear();
        else
            cursor->select(row, listed->at(row));
    });
    connect(cursor, &DocumentCursor::documentChanged, this, [this] {
        showCursorRow();
        findBar->setDocument(shownDocument().id);
        loadThumbs();
        loadPreview();
    });
    connect(cursor, &DocumentCursor::pageCountChanged, this, &MainWindow::showPageRange);
    connect(cursor, &DocumentCursor::pageChanged, this, [this] {
        showPageRange();
        loadPreview();
    });
    // The preview already shows the moved page.
    connect(cursor, &DocumentCursor::pageRenumbered, this, &MainWindow::showPageRange);

    refresh();
}

MainWindow::~MainWindow() = default;

namespace {

const QString kSplitterKey = QStringLiteral("window/pageSplitter");
constexpr int kFirstPreviewHeight = 170;
constexpr int kFirstListHeight = 250;

QSettings settings()
{
    return QSettings(QStringLiteral("Corvane"), QStringLiteral("PDF"));
}

} // namespace

void MainWindow::buildPageViews(QWidget *listArea)
{
    preview = new PagePreview;
    preview->showText(tr("Select a PDF to preview its pages"));
    connect(preview, &PagePreview::sharperPictureWanted, this,
            [this](int width) { pictures->fetchSharperPreview(shownDocument(), page(), width); });
    connect(preview, &PagePreview::nextPageRequested, this,
            [this] { cursor->setPage(page() + 1); });
    connect(preview, &PagePreview::previousPageRequested, this,
            [this] { cursor->setPage(page() - 1); });

    stripModel = new PageStripModel(this);
    strip = new PageStripView;
    strip->setAccessibleName(tr("Pages"));
    strip->setStripModel(stripModel);
    connect(stripModel, &PageStripModel::thumbnailsWanted, this,
            [this](const QList<int> &pages, int width) {
                pictures->fetchThumbnails(shownDocument(), pages, width);
            });
    connect(stripModel, &PageStripModel::thumbnailsUnwanted, pictures,
            &PageImageLoader::dropThumbnails);
    connect(pictures, &PageImageLoader::thumbnailReady, stripModel, &PageStripModel::setThumbnail);
    connect(pictures, &PageImageLoader::thumbnailFailed, stripModel,
            &PageStripModel::setThumbnailFailed);
    connect(pictures, &PageImageLoader::previewReady, this,
            [this](int page, const QImage &image, const QSizeF &pagePoints) {
                preview->showPage(image, pagePoints, pageName(page));
                showFindMarks(page);
            });
    connect(pictures, &PageImageLoader::sharperPreviewReady, preview,
            &PagePreview::showSharperPicture);
    connect(pictures, &PageImageLoader::previewFailed, this,
            [this] { preview->showText(tr("Preview unavailable")); });
    connect(strip, &PageStripView::targetRowChanged, this, [this](int row) {
        if (row >= 0)
            cursor->setPage(row);
    });
    connect(strip, &PageStripView::reorderRequested, this, &MainWindow::reorderPages);
    connect(strip, &PageStripView::contextMenuRequested, this, &MainWindow::showPageMenu);
    connect(strip, &PageStripView::deleteRequested, this,
            [this](const QList<int> &rows) { deletePages(rows, true); });

    splitter = new QSplitter(Qt::Vertical);
    splitter->addWidget(buildFinding(preview));
    splitter->addWidget(strip);
    splitter->addWidget(listArea);
    splitter->setChildrenCollapsible(false);
    splitter->setStretchFactor(0, 3);
    splitter->setStretchFactor(1, 0);
    splitter->setStretchFactor(2, 2);
    // At first the table gets about two fifths of the height under the ribbon, as many rows as
    // the start size allows; the preview scrolls its page in what is left.
    if (!splitter->restoreState(settings().value(kSplitterKey).toByteArray()))
        splitter->setSizes({kFirstPreviewHeight, strip->height(), kFirstListHeight});
    connect(splitter, &QSplitter::splitterMoved, this,
            [this] { settings().setValue(kSplitterKey, splitter->saveState()); });
}

void MainWindow::refresh()
{
    reload(Reload::ListOnly);
}

void MainWindow::reload(Reload what)
{
    documents.askAnew(ApiClient::Question::List);
    documents.list(this, [this, what](const ApiResult &result) {
        if (result.ok && showDocuments(result.body, what))
            return;
        status->showFailure(tr("  The list could not be loaded"));
        // The rows shown stay; their pictures may have changed all the same.
        if (what == Reload::ListAndPages) {
            loadThumbs();
            loadPreview();
        }
    });
}

bool MainWindow::showDocuments(const QByteArray &listReply, Reload what)
{
    const std::optional<QList<DocumentApi::Document>> documents =
        DocumentApi::documentsIn(listReply);
    if (!documents)
        return false;
    listed->replace(*documents);
    status->showCount(listed->count());
    if (cursor->hasDocument())
        keepDocument(what);
    applySearch();
    return true;
}

void MainWindow::fillTable()
{
    // The refilled table has no current row until the cursor's document is found in it.
    const QSignalBlocker blocker(table);
    table->setRowCount(0);
    for (const DocumentApi::Document &document : listed->all()) {
        const int row = table->rowCount();
        table->insertRow(row);
        table->setItem(row, 0, new QTableWidgetItem(document.title));
        table->setItem(row, 1, new QTableWidgetItem(QString::number(document.pages)));
        table->setItem(row, 2, new QTableWidgetItem(document.modified.left(10)));
    }
}

void MainWindow::applySearch()
{
    const QString wanted = search->text().trimmed();
    int shown = 0;
    for (int row = 0; row < table->rowCount(); ++row) {
        QTableWidgetItem *name = table->item(row, 0);
        const std::optional<QString> snippet = contentSearch->snippetFor(listed->at(row).id);
        const bool byName = name && name->text().contains(wanted, Qt::CaseInsensitive);
        if (name)
            name->setToolTip(byName ? QString() : snippet.value_or(QString()));
        table->setRowHidden(row, !byName && !snippet);
        shown += byName || snippet;
    }
    // A command must never act on a document the user cannot see.
    if (cursor->hasDocument() && table->isRowHidden(cursor->row())) {
        cursor->clear();
        clearPages();
    }
    if (shown > 0) {
        tableArea->setCurrentWidget(table);
        return;
    }
    emptyNote->setText(table->rowCount() == 0
                           ? tr("No PDFs yet: open one or drop it onto the window")
                           : tr("No PDF name contains \"%1\"").arg(wanted));
    tableArea->setCurrentWidget(emptyNote);
}

void MainWindow::keepDocument(Reload what)
{
    const int row = listed->rowOf(cursor->document().id);
    if (row < 0) {
        cursor->clear();
        clearPages();
        return;
    }
    if (what == Reload::ListAndPages) {
        cursor->select(row, listed->at(row));
        return;
    }
    cursor->update(row, listed->at(row));
    showCursorRow();
}

void MainWindow::showCursorRow()
{
    if (table->currentRow() != cursor->row())
        table->setCurrentCell(cursor->row(), cursor->hasDocument() ? 0 : -1);
}

void MainWindow::reloadAfterChange(const QString &documentId)
{
    findBar->refresh();
    pictures->markStale(documentId);
    reload(Reload::ListAndPages);
}

void MainWindow::clearPages()
{
    history->follow(QString());
    pictures->giveUp();
    stripModel->setPageCount(0);
    preview->showText(tr("Select a PDF to preview its pages"));
}

void MainWindow::showPageRange()
{
    // The box can name every page of the document and no other.
    pageBox->setRange(1, std::max(1, cursor->pageCount()));
    pageBox->setValue(cursor->page() + 1);
}

QString MainWindow::selId() const
{
    if (!cursor->hasDocument()) {
        status->showHint(tr("  Select a PDF"));
        return QString();
    }
    return cursor->document().id;
}

MainWindow::Target MainWindow::currentTarget() const
{
    return Target{cursor->document().id, page()};
}

int MainWindow::page() const
{
    return cursor->page();
}

QString MainWindow::base() const
{
    return Session::apiBase();
}

void MainWindow::loadThumbs()
{
    if (!cursor->hasDocument())
        return;
    // The strip is rebuilt whenever the document changes or another is chosen; so may its history.
    history->follow(cursor->document().id);
    pictures->giveUpThumbnails();
    showPageRange();
    stripModel->setPageCount(cursor->pageCount());
    strip->setTargetRow(page());
}

void MainWindow::loadPreview()
{
    if (!cursor->hasDocument())
        return;
    const int target = page();
    if (strip->currentIndex().row() != target && target < stripModel->rowCount())
        strip->setTargetRow(target);
    preview->showLoading(pageName(target));
    pictures->fetchPreview(shownDocument(), target,
                           std::max(int(PagePreview::kActualWidth), preview->pictureWidthWanted()));
}

PageImageLoader::Document MainWindow::shownDocument() const
{
    return {cursor->document().id, cursor->document().modified};
}

QString MainWindow::pageName(int page) const
{
    //: %1 is the page shown in the preview, %2 the document's page count.
    return tr("Page %1 of %2").arg(page + 1).arg(std::max(1, cursor->pageCount()));
}
