/*
 * Keeps the listed documents and the user's place among them, and signals changes after the new
 * state is stored, so that slots read current values. Selecting and updating share take(), which
 * limits the page count and the target page; they differ in what they signal.
 */
#include "documents.h"

#include <algorithm>

void Documents::replace(const QList<Document> &documents)
{
    list = documents;
    emit replaced();
}

int Documents::rowOf(const QString &id) const
{
    if (id.isEmpty())
        return -1;
    for (int row = 0; row < list.size(); ++row) {
        if (list.at(row).id == id)
            return row;
    }
    return -1;
}

void DocumentCursor::select(int row, const Document &document)
{
    take(row, document);
    emit documentChanged();
}

void DocumentCursor::update(int row, const Document &document)
{
    const int pagesBefore = pages;
    const int pageBefore = target;
    take(row, document);
    if (pages != pagesBefore)
        emit pageCountChanged(pages);
    if (target != pageBefore)
        emit pageChanged(target);
}

void DocumentCursor::clear()
{
    currentRow = -1;
    current = Document();
    emit documentChanged();
}

void DocumentCursor::setPage(int page)
{
    const int wanted = withinPages(page);
    if (wanted == target)
        return;
    target = wanted;
    emit pageChanged(target);
}

void DocumentCursor::renumberPage(int page)
{
    const int moved = withinPages(page);
    if (moved == target)
        return;
    target = moved;
    emit pageRenumbered(target);
}

void DocumentCursor::take(int row, const Document &document)
{
    currentRow = row;
    current = document;
    // The count is set before the target is limited by it. Going from page 7 to a document of 5
    // pages gives page 4; an unusable count becomes 0, which leaves page 0.
    pages = document.pages >= 0 && document.pages <= kMostPages ? document.pages : 0;
    target = withinPages(target);
}

int DocumentCursor::withinPages(int page) const
{
    return std::clamp(page, 0, std::max(1, pages) - 1);
}
