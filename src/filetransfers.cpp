/*
 * Moves files between the disk and the service. New PDFs, merges and images share upload(), which
 * opens the file, checks its size against the account's limit and gives the command runner a
 * sender; the commands differ in that sender and in their texts. Exports and copies call the
 * document service directly and share one completion handler, while extracted text opens in a
 * window of its own. Commands on a document take its id before a file dialog opens, so a change of
 * the current document meanwhile does not redirect them.
 */
#include "filetransfers.h"

#include "account.h"
#include "commandrunner.h"
#include "documents.h"
#include "pagepreview.h"
#include "statusline.h"
#include "transfermeter.h"

#include <QDialog>
#include <QDropEvent>
#include <QFileInfo>
#include <QLocale>
#include <QMimeData>
#include <QTextEdit>
#include <QVBoxLayout>

#include <utility>

namespace {

// A size as the status line names it: exact where it is a whole number of its unit.
QString sizeText(qint64 bytes)
{
    // Finds the largest unit the size reaches, going no further than 1024 * 1024 * 1024. For
    // 26214400 bytes the unit becomes 1048576 and nothing remains, so no decimal is shown: 25 MB.
    // For 1572864 bytes the unit is the same but 524288 remain, so one decimal is shown: 1.5 MB,
    // with the separator of the locale.
    qint64 unit = 1;
    while (unit < (qint64(1) << 30) && bytes >= unit * 1024)
        unit *= 1024;
    return QLocale().formattedDataSize(bytes, bytes % unit == 0 ? 0 : 1,
                                       QLocale::DataSizeTraditionalFormat);
}

// The readable PDF files among the dropped URLs; folders, other files and addresses that are no
// local files are left out.
QStringList pdfFilesIn(const QMimeData *data)
{
    QStringList paths;
    for (const QUrl &url : data->urls()) {
        // A URL that is no local file gives an empty path here, and isFile() is false for that as
        // it is for a folder.
        const QFileInfo file(url.toLocalFile());
        if (file.isFile() && file.isReadable() &&
            file.suffix().compare(QLatin1String("pdf"), Qt::CaseInsensitive) == 0)
            paths.append(file.filePath());
    }
    return paths;
}

void showExtractedText(QWidget *parent, const QString &text)
{
    // The window is shown without blocking and deletes itself when closed. No pointer to it is
    // kept, so several texts can be open side by side.
    auto *window = new QDialog(parent);
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(FileTransfers::tr("Extracted text"));
    window->resize(620, 560);
    auto *textBox = new QTextEdit;
    textBox->setReadOnly(true);
    textBox->setPlainText(text);
    auto *layout = new QVBoxLayout(window);
    layout->addWidget(textBox);
    window->show();
}

} // namespace

// The window becomes the parent and so deletes this object with itself. The file dialog comes in
// as a function, so a caller can pass runFileDialog() or one that answers without showing
// anything.
FileTransfers::FileTransfers(DocumentApi documents, CommandRunner *runner, LiveAccount *account,
                             const Views &views, FileDialog askForFile)
    : QObject(views.window), documents(documents), runner(runner), account(account), views(views),
      askForFile(std::move(askForFile))
{}

QString FileTransfers::runFileDialog(QFileDialog::AcceptMode mode, QWidget *parent,
                                     const QString &title, const QString &proposedName,
                                     const QString &filter)
{
    if (mode == QFileDialog::AcceptSave)
        return QFileDialog::getSaveFileName(parent, title, proposedName, filter);
    return QFileDialog::getOpenFileName(parent, title, proposedName, filter);
}

QStringList FileTransfers::acceptPdfFiles(QDropEvent *event)
{
    // A source that does not allow copying is treated like a drop without PDF files.
    const QStringList paths = event->possibleActions().testFlag(Qt::CopyAction)
                                  ? pdfFilesIn(event->mimeData())
                                  : QStringList();
    if (paths.isEmpty()) {
        event->ignore();
        return paths;
    }
    // The proposed action may be a move, so the copy is set by hand and followed by accept();
    // acceptProposedAction() would put the proposed one back.
    event->setDropAction(Qt::CopyAction);
    event->accept();
    return paths;
}

QString FileTransfers::documentId() const
{
    return runner->documentOf(*views.cursor);
}

void FileTransfers::openFile()
{
    const QString path = askForFile(QFileDialog::AcceptOpen, views.window, tr("Open PDF"),
                                    QString(), tr("PDF (*.pdf)"));
    if (!path.isEmpty())
        uploadPdf(path);
}

void FileTransfers::uploadPdf(const QString &path)
{
    upload(
        path, QString(),
        [this](FileBody *file, const QString &name, ApiClient::Handler done) {
            return documents.upload(file, name, this, std::move(done));
        },
        tr("  Uploading..."), tr("  Uploaded"), tr("  Upload failed"));
}

void FileTransfers::mergeFile()
{
    const QString id = documentId();
    if (id.isEmpty())
        return;
    const QString path = askForFile(QFileDialog::AcceptOpen, views.window, tr("Merge PDF"),
                                    QString(), tr("PDF (*.pdf)"));
    if (path.isEmpty())
        return;
    upload(
        path, id,
        [this, id](FileBody *file, const QString &name, ApiClient::Handler done) {
            return documents.merge(id, file, name, this, std::move(done));
        },
        tr("  Merging..."), tr("  Merged"), tr("  Merge failed"));
}

QRect FileTransfers::imageBox() const
{
    const QList<QRectF> boxes = views.preview->boxesInPoints();
    // With no box drawn, the picture goes to x 72 and y 72, 240 wide and 180 high, in points like
    // the drawn boxes.
    return boxes.isEmpty() ? QRect(72, 72, 240, 180) : DocumentApi::wholePoints(boxes.first());
}

void FileTransfers::addImage()
{
    // What it acts on is taken before the dialog: a reload may come while it is open.
    const QString id = documentId();
    const int page = views.cursor->page();
    const QRect box = imageBox();
    if (id.isEmpty())
        return;
    const QString path = askForFile(QFileDialog::AcceptOpen, views.window, tr("Insert Image"),
                                    QString(), tr("Images (*.png *.jpg *.jpeg *.bmp)"));
    if (path.isEmpty())
        return;
    upload(
        path, id,
        [this, id, page, box](FileBody *file, const QString &name, ApiClient::Handler done) {
            return documents.addImage(id, page, box, file, name, this, std::move(done));
        },
        tr("  Adding image..."), tr("  Image added"), tr("  Add-image failed"));
}

void FileTransfers::upload(const QString &path, const QString &documentId, const FileSender &send,
                           const QString &busyText, const QString &doneText,
                           const QString &failedText)
{
    // A file that cannot be read goes nowhere; the dialog already showed what was chosen.
    auto *file = new FileBody(path);
    // Until it is handed to the sender the file belongs to this method, so each early return from
    // here on has to delete it.
    if (!file->open()) {
        delete file;
        return;
    }
    // Until the account is read, and where it names no limit (-1), every file is sent.
    const qint64 uploadLimit = account->isRead() ? account->account().uploadLimit : -1;
    // A file of exactly the limit is sent; with a limit of 26214400 bytes, one of 26214401 is
    // refused before a request is made. A limit of 0 counts as a limit and refuses every file that
    // is not empty.
    if (uploadLimit >= 0 && file->size() > uploadLimit) {
        delete file;
        views.status->showFailure(tr("  Too large to send: the service accepts files up to %1")
                                      .arg(sizeText(uploadLimit)));
        return;
    }

    // The wrapper binds the file and its name, so the runner has only to supply its completion
    // handler. The sender is captured by copy, because the reference is good only during this
    // method. The name loses its folders: a path ending in scans/a.pdf is sent as a.pdf.
    ApiCall *call = runner->run(
        documentId,
        [send, file, name = QFileInfo(path).fileName()](ApiClient::Handler done) {
            return send(file, name, std::move(done));
        },
        {busyText, doneText, failedText},
        [this, failedText](const ApiResult &result) {
            // The runner has the texts for the usual outcomes. This handler adds the reason in one
            // case, as in "  Merge failed: the file changed while it was sent".
            if (result.fileError == ApiResult::FileError::Changed)
                views.status->showFailure(
                    tr("%1: the file changed while it was sent").arg(failedText));
        });
    // The meter is told which signal to follow: uploads report uploadProgress, exports and copies
    // downloadProgress.
    views.meter->track(call, &ApiCall::uploadProgress);
}

void FileTransfers::convert(const QString &format, const QString &filter, const QString &extension)
{
    const QString id = documentId();
    if (id.isEmpty())
        return;
    // The extension only shapes the proposed name, so "docx" proposes "document.docx"; the user
    // may choose another.
    const QString path = askForFile(QFileDialog::AcceptSave, views.window, tr("Export"),
                                    tr("document.%1").arg(extension), filter);
    if (path.isEmpty())
        return;
    // Set before the request is made, so that the handler's final text comes after it and is not
    // overwritten.
    views.status->showProgress(tr("  Converting..."));
    views.meter->track(documents.convert(id, format, path, this,
                                         downloadHandler(tr("  Exported"), tr("  Export failed"))),
                       &ApiCall::downloadProgress);
}

void FileTransfers::saveCopy()
{
    const QString id = documentId();
    if (id.isEmpty())
        return;
    const QString path = askForFile(QFileDialog::AcceptSave, views.window, tr("Save a Copy"),
                                    tr("document.pdf"), tr("PDF (*.pdf)"));
    if (path.isEmpty())
        return;
    // No progress text is set for a copy: the meter shows the progress, and the handler writes the
    // first text of this command when the call ends.
    views.meter->track(
        documents.file(id, path, this, downloadHandler(tr("  Saved a copy"), tr("  Save failed"))),
        &ApiCall::downloadProgress);
}

ApiClient::Handler FileTransfers::downloadHandler(const QString &doneText,
                                                  const QString &failedText)
{
    // The texts are captured by copy, since the handler may run after the command that passed them
    // has returned.
    return [this, doneText, failedText](const ApiResult &result) {
        if (result.ok)
            views.status->showProgress(doneText);
        else
            views.status->showFailure(failedText);
    };
}

void FileTransfers::viewText()
{
    const QString id = documentId();
    if (id.isEmpty())
        return;
    // Clears the way on the status line before asking, as success writes nothing there: the text
    // window itself is the result.
    views.status->startOver();
    documents.text(id, this, [this](const ApiResult &result) {
        if (!result.ok) {
            views.status->showFailure(tr("  View text failed"));
            return;
        }
        showExtractedText(views.window, DocumentApi::textIn(result));
    });
}
