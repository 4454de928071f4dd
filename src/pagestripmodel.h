#pragma once

#include <QAbstractListModel>
#include <QHash>
#include <QList>
#include <QPixmap>
#include <QSet>

// The pages of one document for the thumbnail strip. It fetches nothing itself: it says which
// page pictures it wants for the rows in view (thumbnailsWanted) and which earlier wishes no
// longer matter (thumbnailsUnwanted), and holds pictures only for the rows near the view, so
// its memory does not grow with the page count.
class PageStripModel : public QAbstractListModel {
    Q_OBJECT
public:
    // The service page index (zero-based) that a row shows; rows differ from pages only while a
    // new order is shown before the service has taken it.
    static constexpr int PageRole = Qt::UserRole + 1;
    // True for a row whose page holds words that the find bar found.
    static constexpr int HitsRole = Qt::UserRole + 2;
    static constexpr int kThumbnailWidth = 120;

    explicit PageStripModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

    // A new document (or a new version of it): every row shows its own page again and every
    // picture and outstanding wish is dropped.
    void setPageCount(int count);
    QList<int> order() const { return rowPages; }
    // The pages to mark as holding hits; they stay marked until set again.
    void setPagesWithHits(const QSet<int> &pages);

    void setDevicePixelRatio(qreal ratio);
    int thumbnailWidth() const { return requestWidth; }

    // The rows the view shows; wishes cover them, then, once they all have their pictures, a
    // margin on each side, nearest first.
    void setVisibleRows(int first, int last);

    void setThumbnail(int page, const QImage &image);
    // A page whose picture could not be had is not asked for again while it stays near the view.
    void setThumbnailFailed(int page);

    // Shows the pages in a new order at once (rows renumbered, selections and the current row
    // follow their pages); revertOrder() goes back to the order shown before.
    void showOrder(const QList<int> &newOrder);
    void revertOrder();
    // The service has taken the order shown: each row's page is now its own row. Pictures stay
    // with their rows; wishes made under the old numbering are withdrawn and made again.
    void acceptOrder();

    // The order after moving the given rows, in their order, to the gap before row `gap`.
    static QList<int> movedOrder(const QList<int> &order, const QList<int> &rows, int gap);
    // The order after moving each of the given rows one place to the left (step -1) or right
    // (step 1); unchanged when a row is already at that end.
    static QList<int> steppedOrder(const QList<int> &order, const QList<int> &rows, int step);

signals:
    void thumbnailsWanted(const QList<int> &pages, int width);
    void thumbnailsUnwanted(const QList<int> &pages);

private:
    void dropWishes();
    void askForPictures();
    void applyOrder(const QList<int> &newOrder);
    int rowOfPage(int page) const;

    QList<int> rowPages;
    QList<int> shownBefore;
    // A picture and the width it was asked for at: a page can be drawn narrower than asked, and
    // is then not to be asked for again.
    struct Picture {
        QPixmap pixmap;
        int width = 0;
    };
    QHash<int, Picture> pictures;
    QSet<int> pending;
    QSet<int> failed;
    QSet<int> pagesWithHits;
    int wantedFirst = 0;
    int wantedLast = -1;
    int visibleFirst = 0;
    int visibleLast = -1;
    int requestWidth = kThumbnailWidth;
};
