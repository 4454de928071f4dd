/*
 * Starts the application: a saved token leads straight to the main window, otherwise the login
 * dialog must be accepted first, and cancelling it ends the program with 0.
 */
#include "logindialog.h"
#include "mainwindow.h"
#include "session.h"

#include <QApplication>

int qMain(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Corvane PDF"));

    Session::token = TokenStore::load();
    if (Session::token.isEmpty()) {
        LoginDialog dialog;
        if (dialog.exec() != QDialog::Accepted)
            return 0;
    }

    MainWindow window;
    window.show();
    return app.exec();
}

int main(int argc, char **argv)
{
    return qMain(argc, argv);
}
