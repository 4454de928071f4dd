#include "logindialog.h"

#include "account.h"
#include "apiclient.h"
#include "session.h"

#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <optional>

LoginDialog::LoginDialog(QWidget *parent) : QDialog(parent), client(new ApiClient(this))
{
    setWindowTitle(tr("Sign in - Corvane PDF"));
    setMinimumWidth(380);
    auto *layout = new QVBoxLayout(this);

    auto *banner = new QLabel(
        QStringLiteral("<b style='font-size:16px;color:#EB1000'>%1</b><br>%2")
            .arg(tr("Corvane PDF"), tr("Sign in with your Tessaly organization account")));
    banner->setWordWrap(true);
    layout->addWidget(banner);

    emailEdit = new QLineEdit;
    emailEdit->setPlaceholderText(tr("Work email"));
    layout->addWidget(emailEdit);

    passwordEdit = new QLineEdit;
    passwordEdit->setEchoMode(QLineEdit::Password);
    passwordEdit->setPlaceholderText(tr("Password"));
    layout->addWidget(passwordEdit);

    errorLabel = new QLabel;
    errorLabel->setStyleSheet(QStringLiteral("color:#c62828"));
    errorLabel->setWordWrap(true);
    // The service's detail is shown as it is, never as markup.
    errorLabel->setTextFormat(Qt::PlainText);
    layout->addWidget(errorLabel);

    signInButton = new QPushButton(tr("Sign in"));
    signInButton->setStyleSheet(
        QStringLiteral("background:#EB1000;color:white;padding:8px;font-weight:600;"));
    // Return in the password field signs in through its own connection; as the dialog's default
    // button the same key press would also click it and send the credentials a second time.
    signInButton->setAutoDefault(false);
    layout->addWidget(signInButton);

    emailEdit->setFocus();
    connect(signInButton, &QPushButton::clicked, this, [this] { doLogin(); });
    connect(passwordEdit, &QLineEdit::returnPressed, this, [this] { doLogin(); });
}

LoginDialog::~LoginDialog() = default;

void LoginDialog::doLogin()
{
    // Return in the password field while a sign-in is on its way must not send another.
    if (signingIn)
        return;
    if (emailEdit->text().isEmpty() || passwordEdit->text().isEmpty()) {
        errorLabel->setText(tr("Enter your email and password."));
        return;
    }
    signInButton->setEnabled(false);
    errorLabel->setText(tr("Signing in..."));

    std::optional<ApiResult> answer;
    signingIn = client->send(AccountApi::signIn(emailEdit->text().trimmed(), passwordEdit->text()),
                             this, [&answer](const ApiResult &result) { answer = result; });
    QEventLoop loop;
    connect(signingIn, &ApiCall::ended, &loop, &QEventLoop::quit);
    loop.exec();
    signingIn.clear();
    signInButton->setEnabled(true);
    // No answer: cancelled while waiting, and the dialog is closed already.
    if (!answer)
        return;

    const QString token = AccountApi::tokenIn(*answer);
    if (answer->ok && !token.isEmpty()) {
        Session::token = token;
        TokenStore::save(token);
        accept();
        return;
    }
    errorLabel->setText(answer->detail.isEmpty()
                            ? tr("Can't reach the server. Check your connection.")
                            : answer->detail);
}

void LoginDialog::reject()
{
    if (signingIn)
        signingIn->abort();
    QDialog::reject();
}
