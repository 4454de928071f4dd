#include "logindialog.h"

#include "session.h"

#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPushButton>
#include <QVBoxLayout>

LoginDialog::LoginDialog(QWidget *parent) : QDialog(parent)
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
    if (emailEdit->text().isEmpty() || passwordEdit->text().isEmpty()) {
        errorLabel->setText(tr("Enter your email and password."));
        return;
    }
    signInButton->setEnabled(false);
    errorLabel->setText(tr("Signing in..."));

    const QJsonObject credentials{{"email", emailEdit->text().trimmed()},
                                  {"password", passwordEdit->text()}};
    QNetworkRequest request(
        QUrl(Session::apiBase() + QStringLiteral("/api/auth/native-login"), QUrl::TolerantMode));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    // A redirect must never carry the password to another host.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::SameOriginRedirectPolicy);

    QNetworkAccessManager manager;
    QNetworkReply *reply =
        manager.post(request, QJsonDocument(credentials).toJson(QJsonDocument::Indented));
    QEventLoop loop;
    connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();

    const QByteArray body = reply->readAll();
    const bool failed = reply->error() != QNetworkReply::NoError;
    reply->deleteLater();

    const QJsonObject answer = QJsonDocument::fromJson(body).object();
    const QString token = answer.value(QStringLiteral("token")).toString();
    if (!failed && !token.isEmpty()) {
        Session::token = token;
        TokenStore::save(token);
        accept();
        return;
    }
    const QString detail = answer.value(QStringLiteral("detail")).toString();
    errorLabel->setText(detail.isEmpty() ? tr("Can't reach the server. Check your connection.")
                                         : detail);
    signInButton->setEnabled(true);
}
