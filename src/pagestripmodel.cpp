/*
 * Maps each row of the strip to a page and decides which page pictures to ask for and which to
 * keep. rowPages holds the page of each row, while pictures, pending and failed are keyed by page
 * and so survive a change of order. setVisibleRows() sets the range worth keeping, drops what
 * falls outside it and has askForPictures() send new wishes; an accepted picture or failure runs
 * askForPictures() again, which is how the margins get their turn. A new order goes through
 * showOrder() and then revertOrder() or acceptOrder(), which both do nothing while shownBefore is
 * empty.
 */
#include "pagestripmodel.h"

#include <QSize>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>

PageStripModel::PageStripModel(QObject *parent) : QAbstractListModel(parent) {}

int PageStripModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(rowPages.size());
}

// Captions number the rows, so they stay in sequence in whatever order is shown; pictures and hits
// are looked up by page and move with it.
QVariant PageStripModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= rowPages.size())
        return QVariant();
    const int page = rowPages.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
        return tr("p.%1").arg(index.row() + 1);
    case Qt::DecorationRole: {
        const auto found = pictures.constFind(page);
        return found == pictures.constEnd() ? QVariant() : QVariant(found->pixmap);
    }
    case PageRole:
        return page;
    case HitsRole:
        return pagesWithHits.contains(page);
    default:
        return QVariant();
    }
}

void PageStripModel::setPagesWithHits(const QSet<int> &pages)
{
    if (pages == pagesWithHits)
        return;
    pagesWithHits = pages;
    if (!rowPages.isEmpty())
        emit dataChanged(index(0), index(int(rowPages.size()) - 1), {HitsRole});
}

// A negative count gives an empty strip. No pictures are asked for here; that waits for the next
// setVisibleRows().
void PageStripModel::setPageCount(int count)
{
    beginResetModel();
    dropWishes();
    pictures.clear();
    failed.clear();
    rowPages.resize(std::max(0, count));
    std::iota(rowPages.begin(), rowPages.end(), 0);
    shownBefore.clear();
    // An empty range, so that setThumbnail() turns away late pictures of the old document.
    wantedFirst = 0;
    wantedLast = -1;
    endResetModel();
}

void PageStripModel::setDevicePixelRatio(qreal ratio)
{
    // Rounded up and never below the plain width: a ratio of 1.25 gives 150, a ratio of 0.5 still
    // gives 120.
    const int width = int(std::ceil(kThumbnailWidth * std::max<qreal>(1, ratio)));
    if (width == requestWidth)
        return;
    requestWidth = width;
    // The pictures at hand stay until sharper ones replace them.
    dropWishes();
    failed.clear();
    wantedFirst = 0;
    wantedLast = -1;
    setVisibleRows(visibleFirst, visibleLast);
}

void PageStripModel::dropWishes()
{
    if (pending.isEmpty())
        return;
    // Copied and cleared before the signal, so that a receiver calling back in finds no wish
    // outstanding. Sorted because a set has no order of its own.
    QList<int> dropped(pending.cbegin(), pending.cend());
    std::sort(dropped.begin(), dropped.end());
    pending.clear();
    emit thumbnailsUnwanted(dropped);
}

void PageStripModel::setVisibleRows(int first, int last)
{
    visibleFirst = first;
    visibleLast = last;
    const int count = int(rowPages.size());
    first = std::clamp(first, 0, count);
    last = std::clamp(last, -1, count - 1);
    // True for an empty strip or a range past its end. Wishes are withdrawn, but the pictures at
    // hand stay.
    if (first > last) {
        dropWishes();
        return;
    }
    // Half as many rows as are in view, at least one: rows 10 to 15 in view give a margin of 3, so
    // rows 7 to 18 are kept as far as they exist.
    const int margin = std::max(1, (last - first + 1) / 2);
    const int newFirst = std::max(0, first - margin);
    const int newLast = std::min(count - 1, last + margin);

    QList<int> unwanted;
    for (auto it = pending.begin(); it != pending.end();) {
        const int row = rowOfPage(*it);
        if (row < newFirst || row > newLast) {
            unwanted.append(*it);
            it = pending.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = pictures.begin(); it != pictures.end();) {
        const int row = rowOfPage(it.key());
        it = (row < newFirst || row > newLast) ? pictures.erase(it) : std::next(it);
    }
    // Forgetting a failure here lets the page be tried again when it next comes near the view.
    for (auto it = failed.begin(); it != failed.end();) {
        const int row = rowOfPage(*it);
        it = (row < newFirst || row > newLast) ? failed.erase(it) : std::next(it);
    }
    // Set before any signal goes out, as askForPictures() and setThumbnail() go by this range.
    // Withdrawals are sent ahead of new wishes.
    wantedFirst = newFirst;
    wantedLast = newLast;
    if (!unwanted.isEmpty()) {
        std::sort(unwanted.begin(), unwanted.end());
        emit thumbnailsUnwanted(unwanted);
    }

    askForPictures();
}

void PageStripModel::askForPictures()
{
    const int count = int(rowPages.size());
    const int first = std::clamp(visibleFirst, 0, count);
    const int last = std::clamp(visibleLast, -1, count - 1);
    if (first > last)
        return;
    QList<int> wanted;
    bool viewComplete = true;
    const auto wish = [&](int row) {
        const int page = rowPages.at(row);
        const auto picture = pictures.constFind(page);
        const bool sharpEnough = picture != pictures.constEnd() && picture->width >= requestWidth;
        if (!sharpEnough && !pending.contains(page) && !failed.contains(page)) {
            pending.insert(page);
            wanted.append(page);
        }
        // A failed page counts as done; otherwise one failure in view would hold back the margins
        // for good.
        return sharpEnough || failed.contains(page);
    };
    // The rows in view from left to right; the margins, nearest first, only once every row in
    // view has its picture, so that pictures ahead of the scroll never hold up those on screen.
    for (int row = first; row <= last; ++row)
        viewComplete = wish(row) && viewComplete;
    // With rows 10 to 15 in view and 7 to 18 wanted, the margin rows come in the order 16, 9, 17,
    // 8, 18, 7.
    for (int step = 1; viewComplete && (last + step <= wantedLast || first - step >= wantedFirst);
         ++step) {
        if (last + step <= wantedLast)
            wish(last + step);
        if (first - step >= wantedFirst)
            wish(first - step);
    }
    if (!wanted.isEmpty())
        emit thumbnailsWanted(wanted, requestWidth);
}

// While rows and pages agree the page is its own row; otherwise the list is searched, giving -1
// for a page it lacks. The page must not be negative, as it is used as an index.
int PageStripModel::rowOfPage(int page) const
{
    if (page < rowPages.size() && rowPages.at(page) == page)
        return page;
    return int(rowPages.indexOf(page));
}

void PageStripModel::setThumbnail(int page, const QImage &image)
{
    const int row = rowOfPage(page);
    if (row < wantedFirst || row > wantedLast || image.isNull())
        return;
    pending.remove(page);
    failed.remove(page);
    // Stores the width asked for, not the width of the image, since askForPictures() compares it
    // with requestWidth.
    pictures.insert(page, {QPixmap::fromImage(image), requestWidth});
    emit dataChanged(index(row), index(row), {Qt::DecorationRole});
    askForPictures();
}

void PageStripModel::setThumbnailFailed(int page)
{
    // Only an outstanding wish can fail, so a late failure for a withdrawn page changes nothing.
    if (!pending.remove(page))
        return;
    failed.insert(page);
    askForPictures();
}

void PageStripModel::showOrder(const QList<int> &newOrder)
{
    QList<int> sorted = newOrder;
    std::sort(sorted.begin(), sorted.end());
    // The new order must hold every page from 0 up exactly once, because applyOrder() uses its
    // entries as indexes.
    QList<int> identity(rowPages.size());
    std::iota(identity.begin(), identity.end(), 0);
    if (sorted != identity || newOrder == rowPages)
        return;
    shownBefore = rowPages;
    applyOrder(newOrder);
}

void PageStripModel::revertOrder()
{
    if (shownBefore.isEmpty())
        return;
    applyOrder(std::exchange(shownBefore, {}));
}

void PageStripModel::acceptOrder()
{
    if (shownBefore.isEmpty())
        return;
    shownBefore.clear();
    dropWishes();
    failed.clear();
    // Keys change from old page to row, so this has to come before rowPages is reset: with the
    // order 2, 0, 1 the picture of page 2 is filed under 0.
    QHash<int, Picture> renumbered;
    for (auto it = pictures.cbegin(); it != pictures.cend(); ++it)
        renumbered.insert(rowOfPage(it.key()), it.value());
    pictures = renumbered;
    std::iota(rowPages.begin(), rowPages.end(), 0);
    if (!rowPages.isEmpty())
        emit dataChanged(index(0), index(int(rowPages.size()) - 1), {PageRole});
    setVisibleRows(visibleFirst, visibleLast);
}

void PageStripModel::applyOrder(const QList<int> &newOrder)
{
    emit layoutAboutToBeChanged();
    // The inverse of the order: for 2, 0, 1, page 2 is at row 0, page 0 at row 1 and page 1 at row
    // 2.
    QList<int> newRowOfPage(newOrder.size());
    for (int row = 0; row < newOrder.size(); ++row)
        newRowOfPage[newOrder.at(row)] = row;
    // Each index goes from its old row to its page and on to the new row, so rowPages must still
    // hold the old order here.
    const QModelIndexList from = persistentIndexList();
    QModelIndexList to;
    to.reserve(from.size());
    for (const QModelIndex &old : from)
        to.append(index(newRowOfPage.at(rowPages.at(old.row()))));
    rowPages = newOrder;
    changePersistentIndexList(from, to);
    emit layoutChanged();
    // Rows keep their pictures, but captions are renumbered and the view may now show others.
    setVisibleRows(visibleFirst, visibleLast);
}

// The gap counts rows as they stand before the move: taking rows 1 and 3 of 0, 1, 2, 3, 4 to gap 4
// gives 0, 2, 1, 3, 4. Rows outside the order are skipped.
QList<int> PageStripModel::movedOrder(const QList<int> &order, const QList<int> &rows, int gap)
{
    QList<bool> moving(order.size(), false);
    for (int row : rows)
        if (row >= 0 && row < order.size())
            moving[row] = true;
    QList<int> before, moved, after;
    for (int row = 0; row < order.size(); ++row) {
        if (moving.at(row))
            moved.append(order.at(row));
        else if (row < gap)
            before.append(order.at(row));
        else
            after.append(order.at(row));
    }
    return before + moved + after;
}

QList<int> PageStripModel::steppedOrder(const QList<int> &order, const QList<int> &rows, int step)
{
    if (rows.isEmpty())
        return order;
    const auto [lowest, highest] = std::minmax_element(rows.begin(), rows.end());
    if ((step < 0 && *lowest <= 0) || (step > 0 && *highest >= order.size() - 1))
        return order;
    QList<bool> moving(order.size(), false);
    for (int row : rows)
        moving[row] = true;
    QList<int> result = order;
    // Each moving row swaps with the staying neighbour on its side; walking against the step
    // carries whole runs of moving rows along.
    const int n = int(order.size());
    // For rows 1 and 2 of 0, 1, 2, 3 and a step of 1, the walk starts at the right: 2 swaps with
    // 3, then 1 swaps with 3, giving 0, 3, 1, 2.
    for (int i = 0; i < n; ++i) {
        const int row = step < 0 ? i : n - 1 - i;
        const int neighbour = row + step;
        if (neighbour < 0 || neighbour >= n || !moving.at(row) || moving.at(neighbour))
            continue;
        std::swap(result[row], result[neighbour]);
        std::swap(moving[row], moving[neighbour]);
    }
    return result;
}
