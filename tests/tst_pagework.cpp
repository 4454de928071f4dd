#include "operationfixture.h"
#include "windowtest.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QSplitter>
#include <QtTest>

using namespace WindowFixture;
using namespace OperationFixture;

namespace {

int pageOf(const FakeService::Request &request)
{
    const QByteArray path = request.path();
    return path.mid(path.lastIndexOf('/') + 1).toInt();
}

QList<int> numbersIn(const QJsonArray &array)
{
    QList<int> numbers;
    for (const QJsonValue &value : array)
        numbers.append(value.toInt());
    return numbers;
}

// Thumbnails of page images still on their way, by page index.
QList<int> openThumbnailPages(const MainWindow &window)
{
    QList<int> pages;
    for (QNetworkReply *reply :
         window.findChild<QNetworkAccessManager *>()->findChildren<QNetworkReply *>()) {
        if (!reply->isFinished() && reply->url().query() == "w=120")
            pages.append(reply->url().path().section('/', -1).toInt());
    }
    return pages;
}

bool allOf(const QList<int> &pages, const std::function<bool(int)> &test)
{
    return std::all_of(pages.begin(), pages.end(), test);
}

QRect rounded(const QRectF &box)
{
    return QRect(qRound(box.x()), qRound(box.y()), qRound(box.width()), qRound(box.height()));
}

// The page of each request to the path, from its JSON body, in the order sent.
QList<int> pagesSentTo(const FakeService &service, const QByteArray &path)
{
    QList<int> pages;
    for (const FakeService::Request &request : service.requestsTo(path))
        pages.append(request.json().object().value("page").toInt());
    return pages;
}

// Answers the next message box with the button and hands back its text; a modal of another
// kind is rejected, so that the test fails instead of hanging.
std::shared_ptr<QString> answerNextQuestion(QObject *context, QMessageBox::StandardButton answer)
{
    auto text = std::make_shared<QString>();
    QTimer::singleShot(0, context, [text, answer] {
        QWidget *modal = QApplication::activeModalWidget();
        if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            *text = box->text();
            box->button(answer)->click();
        } else if (auto *dialog = qobject_cast<QDialog *>(modal)) {
            dialog->reject();
        }
    });
    return text;
}

QPalette darkPalette()
{
    QPalette palette(QColor(0x3c, 0x3c, 0x3e), QColor(0x2b, 0x2b, 0x2b));
    palette.setColor(QPalette::WindowText, QColor(0xee, 0xee, 0xee));
    palette.setColor(QPalette::Base, QColor(0x1e, 0x1f, 0x22));
    palette.setColor(QPalette::Text, QColor(0xf0, 0xf0, 0xf0));
    palette.setColor(QPalette::ButtonText, QColor(0xee, 0xee, 0xee));
    return palette;
}

// How far the pixel in the area that differs most from the background stands from it in
// lightness (0 to 255): text that is hard to read on its background scores low.
int strongestContrast(const QImage &image, const QRect &area, const QColor &background)
{
    int strongest = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x)
            strongest = std::max(
                strongest, std::abs(image.pixelColor(x, y).lightness() - background.lightness()));
    }
    return strongest;
}

} // namespace

class TestPageWork : public WindowTest {
    Q_OBJECT

public:
    TestPageWork() : WindowTest(QStringLiteral("tok-work")) {}

private:
    QPalette toolkitPalette;

    void openWindow(int pages, const QString &modified = QStringLiteral("2024-05-17T09:30:00Z"))
    {
        serveList(*service, {pdf("doc-1", "Doc", pages, modified)});
        QVERIFY(WindowTest::openWindow(Opening().rows(1).select(0)));
    }

    QPoint centreOf(int row) const
    {
        return strip(*window)->visualRect(strip(*window)->model()->index(row, 0)).center();
    }

    void selectRows(const QList<int> &rows)
    {
        QWidget *viewport = strip(*window)->viewport();
        QTest::mouseClick(viewport, Qt::LeftButton, {}, centreOf(rows.first()));
        for (int row : rows.mid(1))
            QTest::mouseClick(viewport, Qt::LeftButton, Qt::ControlModifier, centreOf(row));
    }

    QList<int> shownOrder() const
    {
        QList<int> order;
        const QAbstractItemModel *model = strip(*window)->model();
        for (int row = 0; row < model->rowCount(); ++row)
            order.append(model->index(row, 0).data(PageStripModel::PageRole).toInt());
        return order;
    }

    // The status line at the moment each request to the path reached the service.
    std::shared_ptr<QStringList> statusWhenSent(const QByteArray &path)
    {
        auto texts = std::make_shared<QStringList>();
        connect(service, &FakeService::requestReceived, this,
                [this, path, texts](const FakeService::Request &request) {
                    if (request.path() == path)
                        texts->append(status(*window)->text());
                });
        return texts;
    }

private slots:
    void initTestCase() { toolkitPalette = QApplication::palette(); }
    void cleanup()
    {
        WindowTest::cleanup();
        QApplication::setPalette(toolkitPalette);
    }

    // A long document asks only for the thumbnails near the view; a jump to its end gives up
    // those still on their way and asks for the pages now in view.
    void longStrip_asksForWhatIsInViewAndAbortsWhatScrollsPast()
    {
        service->otherwise([](const FakeService::Request &request) {
            FakeService::Reply reply = FakeService::Reply::png(12, 16);
            // Thumbnails stay on their way until the test lets them go.
            if (request.target.endsWith("?w=120"))
                reply.bodyBytesFirst = 0;
            return reply;
        });
        openWindow(5000);
        QTRY_VERIFY(!openThumbnailPages(*window).isEmpty());
        const int inView = strip(*window)->viewport()->width() / PageStripView::kItemSize.width();
        QVERIFY(allOf(openThumbnailPages(*window), [&](int page) { return page <= 2 * inView; }));

        QScrollBar *bar = strip(*window)->horizontalScrollBar();
        bar->setValue(bar->maximum());
        QTRY_VERIFY(!openThumbnailPages(*window).isEmpty() &&
                    allOf(openThumbnailPages(*window),
                          [&](int page) { return page >= 4999 - 2 * inView; }));
        QVERIFY(allOf(openThumbnailPages(*window),
                      [&](int page) { return page >= 4999 - 2 * inView; }));
        for (const FakeService::Request &request : service->requests()) {
            if (request.target.endsWith("?w=120"))
                QVERIFY2(pageOf(request) <= 2 * inView || pageOf(request) >= 4999 - 2 * inView,
                         request.target.constData());
        }
    }

    // After an edit, the pictures at hand are revalidated: the service draws again only the
    // page that changed, and the others keep their pictures.
    void edit_revalidatesAndRedrawsOnlyTheChangedPage()
    {
        int rotated = -1;
        service->otherwise([&rotated](const FakeService::Request &request) {
            const int page = pageOf(request);
            const QByteArray version = page == rotated ? "2" : "1";
            const QByteArray etag = "\"" + request.target + "-" + version + "\"";
            FakeService::Reply reply =
                page == rotated ? FakeService::Reply::png(16, 12) : FakeService::Reply::png(12, 16);
            if (request.header("If-None-Match") == etag)
                reply = FakeService::Reply::bytes(QByteArray(), 304);
            reply.headers.append(qMakePair(QByteArray("ETag"), etag));
            return reply;
        });
        service->on("POST", "/api/pdf/doc-1/rotate",
                    [&rotated, this](const FakeService::Request &) {
                        rotated = 1;
                        serveList(*service, {pdf("doc-1", "Doc", 3, "2024-05-18T10:00:00Z")});
                        return FakeService::Reply::json(QByteArray("{}"));
                    });
        openWindow(3);
        QTRY_COMPARE(stripHasPicture(*window), QList<bool>(3, true));
        QTRY_VERIFY(!preview(*window)->picture().isNull());
        pageBox(*window)->setValue(2);
        QTRY_COMPARE(openReplies(*window), 0);
        service->clearRequests();

        clickRibbonButton(*window, "Rotate");
        QTRY_COMPARE(status(*window)->text(), QString("  1 PDF(s)"));
        QTRY_COMPARE(openReplies(*window), 0);

        QList<QByteArray> conditional, drawn;
        for (const FakeService::Request &request : service->requests()) {
            if (!request.path().contains("/preview/"))
                continue;
            if (request.hasHeader("If-None-Match"))
                conditional.append(request.target);
            else
                drawn.append(request.target);
        }
        std::sort(conditional.begin(), conditional.end());
        QCOMPARE(conditional,
                 QList<QByteArray>(
                     {"/api/pdf/doc-1/preview/0?w=120", "/api/pdf/doc-1/preview/1?w=120",
                      "/api/pdf/doc-1/preview/1?w=760", "/api/pdf/doc-1/preview/2?w=120"}));
        QCOMPARE(drawn, QList<QByteArray>());
        QCOMPARE(stripHasPicture(*window), QList<bool>(3, true));
        const QAbstractItemModel *model = strip(*window)->model();
        QCOMPARE(model->index(0, 0).data(Qt::DecorationRole).value<QPixmap>().size(),
                 QSize(12, 16));
        QCOMPARE(model->index(1, 0).data(Qt::DecorationRole).value<QPixmap>().size(),
                 QSize(16, 12));
    }

    void drag_sendsOneReorderAndTheTargetFollows_data()
    {
        QTest::addColumn<QList<int>>("selected");
        QTest::addColumn<int>("grabbed");
        QTest::addColumn<int>("gap");
        QTest::addColumn<QList<int>>("order");
        QTest::addColumn<int>("box");

        QTest::newRow("forward") << QList<int>{1} << 1 << 4 << QList<int>{0, 2, 3, 1, 4} << 4;
        QTest::newRow("backward") << QList<int>{3} << 3 << 0 << QList<int>{3, 0, 1, 2, 4} << 1;
        QTest::newRow("several pages")
            << QList<int>{1, 3} << 3 << 5 << QList<int>{0, 2, 4, 1, 3} << 5;
    }
    void drag_sendsOneReorderAndTheTargetFollows()
    {
        QFETCH(QList<int>, selected);
        QFETCH(int, grabbed);
        QFETCH(int, gap);
        QFETCH(QList<int>, order);
        QFETCH(int, box);

        servePageImages(*service);
        service->on("POST", "/api/pdf/doc-1/reorder", FakeService::Reply::json(QByteArray("{}")));
        openWindow(5);
        QTRY_COMPARE(openReplies(*window), 0);
        selectRows(selected);

        QWidget *viewport = strip(*window)->viewport();
        const QPoint drop(gap * PageStripView::kItemSize.width() + 2, centreOf(0).y());
        QTest::mousePress(viewport, Qt::LeftButton, {}, centreOf(grabbed));
        QTest::mouseMove(viewport, centreOf(grabbed) + QPoint(30, 0));
        QTest::mouseMove(viewport, drop);
        QTest::mouseRelease(viewport, Qt::LeftButton, {}, drop);

        // Shown at once, renumbered, with the box on the dragged page.
        QCOMPARE(shownOrder(), order);
        QCOMPARE(stripCaptions(*window), QStringList({"p.1", "p.2", "p.3", "p.4", "p.5"}));
        QCOMPARE(pageBox(*window)->value(), box);
        QTRY_COMPARE(service->requestsTo("/api/pdf/doc-1/reorder").size(), 1);
        const FakeService::Request sent = service->requestsTo("/api/pdf/doc-1/reorder").first();
        QCOMPARE(numbersIn(sent.json().object().value("order").toArray()), order);
        QTRY_COMPARE(status(*window)->text(), QString("  1 PDF(s)"));
        QCOMPARE(pageBox(*window)->value(), box);
    }

    void refusedDrag_putsTheStripBack()
    {
        servePageImages(*service);
        service->on("POST", "/api/pdf/doc-1/reorder",
                    FakeService::Reply::json(QByteArray("{}"), 422));
        openWindow(4);
        QTRY_COMPARE(openReplies(*window), 0);
        selectRows({0});
        QTest::keyClick(strip(*window), Qt::Key_Right, Qt::ControlModifier);
        QCOMPARE(shownOrder(), QList<int>({1, 0, 2, 3}));
        QCOMPARE(pageBox(*window)->value(), 2);

        QTRY_COMPARE(status(*window)->text(), QString("  reorder failed"));
        QCOMPARE(shownOrder(), QList<int>({0, 1, 2, 3}));
        QCOMPARE(pageBox(*window)->value(), 1);
        QCOMPARE(numbersIn(service->requestsTo("/api/pdf/doc-1/reorder")
                               .first()
                               .json()
                               .object()
                               .value("order")
                               .toArray()),
                 QList<int>({1, 0, 2, 3}));
    }

    void selectionCommands_runPageByPage_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<int>("failingPage"); // -1: none fails
        QTest::addColumn<QList<int>>("pagesSent");
        QTest::addColumn<QStringList>("progress");
        QTest::addColumn<QString>("ending");

        const QList<int> selected{1, 2, 4};
        QTest::newRow("rotate") << "Rotate" << QByteArray("/api/pdf/doc-1/rotate") << -1 << selected
                                << QStringList(
                                       {"  rotate 1/3...", "  rotate 2/3...", "  rotate 3/3..."})
                                << "  rotate done";
        QTest::newRow("rotate stops at the first failure")
            << "Rotate" << QByteArray("/api/pdf/doc-1/rotate") << 2 << QList<int>{1, 2}
            << QStringList({"  rotate 1/3...", "  rotate 2/3..."}) << "  rotate failed (p.3)";
        QTest::newRow("delete from the last page back")
            << "Delete Pg" << QByteArray("/api/pdf/doc-1/delete-page") << -1 << QList<int>{4, 2, 1}
            << QStringList({"  delete-page 1/3...", "  delete-page 2/3...", "  delete-page 3/3..."})
            << "  delete-page done";
        QTest::newRow("delete stops at the first failure")
            << "Delete Pg" << QByteArray("/api/pdf/doc-1/delete-page") << 4 << QList<int>{4}
            << QStringList({"  delete-page 1/3..."}) << "  delete-page failed (p.5)";
    }
    void selectionCommands_runPageByPage()
    {
        QFETCH(QString, button);
        QFETCH(QByteArray, path);
        QFETCH(int, failingPage);
        QFETCH(QList<int>, pagesSent);
        QFETCH(QStringList, progress);
        QFETCH(QString, ending);

        servePageImages(*service);
        service->on("POST", path, [failingPage](const FakeService::Request &request) {
            const int page = request.json().object().value("page").toInt();
            return FakeService::Reply::json(QByteArray("{}"), page == failingPage ? 500 : 200);
        });
        openWindow(6);
        QTRY_COMPARE(openReplies(*window), 0);
        selectRows({1, 2, 4});
        QCOMPARE(pageBox(*window)->value(), 5);
        const auto texts = statusWhenSent(path);
        const auto beforeReload = statusWhenSent("/api/pdf/list");

        QString question;
        QTimer::singleShot(0, this, [&question] {
            if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
                question = box->text();
                box->button(QMessageBox::Yes)->click();
            }
        });
        clickRibbonButton(*window, button);
        QTRY_COMPARE(beforeReload->size(), 1);
        QCOMPARE(beforeReload->first(), ending);

        QList<int> sent;
        for (const FakeService::Request &request : service->requestsTo(path))
            sent.append(request.json().object().value("page").toInt());
        QCOMPARE(sent, pagesSent);
        QCOMPARE(*texts, progress);
        QCOMPARE(question, button == "Delete Pg" ? QString("Delete 3 page(s)?") : QString());
        // A failure stays seen after the reload.
        QTRY_COMPARE(openReplies(*window), 0);
        if (failingPage >= 0)
            QCOMPARE(status(*window)->text(), ending);
    }

    void split_needsNeighbouringPages_data()
    {
        QTest::addColumn<QList<int>>("selected");
        QTest::addColumn<QByteArray>("body"); // empty: nothing is sent

        QTest::newRow("a run") << QList<int>{1, 2, 3} << QByteArray("{\"end\":3,\"start\":1}");
        QTest::newRow("one page") << QList<int>{2} << QByteArray("{\"end\":2,\"start\":2}");
        QTest::newRow("a gap") << QList<int>{1, 3} << QByteArray();
    }
    void split_needsNeighbouringPages()
    {
        QFETCH(QList<int>, selected);
        QFETCH(QByteArray, body);

        servePageImages(*service);
        service->on("POST", "/api/pdf/doc-1/split", FakeService::Reply::json(QByteArray("{}")));
        openWindow(5);
        QTRY_COMPARE(openReplies(*window), 0);
        selectRows(selected);
        const QList<QUrl> sent =
            urlsSentBy(*window, [this] { clickRibbonButton(*window, "Split"); });
        if (body.isEmpty()) {
            QCOMPARE(sent, QList<QUrl>());
            QCOMPARE(status(*window)->text(), QString("  Split needs pages next to each other"));
            return;
        }
        QTRY_COMPARE(service->requestsTo("/api/pdf/doc-1/split").size(), 1);
        QCOMPARE(service->requestsTo("/api/pdf/doc-1/split")
                     .first()
                     .json()
                     .toJson(QJsonDocument::Compact),
                 body);
    }

    // Boxes drawn on the page go into the redaction dialog and all of them into one request.
    void drawnBoxes_areRedactedInOneRequest()
    {
        service->otherwise([](const FakeService::Request &) {
            FakeService::Reply reply = FakeService::Reply::png(760, 983);
            reply.headers.append(qMakePair(QByteArray("Corvane-Page-Size"), QByteArray("612x792")));
            return reply;
        });
        service->on("POST", "/api/pdf/doc-1/redact", FakeService::Reply::json(QByteArray("{}")));
        openWindow(3);
        pageBox(*window)->setValue(2);
        QTRY_VERIFY(preview(*window)->canDraw());

        QWidget *canvas = preview(*window)->widget();
        const QRect page = QRect(canvas->width() / 2 - 380, PagePreview::kMargin, 760, 983);
        const auto draw = [canvas](QPoint from, QPoint to) {
            QTest::mousePress(canvas, Qt::LeftButton, Qt::ShiftModifier, from);
            QTest::mouseMove(canvas, (from + to) / 2);
            QTest::mouseMove(canvas, to);
            QTest::mouseRelease(canvas, Qt::LeftButton, Qt::ShiftModifier, to);
        };
        draw(page.topLeft() + QPoint(100, 100), page.topLeft() + QPoint(300, 160));
        draw(page.topLeft() + QPoint(100, 200), page.topLeft() + QPoint(200, 260));
        const QList<QRectF> boxes = preview(*window)->boxesInPoints();
        QCOMPARE(boxes.size(), 2);

        QStringList seen;
        QTimer::singleShot(0, this, [&seen] {
            auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            for (QSpinBox *field : dialog->findChildren<QSpinBox *>())
                seen.append(QString::number(field->value()));
            for (QLabel *label : dialog->findChildren<QLabel *>())
                seen.append(label->text());
            dialog->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok)->click();
        });
        clickRibbonButton(*window, "Redact Box");

        const QRect first = rounded(boxes.first());
        QVERIFY2(seen.contains(QString::number(first.x())) &&
                     seen.contains(QString::number(first.width())),
                 qPrintable(seen.join(',')));
        QVERIFY2(seen.contains("2 box(es) drawn on the page will be sent"),
                 qPrintable(seen.join(',')));
        QTRY_COMPARE(service->requestsTo("/api/pdf/doc-1/redact").size(), 1);
        const QJsonArray sent = service->requestsTo("/api/pdf/doc-1/redact").first().json().array();
        QCOMPARE(sent.size(), 2);
        for (int index = 0; index < 2; ++index) {
            const QJsonObject box = sent.at(index).toObject();
            const QRect expected = rounded(boxes.at(index));
            QCOMPARE(box.value("page").toInt(), 1);
            QCOMPARE(QRect(box.value("x").toInt(), box.value("y").toInt(), box.value("w").toInt(),
                           box.value("h").toInt()),
                     expected);
        }
    }

    // Without the page's size the preview cannot place a box, so none can be drawn.
    void pageWithoutItsSize_offersNoDrawing()
    {
        servePageImages(*service);
        openWindow(2);
        QTRY_VERIFY(!preview(*window)->picture().isNull());
        QVERIFY(!preview(*window)->canDraw());
    }

    // The zoom keys work wherever the focus is in the window, not only in the preview.
    void zoomKeys_actWhereverTheFocusIsInTheWindow_data()
    {
        QTest::addColumn<QString>("focus");
        QTest::addColumn<QKeyCombination>("key");
        QTest::addColumn<int>("zoom");
        QTest::addColumn<int>("width");

        QTest::newRow("table, Ctrl+2") << "table" << QKeyCombination(Qt::ControlModifier, Qt::Key_2)
                                       << int(PagePreview::Zoom::FitPage) << -1;
        QTest::newRow("strip, Ctrl+1") << "strip" << QKeyCombination(Qt::ControlModifier, Qt::Key_1)
                                       << int(PagePreview::Zoom::FitWidth) << -1;
        QTest::newRow("search field, Ctrl+minus")
            << "search" << QKeyCombination(Qt::ControlModifier, Qt::Key_Minus)
            << int(PagePreview::Zoom::Custom) << 684;
        QTest::newRow("page box, Ctrl+plus")
            << "page box" << QKeyCombination(Qt::ControlModifier, Qt::Key_Plus)
            << int(PagePreview::Zoom::Custom) << 836;
    }
    void zoomKeys_actWhereverTheFocusIsInTheWindow()
    {
        QFETCH(QString, focus);
        QFETCH(QKeyCombination, key);
        QFETCH(int, zoom);
        QFETCH(int, width);

        servePageImages(*service);
        openWindow(3);
        QVERIFY(QTest::qWaitForWindowActive(window));
        QTRY_VERIFY(!preview(*window)->picture().isNull());
        const QHash<QString, QWidget *> holders{{"table", table(*window)},
                                                {"strip", strip(*window)},
                                                {"search", searchField(*window)},
                                                {"page box", pageBox(*window)}};
        QWidget *holder = holders.value(focus);
        holder->setFocus();
        QTRY_VERIFY(holder->hasFocus());

        QTest::keyClick(holder, key.key(), key.keyboardModifiers());

        QCOMPARE(int(preview(*window)->zoom()), zoom);
        if (width > 0)
            QCOMPARE(preview(*window)->displayedWidth(), width);
        QCOMPARE(pageBox(*window)->value(), 1);
    }

    // Right-clicking the strip offers the page commands, and they act on the whole selection.
    void stripContextMenu_actsOnTheSelection_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QList<int>>("selected");
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QList<int>>("pagesSent"); // Split: start and end
        QTest::addColumn<QString>("question");

        QTest::newRow("Rotate") << "Rotate" << QList<int>{1, 3}
                                << QByteArray("/api/pdf/doc-1/rotate") << QList<int>{1, 3}
                                << QString();
        QTest::newRow("Delete Pg, from the last page back")
            << "Delete Pg" << QList<int>{1, 3, 4} << QByteArray("/api/pdf/doc-1/delete-page")
            << QList<int>{4, 3, 1} << "Delete 3 page(s)?";
        QTest::newRow("Split") << "Split" << QList<int>{2, 3} << QByteArray("/api/pdf/doc-1/split")
                               << QList<int>{2, 3} << QString();
    }
    void stripContextMenu_actsOnTheSelection()
    {
        QFETCH(QString, command);
        QFETCH(QList<int>, selected);
        QFETCH(QByteArray, path);
        QFETCH(QList<int>, pagesSent);
        QFETCH(QString, question);

        servePageImages(*service);
        service->on("POST", path, FakeService::Reply::json(QByteArray("{}")));
        openWindow(6);
        QTRY_COMPARE(openReplies(*window), 0);
        selectRows(selected);

        QWidget *viewport = strip(*window)->viewport();
        const QPoint at = centreOf(selected.first());
        QTest::mouseClick(viewport, Qt::RightButton, {}, at);
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, viewport->mapToGlobal(at));
        QApplication::sendEvent(viewport, &event);
        QMenu *menu = nullptr;
        QTRY_VERIFY((menu = qobject_cast<QMenu *>(QApplication::activePopupWidget())));
        QStringList offered;
        QAction *chosen = nullptr;
        for (QAction *action : menu->actions()) {
            offered.append(action->text());
            if (action->text() == command)
                chosen = action;
        }
        QCOMPARE(offered, QStringList({"Rotate", "Delete Pg", "Split"}));
        QCOMPARE(strip(*window)->selectedRows(), selected);

        const auto asked = answerNextQuestion(this, QMessageBox::Yes);
        QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(chosen).center());

        if (command == "Split") {
            QTRY_COMPARE(service->requestsTo(path).size(), 1);
            const QJsonObject body = service->requestsTo(path).first().json().object();
            QCOMPARE(QList<int>({body.value("start").toInt(), body.value("end").toInt()}),
                     pagesSent);
        } else {
            QTRY_COMPARE(pagesSentTo(*service, path), pagesSent);
        }
        QCOMPARE(*asked, question);
        QTRY_COMPARE(openReplies(*window), 0);
        QCOMPARE(pagesSentTo(*service, path).size(), command == "Split" ? 1 : pagesSent.size());
    }

    // Delete on the strip asks first, naming how many pages, then deletes them from the last
    // page back; a "No" sends nothing.
    void deleteKeyOnTheStrip_asksThenDeletesFromTheLastBack_data()
    {
        QTest::addColumn<QList<int>>("selected");
        QTest::addColumn<int>("answer");
        QTest::addColumn<QList<int>>("pagesSent");
        QTest::addColumn<QString>("question");

        QTest::newRow("three pages") << QList<int>{0, 2, 3} << int(QMessageBox::Yes)
                                     << QList<int>{3, 2, 0} << "Delete 3 page(s)?";
        QTest::newRow("one page") << QList<int>{2} << int(QMessageBox::Yes) << QList<int>{2}
                                  << "Delete 1 page(s)?";
        QTest::newRow("the user says no")
            << QList<int>{0, 2, 3} << int(QMessageBox::No) << QList<int>() << "Delete 3 page(s)?";
    }
    void deleteKeyOnTheStrip_asksThenDeletesFromTheLastBack()
    {
        QFETCH(QList<int>, selected);
        QFETCH(int, answer);
        QFETCH(QList<int>, pagesSent);
        QFETCH(QString, question);

        servePageImages(*service);
        service->on("POST", "/api/pdf/doc-1/delete-page",
                    FakeService::Reply::json(QByteArray("{}")));
        openWindow(5);
        QTRY_COMPARE(openReplies(*window), 0);
        selectRows(selected);

        const auto asked = answerNextQuestion(this, QMessageBox::StandardButton(answer));
        const QList<QUrl> sent =
            urlsSentBy(*window, [this] { QTest::keyClick(strip(*window), Qt::Key_Delete); });

        QCOMPARE(*asked, question);
        if (pagesSent.isEmpty()) {
            QCOMPARE(sent, QList<QUrl>());
            return;
        }
        QTRY_COMPARE(status(*window)->text(), QString("  1 PDF(s)"));
        QCOMPARE(pagesSentTo(*service, "/api/pdf/doc-1/delete-page"), pagesSent);
    }

    // What the user sets in the splitter holds in the next window.
    void splitter_isRememberedInANewWindow()
    {
        servePageImages(*service);
        openWindow(3);
        auto *splitter = window->findChild<QSplitter *>();
        const QList<int> before = splitter->sizes();

        QSplitterHandle *handle = splitter->handle(1);
        const QPoint grip = handle->rect().center();
        QTest::mousePress(handle, Qt::LeftButton, {}, grip);
        QTest::mouseMove(handle, grip + QPoint(0, 30));
        QTest::mouseRelease(handle, Qt::LeftButton, {}, grip + QPoint(0, 30));
        const QList<int> moved = splitter->sizes();
        QVERIFY2(moved.first() > before.first(), "the preview did not grow");

        delete window;
        window = nullptr;
        openWindow(3);
        QCOMPARE(window->findChild<QSplitter *>()->sizes(), moved);
    }

    // Under a dark palette the strip and the preview area take their colours from it, so their
    // captions stay readable; under a light one they keep their own.
    void colours_followADarkPaletteAndCaptionsStayReadable_data()
    {
        QTest::addColumn<QPalette>("palette");
        QTest::addColumn<QColor>("stripBackground");
        QTest::addColumn<QColor>("previewBackground");

        QTest::newRow("light") << QPalette(QColor(0xef, 0xef, 0xef), QColor(0xef, 0xef, 0xef))
                               << QColor(0xf5, 0xf6, 0xf8) << QColor(0xe9, 0xeb, 0xee);
        QTest::newRow("dark") << darkPalette() << QColor(0x1e, 0x1f, 0x22)
                              << QColor(0x2b, 0x2b, 0x2b);
    }
    void colours_followADarkPaletteAndCaptionsStayReadable()
    {
        QFETCH(QPalette, palette);
        QFETCH(QColor, stripBackground);
        QFETCH(QColor, previewBackground);

        QApplication::setPalette(palette);
        servePageImages(*service);
        openWindow(3);
        QTRY_COMPARE(stripHasPicture(*window), QList<bool>(3, true));
        QTRY_VERIFY(!preview(*window)->picture().isNull());

        const QImage stripShown = strip(*window)->viewport()->grab().toImage();
        QCOMPARE(stripShown.pixelColor(stripShown.width() - 3, 3), stripBackground);
        const QRect item = strip(*window)->visualRect(strip(*window)->model()->index(0, 0));
        const QRect caption(item.left(), item.top() + PageStripView::kPictureBox.height() + 5,
                            item.width(), item.bottom() - PageStripView::kPictureBox.height() - 5);
        QVERIFY2(strongestContrast(stripShown, caption, stripBackground) > 120,
                 "the page captions are hard to read");

        QWidget *canvas = preview(*window)->widget();
        QCOMPARE(canvas->grab().toImage().pixelColor(2, 2), previewBackground);
        // Without a document the preview area says so in words.
        searchField(*window)->setText("no such name");
        QCOMPARE(preview(*window)->text(), QString("Select a PDF to preview its pages"));
        const QImage previewShown = canvas->grab().toImage();
        QCOMPARE(previewShown.pixelColor(2, 2), previewBackground);
        QVERIFY2(strongestContrast(previewShown, previewShown.rect(), previewBackground) > 120,
                 "the preview's text is hard to read");
    }
};

QTEST_MAIN(TestPageWork)
#include "tst_pagework.moc"
