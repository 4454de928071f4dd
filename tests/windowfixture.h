#pragma once

#include "fakeservice.h"
#include "mainwindow.h"
#include "pagepreview.h"
#include "pagestripmodel.h"
#include "pagestripview.h"

#include <QAction>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSpinBox>
#include <QTableWidget>
#include <QToolBar>
#include <QToolButton>
#include <functional>

// Helpers for tests of the main window: its widgets found as a person sees them, list entries,
// page images served by the fake service, and the requests an action sends.
namespace WindowFixture {

inline QTableWidget *table(const MainWindow &window)
{
    return window.findChild<QTableWidget *>();
}

// The names of the rows the table shows, top to bottom.
inline QStringList shownNames(const MainWindow &window)
{
    QStringList names;
    const QTableWidget *documents = table(window);
    for (int row = 0; row < documents->rowCount(); ++row) {
        if (!documents->isRowHidden(row))
            names.append(documents->item(row, 0)->text());
    }
    return names;
}

inline PageStripView *strip(const MainWindow &window)
{
    return window.findChild<PageStripView *>();
}

inline QSpinBox *pageBox(const MainWindow &window)
{
    return window.findChild<QSpinBox *>();
}

inline PagePreview *preview(const MainWindow &window)
{
    return window.findChild<PagePreview *>();
}

// The captions of the strip's pages, in the order shown.
inline QStringList stripCaptions(const MainWindow &window)
{
    QStringList captions;
    const QAbstractItemModel *model = strip(window)->model();
    for (int row = 0; row < model->rowCount(); ++row)
        captions.append(model->index(row, 0).data().toString());
    return captions;
}

// Whether each page of the strip has its picture.
inline QList<bool> stripHasPicture(const MainWindow &window)
{
    QList<bool> result;
    const QAbstractItemModel *model = strip(window)->model();
    for (int row = 0; row < model->rowCount(); ++row)
        result.append(!model->index(row, 0).data(Qt::DecorationRole).isNull());
    return result;
}

inline QToolBar *toolBar(const MainWindow &window)
{
    return window.findChild<QToolBar *>();
}

inline QAction *toolBarAction(const MainWindow &window, const QString &text)
{
    for (QAction *action : toolBar(window)->actions()) {
        if (action->text() == text)
            return action;
    }
    return nullptr;
}

// The status line stands right after the "Refresh" action.
inline QLabel *status(const MainWindow &window)
{
    const QList<QAction *> actions = toolBar(window)->actions();
    const int refresh = actions.indexOf(toolBarAction(window, QStringLiteral("Refresh")));
    return qobject_cast<QLabel *>(toolBar(window)->widgetForAction(actions.value(refresh + 1)));
}

// Path and query of a URL, as the window sends them.
inline QByteArray target(const QUrl &url)
{
    return url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority);
}

inline QList<QByteArray> targets(const QList<QUrl> &urls)
{
    QList<QByteArray> result;
    for (const QUrl &url : urls)
        result.append(target(url));
    return result;
}

// The button of the ribbon, or of the strip's menu, that shows this text.
inline QToolButton *ribbonButton(const MainWindow &window, const QString &text)
{
    for (QToolButton *button : window.findChildren<QToolButton *>()) {
        if (button->text() == text)
            return button;
    }
    return nullptr;
}

// The field above the table that filters the documents by name.
inline QLineEdit *searchField(const MainWindow &window)
{
    for (QLineEdit *field : window.findChildren<QLineEdit *>()) {
        if (field->placeholderText() == QStringLiteral("Find documents"))
            return field;
    }
    return nullptr;
}

inline QJsonObject pdf(const QString &id, const QString &title, int pages,
                       const QString &modified = QStringLiteral("2024-05-17T09:30:00Z"))
{
    return QJsonObject{{"id", id}, {"title", title}, {"pages", pages}, {"modified", modified}};
}

inline void serveList(FakeService &service, const QJsonArray &pdfs)
{
    service.on("GET", "/api/pdf/list",
               FakeService::Reply::json(QJsonDocument(QJsonObject{{"pdfs", pdfs}})));
}

// Every page image request gets a PNG: thumbnails (w=120) of one size, previews of another.
inline void servePageImages(FakeService &service, QSize thumbnail = QSize(12, 16),
                            QSize preview = QSize(76, 98))
{
    service.otherwise([thumbnail, preview](const FakeService::Request &request) {
        const QSize size = request.target.endsWith("?w=120") ? thumbnail : preview;
        return FakeService::Reply::png(size.width(), size.height());
    });
}

// Request targets (path and query, as sent) for page images of one width, in arrival order.
inline QList<QByteArray> imageTargets(const FakeService &service, const QByteArray &width)
{
    QList<QByteArray> targets;
    for (const FakeService::Request &request : service.requests()) {
        if (request.path().contains("/preview/") && request.target.endsWith("?w=" + width))
            targets.append(request.target);
    }
    return targets;
}

// The URLs of the requests that the window sends while running the action. Replies are created
// when a request is sent, so this needs no waiting.
inline QList<QUrl> urlsSentBy(const MainWindow &window, const std::function<void()> &action)
{
    QNetworkAccessManager *net = window.findChild<QNetworkAccessManager *>();
    const QList<QNetworkReply *> before = net->findChildren<QNetworkReply *>();
    action();
    QList<QUrl> urls;
    for (QNetworkReply *reply : net->findChildren<QNetworkReply *>()) {
        if (!before.contains(reply))
            urls.append(reply->url());
    }
    return urls;
}

// Replies not yet released; zero once every reply has finished and been deleted.
inline int openReplies(const MainWindow &window)
{
    return window.findChild<QNetworkAccessManager *>()->findChildren<QNetworkReply *>().size();
}

} // namespace WindowFixture
