#pragma once

#include <QWidget>

class DocumentCursor;
class DocumentSearch;
class Documents;
class QLabel;
class QLineEdit;
class QStackedWidget;
class QTableWidget;
class StatusLine;

// The listed documents as the user sees them: the "Find documents" field above a table of the
// documents, or a note where no row is shown. The table's current row follows the cursor; a row
// the user makes current makes its document the cursor's.
class DocumentTable : public QWidget {
    Q_OBJECT
public:
    DocumentTable(Documents *listed, DocumentCursor *cursor, DocumentSearch *contentSearch,
                  StatusLine *status, QWidget *parent = nullptr);

    QLineEdit *searchField() const { return search; }
    QTableWidget *table() const { return rows; }

    // Hides the rows whose name does not hold the search text and that the content search did
    // not find; with no row left, the area says why. A command must never act on a document the
    // user cannot see: a hidden current document stops being current.
    void applySearch();
    // Makes the cursor's row the current one.
    void showCursorRow();

signals:
    // The search hid the current document, which is current no longer.
    void currentDocumentHidden();

private:
    void fill();

    Documents *listed;
    DocumentCursor *cursor;
    DocumentSearch *contentSearch;
    StatusLine *status;
    QLineEdit *search;
    QTableWidget *rows;
    QStackedWidget *area;
    QLabel *emptyNote;
};
