#pragma once

#include <QCoreApplication>
#include <QDialog>
#include <QPointer>

class ApiCall;
class ApiClient;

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
    // Cancel or Escape also ends a sign-in on its way: no token is kept from it.
    void reject() override;

private:
    QLineEdit *emailEdit;
    QLineEdit *passwordEdit;
    QLabel *errorLabel;
    QPushButton *signInButton;
    ApiClient *client;
    QPointer<ApiCall> signingIn;
};
