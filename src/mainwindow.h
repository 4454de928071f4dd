#pragma once

#include "apiclient.h"
#include "documentapi.h"
#include "filetransfers.h"
#include "pageimageloader.h"

#include <QMainWindow>

class ApiClient;
class CommandRunner;
class DocumentCommands;
class DocumentCursor;
class DocumentSearch;
class DocumentTable;
class Documents;
class FindBar;
class LiveAccount;
class PagePreview;
class PageStripModel;
class PageStripView;
class StatusLine;
class TransferMeter;
class QSpinBox;
class QSplitter;
class VersionHistory;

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

    // Edits that need no upload, and page moves: run by the document commands.
    void op(const QString &name, const QByteArray &body);
    void op(const QString &id, const DocumentApi::Edit &edit);
    void movePage(int delta);

    // File transfers: uploads, downloads and the extracted text.
    void openFile();
    void mergeFile();
    void addImage();
    void convert(const QString &format, const QString &filter, const QString &extension);
    void saveCopy();
    void viewText();

    // Every file dialog of the window goes through this (empty path: cancelled); tests replace it.
    using FileDialog = FileTransfers::FileDialog;
    FileDialog askForFile = &FileTransfers::runFileDialog;

protected:
    // PDF files dropped from the file manager are uploaded as "Open PDF..." uploads them.
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    // What the list reply leads to besides the table: after an edit the selected document's
    // strip and preview are rebuilt from the new list, so that its page count is current.
    enum class Reload { ListOnly, ListAndPages };
    QWidget *buildRibbon();
    void reload(Reload what);
    bool showDocuments(const QByteArray &listReply, Reload what);
    // The current document as the new list names it, or none when the list lost it.
    void keepDocument(Reload what);
    // A command that may have changed the document has ended, whatever its outcome (a failed or
    // lost reply may hide an edit that was made): its pictures are asked for again, with their
    // ETags where known, and the list reloaded.
    void reloadAfterChange(const QString &documentId);
    void clearPages();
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

    ApiClient *client = nullptr;
    DocumentApi documents;
    PageImageLoader *pictures = nullptr;
    // The documents of the last list, which the table shows.
    Documents *listed = nullptr;
    DocumentCursor *cursor = nullptr;
    CommandRunner *runner = nullptr;
    DocumentCommands *commands = nullptr;
    FileTransfers *transfers = nullptr;
    DocumentTable *list = nullptr;
    StatusLine *status = nullptr;
    QSpinBox *pageBox = nullptr;
    PagePreview *preview = nullptr;
    PageStripModel *stripModel = nullptr;
    PageStripView *strip = nullptr;
    QSplitter *splitter = nullptr;
    VersionHistory *history = nullptr;
    TransferMeter *meter = nullptr;
    LiveAccount *account = nullptr;
    DocumentSearch *contentSearch = nullptr;
    FindBar *findBar = nullptr;
};
