#pragma once

#include "windowfixture.h"

#include <QNetworkReply>
#include <QPointer>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>
#include <algorithm>
#include <memory>

// Helpers for tests of the document operations: the ribbon's buttons clicked as a person would,
// and what the window does when an operation's reply arrives.
namespace OperationFixture {

// Brings up the button's tab and clicks the button. click() runs the command at once, without
// handling queued events first, so a dialog answer scheduled before it meets the dialog.
inline bool clickRibbonButton(const MainWindow &window, const QString &text)
{
    auto *ribbon = window.findChild<QTabWidget *>();
    for (QToolButton *button : ribbon->findChildren<QToolButton *>()) {
        if (button->text() != text)
            continue;
        for (int tab = 0; tab < ribbon->count(); ++tab) {
            if (ribbon->widget(tab)->isAncestorOf(button))
                ribbon->setCurrentIndex(tab);
        }
        button->click();
        return true;
    }
    return false;
}

// What the window had done once its handler for one reply had run: the status text then, and
// the requests the handler sent, in the order it sent them.
struct Aftermath {
    bool finished = false;
    QString status;
    QList<QByteArray> sent;
};

// Watches the window's pending request to this path. Connected after the window's own handler,
// the watcher runs right after it, before any reply to the reloads can change the status line.
inline std::shared_ptr<Aftermath> watchReply(const MainWindow &window, const QByteArray &path)
{
    auto aftermath = std::make_shared<Aftermath>();
    QNetworkAccessManager *net = window.findChild<QNetworkAccessManager *>();
    QList<QPointer<QNetworkReply>> earlier;
    QNetworkReply *watched = nullptr;
    for (QNetworkReply *reply : net->findChildren<QNetworkReply *>()) {
        earlier.append(reply);
        if (reply->url().path(QUrl::FullyEncoded).toUtf8() == path && !reply->isFinished())
            watched = reply;
    }
    if (!watched)
        return aftermath;
    QObject::connect(watched, &QNetworkReply::finished, net, [&window, net, earlier, aftermath] {
        aftermath->finished = true;
        aftermath->status = WindowFixture::status(window)->text();
        for (QNetworkReply *reply : net->findChildren<QNetworkReply *>()) {
            if (!earlier.contains(reply))
                aftermath->sent.append(WindowFixture::target(reply->url()));
        }
    });
    return aftermath;
}

// Page image requests that the window sends for a document of this many pages with the box at
// `box`: every thumbnail, then the preview.
inline QList<QByteArray> pageImageTargets(const QByteArray &id, int pages, int box)
{
    QList<QByteArray> result;
    for (int index = 0; index < pages; ++index)
        result.append("/api/pdf/" + id + "/preview/" + QByteArray::number(index) + "?w=120");
    result.append("/api/pdf/" + id + "/preview/" + QByteArray::number(box - 1) + "?w=760");
    return result;
}

// The page images the fake service was asked for: thumbnails in page order, then previews in
// the order they came.
inline QList<QByteArray> sortedImageTargets(const FakeService &service)
{
    QList<QByteArray> thumbnails = WindowFixture::imageTargets(service, "120");
    std::sort(thumbnails.begin(), thumbnails.end());
    return thumbnails + WindowFixture::imageTargets(service, "760");
}

} // namespace OperationFixture
