#pragma once

#include "session.h"
#include "windowfixture.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

// Helpers for tests of the window's file transfers: answered file dialogs, the commands as a
// person starts them, files on disk.
namespace TransferFixture {

// The status line once the one listed document is shown.
inline const QString kListed = QStringLiteral("  1 PDF(s)");

// Answers every file dialog of the window with the path (empty: cancelled) and notes each
// question as "open or save | parent | title | proposed name | filter".
inline void answerFileDialogs(MainWindow &window, const QString &path, QStringList *questions)
{
    window.askForFile = [&window, path, questions](
                            QFileDialog::AcceptMode mode, QWidget *parent, const QString &title,
                            const QString &proposedName, const QString &filter) {
        questions->append(QStringList{mode == QFileDialog::AcceptSave ? "save" : "open",
                                      parent == &window ? "window" : "another parent", title,
                                      proposedName, filter}
                              .join(" | "));
        return path;
    };
}

// Clicks the ribbon button with this text, or triggers the tool-bar action with it.
inline void start(const MainWindow &window, const QString &command)
{
    if (QAction *action = WindowFixture::toolBarAction(window, command)) {
        action->trigger();
        return;
    }
    for (QToolButton *button : window.findChildren<QToolButton *>()) {
        if (button->text() == command) {
            button->click();
            return;
        }
    }
    QFAIL(qPrintable("no command " + command));
}

// Path and query of a URL, as the window sends them.
inline QByteArray target(const QUrl &url)
{
    return url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority);
}

inline bool writeFile(const QString &path, const QByteArray &contents)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(contents) == contents.size();
}

inline QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
}

// Lists the documents, but keeps every later list reply back for an hour, so that a text shown
// before a reload stays in the status line while the test reads it.
inline void serveListOnceThenHold(FakeService &service, const QJsonArray &pdfs)
{
    service.on("GET", "/api/pdf/list", [&service, pdfs](const FakeService::Request &) {
        FakeService::Reply reply =
            FakeService::Reply::json(QJsonDocument(QJsonObject{{"pdfs", pdfs}}));
        if (service.requestsTo("/api/pdf/list").size() > 1)
            reply.delayMs = 3600 * 1000;
        return reply;
    });
}

// The ground every transfer test stands on: a shown window signed in against a fresh fake
// service that lists one document, "Report.pdf", a folder for files, and the file dialogs'
// questions.
class TransferTest : public QObject {
protected:
    FakeService *service = nullptr;
    MainWindow *window = nullptr;
    QTemporaryDir *folder = nullptr;
    QStringList questions;

    // True once the window shows the listed document, which has `pages` pages.
    bool openListedWindow(const QString &token, int pages = 0)
    {
        Session::token = token;
        service = new FakeService(this);
        qputenv("CORVANE_API", service->baseUrl().toUtf8());
        serveListOnceThenHold(*service, {WindowFixture::pdf("doc-1", "Report.pdf", pages)});
        folder = new QTemporaryDir;
        questions.clear();
        window = new MainWindow;
        window->show();
        return QTest::qWaitFor(
            [this] { return WindowFixture::status(*window)->text() == kListed; });
    }

    void closeWindow()
    {
        delete window;
        window = nullptr;
        delete service;
        delete folder;
    }
};

} // namespace TransferFixture
