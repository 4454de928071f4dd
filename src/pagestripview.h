#pragma once

#include <QListView>

class QTimer;
class PageStripModel;

// The thumbnail strip: one row of fixed-size items, one per page. It tells its model which rows
// are in view, lets the user select several pages and drag them to a new place, and reports
// what the user asked for; it sends nothing to the service itself.
class PageStripView : public QListView {
    Q_OBJECT
public:
    static constexpr QSize kItemSize{100, 132};
    static constexpr QSize kPictureBox{90, 110};

    explicit PageStripView(QWidget *parent = nullptr);

    void setStripModel(PageStripModel *model);
    QList<int> selectedRows() const;
    // Makes the row the one selected target and scrolls to it, without reporting it back.
    void setTargetRow(int row);
    bool isDragging() const { return dragging; }

signals:
    // The current row: the page last clicked, which page commands target.
    void targetRowChanged(int row);
    // The whole new order of page indices, already shown.
    void reorderRequested(const QList<int> &order);
    void contextMenuRequested(const QList<int> &rows, const QPoint &globalPos);
    void deleteRequested(const QList<int> &rows);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void reportVisibleRows();
    // Selects the page alone and makes it the target.
    void pickAlone(const QModelIndex &index);
    int gapAt(const QPoint &position) const;
    void reorder(const QList<int> &newOrder);
    void endDrag();
    void scrollWhileDragging();

    PageStripModel *strip = nullptr;
    QPoint pressPosition;
    QPersistentModelIndex pressedSelected;
    bool dragging = false;
    // Escape ended the drag; the rest of the press is ignored.
    bool dragCancelled = false;
    int dropGap = -1;
    int lastTargetRow = -1;
    // New rows are in, and the rows in view are reported once the caller has scrolled to them.
    bool resetPending = false;
    QPoint dragPosition;
    QTimer *dragScroll = nullptr;
};
