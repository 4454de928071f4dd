/*
 * Walks the widget tree of a real main window and compares what it finds with tables of expected
 * text. The layout test turns each tab into lines of text through describeGroup(), so one list
 * comparison covers captions, order, button texts and tool tips together. The last test goes on to
 * the network: it selects a document, changes the page box in three ways and checks the request
 * that follows. The tests work on the window that init() opens, so none of them can run without
 * it.
 */
#include "windowtest.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtTest>

using namespace WindowFixture;

namespace {

QTabWidget *ribbon(const MainWindow &window)
{
    // The search covers all descendants and goes by type alone, so a second QTabWidget inside the
    // window could be returned in place of the ribbon.
    return window.findChild<QTabWidget *>();
}

// One line per shown widget of a group's row: "caption | text | tool tip"; the target-page box
// shows as "[box]". Checks on the way that every button is made alike.
QStringList describeGroup(QWidget *group)
{
    auto *layout = qobject_cast<QVBoxLayout *>(group->layout());
    // QVERIFY cannot be used here, as it returns without a value. A flaw is returned as a line of
    // text instead, which makes the caller's list comparison fail and shows up in its output.
    if (!layout || layout->count() != 2 || layout->contentsMargins() != QMargins(2, 0, 2, 0) ||
        layout->spacing() != 2)
        return {"malformed group"};
    auto *caption = qobject_cast<QLabel *>(layout->itemAt(1)->widget());
    QWidget *row = layout->itemAt(0)->widget();
    // The null check on the row has to stand before the checks of its layout, which dereference
    // it; the || chain stops at the first true part.
    if (!caption || caption->alignment() != Qt::AlignHCenter ||
        caption->styleSheet() != "color:#888;font-size:10px" || !row ||
        !qobject_cast<QHBoxLayout *>(row->layout()) || row->layout()->spacing() != 2 ||
        row->layout()->contentsMargins() != QMargins(0, 0, 0, 0))
        return {"malformed caption or row"};

    QStringList lines;
    for (int index = 0; index < row->layout()->count(); ++index) {
        QWidget *widget = row->layout()->itemAt(index)->widget();
        // isHidden() is true only for a widget that is hidden itself. isVisible() would also be
        // false for everything on a tab that is not the current one, and those tabs would come out
        // empty.
        if (widget->isHidden())
            continue;
        QString text;
        if (auto *button = qobject_cast<QToolButton *>(widget)) {
            text = button->text();
            // The mark becomes part of the line, so a button with a wrong property fails the
            // comparison under its own name.
            if (!button->autoRaise() || button->minimumWidth() != 30 || !button->icon().isNull() ||
                button->isCheckable())
                text += " (malformed button)";
        } else if (qobject_cast<QSpinBox *>(widget)) {
            text = "[box]";
        }
        lines.append(caption->text() + " | " + text + " | " + widget->toolTip());
    }
    return lines;
}

} // namespace

class TestRibbon : public WindowTest {
    Q_OBJECT

public:
    TestRibbon() : WindowTest(QStringLiteral("tok-ribbon")) {}

private slots:
    void init()
    {
        // Qt Test calls only the most derived init(), so the base set-up has to be called from
        // here, before the window is opened.
        WindowTest::init();
        // When this fails, Qt Test skips the test function, which would otherwise use a window
        // that did not open.
        QVERIFY(openWindow());
    }

    void opensOnHomeWithTheBoxAtPageOne()
    {
        QTabWidget *tabs = ribbon(*window);
        QCOMPARE(tabs->count(), 5);
        QCOMPARE(tabs->currentIndex(), 0);
        QCOMPARE(tabs->maximumHeight(), 96);
        QCOMPARE(tabs->tabPosition(), QTabWidget::North);
        QVERIFY(!tabs->documentMode());

        QSpinBox *box = pageBox(*window);
        // text() includes the prefix, so this checks the "p." and the value 1 together.
        QCOMPARE(box->text(), QString("p.1"));
        QCOMPARE(box->minimum(), 1);
        // With no document selected there is only the first page to name.
        QCOMPARE(box->maximum(), 1);
        // The box counts from 1 and page() from 0, so "p.1" is page 0.
        QCOMPARE(window->page(), 0);
    }

    void tab_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QStringList>("widgets");

        QTest::newRow("Home") << 0 << "Home"
                              << QStringList{"File | Open | Open a PDF",
                                             "File | Save a Copy | Download the PDF",
                                             "File | Delete | Delete this PDF"};
        // Lines of all groups on a tab follow one another in layout order: here six of "Page",
        // then two of "Document".
        QTest::newRow("Organize")
            << 1 << "Organize"
            << QStringList{"Page | [box] | Target page",
                           "Page | Rotate | Rotate target page 90 deg",
                           "Page | Delete Pg | Delete target page",
                           QString::fromUtf8("Page | Pg \u2191 | Move target page up (reorder)"),
                           QString::fromUtf8("Page | Pg \u2193 | Move target page down (reorder)"),
                           "Page | Split | Split target page into a new PDF",
                           "Document | Merge | Append another PDF",
                           "Document | Compress | Compress"};
        QTest::newRow("Comment") << 2 << "Comment"
                                 << QStringList{
                                        "Annotate | Add Text | Stamp text on the target page",
                                        "Annotate | Add Image | Insert an image on the "
                                        "target page"};
        QTest::newRow("Protect") << 3 << "Protect"
                                 << QStringList{"Secure | Password | Encrypt with a password",
                                                "Secure | Watermark | Diagonal watermark on all "
                                                "pages",
                                                "Redact (target page) | Redact Box | Black out a "
                                                "rectangle (page points)"};
        QTest::newRow("Convert") << 4 << "Convert"
                                 << QStringList{"Export | To Word | Export to .docx",
                                                "Export | To Text | Export to .txt",
                                                "Export | View Text | Show extracted text"};
    }
    void tab()
    {
        QFETCH(int, index);
        QFETCH(QString, title);
        QFETCH(QStringList, widgets);

        QCOMPARE(ribbon(*window)->tabText(index), title);
        QWidget *page = ribbon(*window)->widget(index);
        auto *layout = qobject_cast<QHBoxLayout *>(page->layout());
        QVERIFY(layout);
        QCOMPARE(layout->contentsMargins(), QMargins(6, 4, 6, 4));
        QCOMPARE(layout->spacing(), 4);

        // Groups and separators take turns, and a stretch closes the row.
        QStringList described;
        const int last = layout->count() - 1;
        // The smallest valid row is a group, a separator and the stretch, which makes last 2. With
        // less, the loop might check nothing.
        QVERIFY(last >= 2);
        // Groups sit at even places and separators at odd ones. "Organize" has two groups, so five
        // items: last is 4 and the loop visits 0 and 2. If a separator were missing, item + 1
        // would land on something that is no QFrame, and the check in the loop would fail.
        for (int item = 0; item < last; item += 2) {
            described += describeGroup(layout->itemAt(item)->widget());
            auto *separator = qobject_cast<QFrame *>(layout->itemAt(item + 1)->widget());
            QVERIFY(separator);
            QCOMPARE(separator->frameShape(), QFrame::VLine);
            QCOMPARE(separator->styleSheet(), QString("color:#E3E6EA"));
        }
        QVERIFY(layout->itemAt(last)->spacerItem());
        QCOMPARE(layout->stretch(last), 1);
        QCOMPARE(described, widgets);
    }

    void boxChange_reloadsThePreviewOnce_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QByteArray>("previewTarget");
        // The address counts pages from 0, the box from 1: setting 6 asks for 5, stepping from 1
        // to 2 asks for 1, and typing 8 asks for 7.
        QTest::newRow("set") << "set" << QByteArray("/api/pdf/doc-1/preview/5?w=760");
        QTest::newRow("step up") << "step" << QByteArray("/api/pdf/doc-1/preview/1?w=760");
        QTest::newRow("typed") << "type" << QByteArray("/api/pdf/doc-1/preview/7?w=760");
    }
    void boxChange_reloadsThePreviewOnce()
    {
        QFETCH(QString, how);
        QFETCH(QByteArray, previewTarget);

        serveList(*service, {pdf("doc-1", "Doc", 9)});
        // The row appears only once the list reply has been handled, and setCurrentCell() on a
        // missing row would select nothing.
        QTRY_COMPARE(table(*window)->rowCount(), 1);
        // Selecting the document must raise the box's maximum, which is 1 without one; otherwise
        // the box could not take 6 or 8.
        table(*window)->setCurrentCell(0, 0);

        QSpinBox *box = pageBox(*window);
        const QList<QUrl> sent = urlsSentBy(*window, [=] {
            if (how == "set") {
                box->setValue(6);
            } else if (how == "step") {
                QTest::keyClick(box, Qt::Key_Up);
            } else {
                // Without the selection the 8 would join the 1 already in the box instead of
                // replacing it.
                box->selectAll();
                QTest::keyClick(box, Qt::Key_8);
            }
        });
        QCOMPARE(sent.size(), 1);
        // Dropping scheme and authority leaves path and query, so the expected text need not know
        // the service's port.
        QCOMPARE(sent.first().toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority), previewTarget);
    }
};

QTEST_MAIN(TestRibbon)
#include "tst_ribbon.moc"
