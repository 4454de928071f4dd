#include "mainwindow.h"

#include "account.h"
#include "apiclient.h"
#include "documentsearch.h"
#include "findbar.h"
#include "pagepreview.h"
#include "pagestripmodel.h"
#include "pagestripview.h"
#include "profilemenu.h"
#include "session.h"
#include "statusline.h"
#include "versionhistory.h"

#include <QHeaderView>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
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
      pictures(new PageImageLoader(documents, this))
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
    transferBar = new QProgressBar;
    transferBar->setAccessibleName(tr("Transfers"));
    transferBar->setMaximumWidth(120);
    transferBar->setTextVisible(false);
    transferBarAction = bar->addWidget(transferBar);
    transferBarAction->setVisible(false);
    cancelTransfersAction = bar->addAction(tr("Cancel"));
    cancelTransfersAction->setToolTip(tr("Cancel the running uploads and downloads"));
    cancelTransfersAction->setVisible(false);
    connect(cancelTransfersAction, &QAction::triggered, this, &MainWindow::cancelTransfers);
    bar->addWidget(ProfileMenu::makeButton(
        this, client, QStringLiteral("PDF"), QStringLiteral("pdf"),
        QStringLiteral(CORVANE_CLIENT_VERSION), [this](const QJsonObject &reply) {
            const Account account = Account::fromReply(reply);
            history->setOffered(account.keepsVersions);
            offerFinding(account.searches);
            uploadLimit = account.uploadLimit;
        }));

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
    connect(table, &QTableWidget::currentCellChanged, this, [this] {
        findBar->setDocument(shownDocument().id);
        status->startOver();
        loadThumbs();
        loadPreview();
    });

    refresh();
}

MainWindow::~MainWindow() = default;

namespace {

// The name cell also holds the document's id, and the page count and "modified" stamp the list
// reply gave.
constexpr int kIdRole = Qt::UserRole;
constexpr int kPagesRole = Qt::UserRole + 1;
constexpr int kModifiedRole = Qt::UserRole + 2;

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
            [this] { pageBox->setValue(pageBox->value() + 1); });
    connect(preview, &PagePreview::previousPageRequested, this,
            [this] { pageBox->setValue(pageBox->value() - 1); });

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
        if (row >= 0 && pageBox->value() != row + 1)
            pageBox->setValue(row + 1);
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
    const std::optional<QList<DocumentApi::Document>> listed = DocumentApi::documentsIn(listReply);
    if (!listed)
        return false;
    const int row = table->currentRow();
    const QString selected = row < 0 ? QString() : idOfRow(row);
    {
        // The selection is restored below; clearing the table must not look like a new one.
        const QSignalBlocker blocker(table);
        table->setRowCount(0);
        for (const DocumentApi::Document &document : *listed) {
            const int row = table->rowCount();
            table->insertRow(row);
            auto *name = new QTableWidgetItem(document.title);
            name->setData(kIdRole, document.id);
            name->setData(kPagesRole, document.pages);
            name->setData(kModifiedRole, document.modified);
            table->setItem(row, 0, name);
            table->setItem(row, 1, new QTableWidgetItem(QString::number(document.pages)));
            table->setItem(row, 2, new QTableWidgetItem(document.modified.left(10)));
        }
    }
    status->showCount(int(listed->size()));
    if (row >= 0)
        keepSelection(selected, what);
    applySearch();
    return true;
}

void MainWindow::applySearch()
{
    const QString wanted = search->text().trimmed();
    int shown = 0;
    for (int row = 0; row < table->rowCount(); ++row) {
        QTableWidgetItem *name = table->item(row, 0);
        const std::optional<QString> snippet = contentSearch->snippetFor(idOfRow(row));
        const bool byName = name && name->text().contains(wanted, Qt::CaseInsensitive);
        if (name)
            name->setToolTip(byName ? QString() : snippet.value_or(QString()));
        table->setRowHidden(row, !byName && !snippet);
        shown += byName || snippet;
    }
    // A command must never act on a document the user cannot see.
    if (table->currentRow() >= 0 && table->isRowHidden(table->currentRow())) {
        {
            const QSignalBlocker blocker(table);
            table->setCurrentCell(-1, -1);
        }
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

void MainWindow::keepSelection(const QString &id, Reload what)
{
    int found = -1;
    for (int row = 0; row < table->rowCount() && found < 0 && !id.isEmpty(); ++row) {
        if (idOfRow(row) == id)
            found = row;
    }
    if (found < 0) {
        clearPages();
        return;
    }
    {
        const QSignalBlocker tableBlocker(table);
        table->setCurrentCell(found, 0);
    }
    const int before = pageBox->value();
    setPageRange(pagesOfRow(found));
    const bool pageMoved = pageBox->value() != before;
    if (what == Reload::ListAndPages)
        loadThumbs();
    if (what == Reload::ListAndPages || pageMoved)
        loadPreview();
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
    {
        const QSignalBlocker blocker(strip);
        stripModel->setPageCount(0);
    }
    preview->showText(tr("Select a PDF to preview its pages"));
}

void MainWindow::setPageRange(int pages)
{
    // The box can name every page of the document and no other.
    const QSignalBlocker blocker(pageBox);
    pageBox->setRange(1, std::max(1, pages));
}

QString MainWindow::idOfRow(int row) const
{
    const QTableWidgetItem *name = table->item(row, 0);
    return name ? name->data(kIdRole).toString() : QString();
}

int MainWindow::pagesOfRow(int row) const
{
    const QTableWidgetItem *name = table->item(row, 0);
    const int pages = name ? name->data(kPagesRole).toInt() : 0;
    return pages >= 0 && pages <= kMostPages ? pages : 0;
}

QString MainWindow::modifiedOfRow(int row) const
{
    const QTableWidgetItem *name = table->item(row, 0);
    return name ? name->data(kModifiedRole).toString() : QString();
}

QString MainWindow::selId() const
{
    const int row = table->currentRow();
    if (row < 0) {
        status->showHint(tr("  Select a PDF"));
        return QString();
    }
    return idOfRow(row);
}

MainWindow::Target MainWindow::currentTarget() const
{
    const int row = table->currentRow();
    return Target{row < 0 ? QString() : idOfRow(row), page()};
}

int MainWindow::page() const
{
    return pageBox ? pageBox->value() - 1 : 0;
}

QString MainWindow::base() const
{
    return Session::apiBase();
}

void MainWindow::loadThumbs()
{
    const int row = table->currentRow();
    if (row < 0)
        return;
    // The strip is rebuilt whenever the document changes or another is chosen; so may its history.
    history->follow(idOfRow(row));
    pictures->giveUpThumbnails();
    setPageRange(pagesOfRow(row));
    // Neither the new pages nor the scroll to the target may move the target page.
    const QSignalBlocker blocker(strip);
    stripModel->setPageCount(pagesOfRow(row));
    strip->setTargetRow(page());
}

void MainWindow::loadPreview()
{
    const int row = table->currentRow();
    if (row < 0)
        return;
    const int target = page();
    if (strip->currentIndex().row() != target && target < stripModel->rowCount()) {
        const QSignalBlocker blocker(strip);
        strip->setTargetRow(target);
    }
    preview->showLoading(pageName(target));
    pictures->fetchPreview(shownDocument(), target,
                           std::max(int(PagePreview::kActualWidth), preview->pictureWidthWanted()));
}

PageImageLoader::Document MainWindow::shownDocument() const
{
    const int row = table->currentRow();
    if (row < 0)
        return {};
    return {idOfRow(row), modifiedOfRow(row)};
}

QString MainWindow::pageName(int page) const
{
    //: %1 is the page shown in the preview, %2 the document's page count.
    return tr("Page %1 of %2").arg(page + 1).arg(pageBox->maximum());
}
