/*
 * Keeps the hits of one query in one document and steps through them. A change of the text or the
 * document clears the hits and leads to ask(). Answers arrive in takeHits(), which flattens the
 * hits of all pages into one list; moveTo() then sets the current hit and signals the page to
 * show. The list and the current index are replaced together, so the index is either -1 or valid
 * in the list. ask() starts at the first hit, while refresh() keeps the position.
 */
#include "findbar.h"

#include <QAccessible>
#include <QAction>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

FindBar::FindBar(DocumentApi documents, QWidget *parent) : QWidget(parent), documents(documents)
{
    setAccessibleName(tr("Find in PDF"));
    field = new QLineEdit;
    field->setAccessibleName(tr("Find in PDF"));
    field->setPlaceholderText(tr("Find in PDF"));
    field->setClearButtonEnabled(true);
    field->installEventFilter(this);
    previousButton = new QPushButton(tr("Previous"));
    nextButton = new QPushButton(tr("Next"));
    count = new QLabel;
    count->setAccessibleName(tr("Hits"));
    // Room for this long text is reserved from the start, so the field beside it does not change
    // width when the text appears.
    count->setMinimumWidth(count->fontMetrics().horizontalAdvance(tr("  Still reading this PDF")));

    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(4, 2, 4, 2);
    row->addWidget(field, 1);
    row->addWidget(previousButton);
    row->addWidget(nextButton);
    row->addWidget(count);

    // The actions belong to the bar, and Qt triggers no shortcut of a hidden widget, so these keys
    // are free while the bar is closed. F3 works from anywhere in the window, Escape only with the
    // focus inside the bar.
    const auto addKey = [this](const QKeySequence &key, Qt::ShortcutContext context,
                               void (FindBar::*step)()) {
        auto *action = new QAction(this);
        action->setShortcut(key);
        action->setShortcutContext(context);
        connect(action, &QAction::triggered, this, step);
        addAction(action);
    };
    addKey(QKeySequence(Qt::Key_F3), Qt::WindowShortcut, &FindBar::next);
    addKey(QKeySequence(Qt::SHIFT | Qt::Key_F3), Qt::WindowShortcut, &FindBar::previous);
    addKey(QKeySequence(Qt::Key_Escape), Qt::WidgetWithChildrenShortcut, &FindBar::close);

    connect(previousButton, &QPushButton::clicked, this, &FindBar::previous);
    connect(nextButton, &QPushButton::clicked, this, &FindBar::next);
    pause.setSingleShot(true);
    pause.setInterval(kPauseMs);
    connect(&pause, &QTimer::timeout, this, &FindBar::ask);
    retry.setSingleShot(true);
    retry.setInterval(kStillReadingRetryMs);
    connect(&retry, &QTimer::timeout, this, &FindBar::refresh);
    connect(field, &QLineEdit::textChanged, this, [this] {
        // The pause has to start before the hits are cleared: describe() looks at the timer, and
        // would otherwise show "No hits" for a query that has not been asked yet.
        pause.start();
        takeHits({}, false);
    });
    hide();
    describe();
}

void FindBar::setOffered(bool offer)
{
    offered = offer;
    if (!offered)
        close();
}

void FindBar::setDocument(const QString &id)
{
    // The same id again leaves the hits and the position alone; new content under the same id is
    // the business of refresh().
    if (id == documentId)
        return;
    documentId = id;
    // Cleared before asking, so the boxes of the old document are not drawn on the new one while
    // the answer is under way.
    takeHits({}, false);
    ask();
}

void FindBar::refresh()
{
    if (isHidden())
        return;
    documents.askAnew(ApiClient::Question::Find);
    const QString query = field->text().trimmed();
    if (query.isEmpty() || documentId.isEmpty())
        return;
    // The old hits stay in place until the answer comes, and a failed or unreadable answer leaves
    // them as they are.
    documents.find(documentId, query, this, [this](const ApiResult &result) {
        if (const std::optional<DocumentApi::Hits> found =
                result.ok ? DocumentApi::hitsIn(result.body) : std::nullopt)
            takeHits(*found, true);
    });
}

void FindBar::open()
{
    if (!offered)
        return;
    // Closing dropped the hits but kept the text, so a bar that was hidden asks again. It must be
    // shown first, since ask() gives up while the bar is hidden. A bar already open keeps its
    // hits.
    const bool wasHidden = isHidden();
    show();
    field->setFocus(Qt::ShortcutFocusReason);
    field->selectAll();
    if (wasHidden)
        ask();
}

void FindBar::close()
{
    pause.stop();
    retry.stop();
    documents.askAnew(ApiClient::Question::Find);
    hide();
    // Dropping the hits emits hitsChanged(), which makes the window wipe the marks it drew.
    takeHits({}, false);
}

void FindBar::ask()
{
    // Enter or a change of document can lead here while the pause still runs; stopping it keeps
    // the same query from being asked a second time.
    pause.stop();
    documents.askAnew(ApiClient::Question::Find);
    const QString query = field->text().trimmed();
    if (isHidden() || query.isEmpty() || documentId.isEmpty())
        return;
    documents.find(documentId, query, this, [this](const ApiResult &result) {
        if (const std::optional<DocumentApi::Hits> found =
                result.ok ? DocumentApi::hitsIn(result.body) : std::nullopt)
            takeHits(*found, false);
    });
}

void FindBar::takeHits(const DocumentApi::Hits &found, bool keepCurrent)
{
    const int previousCurrent = current;
    pages = found.pages;
    stillReading = !found.indexed;
    order.clear();
    // Two boxes on page 0 and one on page 4 become (0,0), (0,1), (4,0), so stepping crosses pages
    // without special cases.
    for (const DocumentApi::PageHits &page : std::as_const(pages)) {
        for (int box = 0; box < page.boxes.size(); ++box)
            order.append({page.page, box});
    }
    if (stillReading)
        retry.start();
    if (order.isEmpty()) {
        current = -1;
        describe();
        emit hitsChanged();
        return;
    }
    current = -1;
    // The position is kept by index and not by place on the page. If index 5 was current and four
    // hits are left, index 3 becomes current; a former -1 becomes 0.
    moveTo(keepCurrent ? std::clamp(previousCurrent, 0, int(order.size()) - 1) : 0);
}

void FindBar::next()
{
    if (!order.isEmpty())
        moveTo((current + 1) % int(order.size()));
}

void FindBar::previous()
{
    // Adding the size keeps the left side of % from going negative: with 17 hits, index 0 leads to
    // (0 + 17 - 1) % 17 = 16, the last hit.
    if (!order.isEmpty())
        moveTo((current + int(order.size()) - 1) % int(order.size()));
}

// The index must be valid in the list. hitsChanged() has the marks drawn anew even when the next
// hit is on the same page.
void FindBar::moveTo(int index)
{
    current = index;
    describe();
    emit hitsChanged();
    emit pageWanted(order.at(current).first);
}

QSet<int> FindBar::pagesWithHits() const
{
    QSet<int> marked;
    for (const DocumentApi::PageHits &page : pages)
        marked.insert(page.page);
    return marked;
}

QList<QRectF> FindBar::boxesOn(int page) const
{
    for (const DocumentApi::PageHits &hits : pages) {
        if (hits.page == page)
            return hits.boxes;
    }
    return {};
}

int FindBar::currentBoxOn(int page) const
{
    // The first test also protects order.at(), which must not be called with -1.
    if (current < 0 || order.at(current).first != page)
        return -1;
    return order.at(current).second;
}

QString FindBar::countText() const
{
    return count->text();
}

bool FindBar::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == field && event->type() == QEvent::KeyPress) {
        const auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            // A query typed and confirmed at once is asked now, not after the pause.
            if (pause.isActive())
                ask();
            else if (key->modifiers().testFlag(Qt::ShiftModifier))
                previous();
            else
                next();
            // The key is consumed even when there is nothing to step through, so the field does
            // not handle Enter as well.
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void FindBar::describe()
{
    QString text;
    QString hit;
    // The order of the cases matters: "Still reading" wins even over hits already found, and "No
    // hits" needs a query and no running pause. With index 2 of 17 hits on zero-based page 4, the
    // count reads "3 of 17" and the description "Hit 3 of 17, page 5".
    if (stillReading) {
        text = tr("  Still reading this PDF");
    } else if (!field->text().trimmed().isEmpty() && !pause.isActive() && order.isEmpty()) {
        text = tr("No hits");
    } else if (current >= 0) {
        text = tr("%1 of %2").arg(current + 1).arg(order.size());
        hit = tr("Hit %1 of %2, page %3")
                  .arg(current + 1)
                  .arg(order.size())
                  .arg(order.at(current).first + 1);
    }
    count->setText(text);
    count->setAccessibleDescription(hit);
    setAccessibleDescription(hit);
    // With a single hit there is nowhere else to step.
    previousButton->setEnabled(order.size() > 1);
    nextButton->setEnabled(order.size() > 1);
    // Sent only while an assistive client is active, so that it can learn of the new position
    // although the focus stays in the field.
    if (QAccessible::isActive()) {
        QAccessibleEvent nameChanged(count, QAccessible::NameChanged);
        QAccessible::updateAccessibility(&nameChanged);
        QAccessibleEvent described(this, QAccessible::DescriptionChanged);
        QAccessible::updateAccessibility(&described);
    }
}
