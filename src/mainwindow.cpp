#include "mainwindow.h"

#include "apiclient.h"
#include "profilemenu.h"
#include "session.h"
#include "versionhistory.h"

#include <QHeaderView>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPixmap>
#include <QProgressBar>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTableWidget>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

MainWindow::MainWindow(QWidget *parent) : QMainWindow(parent), client(new ApiClient(this))
{
    setWindowTitle(tr("Corvane PDF"));
    resize(1040, 680);
    setAcceptDrops(true);
    history = new VersionHistory(client, this);

    QToolBar *bar = addToolBar(tr("Main"));
    bar->addWidget(new QLabel(tr(" Corvane PDF   ")));
    QAction *openPdf = bar->addAction(tr("Open PDF..."));
    openPdf->setShortcuts(QKeySequence::Open);
    connect(openPdf, &QAction::triggered, this, &MainWindow::openFile);
    QAction *reload = bar->addAction(tr("Refresh"));
    reload->setShortcuts(QKeySequence::Refresh);
    connect(reload, &QAction::triggered, this, [this] {
        failureShown = false;
        refresh();
    });
    status = new QLabel;
    bar->addWidget(status);
    transferBar = new QProgressBar;
    transferBar->setMaximumWidth(120);
    transferBar->setTextVisible(false);
    transferBarAction = bar->addWidget(transferBar);
    transferBarAction->setVisible(false);
    cancelTransfersAction = bar->addAction(tr("Cancel"));
    cancelTransfersAction->setToolTip(tr("Cancel the running uploads and downloads"));
    cancelTransfersAction->setVisible(false);
    connect(cancelTransfersAction, &QAction::triggered, this, &MainWindow::cancelTransfers);
    bar->addWidget(
        ProfileMenu::makeButton(this, client, QStringLiteral("PDF"), QStringLiteral("pdf"),
                                QStringLiteral("0.3.4"), [this](const QJsonObject &account) {
                                    history->setOffered(VersionHistory::isOffered(account));
                                    learnUploadLimit(account);
                                }));

    table = new QTableWidget(0, 3, this);
    table->setHorizontalHeaderLabels({tr("Name"), tr("Pages"), tr("Modified")});
    table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);

    search = new QLineEdit;
    search->setPlaceholderText(tr("Find documents"));
    search->setClearButtonEnabled(true);
    connect(search, &QLineEdit::textChanged, this, &MainWindow::applySearch);
    emptyNote = new QLabel;
    emptyNote->setAlignment(Qt::AlignCenter);
    tableArea = new QStackedWidget;
    tableArea->addWidget(table);
    tableArea->addWidget(emptyNote);

    preview = new QLabel(tr("Select a PDF to preview its pages"));
    preview->setAlignment(Qt::AlignCenter);
    preview->setMinimumHeight(kPreviewHeight);
    preview->setStyleSheet(QStringLiteral("background:#e9ebee;color:#666;"));
    auto *previewArea = new QScrollArea;
    previewArea->setWidget(preview);
    previewArea->setWidgetResizable(true);

    thumbs = new QListWidget;
    thumbs->setViewMode(QListView::IconMode);
    thumbs->setFlow(QListView::LeftToRight);
    thumbs->setWrapping(false);
    thumbs->setIconSize(QSize(90, 120));
    thumbs->setFixedHeight(150);
    thumbs->setStyleSheet(QStringLiteral("background:#f5f6f8;"));
    connect(thumbs, &QListWidget::currentRowChanged, this, [this](int row) {
        if (row < 0 || !pageBox || pageBox->value() == row + 1)
            return;
        pageBox->setValue(row + 1);
    });

    auto *central = new QWidget(this);
    auto *column = new QVBoxLayout(central);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(buildRibbon(), 0);
    column->addWidget(previewArea, 3);
    column->addWidget(thumbs, 0);
    column->addWidget(search, 0);
    column->addWidget(tableArea, 2);
    setCentralWidget(central);

    connect(table, &QTableWidget::currentCellChanged, this, [this] {
        failureShown = false;
        loadThumbs();
        loadPreview();
    });

    refresh();
}

MainWindow::~MainWindow() = default;

void MainWindow::learnUploadLimit(const QJsonObject &account)
{
    const QJsonValue limit =
        account.value(QStringLiteral("limits")).toObject().value(QStringLiteral("upload_bytes"));
    uploadLimit = limit.isDouble() && limit.toDouble() >= 0 ? qint64(limit.toDouble()) : -1;
}

namespace {

// The name cell also holds the document's id and the page count the list reply gave.
constexpr int kIdRole = Qt::UserRole;
constexpr int kPagesRole = Qt::UserRole + 1;

} // namespace

void MainWindow::refresh()
{
    reload(Reload::ListOnly);
}

void MainWindow::reload(Reload what)
{
    client->askAnew(ApiClient::Question::List);
    ApiClient::Request request;
    request.url = ApiClient::url(QStringLiteral("/api/pdf/list"));
    request.question = ApiClient::Question::List;
    client->send(request, this, [this, what](const ApiResult &result) {
        if (!result.ok || !showDocuments(result.body, what))
            showFailure(tr("  The list could not be loaded"));
    });
}

bool MainWindow::showDocuments(const QByteArray &listReply, Reload what)
{
    const QJsonValue list =
        QJsonDocument::fromJson(listReply).object().value(QStringLiteral("pdfs"));
    if (!list.isArray())
        return false;
    const QJsonArray pdfs = list.toArray();
    const int row = table->currentRow();
    const QString selected = row < 0 ? QString() : idOfRow(row);
    {
        // The selection is restored below; clearing the table must not look like a new one.
        const QSignalBlocker blocker(table);
        table->setRowCount(0);
        for (const QJsonValue &element : pdfs) {
            const QJsonObject pdf = element.toObject();
            const int row = table->rowCount();
            table->insertRow(row);

            const int pages = pdf.value(QStringLiteral("pages")).toInt();
            auto *name = new QTableWidgetItem(pdf.value(QStringLiteral("title")).toString());
            name->setData(kIdRole, pdf.value(QStringLiteral("id")).toString());
            name->setData(kPagesRole, pages);
            table->setItem(row, 0, name);
            table->setItem(row, 1, new QTableWidgetItem(QString::number(pages)));
            table->setItem(
                row, 2,
                new QTableWidgetItem(pdf.value(QStringLiteral("modified")).toString().left(10)));
        }
    }
    if (!failureShown)
        status->setText(tr("  %n PDF(s)", nullptr, int(pdfs.size())));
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
        const QTableWidgetItem *name = table->item(row, 0);
        const bool matches = name && name->text().contains(wanted, Qt::CaseInsensitive);
        table->setRowHidden(row, !matches);
        shown += matches;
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
    const int pages = pagesOfRow(found);
    bool pageMoved = false;
    if (pageBox && pages > 0 && pageBox->value() > pages) {
        const QSignalBlocker boxBlocker(pageBox);
        pageBox->setValue(std::min(pages, kLastPage));
        pageMoved = true;
    }
    if (what == Reload::ListAndPages)
        loadThumbs();
    if (what == Reload::ListAndPages || pageMoved)
        loadPreview();
}

void MainWindow::clearPages()
{
    history->follow(QString());
    client->askAnew(ApiClient::Question::Thumbnails);
    client->askAnew(ApiClient::Question::Preview);
    if (thumbs) {
        const QSignalBlocker blocker(thumbs);
        thumbs->clear();
    }
    if (preview) {
        preview->setText(tr("Select a PDF to preview its pages"));
        preview->setMinimumHeight(kPreviewHeight);
    }
}

QString MainWindow::idOfRow(int row) const
{
    const QTableWidgetItem *name = table->item(row, 0);
    return name ? name->data(kIdRole).toString() : QString();
}

int MainWindow::pagesOfRow(int row) const
{
    const QTableWidgetItem *name = table->item(row, 0);
    return name ? name->data(kPagesRole).toInt() : 0;
}

void MainWindow::showStatus(const QString &text)
{
    failureShown = false;
    status->setText(text);
}

void MainWindow::showFailure(const QString &text)
{
    failureShown = true;
    status->setText(text);
}

QString MainWindow::selId() const
{
    const int row = table->currentRow();
    if (row < 0) {
        status->setText(tr("  Select a PDF"));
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
    if (row < 0 || !thumbs)
        return;
    const QString id = idOfRow(row);
    const int pages = std::min(pagesOfRow(row), kLastPage);
    // The strip is rebuilt whenever the document changes or another is chosen; so may its history.
    history->follow(id);

    // Neither the clearing nor the new items may move the target page.
    const QSignalBlocker blocker(thumbs);
    client->askAnew(ApiClient::Question::Thumbnails);
    thumbs->clear();
    for (int number = 1; number <= pages; ++number) {
        auto *item = new QListWidgetItem(tr("p.%1").arg(number));
        // The strip does not move its items when an icon arrives later, so each item takes its
        // full size now: the icon box and the caption, low enough to leave room for a scroll bar.
        item->setSizeHint(QSize(100, 132));
        thumbs->addItem(item);
        ApiClient::Request request;
        request.url = ApiClient::docUrl(id, QStringLiteral("/preview/%1?w=120").arg(number - 1));
        request.kind = ApiClient::Kind::Thumbnail;
        request.question = ApiClient::Question::Thumbnails;
        // Asking anew before the strip is cleared again keeps every item alive for its reply.
        client->send(request, this, [item](const ApiResult &result) {
            QPixmap picture;
            if (result.ok && picture.loadFromData(result.body))
                item->setIcon(QIcon(picture));
        });
    }
}

void MainWindow::loadPreview()
{
    const int row = table->currentRow();
    if (row < 0 || !preview)
        return;
    const int target = page();
    client->askAnew(ApiClient::Question::Preview);
    ApiClient::Request request;
    request.url = ApiClient::docUrl(idOfRow(row), QStringLiteral("/preview/%1?w=760").arg(target));
    request.question = ApiClient::Question::Preview;
    client->send(request, this, [this](const ApiResult &result) {
        if (!result.ok) {
            preview->setText(tr("Preview unavailable"));
            preview->setMinimumHeight(kPreviewHeight);
            return;
        }
        QPixmap picture;
        if (picture.loadFromData(result.body)) {
            preview->setPixmap(picture);
            // The scroll area sizes the label itself and never below its minimum height, so a
            // plain resize would not last; a taller page raises the minimum instead.
            preview->setMinimumHeight(std::max(kPreviewHeight, picture.height()));
        }
    });

    if (thumbs && thumbs->currentRow() != target && target < thumbs->count()) {
        const QSignalBlocker blocker(thumbs);
        thumbs->setCurrentRow(target);
    }
}
