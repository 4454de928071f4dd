#pragma once

#include "documentapi.h"

#include <QList>
#include <QObject>
#include <QString>

// The documents of the last list reply, in its order.
class Documents : public QObject {
    Q_OBJECT
public:
    using Document = DocumentApi::Document;

    using QObject::QObject;

    void replace(const QList<Document> &documents);
    const QList<Document> &all() const { return list; }
    int count() const { return int(list.size()); }
    // An empty document for a row out of range.
    Document at(int row) const { return list.value(row); }
    // The first row with the id; -1 for none, and for an empty id, which names no document.
    int rowOf(const QString &id) const;

signals:
    void replaced();

private:
    QList<Document> list;
};

// What the user works on: the current document (the row chosen among the documents), and the
// target page that page commands, the preview and the strip go by. The target page stays within
// the document's pages, and stays where it was while no document is current.
class DocumentCursor : public QObject {
    Q_OBJECT
public:
    using Document = DocumentApi::Document;
    // A reorder lists every page, and the strip holds a row per page; no real PDF comes near
    // this many pages, but a faulty list reply could claim any number.
    static constexpr int kMostPages = 1'000'000;

    using QObject::QObject;

    bool hasDocument() const { return currentRow >= 0; }
    // The document's row among the documents; -1 with none.
    int row() const { return currentRow; }
    // The id, title and "modified" of the current document; empty with none.
    const Document &document() const { return current; }
    // The pages of the document last current; 0 where the list gave no usable count.
    int pageCount() const { return pages; }
    // Zero-based.
    int page() const { return target; }

    // The document at the row becomes current, or is shown anew; documentChanged() says so and
    // nothing else, as everything shown is to follow the document.
    void select(int row, const Document &document);
    // The current document as a newer list names it: only a change of the page count or of the
    // target page is signalled.
    void update(int row, const Document &document);
    // No document is current; the target page and the page count stay.
    void clear();
    void setPage(int page);
    // The target page was moved to another place: the same page, under another number.
    void renumberPage(int page);

signals:
    void documentChanged();
    void pageCountChanged(int pages);
    void pageChanged(int page);
    void pageRenumbered(int page);

private:
    void take(int row, const Document &document);
    int withinPages(int page) const;

    int currentRow = -1;
    Document current;
    int pages = 0;
    int target = 0;
};
