// Page pictures after a change, against a service that keeps only the contract: its "modified"
// is a bare date that never changes, and it may send no ETag. Every command that may have changed
// the document, whatever its outcome, asks again for the preview and the thumbnails in view;
// where an ETag is held it asks with If-None-Match, and a 304 keeps the picture. Refresh does the
// same.
#include "operationfixture.h"
#include "windowtest.h"

#include <QDialogButtonBox>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTreeWidget>
#include <QtTest>

using namespace WindowFixture;
using namespace OperationFixture;

namespace {

const QByteArray kDoc = "/api/pdf/d1";
// The same text before and after every edit, as a service that keeps only the date may send.
const QString kModified = QStringLiteral("2024-05-01");

// How the service ends the command's POST. Failed is an answer that refuses; Dropped is no answer
// at all, so the window can't tell whether the change was made.
enum class Outcome { Done, Failed, Dropped };

// The tag is the last path segment with the width joined by a dash, in the double quotes HTTP
// requires: "/api/pdf/d1/preview/1?w=760" gives "1-760" inside quotes. It depends on the target
// alone, so it stays the same across an edit and a repeated request can be met with 304.
QByteArray etagOf(const QByteArray &target)
{
    return '"' + target.mid(target.lastIndexOf('/') + 1).replace("?w=", "-") + '"';
}

// Answers every modal dialog the window opens: texts are typed, questions and boxes confirmed,
// and History... restores the oldest state.
void answerDialogs()
{
    // Null when no modal dialog is open; qobject_cast passes null through, so such a tick falls
    // past every branch.
    QWidget *modal = QApplication::activeModalWidget();
    // QInputDialog and QMessageBox both derive from QDialog, so the general cast has to stay last
    // or it would catch them first.
    if (auto *input = qobject_cast<QInputDialog *>(modal)) {
        input->findChild<QLineEdit *>()->setText(QStringLiteral("stamp"));
        input->accept();
    } else if (auto *box = qobject_cast<QMessageBox *>(modal)) {
        // A box that gets here has to offer Yes, because button() returns null for a button the
        // box lacks.
        box->button(QMessageBox::Yes)->click();
    } else if (auto *dialog = qobject_cast<QDialog *>(modal)) {
        // The service lists versions 3, 2, 1, so the last row is the oldest as long as the dialog
        // keeps that order. A dialog without a tree is accepted as it stands.
        if (auto *list = dialog->findChild<QTreeWidget *>())
            list->setCurrentItem(list->topLevelItem(list->topLevelItemCount() - 1));
        dialog->accept();
    }
}

} // namespace

// Lets Outcome travel through the QVariant behind addColumn and QFETCH. The macro has to stand at
// global scope, outside the unnamed namespace, and before the first use.
Q_DECLARE_METATYPE(Outcome)

class TestPictureRevalidation : public WindowTest {
    Q_OBJECT

public:
    TestPictureRevalidation() : WindowTest(QStringLiteral("tok-revalidation"))
    {
        // A dialog with its own event loop holds up the click that opened it, so the test can't
        // answer it in the next statement. The timer still fires inside that loop. Connected here,
        // once, since the same object runs all the tests; init() and cleanup() only start and stop
        // it.
        connect(&dialogs, &QTimer::timeout, this, &answerDialogs);
    }

private:
    QTimer dialogs;
    // Read by the fallback handler at each request, not when the handler is set, so a test may
    // switch it after init() but must do so before the window loads its first pictures.
    bool withEtags = false;

    // d1 selected at page 1, every picture shown, the Undo and Redo buttons usable.
    void openWindow()
    {
        // Qualified because this helper hides the base method of the same name.
        QVERIFY(WindowTest::openWindow(Opening().rows(1).select(0)));
        QTRY_VERIFY(ribbonButton(*window, "Undo")->isEnabled() &&
                    ribbonButton(*window, "Redo")->isEnabled());
        QTRY_COMPARE(stripHasPicture(*window), QList<bool>({true, true, true}));
        QTRY_VERIFY(!preview(*window)->picture().isNull());
        // Wait for the last opening reply before clearing the log; a late request would otherwise
        // be counted as one the command caused.
        QTRY_COMPARE(openReplies(*window), 0);
        service->clearRequests();
    }

    // Once the command's reply and the list after it have come, and every picture asked for.
    void waitForPictures()
    {
        // The list request has to be seen first: with nothing sent yet, or between the command's
        // reply and the list, the number of open replies can be zero too early.
        QTRY_VERIFY(listRequests() > 0);
        QTRY_COMPARE(openReplies(*window), 0);
        QTRY_COMPARE(stripHasPicture(*window), QList<bool>({true, true, true}));
    }

    // Done returns the same date the list gives, so nothing in the reply hints that the pages
    // differ. Dropped leaves the switch and reaches the return below it.
    static FakeService::Reply outcomeReply(Outcome outcome)
    {
        switch (outcome) {
        case Outcome::Done:
            return FakeService::Reply::json(
                QJsonDocument(pdf("d1", "Report", 3, QStringLiteral("2024-05-01"))));
        case Outcome::Failed:
            return FakeService::Reply::json(QByteArray(R"({"detail":"No."})"), 500);
        case Outcome::Dropped:
            break;
        }
        return FakeService::Reply::dropConnection();
    }

private slots:
    void init()
    {
        WindowTest::init();
        answerFileDialogs(writeInFolder(QStringLiteral("file.pdf"), "%PDF-1.7\n"));

        // One object serves every data row, so a row that turned tags on would otherwise pass them
        // to the next.
        withEtags = false;
        service->on("GET", "/api/pdf/list", [](const FakeService::Request &) {
            return FakeService::Reply::json(QJsonDocument(
                QJsonObject{{"pdfs", QJsonArray{pdf("d1", "Report", 3, kModified)}}}));
        });
        service->on("GET", "/api/me",
                    FakeService::Reply::json(QJsonDocument(QJsonObject{
                        {"user", QJsonObject{{"name", "Alma Lund"}, {"email", "a@example.com"}}},
                        {"features", QJsonArray{"versions"}}})));
        // Version 2 is the current one, with 1 before it and 3 after it, which agrees with both
        // can_undo and can_redo being true.
        service->on("GET", kDoc + "/versions", [](const FakeService::Request &) {
            QJsonArray states;
            for (int version : {3, 2, 1})
                states.append(QJsonObject{{"version", version},
                                          {"made", "2024-05-01T10:00:00Z"},
                                          {"operation", "rotate"},
                                          {"pages", 3},
                                          {"current", version == 2}});
            return FakeService::Reply::json(QJsonDocument(
                QJsonObject{{"versions", states}, {"can_undo", true}, {"can_redo", true}}));
        });
        // Takes every request without a handler of its own, which includes the pictures.
        // Thumbnails are 12 by 16 and other widths 76 by 98.
        service->otherwise([this](const FakeService::Request &request) {
            const QSize size = request.target.endsWith("?w=120") ? QSize(12, 16) : QSize(76, 98);
            if (!withEtags)
                return FakeService::Reply::png(size.width(), size.height());
            const QByteArray etag = etagOf(request.target);
            // A request without the header yields an empty value, which never equals a tag, so it
            // gets the full picture.
            if (request.header("If-None-Match") == etag) {
                // The 304 has no body, so the window can go on showing a picture only if it kept
                // the one it had.
                FakeService::Reply unchanged = FakeService::Reply::bytes(QByteArray(), 304);
                unchanged.headers.append({"ETag", etag});
                return unchanged;
            }
            FakeService::Reply reply = FakeService::Reply::png(size.width(), size.height());
            reply.headers.append({"ETag", etag});
            return reply;
        });
        dialogs.start(10);
    }
    void cleanup()
    {
        // Stopped before the base class tears down, so that no tick tries to answer a dialog
        // meanwhile.
        dialogs.stop();
        WindowTest::cleanup();
    }

    void everyChange_asksForThePicturesAgain_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QByteArray>("route");
        QTest::addColumn<Outcome>("outcome");
        QTest::addColumn<bool>("etags");

        // Button text and the last part of the POST path it leads to. Each pair runs with three
        // outcomes, 42 rows, and the tagged rows below add six.
        const QList<QPair<QString, QByteArray>> commands{
            {"Rotate", "rotate"},     {"Delete Pg", "delete-page"}, {"Split", "split"},
            {"Compress", "compress"}, {"Pg \u2193", "reorder"},     {"Add Text", "add-text"},
            {"Password", "protect"},  {"Watermark", "watermark"},   {"Redact Box", "redact"},
            {"Merge", "merge"},       {"Add Image", "add-image"},   {"Undo", "undo"},
            {"Redo", "redo"},         {"History...", "restore"},
        };
        const QList<QPair<const char *, Outcome>> outcomes{
            {"done", Outcome::Done}, {"failed", Outcome::Failed}, {"dropped", Outcome::Dropped}};
        for (const auto &[button, route] : commands) {
            for (const auto &[outcomeName, outcome] : outcomes) {
                QTest::addRow("%s %s, no ETag", route.constData(), outcomeName)
                    << button << route << outcome << false;
            }
        }
        for (const auto &[outcomeName, outcome] : outcomes) {
            QTest::addRow("rotate %s, ETags", outcomeName)
                << QStringLiteral("Rotate") << QByteArray("rotate") << outcome << true;
            QTest::addRow("undo %s, ETags", outcomeName)
                << QStringLiteral("Undo") << QByteArray("undo") << outcome << true;
        }
    }
    void everyChange_asksForThePicturesAgain()
    {
        QFETCH(QString, button);
        QFETCH(QByteArray, route);
        QFETCH(Outcome, outcome);
        QFETCH(bool, etags);
        // Set before the window opens, because the first pictures must arrive with tags for the
        // later requests to carry them.
        withEtags = etags;
        service->on("POST", kDoc + '/' + route, outcomeReply(outcome));
        openWindow();
        const QImage shownBefore = preview(*window)->picture();

        QVERIFY(clickRibbonButton(*window, button));
        // The POST may go out only after the timer has answered a dialog, so it is waited for
        // rather than checked at once.
        QTRY_VERIFY(!service->requestsTo(kDoc + '/' + route).isEmpty());
        waitForPictures();

        // The page moved by Pg ↓ is the target afterwards, unless the move was refused.
        const int target = route == "reorder" && outcome == Outcome::Done ? 2 : 1;
        QCOMPARE(sortedImageTargets(*service), pageImageTargets("d1", 3, target));
        for (const FakeService::Request &request : service->requests()) {
            if (!request.path().contains("/preview/"))
                continue;
            // Asked with the tag of the picture held, or plainly where none was sent.
            const bool held = etags && (target == 1 || request.target.endsWith("?w=120"));
            // Page 2's preview was never shown before a move, so no tag could be held for it,
            // whereas all three thumbnails were loaded. The tagged rows cover only rotate and
            // undo, where the target stays 1 and every picture is held. A missing header compares
            // equal to an empty QByteArray.
            QCOMPARE(request.header("If-None-Match"), held ? etagOf(request.target) : QByteArray());
        }
        if (etags)
            QCOMPARE(preview(*window)->picture().cacheKey(), shownBefore.cacheKey());
        else
            QVERIFY(!preview(*window)->picture().isNull());
    }

    // A picture that was on its way when the edit's reply came may show the page from before;
    // it is not kept as current.
    void pictureOnItsWay_duringAnEdit_isAskedForAgain()
    {
        openWindow();
        service->on("POST", kDoc + "/rotate", outcomeReply(Outcome::Done));
        // Holds back the whole body until sendHeldBody(), which leaves the reply open. The reply
        // is taken by value, so the caller's own is untouched.
        const auto held = [](FakeService::Reply reply) {
            reply.bodyBytesFirst = 0;
            return reply;
        };
        // Both widths share this path; only the preview is held, and the thumbnail is answered at
        // once so the strip can fill.
        service->on("GET", kDoc + "/preview/1", [held](const FakeService::Request &request) {
            const FakeService::Reply picture = FakeService::Reply::png(76, 98);
            return request.target.endsWith("?w=760") ? held(picture) : picture;
        });
        // Page 2 has index 1 in the target. Its thumbnail is already there, so the single request
        // expected next is the held preview.
        pageBox(*window)->setValue(2);
        QTRY_COMPARE(service->requestsTo(kDoc + "/preview/1").size(), 1);
        // Replaced only now, as openWindow() needs the list to finish. Holding it keeps the window
        // between the edit's reply and the new list long enough to look at.
        service->on("GET", "/api/pdf/list",
                    held(FakeService::Reply::json(QJsonDocument(
                        QJsonObject{{"pdfs", QJsonArray{pdf("d1", "Report", 3, kModified)}}}))));

        QVERIFY(clickRibbonButton(*window, "Rotate"));
        QTRY_COMPARE(listRequests(), 1);
        // Given up once the edit's reply came: only the list is still open.
        QTRY_COMPARE(openReplies(*window), 1);
        service->sendHeldBody("/api/pdf/list");

        const QByteArray previewOfPage2 = kDoc + "/preview/1?w=760";
        // One request from turning to page 2 and one after the edit, both for the same target.
        QTRY_COMPARE(imageTargets(*service, "760"),
                     QList<QByteArray>({previewOfPage2, previewOfPage2}));
        // Releases the second request; the first was given up before the list came.
        service->sendHeldBody(kDoc + "/preview/1");
        QTRY_COMPARE(openReplies(*window), 0);
        QVERIFY(!preview(*window)->picture().isNull());
    }

    void refresh_revalidatesThePicturesInView_data()
    {
        QTest::addColumn<bool>("etags");
        QTest::addColumn<bool>("byKey");
        QTest::newRow("no ETag, button") << false << false;
        QTest::newRow("no ETag, F5") << false << true;
        QTest::newRow("ETags, F5") << true << true;
    }
    void refresh_revalidatesThePicturesInView()
    {
        QFETCH(bool, etags);
        QFETCH(bool, byKey);
        withEtags = etags;
        openWindow();
        const QImage shownBefore = preview(*window)->picture();

        if (byKey)
            QTest::keyClick(window, Qt::Key_F5);
        else
            toolBarAction(*window, QStringLiteral("Refresh"))->trigger();
        // Works without a command as well, since Refresh asks for the list too.
        waitForPictures();

        QCOMPARE(sortedImageTargets(*service), pageImageTargets("d1", 3, 1));
        for (const FakeService::Request &request : service->requests()) {
            if (request.path().contains("/preview/"))
                QCOMPARE(request.header("If-None-Match"),
                         etags ? etagOf(request.target) : QByteArray());
        }
        // Copies of a QImage share a cacheKey, while a newly decoded one gets its own even with
        // equal pixels. So with tags the very same picture must remain, and without them it must
        // have been replaced.
        QCOMPARE(preview(*window)->picture().cacheKey() == shownBefore.cacheKey(), etags);
    }

    // Choosing the document again while nothing was changed still costs no request.
    void reselection_withoutAChange_asksForNothing()
    {
        // Takes the place of the one-document list from init(), so there is a second row to move
        // to.
        service->on("GET", "/api/pdf/list", [](const FakeService::Request &) {
            return FakeService::Reply::json(
                QJsonDocument(QJsonObject{{"pdfs", QJsonArray{pdf("d1", "Report", 3, kModified),
                                                              pdf("d2", "Other", 3, kModified)}}}));
        });
        // The base method is called directly because the helper in this class opens with a single
        // row.
        QVERIFY(WindowTest::openWindow(Opening().rows(2).select(0)));
        QTRY_COMPARE(stripHasPicture(*window), QList<bool>({true, true, true}));
        table(*window)->setCurrentCell(1, 0);
        QTRY_COMPARE(stripHasPicture(*window), QList<bool>({true, true, true}));
        QTRY_COMPARE(openReplies(*window), 0);
        // Drops the requests made for both documents so far, leaving only what the return to d1
        // causes.
        service->clearRequests();

        table(*window)->setCurrentCell(0, 0);
        QTRY_COMPARE(stripHasPicture(*window), QList<bool>({true, true, true}));
        // Only picture requests count here; selecting a row may ask for other things without
        // failing the test.
        QCOMPARE(imageTargets(*service, "120") + imageTargets(*service, "760"),
                 QList<QByteArray>());
    }
};

// Creates the QApplication the widgets need. The moc file is included after it because the
// Q_OBJECT class is defined in this source file, not in a header.
QTEST_MAIN(TestPictureRevalidation)
#include "tst_picturerevalidation.moc"
