/*
 * Runs the edits on the current document, from moving, rotating and deleting pages to stamping,
 * protecting and redacting. An edit is wrapped by editStep() into a function that the runner
 * calls, together with texts for its progress, success and failure. Methods that open a dialog
 * note the target first and send to that one, because the selection may change while the dialog is
 * open. A new page order is shown in the strip before it is sent, and taken back if the request
 * fails.
 */
#include "mainwindow.h"

#include "statusline.h"

#include "apiclient.h"
#include "commandrunner.h"
#include "documents.h"
#include "pagepreview.h"
#include "pagestripmodel.h"
#include "pagestripview.h"
#include "versionhistory.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QInputDialog>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QRect>
#include <QSpinBox>
#include <QTableWidget>

#include <algorithm>
#include <functional>
#include <numeric>
#include <optional>

namespace {

// The rectangle confirmed in the redaction dialog, in page points from the top-left corner;
// nothing when the dialog was cancelled. With boxes drawn on the page, the dialog starts from the
// first one and says how many will be sent.
std::optional<QRect> askRedactionBox(QWidget *parent, const QRect &start, int drawnBoxes)
{
    QDialog dialog(parent);
    dialog.setWindowTitle(MainWindow::tr("Redaction box (points, top-left origin)"));
    auto *form = new QFormLayout(&dialog);
    const auto addField = [form](const QString &label, int value) {
        auto *field = new QSpinBox;
        // The range is set before the value and also limits it: a start of -3 would open as 0.
        field->setRange(0, 5000);
        field->setValue(value);
        form->addRow(label, field);
        return field;
    };
    const QSpinBox *x = addField(MainWindow::tr("x"), start.x());
    const QSpinBox *y = addField(MainWindow::tr("y"), start.y());
    const QSpinBox *width = addField(MainWindow::tr("width"), start.width());
    const QSpinBox *height = addField(MainWindow::tr("height"), start.height());
    if (drawnBoxes > 0)
        form->addRow(new QLabel(
            MainWindow::tr("%n box(es) drawn on the page will be sent", nullptr, drawnBoxes)));
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    form->addRow(buttons);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);

    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    return QRect(x->value(), y->value(), width->value(), height->value());
}

// Page points are sent as whole numbers.
QRect rounded(const QRectF &box)
{
    // Each number is rounded by itself: x 10.6 with width 20.4 becomes 11 and 20.
    return QRect(qRound(box.x()), qRound(box.y()), qRound(box.width()), qRound(box.height()));
}

} // namespace

void MainWindow::op(const QString &name, const QByteArray &body)
{
    op(selId(), DocumentApi::Edit{name, body});
}

void MainWindow::op(const QString &id, const DocumentApi::Edit &edit)
{
    // With no document selected the edit is dropped without a message; callers that want the hint
    // use isTargetMissing() first.
    if (id.isEmpty())
        return;
    runner->run(id, editStep(id, edit), commandTexts(edit.name));
}

// The texts stand in the order running, done, failed: "rotate" gives "  rotate...", "  rotate
// done" and "  rotate failed".
CommandRunner::Texts MainWindow::commandTexts(const QString &name)
{
    //: %1 is the operation's name as the service knows it, such as "rotate".
    return {tr("  %1...").arg(name), tr("  %1 done").arg(name), tr("  %1 failed").arg(name)};
}

// Nothing is sent here; the runner calls the returned function with its own handler. The id and
// the edit are captured by value, since the caller's variables may be gone by then.
CommandRunner::Step MainWindow::editStep(const QString &id, const DocumentApi::Edit &edit)
{
    return [this, id, edit](ApiClient::Handler done) {
        return documents.edit(id, edit, this, std::move(done));
    };
}

void MainWindow::movePage(int delta)
{
    // Nothing is sent for a row without an id, and the target must not move for a move that
    // never happens.
    if (selId().isEmpty())
        return;

    const int count = cursor->pageCount();
    const int from = page();
    const int to = from + delta;
    // Refuses a move that would leave the document: page 0 moved by -1 gives -1, and the last of 4
    // pages moved by 1 gives 4. The hint depends on the direction.
    if (count < 2 || from >= count || to < 0 || to >= count) {
        status->showHint(delta < 0 ? tr("  Already first page") : tr("  Already last page"));
        return;
    }
    // Each place in the list holds the old number of the page that goes there. With 4 pages,
    // moving page 1 by 1 removes it to leave 0, 2, 3 and inserts it at 2, giving 0, 2, 1, 3.
    QList<int> order(count);
    std::iota(order.begin(), order.end(), 0);
    order.removeAt(from);
    order.insert(to, from);
    // Shown first, because reorderPages() doesn't apply the order to the strip; it only accepts or
    // reverts what is shown there.
    stripModel->showOrder(order);
    reorderPages(order);
    // The target follows the moved page.
    cursor->renumberPage(to);
}

void MainWindow::reorderPages(const QList<int> &order)
{
    const Target target = currentTarget();
    if (isTargetMissing(target)) {
        // No request will be made, so no reply could take the shown order back later.
        stripModel->revertOrder();
        return;
    }
    // The preview shows the moved page already; it is asked for under its new number once the
    // service has taken the order.
    if (strip->currentIndex().isValid())
        cursor->renumberPage(strip->currentIndex().row());
    const DocumentApi::Edit reordering = DocumentApi::reordering(order);
    runner->run(target.id, editStep(target.id, reordering), commandTexts(reordering.name),
                [this](const ApiResult &result) {
                    if (result.ok) {
                        stripModel->acceptOrder();
                        return;
                    }
                    // The order goes back first; the strip's current row then gives the number the
                    // cursor's page had before, undoing the renumbering done ahead of the request.
                    stripModel->revertOrder();
                    if (strip->currentIndex().isValid())
                        cursor->renumberPage(strip->currentIndex().row());
                });
}

// The result is never empty, so callers may use first() and last() unchecked. Fewer than two
// selected rows give the cursor's page instead of the selection.
QList<int> MainWindow::selectedPages() const
{
    const QList<int> rows = strip->selectedRows();
    if (rows.size() > 1)
        return rows;
    return {page()};
}

// The pages must not be empty, since the name for the whole run is taken from the edit built for
// the first one. The edits that are sent are built later, page by page.
void MainWindow::runPageSteps(const QString &id, const QList<int> &pages,
                              const std::function<DocumentApi::Edit(int page)> &editOf)
{
    // Every step is the same operation on another page.
    runner->runPages(id, editOf(pages.first()).name, pages,
                     [this, id, editOf](int page) { return editStep(id, editOf(page)); });
}

void MainWindow::rotatePage()
{
    const QList<int> pages = selectedPages();
    const auto editOf = [](int number) { return DocumentApi::rotation(number, 90); };
    if (pages.size() == 1) {
        op(selId(), editOf(pages.first()));
        return;
    }
    const QString id = selId();
    if (!id.isEmpty())
        runPageSteps(id, pages, editOf);
}

// A single page is deleted without a question, while several go through deletePages(), which asks
// first.
void MainWindow::deletePage()
{
    const QList<int> pages = selectedPages();
    if (pages.size() == 1) {
        op(selId(), DocumentApi::pageDeletion(pages.first()));
        return;
    }
    deletePages(pages, true);
}

void MainWindow::deletePages(const QList<int> &pages, bool askFirst)
{
    // Noted before the question opens, so the answer applies to the document it was asked about.
    const QString id = selId();
    if (id.isEmpty() || pages.isEmpty())
        return;
    if (askFirst && QMessageBox::question(this, tr("Delete Pages"),
                                          tr("Delete %n page(s)?", nullptr, int(pages.size()))) !=
                        QMessageBox::Yes)
        return;
    // From the last page back, so that the pages still to go keep their numbers.
    QList<int> lastFirst = pages;
    // For pages 2 and 5 the order is 5, 2; with 2 gone first, page 5 would have become page 4.
    std::sort(lastFirst.begin(), lastFirst.end(), std::greater<int>());
    runPageSteps(id, lastFirst, &DocumentApi::pageDeletion);
}

void MainWindow::splitPage()
{
    const QList<int> pages = selectedPages();
    // Relies on rows in ascending order. Pages 2, 3, 4 pass, as 4 - 2 + 1 is their count of 3;
    // pages 2 and 4 also give 3 but are only two, so they are refused.
    if (pages.last() - pages.first() + 1 != pages.size()) {
        status->showFailure(tr("  Split needs pages next to each other"));
        return;
    }
    op(selId(), DocumentApi::splitting(pages.first(), pages.last()));
}

void MainWindow::showPageMenu(const QList<int> &rows, const QPoint &globalPos)
{
    if (rows.isEmpty())
        return;
    // popup() returns at once, so the menu can't be a local object; it deletes itself on closing.
    auto *menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->addActions(pageActions);
    menu->popup(globalPos);
}

void MainWindow::compress()
{
    op(selId(), DocumentApi::compression());
}

void MainWindow::addText()
{
    const Target target = currentTarget();
    const QString text = QInputDialog::getText(this, tr("Add Text"), tr("Text"));
    // Cancel gives an empty string too.
    if (text.isEmpty())
        return;
    if (isTargetMissing(target))
        return;
    op(target.id, DocumentApi::textStamp(target.page, text));
}

void MainWindow::protect()
{
    const Target target = currentTarget();
    const QString password =
        QInputDialog::getText(this, tr("Protect"), tr("Password"), QLineEdit::Password);
    if (password.isEmpty())
        return;
    if (isTargetMissing(target))
        return;
    op(target.id, DocumentApi::protection(password));
}

void MainWindow::watermark()
{
    const Target target = currentTarget();
    const QString text = QInputDialog::getText(this, tr("Watermark"), tr("Text"), QLineEdit::Normal,
                                               tr("CONFIDENTIAL"));
    if (text.isEmpty())
        return;
    if (isTargetMissing(target))
        return;
    op(target.id, DocumentApi::watermarking(text));
}

// Gives the hint itself, so callers just return when this is true.
bool MainWindow::isTargetMissing(const Target &target) const
{
    if (target.id.isEmpty())
        status->showHint(tr("  Select a PDF"));
    return target.id.isEmpty();
}

void MainWindow::redact()
{
    const Target target = currentTarget();
    QList<QRectF> boxes = preview->boxesInPoints();
    // At 72 points to the inch, the box offered when none is drawn starts one inch from the top
    // and left edges.
    const QRect start = boxes.isEmpty() ? QRect(72, 72, 200, 40) : rounded(boxes.first());
    const std::optional<QRect> box = askRedactionBox(this, start, int(boxes.size()));
    if (!box)
        return;
    // The target is checked first, so the question about losing earlier versions isn't asked when
    // there is no document to redact.
    if (isTargetMissing(target) || !confirmsHistoryLoss())
        return;
    // The confirmed box replaces the first drawn one and the others go as they were drawn; with
    // none drawn it is the only box.
    if (boxes.isEmpty())
        boxes.append(*box);
    else
        boxes.first() = *box;
    sendRedaction(target, boxes);
}

QRect MainWindow::imageBox() const
{
    const QList<QRectF> boxes = preview->boxesInPoints();
    return boxes.isEmpty() ? QRect(72, 72, 240, 180) : rounded(boxes.first());
}

// All boxes go in one edit for the target's page. Rounding leaves the box from the dialog
// unchanged, as its numbers are whole already.
void MainWindow::sendRedaction(const Target &target, const QList<QRectF> &boxes)
{
    QList<QRect> points;
    for (const QRectF &box : boxes)
        points.append(rounded(box));
    runner->run(target.id, editStep(target.id, DocumentApi::redaction(target.page, points)),
                {QString(), tr("  Redacted"), tr("  Redact failed")});
}
