// The current document and target page, without a window: what each change signals, and that the
// target page never leaves the document's pages.
#include "documents.h"

#include <QtTest>

namespace {

// Everything but the page count follows from the id, so two calls with the same arguments give
// equal documents.
DocumentApi::Document document(const QString &id, int pages)
{
    return {id, id + QStringLiteral(".pdf"), pages, QStringLiteral("2024-05-01")};
}

// Every signal of the cursor, in order, as "name value".
QStringList *record(DocumentCursor &cursor)
{
    // The list belongs to the cursor: the destroyed handler frees it, so a caller must neither
    // delete it nor read it once the cursor is gone. It lives on the heap because the handlers go
    // on writing to it after this function has returned.
    auto *signalsSeen = new QStringList;
    QObject::connect(&cursor, &QObject::destroyed, [signalsSeen] { delete signalsSeen; });
    QObject::connect(&cursor, &DocumentCursor::documentChanged,
                     [signalsSeen] { signalsSeen->append(QStringLiteral("document")); });
    QObject::connect(&cursor, &DocumentCursor::pageCountChanged, [signalsSeen](int pages) {
        signalsSeen->append(QStringLiteral("pages %1").arg(pages));
    });
    QObject::connect(&cursor, &DocumentCursor::pageChanged, [signalsSeen](int page) {
        signalsSeen->append(QStringLiteral("page %1").arg(page));
    });
    QObject::connect(&cursor, &DocumentCursor::pageRenumbered, [signalsSeen](int page) {
        signalsSeen->append(QStringLiteral("renumbered %1").arg(page));
    });
    return signalsSeen;
}

} // namespace

// The signal tests share one pattern: bring a cursor into a known state, start recording, make the
// change, then compare the whole list of signals, so an extra or misplaced signal fails as well as
// a missing one.
class TestDocumentCursor : public QObject {
    Q_OBJECT
private slots:
    // A document of `pagesBefore` pages is current with `targetBefore` as its target page; then
    // the list names it (update) or another document (select) with `pagesAfter` pages.
    void newPages_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<int>("targetBefore");
        QTest::addColumn<int>("pagesAfter");
        QTest::addColumn<int>("targetAfter");
        QTest::addColumn<QStringList>("signalsSeen");

        QTest::newRow("another document keeps the target it has")
            << "select" << 3 << 9 << 3 << QStringList{"document"};
        // Two pages leave indexes 0 and 1, so target 7 becomes 1. No pageChanged follows, so
        // whoever handles documentChanged has to read the new target from the cursor.
        QTest::newRow("another document with fewer pages: its last page, told once")
            << "select" << 7 << 2 << 1 << QStringList{"document"};
        // The row in the list still moves from 0 to 2, and that alone is not signalled.
        QTest::newRow("the same list again: nothing to tell")
            << "update" << 3 << 8 << 3 << QStringList();
        QTest::newRow("pages added behind the target")
            << "update" << 3 << 12 << 3 << QStringList{"pages 12"};
        // Seven pages end at index 6, so target 7 no longer exists. The count is told first, so a
        // listener knows the new range by the time the page arrives.
        QTest::newRow("the target page deleted: the last page, count first")
            << "update" << 7 << 7 << 6 << QStringList{"pages 7", "page 6"};
        // Without pages the target rests at 0, not at -1.
        QTest::newRow("no pages at all: the first page")
            << "update" << 5 << 0 << 0 << QStringList{"pages 0", "page 0"};
        QTest::newRow("a negative count reads as none")
            << "update" << 5 << -4 << 0 << QStringList{"pages 0", "page 0"};
        // A count above the limit is dropped to 0 rather than cut down to kMostPages; the next row
        // shows that the limit itself is still accepted.
        QTest::newRow("a count past any real document reads as none")
            << "update" << 5 << DocumentCursor::kMostPages + 1 << 0
            << QStringList{"pages 0", "page 0"};
        QTest::newRow("the largest count taken")
            << "update" << 5 << DocumentCursor::kMostPages << 5
            << QStringList{QStringLiteral("pages %1").arg(DocumentCursor::kMostPages)};
    }
    void newPages()
    {
        QFETCH(QString, change);
        QFETCH(int, targetBefore);
        QFETCH(int, pagesAfter);
        QFETCH(int, targetAfter);
        QFETCH(QStringList, signalsSeen);

        DocumentCursor cursor;
        // Eight pages make the rows' targets, up to 7, valid before the change.
        cursor.select(0, document("a", 8));
        cursor.setPage(targetBefore);
        // Recording starts only now, so the signals of the set-up above are not in the list.
        const QStringList *seen = record(cursor);

        // The two calls use different rows, 1 and 2, so the check of row() below shows that each
        // takes over the row it is given.
        if (change == "select")
            cursor.select(1, document("b", pagesAfter));
        else
            cursor.update(2, document("a", pagesAfter));

        QCOMPARE(*seen, signalsSeen);
        QCOMPARE(cursor.page(), targetAfter);
        QCOMPARE(cursor.row(), change == "select" ? 1 : 2);
        // Mirrors the cursor's rule for counts: 0 to kMostPages inclusive are kept, anything else
        // reads as 0.
        const bool usable = pagesAfter >= 0 && pagesAfter <= DocumentCursor::kMostPages;
        QCOMPARE(cursor.pageCount(), usable ? pagesAfter : 0);
    }

    // The target moves within the pages; a move to where it is, or a renumbering, is no new page
    // to show.
    void pageMoves_data()
    {
        QTest::addColumn<QString>("move");
        QTest::addColumn<int>("to");
        QTest::addColumn<int>("target");
        QTest::addColumn<QStringList>("signalsSeen");

        QTest::newRow("another page") << "set" << 4 << 4 << QStringList{"page 4"};
        QTest::newRow("the page it is on") << "set" << 2 << 2 << QStringList();
        // Moves are clamped, not refused: of 6 pages the last index is 5, so 40 ends there, and -1
        // ends at 0.
        QTest::newRow("past the last page") << "set" << 40 << 5 << QStringList{"page 5"};
        QTest::newRow("before the first page") << "set" << -1 << 0 << QStringList{"page 0"};
        // Renumbering moves the target from 2 to 3 but sends pageRenumbered in place of
        // pageChanged, so a listener can follow the number without loading the page again.
        QTest::newRow("the same page renumbered")
            << "renumber" << 3 << 3 << QStringList{"renumbered 3"};
        QTest::newRow("renumbered past the last page")
            << "renumber" << 9 << 5 << QStringList{"renumbered 5"};
    }
    void pageMoves()
    {
        QFETCH(QString, move);
        QFETCH(int, to);
        QFETCH(int, target);
        QFETCH(QStringList, signalsSeen);

        DocumentCursor cursor;
        cursor.select(0, document("a", 6));
        cursor.setPage(2);
        const QStringList *seen = record(cursor);

        if (move == "set")
            cursor.setPage(to);
        else
            cursor.renumberPage(to);

        QCOMPARE(*seen, signalsSeen);
        QCOMPARE(cursor.page(), target);
    }

    // With no document current the target page stays, within the pages of the one before, until
    // another is chosen.
    void clear_keepsTheTarget()
    {
        DocumentCursor cursor;
        cursor.select(0, document("a", 6));
        cursor.setPage(4);
        const QStringList *seen = record(cursor);

        cursor.clear();
        // Clearing sends documentChanged alone, with neither a page count nor a page signal.
        QCOMPARE(*seen, QStringList{"document"});
        QVERIFY(!cursor.hasDocument());
        QCOMPARE(cursor.row(), -1);
        QCOMPARE(cursor.document().id, QString());
        QCOMPARE(cursor.page(), 4);

        // The 6 pages of the cleared document still bound the target, so 9 becomes 5.
        cursor.setPage(9);
        QCOMPARE(cursor.page(), 5);
        // The kept target 5 meets a document of 3 pages and is clamped to its last index, 2.
        cursor.select(1, document("b", 3));
        QCOMPARE(cursor.page(), 2);
    }

    // The document a list row names: the first with the id; an empty id names none, even where a
    // row has one.
    void rowOf_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<int>("row");
        QTest::newRow("first") << "a" << 0;
        QTest::newRow("later") << "c" << 3;
        // The list below has "b" at rows 1 and 4.
        QTest::newRow("twice listed: the first") << "b" << 1;
        QTest::newRow("unlisted") << "z" << -1;
        // Row 2 of the list does have an empty id, so a plain comparison of ids would return 2
        // here.
        QTest::newRow("empty id") << "" << -1;
    }
    void rowOf()
    {
        QFETCH(QString, id);
        QFETCH(int, row);
        Documents documents;
        // The spy exists before replace() so that it sees the signal, which comes once for the
        // whole list and not once per document.
        QSignalSpy replaced(&documents, &Documents::replaced);
        documents.replace({document("a", 1), document("b", 2), document("", 3), document("c", 4),
                           document("b", 5)});
        QCOMPARE(replaced.count(), 1);
        QCOMPARE(documents.rowOf(id), row);
    }
};

// Nothing here needs a widget, so the test runs with a QCoreApplication and no display.
QTEST_GUILESS_MAIN(TestDocumentCursor)
#include "tst_documentcursor.moc"
