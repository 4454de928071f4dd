#pragma once

#include "apiclient.h"
#include "documentapi.h"

#include <QFileDialog>
#include <QObject>

#include <functional>

class CommandRunner;
class DocumentCursor;
class LiveAccount;
class PagePreview;
class QDropEvent;
class QRect;
class StatusLine;
class TransferMeter;

// The commands that move files between the disk and the service: uploads (a new PDF, a merge, an
// image added to a page), downloads (a copy, a conversion) and the extracted text. Uploads that
// change a document run as commands of the command runner; every transfer shows its progress in
// the transfer meter.
class FileTransfers : public QObject {
    Q_OBJECT
public:
    // Asks for a file to open or save (empty path: cancelled).
    using FileDialog =
        std::function<QString(QFileDialog::AcceptMode mode, QWidget *parent, const QString &title,
                              const QString &proposedName, const QString &filter)>;
    static QString runFileDialog(QFileDialog::AcceptMode mode, QWidget *parent,
                                 const QString &title, const QString &proposedName,
                                 const QString &filter);

    // What the transfers read and show: the window is the parent of their dialogs.
    struct Views {
        QWidget *window = nullptr;
        StatusLine *status = nullptr;
        TransferMeter *meter = nullptr;
        DocumentCursor *cursor = nullptr;
        PagePreview *preview = nullptr;
    };
    FileTransfers(DocumentApi documents, CommandRunner *runner, LiveAccount *account,
                  const Views &views, FileDialog askForFile);

    void openFile();
    void uploadPdf(const QString &path);
    void mergeFile();
    void addImage();
    void convert(const QString &format, const QString &filter, const QString &extension);
    void saveCopy();
    void viewText();

    // Takes a drop that holds readable PDF files as a copy, and gives their paths; other drops
    // are ignored. A file that is uploaded stays where it was: taken as a move, it could be
    // deleted by the file manager it came from.
    static QStringList acceptPdfFiles(QDropEvent *event);

private:
    // Sends the opened file as the upload, merge or image it is, under its name.
    using FileSender =
        std::function<ApiCall *(FileBody *file, const QString &fileName, ApiClient::Handler done)>;
    // documentId: the document the upload changes (merge, add image); empty for a new one.
    void upload(const QString &path, const QString &documentId, const FileSender &send,
                const QString &busyText, const QString &doneText, const QString &failedText);
    ApiClient::Handler downloadHandler(const QString &doneText, const QString &failedText);
    // The current document's id; empty, with a hint shown, when there is none.
    QString documentId() const;
    // Where "Add Image" puts the picture: the first box drawn on the page, else a fixed place.
    QRect imageBox() const;

    DocumentApi documents;
    CommandRunner *runner;
    LiveAccount *account;
    Views views;
    FileDialog askForFile;
};
