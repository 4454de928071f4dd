/*
 * Fills the table from the document list and filters it by the field's text, by name or by content
 * match. A table row number is also the index into the list, so the filter hides rows and does not
 * remove them. Typing filters by name at once, and the rows are filtered again when the content
 * search reports a change. A row the user picks moves the cursor, and showCursorRow() carries the
 * cursor back to the table.
 */
#include "documenttable.h"

#include "documents.h"
#include "documentsearch.h"
#include "statusline.h"

#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QTableWidget>
#include <QVBoxLayout>

DocumentTable::DocumentTable(Documents *listed, DocumentCursor *cursor,
                             DocumentSearch *contentSearch, StatusLine *status, QWidget *parent)
    : QWidget(parent), listed(listed), cursor(cursor), contentSearch(contentSearch), status(status),
      search(new QLineEdit), rows(new QTableWidget(0, 3)), area(new QStackedWidget),
      emptyNote(new QLabel)
{
    rows->setAccessibleName(tr("Documents"));
    rows->setHorizontalHeaderLabels({tr("Name"), tr("Pages"), tr("Modified")});
    rows->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    rows->setSelectionBehavior(QAbstractItemView::SelectRows);
    // Tab leaves the table; the arrows move within it.
    rows->setTabKeyNavigation(false);

    search->setAccessibleName(tr("Find documents"));
    search->setPlaceholderText(tr("Find documents"));
    search->setClearButtonEnabled(true);
    emptyNote->setAlignment(Qt::AlignCenter);
    area->addWidget(rows);
    area->addWidget(emptyNote);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(search);
    column->addWidget(area);

    // Slots run in the order they are connected: the name filter comes first and still sees the
    // snippets of the previous text. If there were any, setQuery() then clears them and
    // matchesChanged() filters the rows once more.
    connect(search, &QLineEdit::textChanged, this, &DocumentTable::applySearch);
    connect(search, &QLineEdit::textChanged, contentSearch, &DocumentSearch::setQuery);
    connect(contentSearch, &DocumentSearch::matchesChanged, this, &DocumentTable::applySearch);
    connect(listed, &Documents::replaced, this, &DocumentTable::fill);
    connect(rows, &QTableWidget::currentCellChanged, this, [this](int row, int, int previousRow) {
        // A row made current because the cursor names it is no choice of the user's; a click on
        // another cell of the current row chooses its document again.
        if (row == this->cursor->row() && row != previousRow)
            return;
        this->status->startOver();
        // A row of -1 means the table has no current cell, so there is no document to look up in
        // the list.
        if (row < 0)
            this->cursor->clear();
        else
            this->cursor->select(row, this->listed->at(row));
    });
}

void DocumentTable::fill()
{
    // The refilled table has no current row until the cursor's document is found in it; the
    // emptied table must not read as the user choosing no document.
    const QSignalBlocker blocker(rows);
    // Dropping the rows deletes their items, which the table owns. The new rows start out visible:
    // the search text has no effect on them until applySearch() runs.
    rows->setRowCount(0);
    for (const DocumentApi::Document &document : listed->all()) {
        const int row = rows->rowCount();
        rows->insertRow(row);
        rows->setItem(row, 0, new QTableWidgetItem(document.title));
        // The "Pages" cell can be edited and is never read.
        rows->setItem(row, 1, new QTableWidgetItem(QString::number(document.pages)));
        // Ten characters are the length of a date written YYYY-MM-DD; what follows them is cut
        // off.
        rows->setItem(row, 2, new QTableWidgetItem(document.modified.left(10)));
    }
}

void DocumentTable::applySearch()
{
    const QString wanted = search->text().trimmed();
    int shown = 0;
    for (int row = 0; row < rows->rowCount(); ++row) {
        QTableWidgetItem *name = rows->item(row, 0);
        const std::optional<QString> snippet = contentSearch->snippetFor(listed->at(row).id);
        // Every name contains the empty text, so an empty field shows all rows.
        const bool byName = name && name->text().contains(wanted, Qt::CaseInsensitive);
        // The snippet explains a row whose name does not match. Where the name does match, the
        // tooltip is emptied, so none is left over from an earlier search.
        if (name)
            name->setToolTip(byName ? QString() : snippet.value_or(QString()));
        rows->setRowHidden(row, !byName && !snippet);
        shown += byName || snippet;
    }
    // Checked after the loop, when the new visibility of the cursor's row is settled. The cursor
    // is cleared before the signal, so whoever receives it finds no current document.
    if (cursor->hasDocument() && rows->isRowHidden(cursor->row())) {
        cursor->clear();
        emit currentDocumentHidden();
    }
    if (shown > 0) {
        area->setCurrentWidget(rows);
        return;
    }
    // An empty list is reported as such even when text is typed; the other note is for rows that
    // exist but are all hidden.
    emptyNote->setText(rows->rowCount() == 0
                           ? tr("No PDFs yet: open one or drop it onto the window")
                           : tr("No PDF name contains \"%1\"").arg(wanted));
    area->setCurrentWidget(emptyNote);
}

void DocumentTable::showCursorRow()
{
    // Column -1 names no cell, so without a document the table is left with no current one. With a
    // document, the change signal finds the cursor already on the new row and is passed over.
    if (rows->currentRow() != cursor->row())
        rows->setCurrentCell(cursor->row(), cursor->hasDocument() ? 0 : -1);
}
