/*
 * Carries files from disk to the service and documents back for the main window's actions and file
 * drops. The sending actions choose a path and meet in upload(), which opens and measures the
 * file, hands it to the runner and tracks the call; convert() and saveCopy() give the target path
 * to the request and meet in download(). Ids and targets are read before a file dialog or question
 * opens, because those run the event loop and the selection may change meanwhile.
 */
#include "mainwindow.h"

#include "statusline.h"
#include "transfermeter.h"

#include "account.h"

#include "apiclient.h"
#include "versionhistory.h"

#include <QDialog>
#include <QDropEvent>
#include <QFileInfo>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QMimeData>
#include <QTextEdit>
#include <QVBoxLayout>

#include <utility>

namespace {

// A size as the status line names it: exact where it is a whole number of its unit.
QString sizeText(qint64 bytes)
{
    // The unit grows by 1024 while the size still fills the next one, and a decimal appears only
    // when the division leaves a rest. In an English locale 1536 bytes give unit 1024, rest 512
    // and "1.5 kB"; 104857600 divides evenly by 1048576 and gives "100 MB".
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
        // An address that is no local file gives an empty path here, which isFile() refuses.
        const QFileInfo file(url.toLocalFile());
        if (file.isFile() && file.isReadable() &&
            file.suffix().compare(QLatin1String("pdf"), Qt::CaseInsensitive) == 0)
            paths.append(file.filePath());
    }
    return paths;
}

// Takes a drop that holds PDF files as a copy, and gives their paths. A file that is uploaded
// stays where it was: taken as a move, it could be deleted by the file manager it came from.
QStringList acceptPdfFiles(QDropEvent *event)
{
    // A source that offers only a move yields no paths, so its drop is refused.
    const QStringList paths = event->possibleActions().testFlag(Qt::CopyAction)
                                  ? pdfFilesIn(event->mimeData())
                                  : QStringList();
    if (paths.isEmpty()) {
        event->ignore();
        return paths;
    }
    event->setDropAction(Qt::CopyAction);
    event->accept();
    return paths;
}

void showExtractedText(QWidget *parent, const QString &text)
{
    auto *window = new QDialog(parent);
    // No pointer to the dialog is kept: show() returns at once, and closing deletes the dialog
    // with the text box that the layout puts under it.
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(MainWindow::tr("Extracted text"));
    window->resize(620, 560);
    auto *textBox = new QTextEdit;
    textBox->setReadOnly(true);
    textBox->setPlainText(text);
    auto *layout = new QVBoxLayout(window);
    layout->addWidget(textBox);
    window->show();
}

} // namespace

QString MainWindow::runFileDialog(QFileDialog::AcceptMode mode, QWidget *parent,
                                  const QString &title, const QString &proposedName,
                                  const QString &filter)
{
    if (mode == QFileDialog::AcceptSave)
        return QFileDialog::getSaveFileName(parent, title, proposedName, filter);
    return QFileDialog::getOpenFileName(parent, title, proposedName, filter);
}

void MainWindow::openFile()
{
    const QString path =
        askForFile(QFileDialog::AcceptOpen, this, tr("Open PDF"), QString(), tr("PDF (*.pdf)"));
    if (path.isEmpty())
        return;
    uploadPdf(path);
}

// Qt delivers the drop only where the drag was accepted on entering, so the same test runs here
// and again in dropEvent(); the paths found now are not kept.
void MainWindow::dragEnterEvent(QDragEnterEvent *event)
{
    acceptPdfFiles(event);
}

// Each file goes through its own upload, so one that cannot be opened or is too large does not
// hold back the others.
void MainWindow::dropEvent(QDropEvent *event)
{
    for (const QString &path : acceptPdfFiles(event))
        uploadPdf(path);
}

// The document id stays empty because the upload changes no existing document. The client
// benchmark waits for the status to leave "  Uploading...", so that text must change in both
// places.
void MainWindow::uploadPdf(const QString &path)
{
    upload(
        path, QString(),
        [this](FileBody *file, const QString &name, ApiClient::Handler done) {
            return documents.upload(file, name, this, std::move(done));
        },
        tr("  Uploading..."), tr("  Uploaded"), tr("  Upload failed"));
}

void MainWindow::mergeFile()
{
    const QString id = selId();
    if (id.isEmpty())
        return;
    const QString path =
        askForFile(QFileDialog::AcceptOpen, this, tr("Merge PDF"), QString(), tr("PDF (*.pdf)"));
    if (path.isEmpty())
        return;
    upload(
        path, id,
        [this, id](FileBody *file, const QString &name, ApiClient::Handler done) {
            return documents.merge(id, file, name, this, std::move(done));
        },
        tr("  Merging..."), tr("  Merged"), tr("  Merge failed"));
}

void MainWindow::addImage()
{
    // Page and box are fixed before the dialog and travel with the sender by value, so a change of
    // page meanwhile does not move the image.
    const Target target = currentTarget();
    const QRect box = imageBox();
    if (selId().isEmpty())
        return;
    const QString path = askForFile(QFileDialog::AcceptOpen, this, tr("Insert Image"), QString(),
                                    tr("Images (*.png *.jpg *.jpeg *.bmp)"));
    if (path.isEmpty())
        return;
    upload(
        path, target.id,
        [this, target, box](FileBody *file, const QString &name, ApiClient::Handler done) {
            return documents.addImage(target.id, target.page, box, file, name, this,
                                      std::move(done));
        },
        tr("  Adding image..."), tr("  Image added"), tr("  Add-image failed"));
}

// The three sending actions differ only in send, which makes the request from the opened file, its
// name and the completion handler. The file is owned here until the runner is called, so both
// early returns delete it, and nothing here touches it afterwards.
void MainWindow::upload(const QString &path, const QString &documentId, const FileSender &send,
                        const QString &busyText, const QString &doneText, const QString &failedText)
{
    // A file that cannot be read goes nowhere; the dialog already showed what was chosen.
    auto *file = new FileBody(path);
    if (!file->open()) {
        delete file;
        return;
    }
    // Until the account is read, and where it names no limit (-1), every file is sent.
    const qint64 uploadLimit = account->isRead() ? account->account().uploadLimit : -1;
    // A limit of 0 counts as a limit, and a file of exactly the limit is still sent: with
    // 104857600, one byte more is refused.
    if (uploadLimit >= 0 && file->size() > uploadLimit) {
        delete file;
        status->showFailure(tr("  Too large to send: the service accepts files up to %1")
                                .arg(sizeText(uploadLimit)));
        return;
    }

    // path and send are references, so the starter holds its own copies of the sender and the file
    // name.
    ApiCall *call = runner->run(
        documentId,
        [send, file, name = QFileInfo(path).fileName()](ApiClient::Handler done) {
            return send(file, name, std::move(done));
        },
        {busyText, doneText, failedText},
        [this, failedText](const ApiResult &result) {
            // Only this cause adds its own text here, such as "  Upload failed: the file changed
            // while it was sent".
            if (result.fileError == ApiResult::FileError::Changed)
                status->showFailure(tr("%1: the file changed while it was sent").arg(failedText));
        });
    transfers->track(call, &ApiCall::uploadProgress);
}

void MainWindow::convert(const QString &format, const QString &filter, const QString &extension)
{
    const QString id = selId();
    if (id.isEmpty())
        return;
    const QString path = askForFile(QFileDialog::AcceptSave, this, tr("Export"),
                                    tr("document.%1").arg(extension), filter);
    if (path.isEmpty())
        return;
    status->showProgress(tr("  Converting..."));
    download(documents.convert(id, format, path, this,
                               downloadHandler(tr("  Exported"), tr("  Export failed"))));
}

void MainWindow::saveCopy()
{
    const QString id = selId();
    if (id.isEmpty())
        return;
    const QString path = askForFile(QFileDialog::AcceptSave, this, tr("Save a Copy"),
                                    tr("document.pdf"), tr("PDF (*.pdf)"));
    if (path.isEmpty())
        return;
    // The client benchmark waits for a status that starts with "  Save" and compares it with "
    // Saved a copy", so these texts must change there too.
    download(
        documents.file(id, path, this, downloadHandler(tr("  Saved a copy"), tr("  Save failed"))));
}

// The handler runs after the action has returned, so it captures both texts by value.
ApiClient::Handler MainWindow::downloadHandler(const QString &doneText, const QString &failedText)
{
    return [this, doneText, failedText](const ApiResult &result) {
        if (result.ok)
            status->showProgress(doneText);
        else
            status->showFailure(failedText);
    };
}

void MainWindow::download(ApiCall *call)
{
    transfers->track(call, &ApiCall::downloadProgress);
}

void MainWindow::viewText()
{
    const QString id = selId();
    if (id.isEmpty())
        return;
    status->startOver();
    documents.text(id, this, [this](const ApiResult &result) {
        if (!result.ok) {
            status->showFailure(tr("  View text failed"));
            return;
        }
        showExtractedText(this, DocumentApi::textIn(result));
    });
}

void MainWindow::deletePdf()
{
    const QString id = selId();
    if (id.isEmpty())
        return;
    if (QMessageBox::question(this, tr("PDF"), tr("Delete this PDF?")) != QMessageBox::Yes)
        return;
    status->startOver();
    documents.remove(id, this, [this](const ApiResult &result) {
        if (!result.ok)
            status->showFailure(tr("  Delete failed"));
        // Runs after a failure too, so the list shows what the service holds.
        reload(Reload::ListOnly);
    });
}
