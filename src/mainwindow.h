#pragma once

#include <QFileDialog>
#include <QMainWindow>
#include <QSet>

#include <functional>

class QLabel;
class QListWidget;
class QNetworkAccessManager;
class QNetworkReply;
class QProgressBar;
class QSpinBox;
class QTableWidget;
class QUrl;

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    void refresh();
    QString selId() const;
    int page() const;
    QString base() const;
    // base() + "/api/pdf/" + id + tail, the id encoded as exactly one path segment. An id that
    // cannot be one (empty, "." or "..") gives an empty URL, whose request fails without being
    // sent.
    QUrl docUrl(const QString &id, const QString &tail = QString()) const;

    void loadThumbs();
    void loadPreview();

    // Document operations: the operation request, page moves and the commands of the ribbon's
    // Organize, Comment and Protect tabs that change a stored PDF without an upload.
    void op(const QString &name, const QByteArray &body);
    void movePage(int delta);
    void rotatePage();
    void deletePage();
    void splitPage();
    void compress();
    void addText();
    void protect();
    void watermark();
    void redact();

    // File transfers: uploads, downloads, the extracted text and removal.
    void openFile();
    void mergeFile();
    void addImage();
    void convert(const QString &format, const QString &filter, const QString &extension);
    void saveCopy();
    void viewText();
    void deletePdf();

    // Every file dialog of the window goes through this (empty path: cancelled); tests replace it.
    using FileDialog =
        std::function<QString(QFileDialog::AcceptMode mode, QWidget *parent, const QString &title,
                              const QString &proposedName, const QString &filter)>;
    FileDialog askForFile = &MainWindow::runFileDialog;

protected:
    // PDF files dropped from the file manager are uploaded as "Open PDF..." uploads them.
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    // The target-page box goes no higher; thumbnails past it could never become the target.
    static constexpr int kLastPage = 9999;
    // The preview area is never lower than this, picture or text.
    static constexpr int kPreviewHeight = 300;

    QWidget *buildRibbon();
    void showDocuments(const QByteArray &listReply);
    QString idOfRow(int row) const;
    // The page count shown in the row's "Pages" cell; 0 when there is no such cell or it holds
    // no 32-bit integer.
    int pagesOfRow(int row) const;
    void dropThumbRequests();

    static QString runFileDialog(QFileDialog::AcceptMode mode, QWidget *parent,
                                 const QString &title, const QString &proposedName,
                                 const QString &filter);
    void uploadPdf(const QString &path);
    void upload(const QString &path, const QUrl &url, const QString &busyText,
                const QString &doneText, const QString &failedText);
    void download(const QUrl &url, const QString &path, const QString &doneText,
                  const QString &failedText);

    // Bytes of the running uploads and downloads; a transfer counts from when its size is known.
    struct TransferBytes {
        qint64 done = 0;
        qint64 total = 0;
    };
    using ProgressSignal = void (QNetworkReply::*)(qint64 done, qint64 total);
    void trackTransfer(QNetworkReply *reply, ProgressSignal progress);
    void showTransferProgress();

    QNetworkAccessManager *net = nullptr;
    QTableWidget *table = nullptr;
    QLabel *status = nullptr;
    QSpinBox *pageBox = nullptr;
    QLabel *preview = nullptr;
    QListWidget *thumbs = nullptr;
    QProgressBar *transferBar = nullptr;
    QAction *transferBarAction = nullptr; // a tool bar widget shows and hides through its action
    int runningTransfers = 0;
    TransferBytes transferBytes;
    // Thumbnail requests whose items are still in the strip.
    QSet<QNetworkReply *> thumbRequests;
};
