#pragma once

#include "windowfixture.h"

#include <QFile>
#include <QTest>
#include <QToolButton>

// Helpers for tests of the window's file transfers: the commands as a person starts them, files
// on disk, a list that answers once.
namespace TransferFixture {

// The status line once the one listed document is shown.
inline const QString kListed = QStringLiteral("  1 PDF(s)");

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

} // namespace TransferFixture
