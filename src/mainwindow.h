#pragma once

#include "apiclient.h"
#include "commandrunner.h"
#include "documentapi.h"
#include "pageimageloader.h"
#include "versionhistory.h"

#include <QFileDialog>
#include <QMainWindow>

#include <functional>

class ApiCall;
class ApiClient;
class DocumentCursor;
class DocumentSearch;
class Documents;
class FindBar;
class LiveAccount;
class PagePreview;
class PageStripModel;
class PageStripView;
class QLabel;
class StatusLine;
class TransferMeter;
class QLineEdit;
class QStackedWidget;
class QSpinBox;
class QSplitter;
class QTableWidget;
class QRect;
class QUrl;

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    // Reloads the list; the selected document and the target page stay as they are.
    void refresh();
    QString selId() const;
    int page() const;
    QString base() const;
    ApiClient *api() const { return client; }

    void loadThumbs();
    void loadPreview();

    // Document operations: the operation request, page moves and the commands of the ribbon's
    // Organize, Comment and Protect tabs that change a stored PDF without an upload.
    void op(const QString &name, const QByteArray &body);
    void op(const QString &id, const DocumentApi::Edit &edit);
    void movePage(int delta);
    // Rotate, Delete Pg and Split act on the pages selected in the strip, or on the target page.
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

    // The service's version history, when it keeps one: a step back or forward, and the list of
    // kept states to restore one from.
    void undo();
    void redo();
    void showHistory();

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
    // True when nothing is lost by going on, or the user agreed to lose the earlier versions.
    bool confirmsHistoryLoss();
    void runHistoryStep(const std::optional<VersionHistory::Step> &step);

    // What the list reply leads to besides the table: after an edit the selected document's
    // strip and preview are rebuilt from the new list, so that its page count is current.
    enum class Reload { ListOnly, ListAndPages };
    QWidget *buildRibbon();
    void reload(Reload what);
    bool showDocuments(const QByteArray &listReply, Reload what);
    void fillTable();
    // The current document as the new list names it, or none when the list lost it.
    void keepDocument(Reload what);
    void showCursorRow();
    // A command that may have changed the document has ended, whatever its outcome (a failed or
    // lost reply may hide an edit that was made): its pictures are asked for again, with their
    // ETags where known, and the list reloaded.
    void reloadAfterChange(const QString &documentId);
    void clearPages();
    // Hides the rows whose name does not hold the search text; with no row left, the table area
    // says why.
    void applySearch();
    // The preview, the strip and the list area, in one splitter.
    void buildPageViews(QWidget *listArea);
    // The page box shows the target page among the document's pages.
    void showPageRange();
    // The search inside documents and the find bar, offered when the service searches; gives
    // the preview with the bar above it.
    QWidget *buildFinding(PagePreview *pagePreview);
    void offerFinding(bool offered);
    // The find bar's hits on the page shown, and the strip's marks.
    void showFindMarks(int shownPage);

    // The current document as the list named it; an empty id with none.
    PageImageLoader::Document shownDocument() const;
    // "Page 3 of 12", for the preview's accessible name.
    QString pageName(int page) const;

    // Page work on the strip's selection.
    QList<int> selectedPages() const;
    void reorderPages(const QList<int> &order);
    void showPageMenu(const QList<int> &rows, const QPoint &globalPos);
    void deletePages(const QList<int> &pages, bool askFirst);
    // The request of an edit, as a step of a command.
    CommandRunner::Step editStep(const QString &id, const DocumentApi::Edit &edit);
    // "  rotate...", "  rotate done", "  rotate failed".
    static CommandRunner::Texts commandTexts(const QString &name);
    // One request per page, one after another; stops at the first failure.
    void runPageSteps(const QString &id, const QList<int> &pages,
                      const std::function<DocumentApi::Edit(int page)> &editOf);

    // What a command acts on, taken when it starts: a dialog may stay open across a reload.
    struct Target {
        QString id;
        int page = 0;
    };
    Target currentTarget() const;
    // Says "  Select a PDF" when the command started without a document.
    bool isTargetMissing(const Target &target) const;

    static QString runFileDialog(QFileDialog::AcceptMode mode, QWidget *parent,
                                 const QString &title, const QString &proposedName,
                                 const QString &filter);
    void uploadPdf(const QString &path);
    // Sends the opened file as the upload, merge or image it is, under its name.
    using FileSender =
        std::function<ApiCall *(FileBody *file, const QString &fileName, ApiClient::Handler done)>;
    // documentId: the document the upload changes (merge, add image); empty for a new one.
    void upload(const QString &path, const QString &documentId, const FileSender &send,
                const QString &busyText, const QString &doneText, const QString &failedText);
    ApiClient::Handler downloadHandler(const QString &doneText, const QString &failedText);
    // Shows the download's progress beside the status line.
    void download(ApiCall *call);
    void sendRedaction(const Target &target, const QList<QRectF> &boxes);
    // Where "Add Image" puts the picture: the first box drawn on the page, else a fixed place.
    QRect imageBox() const;

    ApiClient *client = nullptr;
    DocumentApi documents;
    PageImageLoader *pictures = nullptr;
    // The documents of the last list; the table shows them. The "Pages" cell can be edited and
    // is never read.
    Documents *listed = nullptr;
    DocumentCursor *cursor = nullptr;
    CommandRunner *runner = nullptr;
    // Rotate, Delete Pg and Split, on the ribbon and in the strip's context menu.
    QList<QAction *> pageActions;
    QTableWidget *table = nullptr;
    QLineEdit *search = nullptr;
    QStackedWidget *tableArea = nullptr;
    QLabel *emptyNote = nullptr;
    StatusLine *status = nullptr;
    QSpinBox *pageBox = nullptr;
    PagePreview *preview = nullptr;
    PageStripModel *stripModel = nullptr;
    PageStripView *strip = nullptr;
    QSplitter *splitter = nullptr;
    VersionHistory *history = nullptr;
    TransferMeter *transfers = nullptr;
    LiveAccount *account = nullptr;
    DocumentSearch *contentSearch = nullptr;
    FindBar *findBar = nullptr;
};
