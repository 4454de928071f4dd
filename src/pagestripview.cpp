/*
 * Draws the strip of page thumbnails, tells the model which rows are in view and turns mouse and
 * keyboard input into selection, reordering and requests to its owner. The current row is the
 * target page; lastTargetRow remembers the one last set or announced, so that targetRowChanged
 * goes out only for a real change. A drag is run by the mouse handlers themselves: the press notes
 * the page, moves set dropGap, and the release builds a new order that reorder() shows at once and
 * announces. Rows, gaps and the drop line are worked out from scroll position and item width
 * alone, so they depend on the layout set in the constructor.
 */
#include "pagestripview.h"

#include "pagecolours.h"
#include "pagestripmodel.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTimer>

#include <algorithm>

namespace {

// Paints one item: the picture or a blank sheet centred in a fixed box, its frame, the hit bar and
// the caption. It takes everything from the model's roles and keeps no state.
class ThumbnailDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // The same size for each row, whatever the page's shape; the view divides by this width to
    // find rows.
    QSize sizeHint(const QStyleOptionViewItem &, const QModelIndex &) const override
    {
        return PageStripView::kItemSize;
    }

    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override
    {
        const QPalette &palette = option.palette;
        const QRect item = option.rect;
        const QRect box(item.x() + (item.width() - PageStripView::kPictureBox.width()) / 2,
                        item.y() + 3, PageStripView::kPictureBox.width(),
                        PageStripView::kPictureBox.height());
        const QPixmap picture = index.data(Qt::DecorationRole).value<QPixmap>();
        QRect sheet = box;
        if (!picture.isNull()) {
            // Scaled to the largest size that fits the box with the page's proportions kept. A
            // picture asked for at a higher pixel ratio has more pixels than this rectangle, and
            // they serve to keep it sharp on such a screen.
            const QSize fitted = picture.size().scaled(box.size(), Qt::KeepAspectRatio);
            sheet = QRect(QPoint(box.x() + (box.width() - fitted.width()) / 2,
                                 box.y() + (box.height() - fitted.height()) / 2),
                          fitted);
            painter->save();
            painter->setRenderHint(QPainter::SmoothPixmapTransform);
            painter->drawPixmap(sheet, picture);
            painter->restore();
        } else {
            // A blank sheet keeps the place until the picture comes.
            sheet = QRect(box.x() + 8, box.y(), box.width() - 16, box.height());
            painter->fillRect(sheet, PageColours::isDark(palette) ? palette.color(QPalette::Button)
                                                                  : QColor(Qt::white));
        }
        const bool selected = option.state.testFlag(QStyle::State_Selected);
        painter->save();
        painter->setPen(
            QPen(selected ? palette.color(QPalette::Highlight) : palette.color(QPalette::Mid),
                 selected ? 3 : 1));
        // drawRect() reaches one pixel beyond the rectangle's width and height, so this shift puts
        // a thin frame just outside the sheet on all four sides.
        painter->drawRect(sheet.adjusted(-1, -1, 0, 0));
        // A page with found words carries a bar in the accent colour along its top.
        if (index.data(PageStripModel::HitsRole).toBool())
            painter->fillRect(QRect(sheet.left(), sheet.top(), sheet.width(), 5),
                              PageColours::accent());
        painter->setPen(PageColours::stripCaption(palette));
        // Measured from the box and not the sheet, so that captions line up under pages of
        // different shapes.
        const QRect caption(item.x(), box.bottom() + 2, item.width(),
                            item.bottom() - box.bottom() - 2);
        painter->drawText(caption, Qt::AlignHCenter | Qt::AlignTop,
                          index.data(Qt::DisplayRole).toString());
        painter->restore();
    }
};

} // namespace

PageStripView::PageStripView(QWidget *parent) : QListView(parent)
{
    // One unwrapped row of equal items without spacing, scrolled by pixels: this is what lets the
    // scroll bar's value divided by the item width be a row number.
    setViewMode(QListView::ListMode);
    setFlow(QListView::LeftToRight);
    setWrapping(false);
    setUniformItemSizes(true);
    setSpacing(0);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setFixedHeight(150);
    // The view does not take ownership of a delegate, so the parent given here is what deletes it.
    setItemDelegate(new ThumbnailDelegate(this));
    // A drag held near either end of the strip scrolls it, so pages can go far.
    dragScroll = new QTimer(this);
    dragScroll->setInterval(40);
    connect(dragScroll, &QTimer::timeout, this, &PageStripView::scrollWhileDragging);
    connect(horizontalScrollBar(), &QScrollBar::valueChanged, this,
            &PageStripView::reportVisibleRows);
    // The range changes with the row count or the width, which can bring other rows into view
    // without the value changing.
    connect(horizontalScrollBar(), &QScrollBar::rangeChanged, this,
            &PageStripView::reportVisibleRows);
}

void PageStripView::setStripModel(PageStripModel *model)
{
    strip = model;
    // setModel() puts a new selection model in place, so the connection to selectionModel() below
    // has to come after it.
    setModel(model);
    connect(model, &QAbstractItemModel::modelReset, this, [this] {
        // Row numbers of the old pages mean nothing now; with -1, the first row to become current
        // counts as a change even if its number is the same.
        lastTargetRow = -1;
        endDrag();
        // Once the caller is done: the strip still stands where the rows before stood, and the
        // caller may be about to scroll it to a target row, laying the new rows out on the way.
        // Asking for the rows at the old place would send requests that the scroll then aborts.
        resetPending = true;
        // Queued, so it runs when control is back in the event loop. Until then resetPending
        // silences reportVisibleRows(), also when scrolling or layout calls it.
        QMetaObject::invokeMethod(
            this,
            [this] {
                resetPending = false;
                reportVisibleRows();
            },
            Qt::QueuedConnection);
    });
    connect(selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex &current) {
                if (current.row() == lastTargetRow)
                    return;
                lastTargetRow = current.row();
                emit targetRowChanged(current.row());
            });
    reportVisibleRows();
}

QList<int> PageStripView::selectedRows() const
{
    QList<int> rows;
    if (!selectionModel())
        return rows;
    const QModelIndexList selected = selectionModel()->selectedIndexes();
    for (const QModelIndex &index : selected)
        rows.append(index.row());
    // The selection model gives its indexes in no promised order.
    std::sort(rows.begin(), rows.end());
    return rows;
}

void PageStripView::setTargetRow(int row)
{
    if (!model() || row < 0 || row >= model()->rowCount())
        return;
    // Set before the current row moves, so that the handler of currentRowChanged sees nothing new
    // and the caller does not get its own change back as targetRowChanged.
    lastTargetRow = row;
    const QModelIndex index = model()->index(row, 0);
    pickAlone(index);
    scrollTo(index, QAbstractItemView::PositionAtCenter);
}

void PageStripView::pickAlone(const QModelIndex &index)
{
    // Unlike the selection model's, the view's own setCurrentIndex also makes the page the
    // start of the range that the next Shift-click selects.
    setCurrentIndex(index);
    // setCurrentIndex() selects according to the selection mode and the keys held down; this
    // leaves exactly the one page selected in any case.
    selectionModel()->select(index, QItemSelectionModel::ClearAndSelect);
}

void PageStripView::reportVisibleRows()
{
    // A hidden strip shows nothing, so it wants nothing yet.
    if (!strip || !isVisible() || resetPending)
        return;
    // The last row is the one under the last visible pixel. If items were 100 wide, a scroll value
    // of 250 and a viewport of 300 would give rows 2 to 5, as pixel 549 lies in row 5. An empty
    // model gives a last row of -1, which the model takes as nothing in view.
    const int itemWidth = kItemSize.width();
    const int left = horizontalScrollBar()->value();
    const int first = left / itemWidth;
    const int last =
        std::min(strip->rowCount() - 1, (left + std::max(1, viewport()->width()) - 1) / itemWidth);
    strip->setVisibleRows(first, last);
}

void PageStripView::resizeEvent(QResizeEvent *event)
{
    QListView::resizeEvent(event);
    reportVisibleRows();
}

void PageStripView::showEvent(QShowEvent *event)
{
    QListView::showEvent(event);
    // The ratio goes in before the rows are reported, so that the wishes that follow ask for
    // pictures of the right width.
    if (strip)
        strip->setDevicePixelRatio(devicePixelRatioF());
    reportVisibleRows();
}

// The gap nearest to a viewport position: 0 is before the first page, the row count after the
// last. Adding half a width moves the switch to the middle of an item; if items were 100 wide, x
// 149 would give gap 1 and x 150 gap 2.
int PageStripView::gapAt(const QPoint &position) const
{
    const int x = position.x() + horizontalScrollBar()->value();
    const int gap = (x + kItemSize.width() / 2) / kItemSize.width();
    return std::clamp(gap, 0, model() ? model()->rowCount() : 0);
}

void PageStripView::mousePressEvent(QMouseEvent *event)
{
    const QModelIndex index = indexAt(event->position().toPoint());
    // Other buttons, clicks with a modifier and presses beside the pages keep the usual list
    // behaviour; an invalid pressedSelected makes the move and release handlers pass their events
    // on too.
    if (event->button() != Qt::LeftButton || event->modifiers() != Qt::NoModifier ||
        !index.isValid()) {
        pressedSelected = QPersistentModelIndex();
        QListView::mousePressEvent(event);
        return;
    }
    // A press on a selected page keeps the selection, as it may start a drag of all of it; a
    // press on another page selects that page first.
    if (!selectionModel()->isSelected(index))
        QListView::mousePressEvent(event);
    pressPosition = event->position().toPoint();
    // By now the page is selected in either case. A persistent index follows the page through a
    // reorder and turns invalid when the model is reset.
    pressedSelected = index;
    dragCancelled = false;
    event->accept();
}

void PageStripView::mouseMoveEvent(QMouseEvent *event)
{
    if (!pressedSelected.isValid()) {
        QListView::mouseMoveEvent(event);
        return;
    }
    event->accept();
    const QPoint position = event->position().toPoint();
    // After Escape the moves are swallowed until the button is released, so that they neither
    // restart the drag nor reach the list's own selecting.
    if (dragCancelled)
        return;
    // The distance counts only for the start; once under way, the drag goes on even if the pointer
    // comes back to where it was pressed.
    if (!dragging &&
        (position - pressPosition).manhattanLength() >= QApplication::startDragDistance()) {
        dragging = true;
        // The dragged page becomes the target and stays it at its new place.
        selectionModel()->setCurrentIndex(pressedSelected, QItemSelectionModel::NoUpdate);
    }
    if (dragging) {
        // Kept for the timer, which has no event to take a position from. It stops itself away
        // from the ends, so each move starts it again.
        dragPosition = position;
        dropGap = gapAt(position);
        viewport()->update();
        dragScroll->start();
    }
}

void PageStripView::mouseReleaseEvent(QMouseEvent *event)
{
    if (!pressedSelected.isValid()) {
        QListView::mouseReleaseEvent(event);
        return;
    }
    event->accept();
    const QPersistentModelIndex pressed = std::exchange(pressedSelected, QPersistentModelIndex());
    // The base class does not get this release, so its state is put back to idle here.
    setState(NoState);
    if (std::exchange(dragCancelled, false))
        return;
    if (dragging) {
        // Taken from the release itself, as the pointer may have moved since dropGap was set.
        // Dropping pages where they already are gives the same order, which reorder() ignores.
        const int gap = gapAt(event->position().toPoint());
        const QList<int> rows = selectedRows();
        endDrag();
        if (strip)
            reorder(PageStripModel::movedOrder(strip->order(), rows, gap));
    } else if (pressed.isValid()) {
        // A plain click on a page of a selection picks that page alone.
        pickAlone(pressed);
    }
}

// Runs every 40 ms while the pointer is within half an item of an end or beyond it. A quarter of
// an item each time makes about six pages a second.
void PageStripView::scrollWhileDragging()
{
    const int edge = kItemSize.width() / 2;
    int step = 0;
    if (dragPosition.x() < edge)
        step = -kItemSize.width() / 4;
    else if (dragPosition.x() > viewport()->width() - edge)
        step = kItemSize.width() / 4;
    if (!dragging || step == 0) {
        dragScroll->stop();
        return;
    }
    QScrollBar *bar = horizontalScrollBar();
    bar->setValue(bar->value() + step);
    // The pages have moved under a pointer that may be still, so the gap has to be found again.
    dropGap = gapAt(dragPosition);
    viewport()->update();
}

// Also called when no drag is under way. It leaves pressedSelected alone, which is how the moves
// after Escape are still recognised.
void PageStripView::endDrag()
{
    dragScroll->stop();
    dragging = false;
    dropGap = -1;
    viewport()->update();
}

void PageStripView::reorder(const QList<int> &newOrder)
{
    if (!strip || newOrder == strip->order())
        return;
    strip->showOrder(newOrder);
    emit reorderRequested(newOrder);
    // A change of order moves the current index with its page but gives no currentRowChanged, so
    // the new row is announced here. It is read after reorderRequested, in case a receiver has
    // already put the old order back.
    const int current = currentIndex().row();
    if (current != lastTargetRow) {
        lastTargetRow = current;
        emit targetRowChanged(current);
    }
}

void PageStripView::keyPressEvent(QKeyEvent *event)
{
    if (dragging && event->key() == Qt::Key_Escape) {
        dragCancelled = true;
        endDrag();
        event->accept();
        return;
    }
    if (event->modifiers() == Qt::ControlModifier &&
        (event->key() == Qt::Key_Left || event->key() == Qt::Key_Right)) {
        // The selection follows its pages, so pressing the keys again moves the same pages on. The
        // event is accepted even when nothing can move, which keeps the list from moving the
        // current row instead.
        if (strip)
            reorder(PageStripModel::steppedOrder(strip->order(), selectedRows(),
                                                 event->key() == Qt::Key_Left ? -1 : 1));
        event->accept();
        return;
    }
    // The arrows move the target; Return makes it the one page selected, as a click does.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        currentIndex().isValid()) {
        pickAlone(currentIndex());
        event->accept();
        return;
    }
    if (event->key() == Qt::Key_Delete && event->modifiers() == Qt::NoModifier) {
        // The view removes nothing itself; the rows are only passed on, in ascending order.
        const QList<int> rows = selectedRows();
        if (!rows.isEmpty())
            emit deleteRequested(rows);
        event->accept();
        return;
    }
    QListView::keyPressEvent(event);
}

void PageStripView::contextMenuEvent(QContextMenuEvent *event)
{
    const QModelIndex index = indexAt(event->pos());
    if (!index.isValid())
        return;
    // Right-clicking outside the selection makes that page the selection, as file managers do.
    if (!selectionModel()->isSelected(index))
        selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
    // Sent once the selection is settled, so the rows include the page clicked.
    emit contextMenuRequested(selectedRows(), event->globalPos());
}

void PageStripView::paintEvent(QPaintEvent *event)
{
    {
        // In a block of its own because only one painter may be active on the viewport at a time,
        // and the base class opens another to draw the items over this background.
        QPainter painter(viewport());
        painter.fillRect(event->rect(), PageColours::stripBackground(palette()));
    }
    QListView::paintEvent(event);
    if (dragging && dropGap >= 0) {
        QPainter painter(viewport());
        // The reverse of gapAt(): from a gap back to a viewport position. Drawn after the items so
        // that it lies on top, three pixels wide around the border between two pages.
        const int x = dropGap * kItemSize.width() - horizontalScrollBar()->value();
        painter.fillRect(QRect(x - 1, 2, 3, viewport()->height() - 4),
                         palette().color(QPalette::Highlight));
    }
}
