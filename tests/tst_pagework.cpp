#include "fakeservice.h"
#include "mainwindow.h"
#include "operationfixture.h"
#include "session.h"
#include "windowfixture.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QSettings>
#include <QStandardPaths>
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

} // namespace

class TestPageWork : public QObject {
    Q_OBJECT

private:
    FakeService *service = nullptr;
    MainWindow *window = nullptr;

    void openWindow(int pages, const QString &modified = QStringLiteral("2024-05-17T09:30:00Z"))
    {
        serveList(*service, {pdf("doc-1", "Doc", pages, modified)});
        window = new MainWindow;
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QTRY_COMPARE(table(*window)->rowCount(), 1);
        table(*window)->setCurrentCell(0, 0);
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
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    void init()
    {
        QSettings(QStringLiteral("Corvane"), QStringLiteral("PDF")).clear();
        Session::token = QStringLiteral("tok-work");
        service = new FakeService(this);
        qputenv("CORVANE_API", service->baseUrl().toUtf8());
    }
    void cleanup()
    {
        delete window;
        window = nullptr;
        delete service;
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
};

QTEST_MAIN(TestPageWork)
#include "tst_pagework.moc"
