#include "session.h"

#include <QEventLoop>
#include <QSettings>
#include <QUrl>
#include <qt6keychain/keychain.h>

namespace {

const QString kKeychainService = QStringLiteral("Corvane PDF");
const QString kTokenKey = QStringLiteral("token");

// The credential store's jobs are asynchronous; the callers want an answer now.
bool runJob(QKeychain::Job &job)
{
    job.setAutoDelete(false);
    job.setKey(kTokenKey);
    QEventLoop loop;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
    job.start();
    loop.exec();
    return job.error() == QKeychain::NoError;
}

bool writeToKeychain(const QString &token)
{
    QKeychain::WritePasswordJob job(kKeychainService);
    job.setTextData(token);
    return runJob(job);
}

} // namespace

QString Session::apiBase()
{
    QString base = qEnvironmentVariableIsSet("CORVANE_API") ? qEnvironmentVariable("CORVANE_API")
                                                            : QStringLiteral(CORVANE_DEFAULT_API);
    if (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    return base;
}

QNetworkRequest Session::authReq(const QUrl &url)
{
    QNetworkRequest request(url);
    if (!token.isEmpty())
        request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    // Qt forwards every header, the bearer token included, when it follows a redirect.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::SameOriginRedirectPolicy);
    return request;
}

QString TokenStore::load()
{
    QKeychain::ReadPasswordJob job(kKeychainService);
    if (runJob(job) && !job.textData().isEmpty())
        return job.textData();

    // An older client kept the token in the settings; move it, but never drop it before the
    // credential store really holds it.
    QSettings settings(QStringLiteral("Corvane"), QStringLiteral("PDF"));
    const QString legacy = settings.value(kTokenKey).toString();
    if (!legacy.isEmpty() && writeToKeychain(legacy))
        settings.remove(kTokenKey);
    return legacy;
}

void TokenStore::save(const QString &token)
{
    // Without a credential store the token lives in Session::token for this run only: it is
    // never written anywhere in the clear.
    writeToKeychain(token);
}

bool TokenStore::clear()
{
    QKeychain::DeletePasswordJob job(kKeychainService);
    runJob(job);
    QSettings(QStringLiteral("Corvane"), QStringLiteral("PDF")).remove(kTokenKey);
    // Without a credential store no token was ever kept in one.
    switch (job.error()) {
    case QKeychain::NoError:
    case QKeychain::EntryNotFound:
    case QKeychain::NoBackendAvailable:
        return true;
    default:
        return false;
    }
}
