#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

// Asks for the organisation account's e-mail and password and signs in.
class LoginDialog : public QDialog {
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
