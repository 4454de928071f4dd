/*
 * Shows one page picture in a scroll area, or a text when there is none, and lets the user draw
 * boxes on it. The outer widget handles zoom, keys, wheel and accessible name; an inner canvas
 * paints, handles the mouse and reports finished drags through the outer widget's boxesChanged
 * signal. Changes of zoom, picture or viewport size go through relayout, which sets the page
 * width, resizes the canvas and asks for a sharper picture when the present one has too few
 * pixels. Coordinates come in three kinds: canvas pixels, page fractions for boxes, and points for
 * highlights and the boxes handed out.
 */
#include "pagepreview.h"

#include "pagecolours.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QAction>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QSettings>
#include <QWheelEvent>

#include <algorithm>
#include <array>
#include <cmath>

namespace {

// Ascending order matters: zoomIn takes the first larger step, zoomOut searches from the back, and
// the first and last bound the factor restored from the settings.
constexpr std::array kZoomSteps{0.25, 0.33, 0.5,  0.67, 0.75, 0.9, 1.0, 1.1,
                                1.25, 1.5,  1.75, 2.0,  2.5,  3.0, 4.0};
// Pixels on screen: a handle reaches 4 to either side of its corner, and a press within 6 grabs
// it.
constexpr int kHandle = 5;
// Also screen pixels, so the smallest box that is kept covers less of the page at a higher zoom.
constexpr int kSmallestBox = 3;
const QColor kBoxColour(0xd0, 0x21, 0x21);

// QSettings cannot be copied; returning the temporary directly builds it in the caller. The names
// match those in PageColours::accent, so both use one store.
QSettings settings()
{
    return QSettings(QStringLiteral("Corvane"), QStringLiteral("PDF"));
}

const QString kZoomKey = QStringLiteral("preview/zoom");

// The preview paints its page and its texts itself; to assistive technology it is an image while
// it shows a page, and a text otherwise. Its name and description are the widget's own.
class PreviewAccessible : public QAccessibleWidget {
public:
    explicit PreviewAccessible(PagePreview *preview) : QAccessibleWidget(preview) {}

    QAccessible::Role role() const override
    {
        return static_cast<const PagePreview *>(widget())->picture().isNull()
                   ? QAccessible::StaticText
                   : QAccessible::Graphic;
    }
};

QAccessibleInterface *previewAccessible(const QString &className, QObject *object)
{
    // Qt asks the factory about objects of other classes too; a null result leaves those to other
    // factories.
    if (className == QLatin1String("PagePreview") && object && object->isWidgetType())
        return new PreviewAccessible(static_cast<PagePreview *>(object));
    return nullptr;
}

} // namespace

// The page itself: the picture centred on the preview's background, and the boxes drawn on it,
// kept as fractions of the page so that they stay put whatever the zoom.
class PageCanvas : public QWidget {
public:
    explicit PageCanvas(PagePreview *preview) : QWidget(preview), preview(preview) {}

    // Null means that the text is shown instead.
    QImage picture;
    QString text;
    // Size of the page in points, not pixels; empty when unknown, and then no box can be drawn.
    QSizeF pagePoints;
    QList<QRectF> boxes;
    // In points from the page's top left corner, unlike boxes.
    QList<QRectF> highlights;
    // Index into highlights; -1 makes none stand out.
    int currentHighlight = -1;
    // Index into boxes, or -1; it has to be reset whenever a box is removed.
    int selected = -1;
    bool marking = false;
    // Width of the page on screen in logical pixels, set by relayout; the picture itself may have
    // more or fewer.
    int pageWidth = 0;

    QRect pageRect() const
    {
        if (picture.isNull())
            return QRect();
        // The height follows the picture's proportions, not its resolution: 1000 x 1400 pixels at
        // a page width of 500 gives 700.
        const int height = qRound(qreal(pageWidth) * picture.height() / picture.width());
        return QRect((width() - pageWidth) / 2,
                     std::max(PagePreview::kMargin, (this->height() - height) / 2), pageWidth,
                     height);
    }

    // Uses only the size of pageRect, since its position depends on the canvas size that relayout
    // derives from this.
    QSize contentSize() const
    {
        const QRect page = pageRect();
        return QSize(page.width(), page.height()) +
               QSize(2 * PagePreview::kMargin, 2 * PagePreview::kMargin);
    }

    bool canDraw() const { return !picture.isNull() && !pagePoints.isEmpty(); }

private:
    // The painter shrinks with a bilinear filter, which skips pixels and leaves small text
    // jagged; a picture shown smaller than it is is scaled down once by averaging instead.
    const QImage &pictureFor(const QSize &devicePixels)
    {
        if (devicePixels.width() >= picture.width() || devicePixels.isEmpty())
            return picture;
        // Scaling runs again only for another size or picture, so repaints during a drag reuse the
        // result.
        if (shrunk.size() != devicePixels || shrunkFrom != picture.cacheKey()) {
            shrunk = picture.scaled(devicePixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
            shrunkFrom = picture.cacheKey();
        }
        return shrunk;
    }

    QImage shrunk;
    qint64 shrunkFrom = 0;

    void drawHighlights(QPainter &painter) const
    {
        if (pagePoints.isEmpty())
            return;
        QColor fill = PageColours::accent();
        painter.setPen(Qt::NoPen);
        for (int i = 0; i < highlights.size(); ++i) {
            const QRectF &box = highlights.at(i);
            fill.setAlphaF(i == currentHighlight ? 0.7 : 0.35);
            painter.setBrush(fill);
            // A highlight at x 306 on a page 612 points wide becomes the fraction 0.5, which
            // onScreen places at the current zoom.
            painter.drawRect(onScreen(
                QRectF(box.x() / pagePoints.width(), box.y() / pagePoints.height(),
                       box.width() / pagePoints.width(), box.height() / pagePoints.height())));
        }
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), PageColours::previewBackground(palette()));
        if (picture.isNull()) {
            painter.setPen(PageColours::previewText(palette()));
            painter.drawText(rect(), Qt::AlignCenter, text);
            return;
        }
        const QRect page = pageRect();
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        // The device pixel ratio is multiplied in so that a shrunk copy has one pixel per screen
        // pixel: 500 logical pixels at ratio 2 need 1000.
        painter.drawImage(page, pictureFor(page.size() * devicePixelRatioF()));
        drawHighlights(painter);
        for (int i = 0; i < boxes.size(); ++i) {
            const QRectF box = onScreen(boxes.at(i));
            painter.setPen(QPen(kBoxColour, 2));
            painter.setBrush(Qt::NoBrush);
            painter.drawRect(box);
            if (i != selected)
                continue;
            painter.setBrush(kBoxColour);
            for (const QPointF &corner :
                 {box.topLeft(), box.topRight(), box.bottomLeft(), box.bottomRight()})
                painter.drawRect(QRectF(corner - QPointF(kHandle - 1, kHandle - 1),
                                        QSizeF(2 * kHandle - 2, 2 * kHandle - 2)));
        }
    }

    void mousePressEvent(QMouseEvent *event) override
    {
        if (event->button() != Qt::LeftButton || !canDraw())
            return;
        const QPointF position = event->position();
        // Drawing goes before picking, so a new box may start on top of another. It begins empty,
        // and mouseMoveEvent stretches it from the anchor.
        if ((marking || event->modifiers().testFlag(Qt::ShiftModifier)) &&
            pageRect().contains(position.toPoint())) {
            action = Action::Drawing;
            anchor = onPage(position);
            boxes.append(QRectF(anchor, QSizeF()));
            selected = int(boxes.size()) - 1;
            update();
            return;
        }
        action = Action::None;
        selected = -1;
        // Backwards, because later boxes are painted on top: the one seen under the pointer is
        // picked. Without a hit the selection stays cleared.
        for (int i = int(boxes.size()) - 1; i >= 0 && action == Action::None; --i) {
            const QRectF box = onScreen(boxes.at(i));
            // In order around the box, so that the corner two places on is the opposite one: top
            // right (1) gives bottom left (3).
            const std::array corners{box.topLeft(), box.topRight(), box.bottomRight(),
                                     box.bottomLeft()};
            // Corners are tried before the inside, so a press near one resizes the box even where
            // it also lies within it.
            for (int c = 0; c < 4; ++c) {
                if (QLineF(corners.at(c), position).length() <= kHandle + 1) {
                    // Resizing keeps the opposite corner where it is.
                    action = Action::Drawing;
                    anchor = onPage(corners.at((c + 2) % 4));
                    selected = i;
                    break;
                }
            }
            if (action == Action::None && box.contains(position)) {
                action = Action::Moving;
                anchor = onPage(position);
                // The move is reckoned from where the box started, not from its last place, so
                // after being held at an edge it lines up with the pointer again.
                moveStart = boxes.at(i);
                selected = i;
            }
        }
        update();
    }

    void mouseMoveEvent(QMouseEvent *event) override
    {
        if (action == Action::None || selected < 0)
            return;
        const QPointF point = onPage(event->position());
        if (action == Action::Drawing) {
            // Normalizing keeps width and height positive when the pointer crosses the anchor, as
            // in a drag up and to the left.
            boxes[selected] = QRectF(anchor, point).normalized();
        } else {
            QRectF moved = moveStart.translated(point - anchor);
            // A box 0.3 wide may have its left edge between 0 and 0.7, so it stops at the page's
            // edge with its size kept.
            moved.moveLeft(std::clamp(moved.left(), 0.0, 1.0 - moved.width()));
            moved.moveTop(std::clamp(moved.top(), 0.0, 1.0 - moved.height()));
            boxes[selected] = moved;
        }
        update();
    }

    void mouseReleaseEvent(QMouseEvent *event) override
    {
        if (action == Action::None)
            return;
        // Takes in the position of the release itself, which may differ from that of the last
        // move.
        mouseMoveEvent(event);
        if (action == Action::Drawing) {
            // Marking lasts for one drag, even if that leaves no box.
            marking = false;
            unsetCursor();
            const QRectF box = onScreen(boxes.at(selected));
            // A click without a drag draws nothing.
            if (box.width() < kSmallestBox || box.height() < kSmallestBox) {
                boxes.removeAt(selected);
                selected = -1;
            }
        }
        action = Action::None;
        update();
        // Sent once a drag is finished, not while the pointer moves.
        emit preview->boxesChanged();
    }

    void contextMenuEvent(QContextMenuEvent *event) override
    {
        if (!canDraw())
            return;
        QMenu menu(this);
        menu.addAction(preview->markForRedactionAction());
        menu.exec(event->globalPos());
    }

private:
    enum class Action { None, Drawing, Moving };

    // Clamping holds a pointer that leaves the page during a drag at its edge: 20 pixels left of
    // the page gives x 0.
    QPointF onPage(const QPointF &position) const
    {
        const QRectF page = pageRect();
        return QPointF(std::clamp((position.x() - page.x()) / page.width(), 0.0, 1.0),
                       std::clamp((position.y() - page.y()) / page.height(), 0.0, 1.0));
    }

    // The inverse of onPage: on a page 500 wide starting at x 50, the fraction 0.2 lands at 150.
    QRectF onScreen(const QRectF &box) const
    {
        const QRectF page = pageRect();
        return QRectF(page.x() + box.x() * page.width(), page.y() + box.y() * page.height(),
                      box.width() * page.width(), box.height() * page.height());
    }

    // Kept because setWidget moves the canvas under the viewport, so parentWidget() is no longer
    // the preview.
    PagePreview *preview;
    Action action = Action::None;
    QPointF anchor;
    QRectF moveStart;
};

PagePreview::PagePreview(QWidget *parent) : QScrollArea(parent), canvas(new PageCanvas(this))
{
    // The initialiser of a static local runs once, however many previews are made.
    static const bool accessibleInstalled = [] {
        QAccessible::installFactory(&previewAccessible);
        return true;
    }();
    Q_UNUSED(accessibleInstalled)
    setFocusPolicy(Qt::StrongFocus);
    // relayout sizes the canvas itself; with a resizable widget the scroll area would do so
    // instead.
    setWidgetResizable(false);
    setWidget(canvas);
    canvas->text = tr("Select a PDF to preview its pages");
    connect(this, &PagePreview::boxesChanged, this, &PagePreview::describe);

    markAction = new QAction(tr("Mark for redaction"), this);
    connect(markAction, &QAction::triggered, this, [this] {
        if (!canvas->canDraw())
            return;
        canvas->marking = true;
        canvas->setCursor(Qt::CrossCursor);
    });

    addZoomAction(tr("Zoom In"),
                  {QKeySequence(QKeySequence::ZoomIn), QKeySequence(Qt::CTRL | Qt::Key_Equal)},
                  [this] { zoomIn(); });
    addZoomAction(tr("Zoom Out"), {QKeySequence(QKeySequence::ZoomOut)}, [this] { zoomOut(); });
    addZoomAction(tr("Actual Size"), {QKeySequence(Qt::CTRL | Qt::Key_0)},
                  [this] { setZoom(Zoom::Actual); });
    addZoomAction(tr("Fit Width"), {QKeySequence(Qt::CTRL | Qt::Key_1)},
                  [this] { setZoom(Zoom::FitWidth); });
    addZoomAction(tr("Fit Page"), {QKeySequence(Qt::CTRL | Qt::Key_2)},
                  [this] { setZoom(Zoom::FitPage); });

    const QString stored = settings().value(kZoomKey).toString();
    if (stored == QLatin1String("fit-width")) {
        zoomMode = Zoom::FitWidth;
    } else if (stored == QLatin1String("fit-page")) {
        zoomMode = Zoom::FitPage;
    } else {
        bool number = false;
        const qreal storedFactor = stored.toDouble(&number);
        if (number && storedFactor >= kZoomSteps.front() && storedFactor <= kZoomSteps.back() &&
            storedFactor != 1.0) {
            zoomMode = Zoom::Custom;
            factor = storedFactor;
        }
    }
    relayout();
}

PagePreview::~PagePreview() = default;

void PagePreview::addZoomAction(const QString &text, const QList<QKeySequence> &keys,
                                const std::function<void()> &zoom)
{
    // Shortcuts rather than key presses: they act wherever the focus is in the window, and the
    // platform maps the shifted "+" of many keyboard layouts onto Ctrl++.
    auto *action = new QAction(text, this);
    action->setShortcuts(keys);
    connect(action, &QAction::triggered, this, zoom);
    // Being the action's parent is not enough: its shortcuts act only once it is added to a
    // widget.
    addAction(action);
}

// Resets what belonged to the page, so that the next one starts without its boxes, name or
// requested width.
void PagePreview::showText(const QString &text)
{
    canvas->picture = QImage();
    canvas->text = text;
    clearBoxes();
    requestedWidth = 0;
    pageName.clear();
    loading = false;
    describe();
    relayout();
}

void PagePreview::showPage(const QImage &picture, const QSizeF &pagePoints, const QString &name)
{
    if (picture.isNull())
        return;
    // The same picture again (the service found the page unchanged) keeps the boxes on it and
    // where it is scrolled to.
    const bool samePicture = picture.cacheKey() == canvas->picture.cacheKey();
    if (!samePicture)
        clearBoxes();
    canvas->picture = picture;
    canvas->pagePoints = pagePoints;
    pageName = name;
    loading = false;
    describe();
    // Has to come before relayout, which asks for a sharper picture only above this width; a
    // larger value left from an earlier page would hold that request back.
    requestedWidth = picture.width();
    relayout();
    // Every page is shown from its top; left at the bottom, the next wheel turn would turn
    // this page at once as well.
    if (!samePicture)
        verticalScrollBar()->setValue(0);
}

// The earlier picture stays on show; just the accessible name tells that another page is on its
// way.
void PagePreview::showLoading(const QString &name)
{
    pageName = name;
    loading = true;
    describe();
}

void PagePreview::describe()
{
    QString name = canvas->picture.isNull() ? canvas->text : pageName;
    if (name.isEmpty())
        name = tr("Page");
    if (loading) {
        //: %1 names the page on its way, such as "Page 3 of 12".
        name = tr("%1, loading").arg(pageName);
    }
    setAccessibleName(name);
    const int boxes = int(canvas->boxes.size());
    setAccessibleDescription(boxes > 0 ? tr("%n box(es) drawn for redaction", nullptr, boxes)
                                       : QString());
}

// Boxes and page size stay, as this is the same page with more pixels. A picture that arrives
// after showText is dropped.
void PagePreview::showSharperPicture(const QImage &picture)
{
    if (picture.isNull() || canvas->picture.isNull())
        return;
    canvas->picture = picture;
    relayout();
}

QImage PagePreview::picture() const
{
    return canvas->picture;
}

QString PagePreview::text() const
{
    return canvas->picture.isNull() ? canvas->text : QString();
}

void PagePreview::setZoom(Zoom mode)
{
    zoomMode = mode;
    if (mode == Zoom::Actual)
        factor = 1.0;
    remember();
    relayout();
}

// A factor close to 1 becomes Actual and is remembered as "100%" rather than as a number.
void PagePreview::setZoomFactor(qreal newFactor)
{
    factor = newFactor;
    zoomMode = qFuzzyCompare(newFactor, 1.0) ? Zoom::Actual : Zoom::Custom;
    remember();
    relayout();
}

void PagePreview::zoomIn()
{
    // Taken from the width on screen, so that stepping also works from a fit mode: at 0.8 the next
    // step is 0.9. The margin of 0.005 passes over the present step, which rounding to whole
    // pixels can leave slightly above this value.
    const qreal now = qreal(displayedWidth()) / kActualWidth;
    const auto next = std::find_if(kZoomSteps.begin(), kZoomSteps.end(),
                                   [now](qreal step) { return step > now + 0.005; });
    if (next != kZoomSteps.end())
        setZoomFactor(*next);
}

void PagePreview::zoomOut()
{
    // From 0.8 this gives 0.75; at the smallest step nothing changes.
    const qreal now = qreal(displayedWidth()) / kActualWidth;
    const auto next = std::find_if(kZoomSteps.rbegin(), kZoomSteps.rend(),
                                   [now](qreal step) { return step < now - 0.005; });
    if (next != kZoomSteps.rend())
        setZoomFactor(*next);
}

void PagePreview::remember() const
{
    QString value;
    switch (zoomMode) {
    case Zoom::Actual:
        value = QStringLiteral("100%");
        break;
    case Zoom::FitWidth:
        value = QStringLiteral("fit-width");
        break;
    case Zoom::FitPage:
        value = QStringLiteral("fit-page");
        break;
    case Zoom::Custom:
        value = QString::number(factor);
        break;
    }
    settings().setValue(kZoomKey, value);
}

int PagePreview::displayedWidth() const
{
    const QImage &picture = canvas->picture;
    // The room without scroll bars, not the present viewport: otherwise a bar that comes or goes
    // would change the width, and with it the need for the bar.
    const QSize room = maximumViewportSize() - QSize(2 * kMargin, 2 * kMargin);
    const qreal aspect =
        picture.isNull() ? std::sqrt(2.0) : qreal(picture.height()) / picture.width();
    switch (zoomMode) {
    case Zoom::Actual:
        return kActualWidth;
    case Zoom::Custom:
        return qRound(kActualWidth * factor);
    case Zoom::FitWidth: {
        // A room of 600 x 700 with an aspect of 1.4 needs a height of 840, so the bar's width
        // comes off the 600.
        int width = room.width();
        // A page taller than the view brings a scroll bar, which takes its width from the page.
        if (width * aspect > room.height())
            width -= verticalScrollBar()->sizeHint().width();
        return std::max(1, width);
    }
    case Zoom::FitPage:
        // The tighter side decides: in 600 x 700 with an aspect of 1.4 the height allows 500, so
        // the page is 500 wide. The lower bound of 1 covers a window smaller than its margins.
        return std::max(1, std::min(room.width(), int(room.height() / aspect)));
    }
    return kActualWidth;
}

// Turns logical pixels into picture pixels, rounding up: 501 at ratio 1.5 is 751.5 and gives 752,
// unless maxWidth is less. Ratios under 1 count as 1.
int PagePreview::pictureWidthFor(int displayedWidth, qreal devicePixelRatio, int maxWidth)
{
    return std::min(maxWidth,
                    int(std::ceil(displayedWidth * std::max<qreal>(1, devicePixelRatio))));
}

int PagePreview::pictureWidthWanted() const
{
    return pictureWidthFor(displayedWidth(), devicePixelRatioF(), maxPictureWidth);
}

void PagePreview::setMaxPictureWidth(int width)
{
    maxPictureWidth = std::max(1, width);
}

void PagePreview::relayout()
{
    // Set first, as contentSize is worked out from it. The canvas then fills at least the
    // viewport, which leaves room to centre a small page.
    canvas->pageWidth = displayedWidth();
    if (canvas->picture.isNull())
        canvas->resize(viewport()->size());
    else
        canvas->resize(canvas->contentSize()
                           .expandedTo(viewport()->size())
                           .expandedTo(QSize(0, kMinimumPictureHeight)));
    canvas->update();
    askForSharperPicture();
}

void PagePreview::askForSharperPicture()
{
    if (canvas->picture.isNull())
        return;
    const int wanted = pictureWidthWanted();
    // A picture at least this sharp is shown or on its way: scaling it down is enough.
    if (wanted <= std::max(canvas->picture.width(), requestedWidth))
        return;
    // Noted before the signal goes out, so that another resize on the way does not ask for the
    // same width again.
    requestedWidth = wanted;
    emit sharperPictureWanted(wanted);
}

bool PagePreview::viewportEvent(QEvent *event)
{
    // The viewport also changes size when a scroll bar comes or goes, not only with the window.
    if (event->type() == QEvent::Resize)
        relayout();
    return QScrollArea::viewportEvent(event);
}

bool PagePreview::canDraw() const
{
    return canvas->canDraw();
}

QList<QRectF> PagePreview::boxesInPoints() const
{
    QList<QRectF> result;
    const QSizeF page = canvas->pagePoints;
    // A box at fraction 0.25 on a page 612 points wide starts at 153; y runs downwards from the
    // top.
    for (const QRectF &box : std::as_const(canvas->boxes))
        result.append(QRectF(box.x() * page.width(), box.y() * page.height(),
                             box.width() * page.width(), box.height() * page.height()));
    return result;
}

void PagePreview::setHighlights(const QList<QRectF> &boxesInPoints, int current)
{
    // Neither showPage nor showText touches the highlights; they stay until this is called again.
    canvas->highlights = boxesInPoints;
    canvas->currentHighlight = current;
    canvas->update();
}

QList<QRectF> PagePreview::highlights() const
{
    return canvas->highlights;
}

int PagePreview::currentHighlight() const
{
    return canvas->currentHighlight;
}

void PagePreview::clearBoxes()
{
    canvas->marking = false;
    canvas->unsetCursor();
    canvas->selected = -1;
    // Marking ends in either case, but the signal goes out only when there were boxes to remove.
    if (canvas->boxes.isEmpty())
        return;
    canvas->boxes.clear();
    canvas->update();
    emit boxesChanged();
}

void PagePreview::keyPressEvent(QKeyEvent *event)
{
    // Page Up and Page Down on the numeric keypad carry this modifier and have to count as the
    // plain keys.
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    if (event->key() == Qt::Key_PageDown && modifiers == Qt::NoModifier) {
        emit nextPageRequested();
    } else if (event->key() == Qt::Key_PageUp && modifiers == Qt::NoModifier) {
        emit previousPageRequested();
    } else if (event->key() == Qt::Key_Delete && canvas->selected >= 0) {
        canvas->boxes.removeAt(canvas->selected);
        canvas->selected = -1;
        canvas->update();
        emit boxesChanged();
    } else if (event->key() == Qt::Key_Escape && canvas->marking) {
        canvas->marking = false;
        canvas->unsetCursor();
    } else {
        QScrollArea::keyPressEvent(event);
        return;
    }
    event->accept();
}

void PagePreview::wheelEvent(QWheelEvent *event)
{
    const int delta = event->angleDelta().y();
    if (event->modifiers().testFlag(Qt::ControlModifier)) {
        if (delta > 0)
            zoomIn();
        else if (delta < 0)
            zoomOut();
        event->accept();
        return;
    }
    const QScrollBar *bar = verticalScrollBar();
    // The glide after a flick on a touchpad is not the user asking for another page.
    if (event->phase() == Qt::ScrollMomentum) {
        QScrollArea::wheelEvent(event);
        return;
    }
    // At the end of the range a further turn asks for the next page. A page that fits the view has
    // nothing to scroll, so a turn either way changes the page at once.
    if (delta < 0 && bar->value() >= bar->maximum()) {
        emit nextPageRequested();
        event->accept();
        return;
    }
    if (delta > 0 && bar->value() <= bar->minimum()) {
        emit previousPageRequested();
        event->accept();
        return;
    }
    // A turn within the range scrolls; a purely sideways one, with a delta of 0, ends here as
    // well.
    QScrollArea::wheelEvent(event);
}
