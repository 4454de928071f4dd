/*
 * Builds the main window, connects its parts and keeps them in step. A list reply replaces the
 * listed documents, while the cursor holds the chosen document and page, and its signals update
 * the strip, the preview, the page box and the find bar. Pictures are requested from the loader
 * and come back as signals. Edits and file transfers are handed to objects of their own, and a
 * finished command leads through reloadAfterChange() to a new list. The order in the constructor
 * matters, since later parts take pointers to earlier ones.
 */
#include "mainwindow.h"

#include "account.h"
#include "apiclient.h"
#include "commandrunner.h"
#include "documentcommands.h"
#include "documents.h"
#include "documentsearch.h"
#include "documenttable.h"
#include "findbar.h"
#include "pagepreview.h"
#include "pagestripmodel.h"
#include "pagestripview.h"
#include "profilemenu.h"
#include "ribbon.h"
#include "session.h"
#include "statusline.h"
#include "transfermeter.h"
#include "versionhistory.h"

#include <QDropEvent>
#include <QLabel>
#include <QLineEdit>
#include <QSettings>
#include <QSpinBox>
#include <QSplitter>
#include <QTableWidget>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

// The members are initialised in the order the header declares them: client comes first because
// documents is built from it, and pictures and history take documents in turn.
MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent), client(new ApiClient(this)), documents(client),
      pictures(new PageImageLoader(documents, this)), listed(new Documents(this)),
      cursor(new DocumentCursor(this)), history(new VersionHistory(documents, this))
{
    setWindowTitle(tr("Corvane PDF"));
    resize(1040, 680);
    // Without this no drag or drop event reaches the two handlers at the end.
    setAcceptDrops(true);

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
    // The runner, the meter and the command objects take this pointer, so it must be set before
    // they are made. The Refresh handler above reads it only when triggered.
    status = new StatusLine;
    bar->addWidget(status);
    runner = new CommandRunner(status, history, this);
    connect(runner, &CommandRunner::documentChanged, this, &MainWindow::reloadAfterChange);
    meter = new TransferMeter(bar, status, this);
    bar->addWidget(ProfileMenu::makeButton(this, client, QStringLiteral("PDF"),
                                           QStringLiteral("pdf"),
                                           QStringLiteral(CORVANE_CLIENT_VERSION)));
    account = LiveAccount::of(client);
    // Until an account has been read the handler changes nothing, and the history buttons and the
    // search stay as they were.
    connect(account, &LiveAccount::changed, this, [this] {
        if (!account->isRead())
            return;
        history->setOffered(account->account().keepsVersions);
        offerFinding(account->account().searches);
    });

    preview = new PagePreview;
    stripModel = new PageStripModel(this);
    strip = new PageStripView;
    commands = new DocumentCommands(documents, runner,
                                    {this, status, cursor, strip, stripModel, preview, history});
    connect(commands, &DocumentCommands::documentDeleted, this, &MainWindow::refresh);
    // The lambda looks up askForFile at each call, so a dialog function put there after
    // construction is used too.
    transfers =
        new FileTransfers(documents, runner, account, {this, status, meter, cursor, preview},
                          [this](auto &&...question) { return askForFile(question...); });

    contentSearch = new DocumentSearch(documents, this);
    list = new DocumentTable(listed, cursor, contentSearch, status);
    connect(list, &DocumentTable::currentDocumentHidden, this, &MainWindow::clearPages);

    // The ribbon needs the actions of commands and creates pageBox, which the cursor handlers
    // below use through showPageRange(). buildPageViews() then creates the splitter that goes into
    // the column.
    QWidget *ribbon = buildRibbon();
    buildPageViews(list);

    auto *central = new QWidget(this);
    auto *column = new QVBoxLayout(central);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(ribbon, 0);
    column->addWidget(splitter, 1);
    // Done before the tab order is set, because setTabOrder() works between widgets of the same
    // window.
    setCentralWidget(central);

    // Tab visits the page views and the list as they stand, top to bottom.
    setTabOrder(preview, strip);
    setTabOrder(strip, list->searchField());
    setTabOrder(list->searchField(), list->table());

    // loadThumbs() has to run before loadPreview(), which moves the strip's target only to a row
    // the strip already has.
    connect(cursor, &DocumentCursor::documentChanged, this, [this] {
        list->showCursorRow();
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

    // Comes last, because the reply handler uses the list, the cursor and the page views set up
    // above.
    refresh();
}

MainWindow::~MainWindow() = default;

namespace {

const QString kSplitterKey = QStringLiteral("window/pageSplitter");
constexpr int kFirstPreviewHeight = 170;
constexpr int kFirstListHeight = 250;

// Each call makes a short-lived object, which writes its pending changes when it is destroyed.
// QSettings can't be copied; returning it like this builds it directly in the caller.
QSettings settings()
{
    return QSettings(QStringLiteral("Corvane"), QStringLiteral("PDF"));
}

} // namespace

// Connects the preview, the strip and the picture loader in both directions: the views ask for
// pictures by signal, and the loader's signals carry the pictures or the failure back. The
// preview, strip and stripModel must exist already.
void MainWindow::buildPageViews(QWidget *listArea)
{
    preview->showText(tr("Select a PDF to preview its pages"));
    // The signal carries just the width; the document and page are read when it arrives, so the
    // request is for what the cursor points at by then.
    connect(preview, &PagePreview::sharperPictureWanted, this,
            [this](int width) { pictures->fetchSharperPreview(shownDocument(), page(), width); });
    connect(preview, &PagePreview::nextPageRequested, this,
            [this] { cursor->setPage(page() + 1); });
    connect(preview, &PagePreview::previousPageRequested, this,
            [this] { cursor->setPage(page() - 1); });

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
    // The name and the find marks use the page number that came with the picture, not the one the
    // cursor has now.
    connect(pictures, &PageImageLoader::previewReady, this,
            [this](int page, const QImage &image, const QSizeF &pagePoints) {
                preview->showPage(image, pagePoints, pageName(page));
                showFindMarks(page);
            });
    connect(pictures, &PageImageLoader::sharperPreviewReady, preview,
            &PagePreview::showSharperPicture);
    connect(pictures, &PageImageLoader::previewFailed, this,
            [this] { preview->showText(tr("Preview unavailable")); });
    // A negative row, Qt's usual way to say that there is none, leaves the cursor's page as it
    // was.
    connect(strip, &PageStripView::targetRowChanged, this, [this](int row) {
        if (row >= 0)
            cursor->setPage(row);
    });
    connect(strip, &PageStripView::reorderRequested, commands, &DocumentCommands::reorderPages);
    connect(strip, &PageStripView::contextMenuRequested, commands, &DocumentCommands::showPageMenu);
    connect(strip, &PageStripView::deleteRequested, commands,
            [this](const QList<int> &rows) { commands->deletePages(rows, true); });

    splitter = new QSplitter(Qt::Vertical);
    splitter->addWidget(buildFinding(preview));
    splitter->addWidget(strip);
    splitter->addWidget(listArea);
    splitter->setChildrenCollapsible(false);
    splitter->setStretchFactor(0, 3);
    // With a factor of 0 the strip keeps its height when the window grows, and the preview and the
    // list share the gain.
    splitter->setStretchFactor(1, 0);
    splitter->setStretchFactor(2, 2);
    // At first the table gets about two fifths of the height under the ribbon, as many rows as
    // the start size allows; the preview scrolls its page in what is left.
    if (!splitter->restoreState(settings().value(kSplitterKey).toByteArray()))
        splitter->setSizes({kFirstPreviewHeight, strip->height(), kFirstListHeight});
    // Saved whenever a handle moves, so nothing has to be stored when the window closes.
    connect(splitter, &QSplitter::splitterMoved, this,
            [this] { settings().setValue(kSplitterKey, splitter->saveState()); });
}

void MainWindow::refresh()
{
    reload(Reload::ListOnly);
}

// Asks for the list and passes the reply to showDocuments(). A failed request and a reply that
// can't be read end the same way: a message in the status line, with the old rows kept.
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

// Returns false before anything is changed when the reply can't be read, which lets reload()
// report it with the old table intact. The local documents is the parsed list and hides the member
// of the same name.
bool MainWindow::showDocuments(const QByteArray &listReply, Reload what)
{
    const std::optional<QList<DocumentApi::Document>> documents =
        DocumentApi::documentsIn(listReply);
    if (!documents)
        return false;
    // Replaced before the cursor is looked at, because keepDocument() searches the new rows for
    // the cursor's document.
    listed->replace(*documents);
    status->showCount(listed->count());
    if (cursor->hasDocument())
        keepDocument(what);
    list->applySearch();
    return true;
}

// Finds the document again by its id, since its row may have shifted: one that was at row 4 and
// now stands at row 6 continues there. If the id is gone, both the cursor and the page views are
// cleared.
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
    list->showCursorRow();
}

void MainWindow::reloadAfterChange(const QString &documentId)
{
    findBar->refresh();
    // Marked before the reload, because the reload is what leads to the pictures being asked for
    // again.
    pictures->markStale(documentId);
    reload(Reload::ListAndPages);
}

// Runs when the new list lacks the cursor's document and when the table reports that document
// hidden. It empties the views but leaves the cursor alone, so keepDocument() clears that itself.
void MainWindow::clearPages()
{
    history->follow(QString());
    pictures->giveUp();
    stripModel->setPageCount(0);
    preview->showText(tr("Select a PDF to preview its pages"));
}

// The cursor counts pages from 0 and the box from 1: page 2 of a 5-page document gives the range 1
// to 5 and the value 3. A page count of 0 still gives the valid range 1 to 1.
void MainWindow::showPageRange()
{
    // The box can name every page of the document and no other.
    pageBox->setRange(1, std::max(1, cursor->pageCount()));
    pageBox->setValue(cursor->page() + 1);
}

QString MainWindow::selId() const
{
    return runner->documentOf(*cursor);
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
    // Requests for the old strip are given up before the page count is set, because the rebuilt
    // strip asks for its own thumbnails through thumbnailsWanted.
    pictures->giveUpThumbnails();
    showPageRange();
    stripModel->setPageCount(cursor->pageCount());
    // The target can be set only now that the strip has the rows of this document.
    strip->setTargetRow(page());
}

// Brings the strip's target and the preview to the cursor's page. Without a document it does
// nothing and leaves the text that clearPages() put there.
void MainWindow::loadPreview()
{
    if (!cursor->hasDocument())
        return;
    const int target = page();
    if (strip->currentIndex().row() != target && target < stripModel->rowCount())
        strip->setTargetRow(target);
    // Shown before the request is made, so that it can't cover a picture that comes back at once.
    preview->showLoading(pageName(target));
    // The larger of the two widths is requested: a narrow preview still gets a picture
    // kActualWidth wide, and one that wants more gets its own width.
    pictures->fetchPreview(shownDocument(), target,
                           std::max(int(PagePreview::kActualWidth), preview->pictureWidthWanted()));
}

PageImageLoader::Document MainWindow::shownDocument() const
{
    return {cursor->document().id, cursor->document().modified};
}

// The page comes in counted from 0 and is shown counted from 1, so 2 with a count of 12 gives
// "Page 3 of 12". A count of 0 is shown as 1.
QString MainWindow::pageName(int page) const
{
    //: %1 is the page shown in the preview, %2 the document's page count.
    return tr("Page %1 of %2").arg(page + 1).arg(std::max(1, cursor->pageCount()));
}

// Uses two kinds of buttons: those made from an action of commands, and those the local helper
// connects to a method or lambda of this window. It also creates pageBox, so it must run before
// anything calls showPageRange().
QWidget *MainWindow::buildRibbon()
{
    auto *ribbon = new Ribbon;
    // The type of command is left open so that both member functions and lambdas can be passed;
    // connect() takes either with this window as the context.
    const auto button = [this](const QString &text, const QString &toolTip, auto command) {
        QToolButton *button = Ribbon::button(text, toolTip);
        connect(button, &QToolButton::clicked, this, command);
        return button;
    };

    // Added to the window too, so that any shortcuts they carry don't depend on the buttons being
    // visible.
    addActions({commands->undo, commands->redo, commands->showHistory});
    const QList<QWidget *> historyButtons{Ribbon::button(commands->undo),
                                          Ribbon::button(commands->redo),
                                          Ribbon::button(commands->showHistory)};
    // Only a service that keeps versions gets these buttons.
    const auto showHistoryButtons = [this, historyButtons] {
        for (QWidget *button : historyButtons)
            button->setVisible(history->offered());
    };
    // The handler is called long after this function has returned, which is why it holds its own
    // copy of the button list. The direct call after it sets the first state.
    connect(history, &VersionHistory::changed, this, showHistoryButtons);
    showHistoryButtons();
    ribbon->addGroups(
        tr("Home"),
        {{tr("File"), QList<QWidget *>{button(tr("Open"), tr("Open a PDF"), &MainWindow::openFile),
                                       button(tr("Save a Copy"), tr("Download the PDF"),
                                              &MainWindow::saveCopy)} +
                          historyButtons + QList<QWidget *>{Ribbon::button(commands->deletePdf)}}});

    pageBox = new QSpinBox;
    // The selected document's page count raises the maximum.
    pageBox->setRange(1, 1);
    pageBox->setPrefix(tr("p."));
    pageBox->setToolTip(tr("Target page"));
    pageBox->setAccessibleName(tr("Target page"));
    // The reverse of showPageRange(): entering 3 sets the cursor to page 2.
    connect(pageBox, &QSpinBox::valueChanged, this,
            [this](int value) { cursor->setPage(value - 1); });
    ribbon->addGroups(tr("Organize"),
                      {{tr("Page"),
                        {pageBox, Ribbon::button(commands->rotate),
                         Ribbon::button(commands->deletePage), Ribbon::button(commands->pageUp),
                         Ribbon::button(commands->pageDown), Ribbon::button(commands->split)}},
                       {tr("Document"),
                        {button(tr("Merge"), tr("Append another PDF"), &MainWindow::mergeFile),
                         Ribbon::button(commands->compress)}}});

    ribbon->addGroups(tr("Comment"),
                      {{tr("Annotate"),
                        {Ribbon::button(commands->addText),
                         button(tr("Add Image"), tr("Insert an image on the target page"),
                                &MainWindow::addImage)}}});
    ribbon->addGroups(
        tr("Protect"),
        {{tr("Secure"), {Ribbon::button(commands->protect), Ribbon::button(commands->watermark)}},
         {tr("Redact (target page)"), {Ribbon::button(commands->redact)}}});

    // Wrapped in lambdas because a button click can't supply the three arguments of convert().
    const auto toWord = [this] {
        convert(QStringLiteral("docx"), tr("Word (*.docx)"), QStringLiteral("docx"));
    };
    const auto toText = [this] {
        convert(QStringLiteral("txt"), tr("Text (*.txt)"), QStringLiteral("txt"));
    };
    ribbon->addGroups(
        tr("Convert"),
        {{tr("Export"),
          {button(tr("To Word"), tr("Export to .docx"), toWord),
           button(tr("To Text"), tr("Export to .txt"), toText),
           button(tr("View Text"), tr("Show extracted text"), &MainWindow::viewText)}}});
    return ribbon;
}

// Acts on the document that is current at the time of the call. A caller that has waited for a
// dialog should pass the id it noted earlier to the other overload.
void MainWindow::op(const QString &name, const QByteArray &body)
{
    op(selId(), DocumentApi::Edit{name, body});
}

void MainWindow::op(const QString &id, const DocumentApi::Edit &edit)
{
    commands->run(id, edit);
}

void MainWindow::movePage(int delta)
{
    commands->movePage(delta);
}

void MainWindow::openFile()
{
    transfers->openFile();
}

void MainWindow::mergeFile()
{
    transfers->mergeFile();
}

void MainWindow::addImage()
{
    transfers->addImage();
}

void MainWindow::convert(const QString &format, const QString &filter, const QString &extension)
{
    transfers->convert(format, filter, extension);
}

void MainWindow::saveCopy()
{
    transfers->saveCopy();
}

void MainWindow::viewText()
{
    transfers->viewText();
}

// The returned paths are not needed yet; dropEvent() asks for them again and uploads them one by
// one.
void MainWindow::dragEnterEvent(QDragEnterEvent *event)
{
    FileTransfers::acceptPdfFiles(event);
}

void MainWindow::dropEvent(QDropEvent *event)
{
    for (const QString &path : FileTransfers::acceptPdfFiles(event))
        transfers->uploadPdf(path);
}
