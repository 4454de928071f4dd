#include "mainwindow.h"

#include "session.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>

MainWindow::MainWindow(QWidget *parent) : QMainWindow(parent), net(new QNetworkAccessManager(this))
{
    setWindowTitle(QStringLiteral("Corvane PDF"));
    resize(1040, 680);
    refresh();
}

MainWindow::~MainWindow() = default;

void MainWindow::refresh()
{
    QNetworkReply *reply = net->get(
        Session::authReq(QUrl(base() + QStringLiteral("/api/pdf/list"), QUrl::TolerantMode)));
    connect(reply, &QNetworkReply::finished, this, [reply] { reply->deleteLater(); });
}

QString MainWindow::base() const
{
    return Session::apiBase();
}
