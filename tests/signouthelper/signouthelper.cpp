// Stands in for the client in the sign-out test. It signs in from the credential store and signs
// out through the account menu; the instance that sign-out starts only reports what it was
// given and what it finds. Both append one line to the file named by CORVANE_SIGNOUT_REPORT.
#include "apiclient.h"
#include "profilemenu.h"
#include "session.h"

#include <QApplication>
#include <QFile>
#include <QMenu>
#include <QTimer>
#include <QToolButton>

namespace {

const char kStartedBySignOut[] = "CORVANE_STARTED_BY_SIGN_OUT";

void report(const QString &line)
{
    QFile file(qEnvironmentVariable("CORVANE_SIGNOUT_REPORT"));
    if (file.open(QIODevice::Append))
        file.write(line.toUtf8() + '\n');
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (qEnvironmentVariableIsSet(kStartedBySignOut)) {
        report(QStringLiteral("new instance: arguments=(%1) stored token=(%2)")
                   .arg(app.arguments().mid(1).join(QLatin1Char(' ')), TokenStore::load()));
        return 0;
    }
    // Inherited by the new instance, which must never sign out in its turn.
    qputenv(kStartedBySignOut, "1");

    Session::token = TokenStore::load();
    QWidget window;
    QToolButton *button =
        ProfileMenu::makeButton(&window, new ApiClient(&window), QStringLiteral("PDF"),
                                QStringLiteral("pdf"), QStringLiteral("0.3.4"));
    for (QAction *action : button->menu()->actions())
        if (action->text() == QLatin1String("Sign out"))
            QTimer::singleShot(0, action, &QAction::trigger);
    const int result = app.exec();
    report(QStringLiteral("signed out: session token=(%1) stored token=(%2)")
               .arg(Session::token, TokenStore::load()));
    return result;
}
