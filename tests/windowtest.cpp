/*
 * Gives each window test its own service, settings and folder, and takes them down again
 * afterwards. init() has to run before openWindow(), because it sets the token and the service
 * address that the window is to work with. The openWindow() overloads lead to showAndWait(), which
 * replaces the window and takes the steps of an Opening in a fixed order.
 */
#include "windowtest.h"

#include "session.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QTest>

using namespace WindowFixture;

WindowTest::WindowTest(const QString &token) : token(token)
{
    // Keeps the settings that init() clears apart from the user's own.
    QStandardPaths::setTestModeEnabled(true);
}

void WindowTest::init()
{
    QSettings(QStringLiteral("Corvane"), QStringLiteral("PDF")).clear();
    Session::token = token;
    service = new FakeService(this);
    qputenv("CORVANE_API", service->baseUrl().toUtf8());
    folder = std::make_unique<QTemporaryDir>();
    questions.clear();
    fileAnswer.clear();
}

void WindowTest::cleanup()
{
    // The window goes first, so that it never outlives the service it talks to.
    delete window;
    window = nullptr;
    delete service;
    service = nullptr;
    folder.reset();
}

// The QVERIFY and QTRY macros leave a function with a plain return, so the waiting is done in a
// void function and its outcome read here.
bool WindowTest::openWindow(const Opening &opening)
{
    showAndWait(opening);
    return !QTest::currentTestFailed();
}

bool WindowTest::openWindow()
{
    return openWindow(Opening());
}

void WindowTest::showAndWait(const Opening &opening)
{
    delete window;
    window = new MainWindow;
    // The answer is read when a dialog is asked for, so a test can change it after the window is
    // open.
    window->askForFile = [this](QFileDialog::AcceptMode mode, QWidget *parent, const QString &title,
                                const QString &proposedName, const QString &filter) {
        questions.append(QStringList{mode == QFileDialog::AcceptSave ? "save" : "open",
                                     parent == window ? "window" : "another parent", title,
                                     proposedName, filter}
                             .join(" | "));
        return fileAnswer;
    };
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    if (opening.rowCount >= 0)
        QTRY_COMPARE(table(*window)->rowCount(), opening.rowCount);
    // A null text means that no wait was asked for; an empty one that is not null waits for an
    // empty status line.
    if (!opening.statusText.isNull())
        QTRY_COMPARE(status(*window)->text(), opening.statusText);
    if (opening.selectedRow >= 0)
        table(*window)->setCurrentCell(opening.selectedRow, 0);
    if (opening.setsPage)
        pageBox(*window)->setValue(opening.boxPage);
    if (opening.waitForReplies)
        QTRY_COMPARE(openReplies(*window), 0);
    if (opening.forget)
        service->clearRequests();
}

QString WindowTest::writeInFolder(const QString &relativePath, const QByteArray &contents)
{
    const QString path = folder->filePath(relativePath);
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(contents) != contents.size())
        QTest::qFail(qPrintable("cannot write the test file " + path), __FILE__, __LINE__);
    return path;
}
