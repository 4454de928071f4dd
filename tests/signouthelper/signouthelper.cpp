// Stands in for the client in the sign-out tests. It signs in from the credential store and signs
// out through the account menu; the instance that sign-out starts only reports what it was
// given and what it finds. Every instance appends lines to the file named by
// CORVANE_SIGNOUT_REPORT: each message box sign-out shows (which is then closed), "kept running"
// when sign-out ended without asking the application to quit, and what is left at the end.
#include "apiclient.h"
#include "profilemenu.h"
#include "session.h"

#include <QApplication>
#include <QFile>
#include <QMenu>
#include <QMessageBox>
#include <QMetaEnum>
#include <QPointer>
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

// Reports and closes each message box that comes up; a box left open would hang the test.
class BoxCloser : public QObject {
public:
    BoxCloser()
    {
        connect(&poll, &QTimer::timeout, this, &BoxCloser::closeOpenBox);
        poll.start(10);
    }

private:
    void closeOpenBox()
    {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || box == closed)
            return;
        closed = box;
        report(QStringLiteral("box: %1 (%2) %3")
                   .arg(QString::fromLatin1(
                            QMetaEnum::fromType<QMessageBox::Icon>().valueToKey(box->icon())),
                        box->windowTitle(), box->text()));
        box->done(QMessageBox::Ok);
    }

    QTimer poll;
    QPointer<QMessageBox> closed;
};

// Notes that the application was asked to quit, which ends its event loop at once.
class QuitWatch : public QObject {
public:
    bool requested = false;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == qApp && event->type() == QEvent::Quit)
            requested = true;
        return false;
    }
};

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
    BoxCloser boxCloser;
    QuitWatch quitWatch;
    app.installEventFilter(&quitWatch);
    for (QAction *action : button->menu()->actions()) {
        if (action->text() != QLatin1String("Sign out"))
            continue;
        // The action is disabled while sign-out runs, and enabled again only when the user stays
        // signed in.
        QObject::connect(action, &QAction::changed, action, [action, &quitWatch] {
            if (action->isEnabled() && !quitWatch.requested) {
                report(QStringLiteral("kept running"));
                QCoreApplication::quit();
            }
        });
        QTimer::singleShot(0, action, &QAction::trigger);
    }
    const int result = app.exec();
    report(QStringLiteral("finished: session token=(%1) stored token=(%2)")
               .arg(Session::token, TokenStore::load()));
    return result;
}
