#include "mainwindow.h"

#include "profilemenu.h"
#include "session.h"

#include <QHeaderView>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QListWidget>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPixmap>
#include <QProgressBar>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTableWidget>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

MainWindow::MainWindow(QWidget *parent) : QMainWindow(parent), net(new QNetworkAccessManager(this))
{
    setWindowTitle(tr("Corvane PDF"));
    resize(1040, 680);
    setAcceptDrops(true);

    QToolBar *bar = addToolBar(tr("Main"));
    bar->addWidget(new QLabel(tr(" Corvane PDF   ")));
    QAction *openPdf = bar->addAction(tr("Open PDF..."));
    openPdf->setShortcuts(QKeySequence::Open);
    connect(openPdf, &QAction::triggered, this, &MainWindow::openFile);
    QAction *reload = bar->addAction(tr("Refresh"));
    reload->setShortcuts(QKeySequence::Refresh);
    connect(reload, &QAction::triggered, this, &MainWindow::refresh);
    status = new QLabel;
    bar->addWidget(status);
    transferBar = new QProgressBar;
    transferBar->setMaximumWidth(120);
    transferBar->setTextVisible(false);
    transferBarAction = bar->addWidget(transferBar);
    transferBarAction->setVisible(false);
    bar->addWidget(ProfileMenu::makeButton(this, QStringLiteral("PDF"), QStringLiteral("pdf"),
                                           QStringLiteral("0.3.4")));

    table = new QTableWidget(0, 3, this);
    table->setHorizontalHeaderLabels({tr("Name"), tr("Pages"), tr("Modified")});
    table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);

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
    column->addWidget(table, 2);
    setCentralWidget(central);

    connect(table, &QTableWidget::currentCellChanged, this, [this] {
        loadThumbs();
        loadPreview();
    });

    refresh();
}

MainWindow::~MainWindow() = default;

void MainWindow::refresh()
{
    QNetworkReply *reply = net->get(
        Session::authReq(QUrl(base() + QStringLiteral("/api/pdf/list"), QUrl::TolerantMode)));
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        const QByteArray body = reply->readAll();
        reply->deleteLater();
        showDocuments(body);
    });
}

void MainWindow::showDocuments(const QByteArray &listReply)
{
    const QJsonArray pdfs =
        QJsonDocument::fromJson(listReply).object().value(QStringLiteral("pdfs")).toArray();
    table->setRowCount(0);
    for (const QJsonValue &element : pdfs) {
        const QJsonObject pdf = element.toObject();
        const int row = table->rowCount();
        table->insertRow(row);

        auto *name = new QTableWidgetItem(pdf.value(QStringLiteral("title")).toString());
        name->setData(Qt::UserRole, pdf.value(QStringLiteral("id")).toString());
        table->setItem(row, 0, name);
        table->setItem(
            row, 1,
            new QTableWidgetItem(QString::number(pdf.value(QStringLiteral("pages")).toInt())));
        table->setItem(
            row, 2,
            new QTableWidgetItem(pdf.value(QStringLiteral("modified")).toString().left(10)));
    }
    status->setText(tr("  %n PDF(s)", nullptr, int(pdfs.size())));
}

QString MainWindow::idOfRow(int row) const
{
    const QTableWidgetItem *name = table->item(row, 0);
    return name ? name->data(Qt::UserRole).toString() : QString();
}

int MainWindow::pagesOfRow(int row) const
{
    const QTableWidgetItem *pagesCell = table->item(row, 1);
    return pagesCell ? pagesCell->text().toInt() : 0;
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

int MainWindow::page() const
{
    return pageBox ? pageBox->value() - 1 : 0;
}

QString MainWindow::base() const
{
    return Session::apiBase();
}

QUrl MainWindow::docUrl(const QString &id, const QString &tail) const
{
    // Percent-encoding cannot hide a dot segment: "%2E%2E" means ".." to every URL normaliser.
    if (id.isEmpty() || id == QLatin1String(".") || id == QLatin1String(".."))
        return QUrl();
    return QUrl(base() + QStringLiteral("/api/pdf/") +
                    QString::fromLatin1(QUrl::toPercentEncoding(id)) + tail,
                QUrl::TolerantMode);
}

void MainWindow::dropThumbRequests()
{
    // Aborting finishes each reply at once; its handler then finds it gone from the set and
    // only releases it.
    for (QNetworkReply *reply : std::exchange(thumbRequests, {}))
        reply->abort();
}

void MainWindow::loadThumbs()
{
    const int row = table->currentRow();
    if (row < 0 || !thumbs)
        return;
    const QString id = idOfRow(row);
    const int pages = std::min(pagesOfRow(row), kLastPage);

    // Neither the clearing nor the new items may move the target page.
    const QSignalBlocker blocker(thumbs);
    dropThumbRequests();
    thumbs->clear();
    for (int number = 1; number <= pages; ++number) {
        auto *item = new QListWidgetItem(tr("p.%1").arg(number));
        // The strip does not move its items when an icon arrives later, so each item takes its
        // full size now: the icon box and the caption, low enough to leave room for a scroll bar.
        item->setSizeHint(QSize(100, 132));
        thumbs->addItem(item);
        QNetworkReply *reply = net->get(
            Session::authReq(docUrl(id, QStringLiteral("/preview/%1?w=120").arg(number - 1))));
        thumbRequests.insert(reply);
        connect(reply, &QNetworkReply::finished, this, [this, reply, item] {
            const bool itemAlive = thumbRequests.remove(reply);
            QPixmap picture;
            if (itemAlive && reply->error() == QNetworkReply::NoError &&
                picture.loadFromData(reply->readAll()))
                item->setIcon(QIcon(picture));
            reply->deleteLater();
        });
    }
}

void MainWindow::loadPreview()
{
    const int row = table->currentRow();
    if (row < 0 || !preview)
        return;
    const int target = page();
    QNetworkReply *reply = net->get(
        Session::authReq(docUrl(idOfRow(row), QStringLiteral("/preview/%1?w=760").arg(target))));
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        const bool failed = reply->error() != QNetworkReply::NoError;
        const QByteArray body = reply->readAll();
        reply->deleteLater();
        if (failed) {
            preview->setText(tr("Preview unavailable"));
            preview->setMinimumHeight(kPreviewHeight);
            return;
        }
        QPixmap picture;
        if (picture.loadFromData(body)) {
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
