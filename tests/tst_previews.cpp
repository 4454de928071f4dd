/*
 * Runs the main window against a fake HTTP service and checks its page thumbnails and large page
 * preview. A test registers the replies it needs, opens the window on a document list, selects a
 * row or changes the page, then compares the requests and the widgets with what is expected. The
 * width tells the two kinds of request apart: w=120 is a thumbnail, w=760 the preview. Pages count
 * from 0 in request targets and strip rows, but from 1 in the page box and the captions. Replies
 * come in through the event loop, so results that depend on them are waited for.
 */
#include "windowtest.h"

#include <QScrollBar>
#include <QtTest>

using namespace WindowFixture;

namespace {

// The expected thumbnail requests in page order: "doc-1" with 2 pages gives
// /api/pdf/doc-1/preview/0?w=120 and /api/pdf/doc-1/preview/1?w=120. Tests compare this with
// requests sorted as text, and the two orders agree only up to 10 pages, because "preview/10"
// sorts before "preview/2".
QList<QByteArray> thumbnailTargets(const QByteArray &id, int pages)
{
    QList<QByteArray> result;
    for (int index = 0; index < pages; ++index)
        result.append("/api/pdf/" + id + "/preview/" + QByteArray::number(index) + "?w=120");
    return result;
}

} // namespace

// Each private slot is a test, and a slot ending in _data supplies the rows for the slot of the
// same name. The service and the window come from the base class; the helpers here work on
// whichever window openWindow() opened last, so a test calls that first.
class TestPreviews : public WindowTest {
    Q_OBJECT

public:
    // The token must match the "Bearer tok-prev" header that
    // threePages_requestEveryPageWithTheToken() expects.
    TestPreviews() : WindowTest(QStringLiteral("tok-prev")) {}

private:
    // Opens the window on the listed documents and waits until the table shows them.
    void openWindow(const QJsonArray &pdfs)
    {
        // The list reply has to be in place before the window opens, since the wait below ends
        // only when the table has one row for each listed document.
        serveList(*service, pdfs);
        QVERIFY(WindowTest::openWindow(Opening().rows(pdfs.size())));
    }

    // Makes a cell current and returns the URLs the window sent because of it. The column matters
    // to tests that move within one row, where the current cell changes but the document does not.
    QList<QUrl> select(int row, int column = 0)
    {
        return urlsSentBy(*window, [=] { table(*window)->setCurrentCell(row, column); });
    }

    // Thumbnail requests may reach the service in any order, so they are sorted before a
    // comparison with thumbnailTargets().
    QList<QByteArray> sortedThumbnailTargets() const
    {
        QList<QByteArray> asked = imageTargets(*service, "120");
        std::sort(asked.begin(), asked.end());
        return asked;
    }

    void clickThumbnail(int row)
    {
        // visualRect() answers in viewport coordinates, so the click goes to the viewport and not
        // to the view itself. The row must be scrolled into view for its centre to be a point that
        // can be clicked.
        PageStripView *pages = strip(*window);
        QTest::mouseClick(pages->viewport(), Qt::LeftButton, Qt::NoModifier,
                          pages->visualRect(pages->model()->index(row, 0)).center());
    }

private slots:
    // The strip follows the page count of the list reply; an edited "Pages" cell is only text.
    void pageCount_comesFromTheListReply_data()
    {
        // "listed" is the JSON value of "pages" in the list reply. A null "cell" leaves the table
        // cell alone, while an empty but non-null one clears it.
        QTest::addColumn<QJsonValue>("listed");
        QTest::addColumn<QString>("cell");
        QTest::addColumn<int>("thumbnails");

        QTest::newRow("three pages") << QJsonValue(3) << QString() << 3;
        QTest::newRow("zero") << QJsonValue(0) << QString() << 0;
        QTest::newRow("negative") << QJsonValue(-2) << QString() << 0;
        QTest::newRow("a string") << QJsonValue("3") << QString() << 0;
        // A fraction is not rounded or cut down to 2 pages; it counts as no page count at all.
        QTest::newRow("not a whole number") << QJsonValue(2.5) << QString() << 0;
        QTest::newRow("missing") << QJsonValue(QJsonValue::Undefined) << QString() << 0;
        // The number still fits in a 32-bit int, whose limit is 2147483647, so a check for
        // overflow alone would let it through and the strip would be asked for two billion items.
        QTest::newRow("more pages than any PDF has") << QJsonValue(2000000000) << QString() << 0;
        // From here on the reply is valid and only the cell text changes, so the expected count
        // stays that of the reply: 3 listed and "7" typed still gives 3 thumbnails.
        QTest::newRow("cell edited higher") << QJsonValue(3) << "7" << 3;
        QTest::newRow("cell edited huge") << QJsonValue(3) << "2000000000" << 3;
        QTest::newRow("cell emptied") << QJsonValue(2) << QString("") << 2;
    }
    void pageCount_comesFromTheListReply()
    {
        QFETCH(QJsonValue, listed);
        QFETCH(QString, cell);
        QFETCH(int, thumbnails);

        QJsonObject entry = pdf("doc-1", "Doc", 0);
        // An undefined value stands for a reply without the key, which is a different case from a
        // key with a bad value.
        if (listed.isUndefined())
            entry.remove("pages");
        else
            entry.insert("pages", listed);
        openWindow({entry});
        QTableWidget *documents = table(*window);
        // Tests for null rather than empty, so that the "cell emptied" row, which holds
        // QString(""), does write its empty text.
        if (!cell.isNull())
            documents->item(0, 1)->setText(cell);

        // The edit above comes before the selection, so a strip that read the cell would show the
        // wrong count here.
        const QList<QUrl> sent = select(0);
        // The preview request goes out last, after those for the thumbnails. It is sent even when
        // the page count is 0 or unusable, and then asks for page index 0.
        QCOMPARE(target(sent.last()), QByteArray("/api/pdf/doc-1/preview/0?w=760"));
        const QStringList captions = stripCaptions(*window);
        QCOMPARE(captions.size(), thumbnails);
        if (thumbnails > 0) {
            QCOMPARE(captions.first(), QString("p.1"));
            QCOMPARE(captions.last(), QString("p.%1").arg(thumbnails));
        }
        // The box never goes below page 1, so a document with 0 usable pages has a maximum of 1,
        // not 0.
        QCOMPARE(pageBox(*window)->maximum(), std::max(1, thumbnails));
        if (thumbnails < 10) {
            // The requests have been sent, but the service sees them only as events are handled,
            // hence the wait. With 0 thumbnails it passes at once.
            QTRY_COMPARE(imageTargets(*service, "120").size(), thumbnails);
            QList<QByteArray> asked = imageTargets(*service, "120");
            std::sort(asked.begin(), asked.end());
            QCOMPARE(asked, thumbnailTargets("doc-1", thumbnails));
        }
    }

    void threePages_requestEveryPageWithTheToken()
    {
        servePageImages(*service);
        openWindow({pdf("doc-1", "Doc", 3)});
        select(0);

        // Both kinds of request are waited for before the loop below, which would otherwise check
        // only those that had arrived so far.
        QTRY_COMPARE(imageTargets(*service, "120").size(), 3);
        QTRY_COMPARE(imageTargets(*service, "760").size(), 1);
        QList<QByteArray> thumbnails = imageTargets(*service, "120");
        std::sort(thumbnails.begin(), thumbnails.end());
        QCOMPARE(thumbnails, thumbnailTargets("doc-1", 3));
        QCOMPARE(imageTargets(*service, "760").first(),
                 QByteArray("/api/pdf/doc-1/preview/0?w=760"));
        // The service also records requests that are not for images, such as the one for the list,
        // so these are skipped. Thumbnails and preview must both carry the token and have no body.
        for (const FakeService::Request &request : service->requests()) {
            if (!request.path().contains("/preview/"))
                continue;
            QCOMPARE(request.method, QByteArray("GET"));
            QCOMPARE(request.header("Authorization"), QByteArray("Bearer tok-prev"));
            QVERIFY(request.body.isEmpty());
        }

        QCOMPARE(stripCaptions(*window), QStringList({"p.1", "p.2", "p.3"}));
        QTRY_COMPARE(stripHasPicture(*window), QList<bool>({true, true, true}));
        // Reads the pixmap held by the strip's model, so this is the size of the stored icon and
        // not of the area it is drawn in.
        QCOMPARE(
            strip(*window)->model()->index(0, 0).data(Qt::DecorationRole).value<QPixmap>().size(),
            QSize(12, 16));
    }

    // Icons arrive after the strip has laid its items out; every thumbnail must still stand
    // apart from its neighbours and answer a click where it is drawn.
    void thumbnails_stayApartAndClickableOnceIconsArrive()
    {
        // Pictures of real thumbnail size, 120 by 155, make the items grow when they arrive; tiny
        // ones might leave a layout made for empty items looking right.
        servePageImages(*service, QSize(120, 155));
        openWindow({pdf("doc-1", "Doc", 12)});
        select(0);
        PageStripView *pages = strip(*window);
        // The geometry is read only after all 12 icons are set, because the layout made before
        // that is not the one under test.
        QTRY_COMPARE(stripHasPicture(*window), QList<bool>(12, true));

        for (int row = 0; row < 6; ++row) {
            const QRect drawn = pages->visualRect(pages->model()->index(row, 0));
            // An item narrower than the picture box would cut its picture or let it run into the
            // next one.
            QVERIFY(drawn.width() >= PageStripView::kPictureBox.width());
            if (row > 0)
                QVERIFY(!drawn.intersects(pages->visualRect(pages->model()->index(row - 1, 0))));
            // indexAt() is the reverse of visualRect(): the middle of the drawn item must lead
            // back to the same row, or a click would choose another page.
            QCOMPARE(pages->indexAt(drawn.center()).row(), row);
        }
        QVERIFY(!pages->verticalScrollBar()->isVisible());
    }

    // One page for each outcome. Routes are matched by path without the query, so the preview of
    // page index 0 gets the same reply as its thumbnail.
    void thumbnailReply_onlyAnImageBecomesTheIcon()
    {
        service->on("GET", "/api/pdf/doc-1/preview/0", FakeService::Reply::png(12, 16));
        // The body is a valid PNG under status 500, so a strip that looked only at whether the
        // bytes decode would wrongly show it.
        service->on("GET", "/api/pdf/doc-1/preview/1", FakeService::Reply::png(12, 16, 500));
        service->on("GET", "/api/pdf/doc-1/preview/2", FakeService::Reply::bytes("not an image"));
        service->on("GET", "/api/pdf/doc-1/preview/3", FakeService::Reply::dropConnection());
        openWindow({pdf("doc-1", "Doc", 4)});
        select(0);

        // Once no reply is open, a missing icon means the reply was refused and not that it is
        // still on its way.
        QTRY_COMPARE(openReplies(*window), 0);
        QCOMPARE(stripHasPicture(*window), QList<bool>({true, false, false, false}));
        QCOMPARE(stripCaptions(*window), QStringList({"p.1", "p.2", "p.3", "p.4"}));
    }

    // Two preview replies in a row, for page indexes 0 and 1; the second may be absent.
    void previewReply_data()
    {
        // "first" and "second" name a kind of reply for the lambda in previewReply(). An empty
        // "second" ends the test after one reply, and an invalid QSize means that no picture is
        // expected.
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QSize>("picture");

        const QString unavailable = QStringLiteral("Preview unavailable");
        QTest::newRow("image") << "image" << QString() << QString() << QSize(76, 98);
        QTest::newRow("error status") << "error" << QString() << unavailable << QSize();
        QTest::newRow("dropped connection") << "drop" << QString() << unavailable << QSize();
        QTest::newRow("not an image") << "garbage" << QString() << unavailable << QSize();
        // The two-reply rows check that picture and text replace each other: a failure must remove
        // the earlier picture, and a later picture must remove the earlier text.
        QTest::newRow("not an image after a picture") << "image"
                                                      << "garbage" << unavailable << QSize();
        QTest::newRow("error replaces the picture") << "image"
                                                    << "error" << unavailable << QSize();
        QTest::newRow("image after an error") << "error"
                                              << "image" << QString() << QSize(76, 98);
    }
    void previewReply()
    {
        QFETCH(QString, first);
        QFETCH(QString, second);
        QFETCH(QString, text);
        QFETCH(QSize, picture);

        // Turns a kind into a reply. "error" carries a good PNG under status 404, so the status
        // has to decide; "garbage" is the kind that falls through to the last line, with bytes
        // that do not decode as an image.
        const auto reply = [](const QString &kind) {
            if (kind == "image")
                return FakeService::Reply::png(76, 98);
            if (kind == "error")
                return FakeService::Reply::png(76, 98, 404);
            if (kind == "drop")
                return FakeService::Reply::dropConnection();
            return FakeService::Reply::bytes("%PDF-1.7 not a picture");
        };
        service->on("GET", "/api/pdf/doc-1/preview/0", reply(first));
        openWindow({pdf("doc-1", "Doc", 2)});
        select(0);
        // The first reply must be finished before the second page is asked for, so that the two
        // are shown one after the other.
        QTRY_COMPARE(openReplies(*window), 0);
        if (!second.isEmpty()) {
            // The route for page index 1 is set before the box moves, since the change to page 2
            // sends the request at once.
            service->on("GET", "/api/pdf/doc-1/preview/1", reply(second));
            pageBox(*window)->setValue(2);
            QTRY_COMPARE(openReplies(*window), 0);
        }

        const PagePreview *shown = preview(*window);
        QCOMPARE(shown->text(), text);
        // A null picture has size 0 by 0 while a default QSize is -1 by -1, so the invalid
        // expected size is translated before the comparison.
        QCOMPARE(shown->picture().size(), picture.isValid() ? picture : QSize(0, 0));
    }

    // The whole page can be scrolled into view, and a text afterwards needs no scrolling.
    void tallPreview_canBeScrolled()
    {
        // A picture 983 pixels high does not fit the preview area, which gives the scroll bar a
        // range. The second page fails, so that the text takes the place of that tall picture.
        service->on("GET", "/api/pdf/doc-1/preview/0", FakeService::Reply::png(760, 983));
        service->on("GET", "/api/pdf/doc-1/preview/1", FakeService::Reply::png(760, 983, 404));
        openWindow({pdf("doc-1", "Doc", 2)});
        select(0);

        PagePreview *area = preview(*window);
        QTRY_COMPARE(area->picture().height(), 983);
        QVERIFY(area->verticalScrollBar()->maximum() > 0);

        pageBox(*window)->setValue(2);
        QTRY_COMPARE(area->text(), QString("Preview unavailable"));
        // The range must shrink back to 0 with the text; if it kept that of the old picture, the
        // message could be scrolled out of sight.
        QTRY_COMPARE(area->verticalScrollBar()->maximum(), 0);
    }

    void previewTarget_data()
    {
        QTest::addColumn<int>("box");
        QTest::addColumn<int>("pages");
        QTest::addColumn<QByteArray>("previewTarget");
        QTest::addColumn<int>("stripRow");

        // The box counts from 1 and the rest from 0: box 5 of 6 pages asks for preview/4 and makes
        // strip row 4 current.
        QTest::newRow("box at 1") << 1 << 3 << QByteArray("/api/pdf/doc-1/preview/0?w=760") << 0;
        QTest::newRow("box at 5") << 5 << 6 << QByteArray("/api/pdf/doc-1/preview/4?w=760") << 4;
        // Box 7 is lowered to 3, the last page of the shorter document, which gives preview/2 and
        // strip row 2.
        QTest::newRow("box beyond the last page")
            << 7 << 3 << QByteArray("/api/pdf/doc-1/preview/2?w=760") << 2;
    }
    void previewTarget()
    {
        QFETCH(int, box);
        QFETCH(int, pages);
        QFETCH(QByteArray, previewTarget);
        QFETCH(int, stripRow);

        // The box takes the value while a longer document is selected; the shorter one lowers it.
        openWindow({pdf("doc-1", "Doc", pages), pdf("long", "Long", 10)});
        // The long document has 10 pages, so the box accepts 5 and 7. Set while the 3-page
        // document was selected, 7 would be cut down before the selection under test.
        select(1);
        pageBox(*window)->setValue(box);

        const QList<QUrl> sent = select(0);
        // The selection also sends the thumbnail requests, so the preview target only has to be
        // among them.
        QVERIFY(targets(sent).contains(previewTarget));
        // The thumbnail of the last page, index pages - 1, shows that the strip asks for its pages
        // right to the end.
        QTRY_VERIFY(
            imageTargets(*service, "120")
                .contains("/api/pdf/doc-1/preview/" + QByteArray::number(pages - 1) + "?w=120"));
        QCOMPARE(strip(*window)->currentIndex().row(), stripRow);
        QCOMPARE(pageBox(*window)->value(), stripRow + 1);
        QCOMPARE(pageBox(*window)->maximum(), pages);
    }

    // Box and strip each follow the other, so a change in one must not come back as a second load.
    // Comparing the whole list of targets proves that one request was sent and no thumbnail was
    // asked for again.
    void boxChange_loadsOnePreviewAndMovesTheStrip()
    {
        openWindow({pdf("doc-1", "Doc", 4)});
        select(0);
        QSpinBox *box = pageBox(*window);
        PageStripView *pages = strip(*window);

        QCOMPARE(targets(urlsSentBy(*window, [=] { box->setValue(3); })),
                 QList<QByteArray>({"/api/pdf/doc-1/preview/2?w=760"}));
        QCOMPARE(pages->currentIndex().row(), 2);
        QCOMPARE(targets(urlsSentBy(*window, [=] { box->stepDown(); })),
                 QList<QByteArray>({"/api/pdf/doc-1/preview/1?w=760"}));
        QCOMPARE(pages->currentIndex().row(), 1);
        QCOMPARE(box->value(), 2);
    }

    // The same link in the other direction: clicking row 3 sets the box to 4 and sends one preview
    // request for index 3.
    void thumbnailClick_setsTheBoxOnce()
    {
        openWindow({pdf("doc-1", "Doc", 5)});
        select(0);

        QCOMPARE(targets(urlsSentBy(*window, [this] { clickThumbnail(3); })),
                 QList<QByteArray>({"/api/pdf/doc-1/preview/3?w=760"}));
        QCOMPARE(pageBox(*window)->value(), 4);
        QCOMPARE(strip(*window)->currentIndex().row(), 3);

        // The clicked thumbnail is already current, so nothing changes and nothing is sent.
        QVERIFY(urlsSentBy(*window, [this] { clickThumbnail(3); }).isEmpty());
        QCOMPARE(pageBox(*window)->value(), 4);

        // Moving by keyboard must act like a click: from row 3 the right arrow goes to row 4, the
        // last of the 5 pages.
        QCOMPARE(targets(urlsSentBy(*window,
                                    [this] { QTest::keyClick(strip(*window), Qt::Key_Right); })),
                 QList<QByteArray>({"/api/pdf/doc-1/preview/4?w=760"}));
        QCOMPARE(pageBox(*window)->value(), 5);
    }

    // Choosing the same document again finds its pictures in the cache; another document takes
    // the box down to its last page.
    void reselection_sendsNoImageRequestAndKeepsTheBox()
    {
        servePageImages(*service);
        openWindow({pdf("doc-1", "Five", 5), pdf("doc-2", "Two", 2)});
        select(0);
        clickThumbnail(2);
        QCOMPARE(pageBox(*window)->value(), 3);
        // The cache can answer only for pictures that have arrived, so every thumbnail and the
        // preview must be in before the document is chosen again.
        QTRY_COMPARE(stripHasPicture(*window), QList<bool>(5, true));
        QTRY_COMPARE(openReplies(*window), 0);

        // Another column of the same row, then another document and back.
        QVERIFY(select(0, 1).isEmpty());
        QCOMPARE(pageBox(*window)->value(), 3);
        QCOMPARE(strip(*window)->currentIndex().row(), 2);

        // Earlier requests are dropped so that the checks below see only those for the second
        // document.
        service->clearRequests();
        select(1, 0);
        QTRY_COMPARE(sortedThumbnailTargets(), thumbnailTargets("doc-2", 2));
        // The box stood at 3 and the second document has 2 pages, so it drops to 2 and the preview
        // asked for is index 1.
        QTRY_COMPARE(imageTargets(*service, "760"),
                     QList<QByteArray>({"/api/pdf/doc-2/preview/1?w=760"}));
        QCOMPARE(pageBox(*window)->value(), 2);
        QCOMPARE(pageBox(*window)->maximum(), 2);
        QCOMPARE(strip(*window)->currentIndex().row(), 1);
        QTRY_COMPARE(openReplies(*window), 0);

        // Only the preview of the page the box now names is new; the strip takes its pictures
        // from the cache.
        service->clearRequests();
        // The box stays at 2, so index 1 is wanted. Of the first document only the previews of
        // index 0 and 2 were loaded before, hence exactly one request.
        QCOMPARE(targets(select(0, 0)), QList<QByteArray>({"/api/pdf/doc-1/preview/1?w=760"}));
        QTRY_COMPARE(stripHasPicture(*window), QList<bool>(5, true));
        QVERIFY(imageTargets(*service, "120").isEmpty());
        QVERIFY(!preview(*window)->picture().isNull());
        QCOMPARE(pageBox(*window)->maximum(), 5);
    }

    // Switches documents while thumbnails of the first are still awaited, and checks that none of
    // them becomes an icon of the second.
    void staleThumbnailReply_touchesNothing()
    {
        // The first document's thumbnails would arrive well before the second's.
        service->otherwise([](const FakeService::Request &request) {
            const bool first = request.path().startsWith("/api/pdf/first/");
            // The picture size marks the document, 10 by 10 for the first and 20 by 30 for the
            // second, so an icon shows which reply it came from.
            FakeService::Reply reply =
                first ? FakeService::Reply::png(10, 10) : FakeService::Reply::png(20, 30);
            // Only thumbnails are delayed. At 100 ms against 400 ms, the old replies would fall
            // due while the new strip still has no pictures.
            if (request.target.endsWith("?w=120"))
                reply.delayMs = first ? 100 : 400;
            return reply;
        });
        openWindow({pdf("first", "First", 3), pdf("second", "Second", 2)});
        PageStripView *pages = strip(*window);
        QList<QSize> iconsSet;
        // Records each icon as it is set, so a wrong one that is soon overwritten is still
        // noticed. This relies on the strip keeping the same model when the document changes.
        connect(pages->model(), &QAbstractItemModel::dataChanged, pages->model(),
                [&](const QModelIndex &topLeft, const QModelIndex &, const QList<int> &roles) {
                    if (roles.contains(Qt::DecorationRole))
                        iconsSet.append(topLeft.data(Qt::DecorationRole).value<QPixmap>().size());
                });

        select(0);
        // The service must have received all three requests before the switch, or there would be
        // no late replies to ignore.
        QTRY_COMPARE(imageTargets(*service, "120").size(), 3);
        iconsSet.clear();
        select(1);

        QTRY_COMPARE(stripHasPicture(*window), QList<bool>({true, true}));
        QTRY_COMPARE(openReplies(*window), 0);
        QCOMPARE(stripCaptions(*window), QStringList({"p.1", "p.2"}));
        // Exactly two icons were set, both from the second document; a stale reply would add a 10
        // by 10 entry.
        QCOMPARE(iconsSet, QList<QSize>({QSize(20, 30), QSize(20, 30)}));
    }

    // Nothing is compared after the window is deleted: the test fails by crashing if a pending
    // reply still reaches a destroyed widget.
    void closingWithThumbnailsOutstanding_isSafe()
    {
        service->otherwise([](const FakeService::Request &) {
            FakeService::Reply reply = FakeService::Reply::png(10, 10);
            reply.delayMs = 200;
            return reply;
        });
        openWindow({pdf("doc-1", "Doc", 4)});
        select(0);
        QTRY_COMPARE(imageTargets(*service, "120").size(), 4);
        QTRY_COMPARE(imageTargets(*service, "760").size(), 1);
        delete window;
        // The pointer is shared with the base class, so it must not keep pointing at the deleted
        // window.
        window = nullptr;
    }

    void documentId_isOnePathSegment_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QByteArray>("segment");

        // An unescaped slash would split the id into two path segments and so address something
        // else.
        QTest::newRow("slash") << "a/b" << QByteArray("a%2Fb");
        QTest::newRow("parent and slash") << "../list" << QByteArray("..%2Flist");
        QTest::newRow("question mark") << "x?y" << QByteArray("x%3Fy");
        QTest::newRow("hash") << "x#y" << QByteArray("x%23y");
        // The id is plain text even when it looks escaped: its percent sign becomes %25 and the
        // digits stay, so "50%25" turns into "50%2525".
        QTest::newRow("percent") << "50%25" << QByteArray("50%2525");
        // Escaping works on the UTF-8 bytes: the letter Ä is C3 84 and the space is 20.
        QTest::newRow("space and non-ASCII") << "Ä b" << QByteArray("%C3%84%20b");
        QTest::newRow("dots inside a name") << "..x" << QByteArray("..x");
    }
    void documentId_isOnePathSegment()
    {
        QFETCH(QString, id);
        QFETCH(QByteArray, segment);

        servePageImages(*service);
        openWindow({pdf(id, "Doc", 1)});
        select(0);

        // The single page gives one request of each width, and both must escape the id in the same
        // way.
        QTRY_COMPARE(imageTargets(*service, "120"),
                     QList<QByteArray>({"/api/pdf/" + segment + "/preview/0?w=120"}));
        QTRY_COMPARE(imageTargets(*service, "760"),
                     QList<QByteArray>({"/api/pdf/" + segment + "/preview/0?w=760"}));
        QTRY_VERIFY(!preview(*window)->picture().isNull());
    }

    void unusableId_sendsNothing_data()
    {
        QTest::addColumn<QJsonValue>("id");
        QTest::newRow("empty") << QJsonValue("");
        QTest::newRow("missing") << QJsonValue(QJsonValue::Undefined);
        // As a whole path segment, "." and ".." mean the current and the parent level in a URL,
        // and escaping does not help as dots are ordinary characters. "..x" in the test above is a
        // normal name.
        QTest::newRow("dot") << QJsonValue(".");
        QTest::newRow("dot dot") << QJsonValue("..");
    }
    void unusableId_sendsNothing()
    {
        QFETCH(QJsonValue, id);

        servePageImages(*service);
        // Built by hand so that the id can be left out entirely. The page count is valid, so only
        // the id can stop the requests.
        QJsonObject entry{{"title", "Doc"}, {"pages", 2}};
        if (!id.isUndefined())
            entry.insert("id", id);
        openWindow({entry});
        select(0);

        // The message has to appear without any request, since no reply will come to trigger it.
        QTRY_COMPARE(preview(*window)->text(), QString("Preview unavailable"));
        QTRY_COMPARE(openReplies(*window), 0);
        QCOMPARE(imageTargets(*service, "120"), QList<QByteArray>());
        QCOMPARE(imageTargets(*service, "760"), QList<QByteArray>());
        // Captions depend only on the page count, so the strip still lists both pages, without
        // pictures.
        QCOMPARE(stripCaptions(*window), QStringList({"p.1", "p.2"}));
        QCOMPARE(stripHasPicture(*window), QList<bool>({false, false}));
    }
};

// Supplies main() with an application object and runs the slots. The class is declared in this
// source file, so the moc output has to be included after it.
QTEST_MAIN(TestPreviews)
#include "tst_previews.moc"
