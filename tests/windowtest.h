#pragma once

#include "fakeservice.h"
#include "mainwindow.h"
#include "windowfixture.h"

#include <QObject>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>

// The ground every test of the main window stands on. Before each test function: fresh settings
// (in Qt Test's own settings folder), the session's token, a fake service that the client is
// pointed at, and an empty folder for files. After it: none of them, and no window, left.
//
// Qt Test calls init() and cleanup() by name, so the most derived ones run. A test that needs
// more set-up declares its own and calls WindowTest::init() first; its own cleanup() calls
// WindowTest::cleanup() where the order of tidying needs it.
class WindowTest : public QObject {
    Q_OBJECT

protected:
    // What openWindow() waits for and does once the window is shown, in this order. A step not
    // asked for is skipped.
    class Opening {
    public:
        // Waits until the table shows this many rows.
        Opening &rows(int count)
        {
            rowCount = count;
            return *this;
        }
        // Waits until the status line shows this text.
        Opening &status(const QString &text)
        {
            statusText = text;
            return *this;
        }
        // Then makes this row current.
        Opening &select(int row)
        {
            selectedRow = row;
            return *this;
        }
        // Then sets the page box to this page (1 for the first).
        Opening &page(int number)
        {
            setsPage = true;
            boxPage = number;
            return *this;
        }
        // Then waits until every reply has arrived and been released.
        Opening &settled()
        {
            waitForReplies = true;
            return *this;
        }
        // At last forgets the requests the service has seen so far.
        Opening &forgetRequests()
        {
            forget = true;
            return *this;
        }

    private:
        friend class WindowTest;
        int rowCount = -1;
        QString statusText;
        int selectedRow = -1;
        bool setsPage = false;
        int boxPage = 1;
        bool waitForReplies = false;
        bool forget = false;
    };

    explicit WindowTest(const QString &token);

    // Shows a new window (closing one already open) whose file dialogs are answered with
    // `fileAnswer`, waits until it is exposed, then takes the steps of `opening`. False once a
    // step failed, which is then recorded as the test's failure.
    [[nodiscard]] bool openWindow(const Opening &opening);
    [[nodiscard]] bool openWindow();

    // From now on every file dialog of the window is answered with this path (empty: cancelled).
    void answerFileDialogs(const QString &path) { fileAnswer = path; }

    // Writes the file into the folder, making the folders on its path, and returns its path.
    QString writeInFolder(const QString &relativePath, const QByteArray &contents);

    int listRequests() const { return int(service->requestsTo("/api/pdf/list").size()); }

    FakeService *service = nullptr;
    MainWindow *window = nullptr;
    std::unique_ptr<QTemporaryDir> folder;
    // Every question a file dialog of the window asked, as
    // "open or save | parent | title | proposed name | filter".
    QStringList questions;

protected slots:
    void init();
    void cleanup();

private:
    void showAndWait(const Opening &opening);

    const QString token;
    QString fileAnswer;
};
