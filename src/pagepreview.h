#pragma once

#include <QImage>
#include <QList>
#include <QRectF>
#include <QScrollArea>
#include <QSizeF>

#include <functional>

class QAction;
class QKeySequence;
class PageCanvas;

// The large picture of the target page, with zoom, page-turning keys and boxes drawn on the
// page. It fetches nothing itself: it is given pictures and says when it wants a sharper one.
class PagePreview : public QScrollArea {
    Q_OBJECT
public:
    enum class Zoom { Actual, FitWidth, FitPage, Custom };

    // At 100 % the page is as wide as the picture the service draws by default.
    static constexpr int kActualWidth = 760;
    // The widest picture the service draws.
    static constexpr int kDefaultMaxPictureWidth = 2400;
    static constexpr int kMargin = 8;
    // A page is shown in no less height than this; a lower preview scrolls it.
    static constexpr int kMinimumPictureHeight = 300;

    explicit PagePreview(QWidget *parent = nullptr);
    ~PagePreview() override;

    // A text instead of a picture ("Preview unavailable"); drawn boxes go with the page.
    void showText(const QString &text);
    // The picture of another page, with the page's visible size in points; without a size
    // (the service did not send one) no boxes can be drawn. Boxes drawn on the page before go,
    // unless it is the very picture shown.
    // The name ("Page 3 of 12") is what assistive technology reads for it.
    void showPage(const QImage &picture, const QSizeF &pagePoints,
                  const QString &pageName = QString());
    // The named page is on its way; what is shown stays until it arrives.
    void showLoading(const QString &pageName);
    // A sharper picture of the page already shown; the boxes stay.
    void showSharperPicture(const QImage &picture);
    // What is shown: a picture, or else a text.
    QImage picture() const;
    QString text() const;

    Zoom zoom() const { return zoomMode; }
    void setZoom(Zoom mode);
    void zoomIn();
    void zoomOut();
    // Width of the page on screen, in device-independent pixels.
    int displayedWidth() const;

    void setMaxPictureWidth(int width);
    // The picture width that shows the page sharply as it is displayed now.
    int pictureWidthWanted() const;
    static int pictureWidthFor(int displayedWidth, qreal devicePixelRatio, int maxWidth);

    bool canDraw() const;
    QAction *markForRedactionAction() const { return markAction; }
    // Boxes in points from the top-left corner of the visible page.
    QList<QRectF> boxesInPoints() const;
    void clearBoxes();
    // Found words on the page shown, in points like the boxes; `current` (an index, or -1) is
    // drawn stronger. They stay until set again.
    void setHighlights(const QList<QRectF> &boxesInPoints, int current);
    QList<QRectF> highlights() const;
    int currentHighlight() const;

signals:
    void sharperPictureWanted(int width);
    void nextPageRequested();
    void previousPageRequested();
    void boxesChanged();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    bool viewportEvent(QEvent *event) override;

private:
    void addZoomAction(const QString &text, const QList<QKeySequence> &keys,
                       const std::function<void()> &zoom);
    void setZoomFactor(qreal factor);
    void relayout();
    void askForSharperPicture();
    void remember() const;
    // The accessible name and description say what is shown: the text, or the page and the
    // boxes drawn on it.
    void describe();

    PageCanvas *canvas = nullptr;
    QAction *markAction = nullptr;
    Zoom zoomMode = Zoom::Actual;
    qreal factor = 1.0;
    int maxPictureWidth = kDefaultMaxPictureWidth;
    int requestedWidth = 0;
    QString pageName;
    bool loading = false;
};
