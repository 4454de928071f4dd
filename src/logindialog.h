#pragma once

#include <QCoreApplication>
#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

// Asks for the organisation account's e-mail and password and signs in.
class LoginDialog : public QDialog {
    // Without a meta-object of its own, tr() would translate in QDialog's context.
    Q_DECLARE_TR_FUNCTIONS(LoginDialog)

public:
    explicit LoginDialog(QWidget *parent = nullptr);
    ~LoginDialog() override;

    void doLogin();

private:
    QLineEdit *emailEdit;
    QLineEdit *passwordEdit;
    QLabel *errorLabel;
    QPushButton *signInButton;
};
