#include "mainwindow.h"

#include "session.h"

#include <QDialog>
#include <QFile>
#include <QFileInfo>
#include <QHttpMultiPart>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSaveFile>
#include <QTextEdit>
#include <QVBoxLayout>

namespace {

// The name stands in a quoted parameter: a double quote would end it and CR or LF the header, so
// those three are escaped as browsers escape them in form data. All else goes as it is, in UTF-8.
QByteArray fileDisposition(const QString &fileName)
{
    QString name = fileName;
    name.replace(QLatin1Char('"'), QLatin1String("%22"))
        .replace(QLatin1Char('\r'), QLatin1String("%0D"))
        .replace(QLatin1Char('\n'), QLatin1String("%0A"));
    return "form-data; name=\"file\"; filename=\"" + name.toUtf8() + '"';
}

// The file is replaced only once every byte is on disk; a failed write leaves it as it was.
bool writeFile(const QString &path, const QByteArray &contents)
{
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(contents) == contents.size() &&
           file.commit();
}

void showExtractedText(QWidget *parent, const QString &text)
{
    auto *window = new QDialog(parent);
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(QStringLiteral("Extracted text"));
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
    const QString path = askForFile(QFileDialog::AcceptOpen, this, QStringLiteral("Open PDF"),
                                    QString(), QStringLiteral("PDF (*.pdf)"));
    if (path.isEmpty())
        return;
    upload(path, QUrl(base() + QStringLiteral("/api/pdf/upload"), QUrl::TolerantMode),
           QStringLiteral("  Uploading..."), QStringLiteral("  Uploaded"),
           QStringLiteral("  Upload failed"));
}

void MainWindow::mergeFile()
{
    const QString id = selId();
    if (id.isEmpty())
        return;
    const QString path = askForFile(QFileDialog::AcceptOpen, this, QStringLiteral("Merge PDF"),
                                    QString(), QStringLiteral("PDF (*.pdf)"));
    if (path.isEmpty())
        return;
    upload(path, docUrl(id, QStringLiteral("/merge")), QStringLiteral("  Merging..."),
           QStringLiteral("  Merged"), QStringLiteral("  Merge failed"));
}

void MainWindow::addImage()
{
    const QString id = selId();
    if (id.isEmpty())
        return;
    const QString path = askForFile(QFileDialog::AcceptOpen, this, QStringLiteral("Insert Image"),
                                    QString(), QStringLiteral("Images (*.png *.jpg *.jpeg *.bmp)"));
    if (path.isEmpty())
        return;
    upload(path, docUrl(id, QStringLiteral("/add-image?page=%1&x=72&y=72&w=240&h=180").arg(page())),
           QStringLiteral("  Adding image..."), QStringLiteral("  Image added"),
           QStringLiteral("  Add-image failed"));
}

void MainWindow::upload(const QString &path, const QUrl &url, const QString &busyText,
                        const QString &doneText, const QString &failedText)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QByteArray contents = file.readAll();
    // A read that breaks off would send part of the file as if it were all of it.
    if (file.error() != QFileDevice::NoError)
        return;

    QHttpPart part;
    part.setRawHeader("Content-Disposition", fileDisposition(QFileInfo(path).fileName()));
    part.setBody(contents);
    auto *form = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    form->append(part);

    QNetworkReply *reply = net->post(Session::authReq(url), form);
    form->setParent(reply);
    status->setText(busyText);
    connect(reply, &QNetworkReply::finished, this, [this, reply, doneText, failedText] {
        status->setText(reply->error() == QNetworkReply::NoError ? doneText : failedText);
        refresh();
        reply->deleteLater();
    });
}

void MainWindow::convert(const QString &format, const QString &filter, const QString &extension)
{
    const QString id = selId();
    if (id.isEmpty())
        return;
    const QString path = askForFile(QFileDialog::AcceptSave, this, QStringLiteral("Export"),
                                    QStringLiteral("document.") + extension, filter);
    if (path.isEmpty())
        return;
    status->setText(QStringLiteral("  Converting..."));
    download(docUrl(id, QStringLiteral("/convert?to=") + format), path,
             QStringLiteral("  Exported"), QStringLiteral("  Export failed"));
}

void MainWindow::saveCopy()
{
    const QString id = selId();
    if (id.isEmpty())
        return;
    const QString path = askForFile(QFileDialog::AcceptSave, this, QStringLiteral("Save a Copy"),
                                    QStringLiteral("document.pdf"), QStringLiteral("PDF (*.pdf)"));
    if (path.isEmpty())
        return;
    download(docUrl(id, QStringLiteral("/file")), path, QStringLiteral("  Saved a copy"),
             QStringLiteral("  Save failed"));
}

void MainWindow::download(const QUrl &url, const QString &path, const QString &doneText,
                          const QString &failedText)
{
    QNetworkReply *reply = net->get(Session::authReq(url));
    connect(reply, &QNetworkReply::finished, this, [this, reply, path, doneText, failedText] {
        // An error reply carries no file: the chosen one is left as it was.
        const bool saved =
            reply->error() == QNetworkReply::NoError && writeFile(path, reply->readAll());
        reply->deleteLater();
        status->setText(saved ? doneText : failedText);
    });
}

void MainWindow::viewText()
{
    const QString id = selId();
    if (id.isEmpty())
        return;
    QNetworkReply *reply = net->get(Session::authReq(docUrl(id, QStringLiteral("/text"))));
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        const bool failed = reply->error() != QNetworkReply::NoError;
        const QByteArray body = reply->readAll();
        reply->deleteLater();
        if (failed) {
            status->setText(QStringLiteral("  View text failed"));
            return;
        }
        showExtractedText(
            this, QJsonDocument::fromJson(body).object().value(QStringLiteral("text")).toString());
    });
}

void MainWindow::deletePdf()
{
    const QString id = selId();
    if (id.isEmpty())
        return;
    if (QMessageBox::question(this, QStringLiteral("PDF"), QStringLiteral("Delete this PDF?")) !=
        QMessageBox::Yes)
        return;
    QNetworkReply *reply = net->deleteResource(Session::authReq(docUrl(id)));
    // Whether the document is gone shows in the reloaded list.
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        refresh();
        reply->deleteLater();
    });
}
