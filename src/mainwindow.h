#pragma once

#include <QMainWindow>

class QNetworkAccessManager;

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    void refresh();
    QString base() const;

private:
    QNetworkAccessManager *net;
};
