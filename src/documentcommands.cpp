/*
 * Turns user actions into edits of a stored document and hands them to the command runner. A
 * handler settles the document id and the pages, builds a DocumentApi::Edit and wraps it in a
 * step, a function that sends the request once the runner calls it. The text, password, watermark
 * and redaction handlers copy the target before their dialog and check its id afterwards, as the
 * cursor can change meanwhile. Page moves show the new order in the strip first and take it back
 * when the request fails. Deleting the whole document goes to DocumentApi directly, without the
 * runner.
 */
#include "documentcommands.h"

#include "documents.h"
#include "historydialog.h"
#include "pagepreview.h"
#include "pagestripmodel.h"
#include "pagestripview.h"
#include "statusline.h"

#include <QAction>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QSpinBox>

#include <algorithm>
#include <functional>
#include <numeric>

namespace {

// The rectangle confirmed in the redaction dialog, in page points from the top-left corner;
// nothing when the dialog was cancelled. With boxes drawn on the page, the dialog starts from the
// first one and says how many will be sent.
std::optional<QRect> askRedactionBox(QWidget *parent, const QRect &start, int drawnBoxes)
{
    QDialog dialog(parent);
    dialog.setWindowTitle(DocumentCommands::tr("Redaction box (points, top-left origin)"));
    auto *form = new QFormLayout(&dialog);
    const auto addField = [form](const QString &label, int value) {
        auto *field = new QSpinBox;
        // The range has to come before the value: a new spin box ends at 99, so a width of 200 set
        // first would be cut to 99. A start value outside 0 to 5000 is moved to the nearer end.
        field->setRange(0, 5000);
        field->setValue(value);
        form->addRow(label, field);
        return field;
    };
    const QSpinBox *x = addField(DocumentCommands::tr("x"), start.x());
    const QSpinBox *y = addField(DocumentCommands::tr("y"), start.y());
    const QSpinBox *width = addField(DocumentCommands::tr("width"), start.width());
    const QSpinBox *height = addField(DocumentCommands::tr("height"), start.height());
    if (drawnBoxes > 0)
        form->addRow(new QLabel(DocumentCommands::tr("%n box(es) drawn on the page will be sent",
                                                     nullptr, drawnBoxes)));
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    form->addRow(buttons);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);

    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    return QRect(x->value(), y->value(), width->value(), height->value());
}

} // namespace

// The window becomes the parent of this object, and this object the parent of the actions, so they
// live as long as the window does.
DocumentCommands::DocumentCommands(DocumentApi documents, CommandRunner *runner, const Views &views)
    : QObject(views.window), documents(documents), runner(runner), views(views)
{
    rotate = action(tr("Rotate"), tr("Rotate target page 90 deg"), &DocumentCommands::rotatePages);
    deletePage = action(tr("Delete Pg"), tr("Delete target page"), &DocumentCommands::deletePages);
    split =
        action(tr("Split"), tr("Split target page into a new PDF"), &DocumentCommands::splitPages);
    // movePage() takes a direction, which the plain member pointer of action() cannot carry, so
    // the two move actions are created without a command and connected here.
    pageUp = action(tr("Pg \u2191"), tr("Move target page up (reorder)"), nullptr);
    connect(pageUp, &QAction::triggered, this, [this] { movePage(-1); });
    pageDown = action(tr("Pg \u2193"), tr("Move target page down (reorder)"), nullptr);
    connect(pageDown, &QAction::triggered, this, [this] { movePage(+1); });
    compress = action(tr("Compress"), tr("Compress"), &DocumentCommands::compressDocument);
    addText =
        action(tr("Add Text"), tr("Stamp text on the target page"), &DocumentCommands::stampText);
    protect =
        action(tr("Password"), tr("Encrypt with a password"), &DocumentCommands::protectDocument);
    watermark = action(tr("Watermark"), tr("Diagonal watermark on all pages"),
                       &DocumentCommands::watermarkPages);
    redact = action(tr("Redact Box"), tr("Black out a rectangle (page points)"),
                    &DocumentCommands::redactBoxes);
    undo = action(tr("Undo"), tr("Undo the last change to the PDF"), &DocumentCommands::undoStep);
    undo->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Z));
    redo = action(tr("Redo"), tr("Redo the change undone last"), &DocumentCommands::redoStep);
    redo->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z));
    showHistory = action(tr("History..."), tr("Earlier versions of the PDF"),
                         &DocumentCommands::restoreVersion);
    deletePdf = action(tr("Delete"), tr("Delete this PDF"), &DocumentCommands::deleteDocument);

    // Only what the kept states allow is enabled.
    const auto enableWhatHistoryAllows = [this] {
        // The member has to be named through this: the bare name would be the constructor's
        // parameter, which the lambda does not capture.
        undo->setEnabled(this->views.history->canUndo());
        redo->setEnabled(this->views.history->canRedo());
        showHistory->setEnabled(this->views.history->canRestore());
    };
    connect(views.history, &VersionHistory::changed, this, enableWhatHistoryAllows);
    // Called once by hand, since changed() reports later changes only and new actions start out
    // enabled.
    enableWhatHistoryAllows();
}

// Creates an action owned by this object. With a null command nothing is connected, and the caller
// has to do it.
QAction *DocumentCommands::action(const QString &text, const QString &toolTip,
                                  void (DocumentCommands::*command)())
{
    auto *action = new QAction(text, this);
    // A tool button would show the icon text, which drops the "...".
    action->setIconText(text);
    action->setToolTip(toolTip);
    if (command)
        connect(action, &QAction::triggered, this, command);
    return action;
}

// The rows only decide whether a menu appears; the actions read the strip's selection themselves
// when triggered.
void DocumentCommands::showPageMenu(const QList<int> &rows, const QPoint &globalPos)
{
    if (rows.isEmpty())
        return;
    auto *menu = new QMenu(views.window);
    // popup() returns while the menu is still open, so the menu has to delete itself on closing.
    // The actions belong to this object and outlive it.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->addActions(pageActions());
    menu->popup(globalPos);
}

DocumentCommands::Target DocumentCommands::currentTarget() const
{
    return Target{views.cursor->document().id, views.cursor->page()};
}

// An empty id means there is no document and sends nothing, so callers may pass on the result of
// documentOf() unchecked.
void DocumentCommands::run(const QString &documentId, const DocumentApi::Edit &edit)
{
    if (documentId.isEmpty())
        return;
    runner->run(documentId, editStep(documentId, edit), commandTexts(edit.name));
}

CommandRunner::Texts DocumentCommands::commandTexts(const QString &name)
{
    //: %1 is the operation's name as the service knows it, such as "rotate".
    return {tr("  %1...").arg(name), tr("  %1 done").arg(name), tr("  %1 failed").arg(name)};
}

CommandRunner::Step DocumentCommands::editStep(const QString &id, const DocumentApi::Edit &edit)
{
    // The id and the edit are captured by value because the step can run after the caller has
    // returned.
    return [this, id, edit](ApiClient::Handler done) {
        return documents.edit(id, edit, this, std::move(done));
    };
}

// With 4 pages, page 1 and delta +1, the order 0 1 2 3 loses page 1 and becomes 0 2 3, then gets
// it back at index 2: 0 2 1 3. The index is counted after the removal, so it is the page's final
// place in both directions.
std::optional<QList<int>> DocumentCommands::orderWithPageMoved(int pageCount, int page, int delta)
{
    const int to = page + delta;
    if (pageCount < 2 || page >= pageCount || to < 0 || to >= pageCount)
        return std::nullopt;
    QList<int> order(pageCount);
    std::iota(order.begin(), order.end(), 0);
    order.removeAt(page);
    order.insert(to, page);
    return order;
}

void DocumentCommands::movePage(int delta)
{
    // Nothing is sent without a document, and the target must not move for a move that never
    // happens.
    if (runner->documentOf(*views.cursor).isEmpty())
        return;
    const std::optional<QList<int>> order =
        orderWithPageMoved(views.cursor->pageCount(), views.cursor->page(), delta);
    if (!order) {
        views.status->showHint(delta < 0 ? tr("  Already first page") : tr("  Already last page"));
        return;
    }
    // Worked out before reorderPages(), which may renumber the cursor itself: page 2 moved by +1
    // goes to 3, but adding the delta after that renumbering would give 4.
    const int to = views.cursor->page() + delta;
    views.stripModel->showOrder(*order);
    reorderPages(*order);
    // The target follows the moved page.
    views.cursor->renumberPage(to);
}

// Expects the strip model to show the new order already, so each way out of here that does not
// keep the order has to revert it.
void DocumentCommands::reorderPages(const QList<int> &order)
{
    const Target target = currentTarget();
    if (runner->lacksDocument(target.id)) {
        views.stripModel->revertOrder();
        return;
    }
    // The preview shows the moved page already; it is asked for under its new number once the
    // service has taken the order.
    PageStripView *strip = views.strip;
    // The strip's current row is where its current page now stands, so the cursor takes its number
    // from there.
    if (strip->currentIndex().isValid())
        views.cursor->renumberPage(strip->currentIndex().row());
    const DocumentApi::Edit reordering = DocumentApi::reordering(order);
    runner->run(target.id, editStep(target.id, reordering), commandTexts(reordering.name),
                [this, strip](const ApiResult &result) {
                    if (result.ok) {
                        views.stripModel->acceptOrder();
                        return;
                    }
                    // The order is reverted before the row is read, so that the cursor gets the
                    // page's old number back.
                    views.stripModel->revertOrder();
                    if (strip->currentIndex().isValid())
                        views.cursor->renumberPage(strip->currentIndex().row());
                });
}

// A single selected row does not count: with row 4 selected and target page 2 the result is page
// 2, while rows 1 and 4 are both returned.
QList<int> DocumentCommands::pagesActedOn(const QList<int> &selectedRows, int targetPage)
{
    if (selectedRows.size() > 1)
        return selectedRows;
    return {targetPage};
}

// The list must not be empty, as its first page supplies the operation's name. The runner gets a
// function that builds the step for a page when asked.
void DocumentCommands::runPageSteps(const QString &id, const QList<int> &pages,
                                    const std::function<DocumentApi::Edit(int page)> &editOf)
{
    // Every step is the same operation on another page.
    runner->runPages(id, editOf(pages.first()).name, pages,
                     [this, id, editOf](int page) { return editStep(id, editOf(page)); });
}

void DocumentCommands::rotatePages()
{
    const QList<int> pages = pagesActedOn(views.strip->selectedRows(), views.cursor->page());
    const QString id = runner->documentOf(*views.cursor);
    if (id.isEmpty())
        return;
    const auto editOf = [](int number) { return DocumentApi::rotation(number, 90); };
    if (pages.size() == 1)
        run(id, editOf(pages.first()));
    else
        runPageSteps(id, pages, editOf);
}

// Several pages go through the overload that asks first; a single page is deleted without a
// question.
void DocumentCommands::deletePages()
{
    const QList<int> pages = pagesActedOn(views.strip->selectedRows(), views.cursor->page());
    if (pages.size() > 1) {
        deletePages(pages, true);
        return;
    }
    run(runner->documentOf(*views.cursor), DocumentApi::pageDeletion(pages.first()));
}

void DocumentCommands::deletePages(const QList<int> &pages, bool askFirst)
{
    const QString id = runner->documentOf(*views.cursor);
    if (id.isEmpty() || pages.isEmpty())
        return;
    if (askFirst && QMessageBox::question(views.window, tr("Delete Pages"),
                                          tr("Delete %n page(s)?", nullptr, int(pages.size()))) !=
                        QMessageBox::Yes)
        return;
    // From the last page back, so that the pages still to go keep their numbers.
    QList<int> lastFirst = pages;
    // For pages 1 and 3, page 3 goes first and page 1 keeps its number; the other way round, the
    // old page 3 would have become page 2.
    std::sort(lastFirst.begin(), lastFirst.end(), std::greater<int>());
    runPageSteps(id, lastFirst, &DocumentApi::pageDeletion);
}

// Compares the span with the count: pages 2 3 4 span 3 and are 3, while 2 and 4 span 3 but are 2.
// This relies on the pages being distinct and in ascending order.
std::optional<DocumentApi::Edit> DocumentCommands::splittingOf(const QList<int> &pages)
{
    if (pages.isEmpty() || pages.last() - pages.first() + 1 != pages.size())
        return std::nullopt;
    return DocumentApi::splitting(pages.first(), pages.last());
}

void DocumentCommands::splitPages()
{
    const std::optional<DocumentApi::Edit> splitting =
        splittingOf(pagesActedOn(views.strip->selectedRows(), views.cursor->page()));
    if (!splitting) {
        views.status->showFailure(tr("  Split needs pages next to each other"));
        return;
    }
    run(runner->documentOf(*views.cursor), *splitting);
}

void DocumentCommands::compressDocument()
{
    run(runner->documentOf(*views.cursor), DocumentApi::compression());
}

void DocumentCommands::stampText()
{
    // Taken before the dialog, so the text goes to the page that was the target when the command
    // started, even if the cursor moves meanwhile.
    const Target target = currentTarget();
    const QString text = QInputDialog::getText(views.window, tr("Add Text"), tr("Text"));
    // Cancel gives an empty string too.
    if (text.isEmpty() || runner->lacksDocument(target.id))
        return;
    run(target.id, DocumentApi::textStamp(target.page, text));
}

void DocumentCommands::protectDocument()
{
    const Target target = currentTarget();
    const QString password =
        QInputDialog::getText(views.window, tr("Protect"), tr("Password"), QLineEdit::Password);
    // Cancel and an empty password look the same here, and neither sends a request.
    if (password.isEmpty() || runner->lacksDocument(target.id))
        return;
    run(target.id, DocumentApi::protection(password));
}

void DocumentCommands::watermarkPages()
{
    const Target target = currentTarget();
    // The field is filled in beforehand, so accepting it unchanged stamps the suggested word;
    // clearing it has the effect of Cancel.
    const QString text = QInputDialog::getText(views.window, tr("Watermark"), tr("Text"),
                                               QLineEdit::Normal, tr("CONFIDENTIAL"));
    if (text.isEmpty() || runner->lacksDocument(target.id))
        return;
    run(target.id, DocumentApi::watermarking(text));
}

// Drawn boxes A and B with C confirmed give C and B in whole points; with nothing drawn the result
// is C alone. It is therefore never empty.
QList<QRect> DocumentCommands::redactionBoxes(const QList<QRectF> &drawn, const QRect &confirmed)
{
    QList<QRect> boxes;
    for (const QRectF &box : drawn)
        boxes.append(DocumentApi::wholePoints(box));
    if (boxes.isEmpty())
        boxes.append(confirmed);
    else
        boxes.first() = confirmed;
    return boxes;
}

void DocumentCommands::redactBoxes()
{
    const Target target = currentTarget();
    // Read once before the dialog, so that the box it starts from, the number it shows and the
    // boxes sent come from the same drawing.
    const QList<QRectF> drawn = views.preview->boxesInPoints();
    const QRect start =
        drawn.isEmpty() ? QRect(72, 72, 200, 40) : DocumentApi::wholePoints(drawn.first());
    const std::optional<QRect> box = askRedactionBox(views.window, start, int(drawn.size()));
    // The order matters: a cancelled dialog or a lacking document ends the command before the user
    // is asked about losing earlier versions.
    if (!box || runner->lacksDocument(target.id) || !confirmsHistoryLoss())
        return;
    runner->run(
        target.id,
        editStep(target.id, DocumentApi::redaction(target.page, redactionBoxes(drawn, *box))),
        {QString(), tr("  Redacted"), tr("  Redact failed")});
}

bool DocumentCommands::confirmsHistoryLoss()
{
    if (!views.history->offered())
        return true;
    return QMessageBox::question(
               views.window, tr("Redact"),
               tr("Redacting removes the earlier versions of this document. Continue?")) ==
           QMessageBox::Yes;
}

void DocumentCommands::undoStep()
{
    runHistoryStep(views.history->undoStep());
}

void DocumentCommands::redoStep()
{
    runHistoryStep(views.history->redoStep());
}

void DocumentCommands::restoreVersion()
{
    if (!views.history->canRestore())
        return;
    // The id is read together with the states shown, before the dialog opens, so the chosen
    // version number stays paired with the document it was listed for.
    const QString id = views.history->document();
    HistoryDialog dialog(views.history->states(), views.window);
    if (dialog.exec() != QDialog::Accepted || dialog.chosenVersion() < 0)
        return;
    runHistoryStep(views.history->restoreStep(id, dialog.chosenVersion()));
}

// The step names its own document, so the cursor is not consulted. An empty step, as when there is
// nothing to undo, does nothing.
void DocumentCommands::runHistoryStep(const std::optional<VersionHistory::Step> &step)
{
    if (step)
        runner->run(step->documentId, editStep(step->documentId, step->edit),
                    {QString(), step->doneText, step->failedText});
}

void DocumentCommands::deleteDocument()
{
    // Fixed before the question, so the document deleted is the one that was current when the
    // command started.
    const QString id = runner->documentOf(*views.cursor);
    if (id.isEmpty())
        return;
    if (QMessageBox::question(views.window, tr("PDF"), tr("Delete this PDF?")) != QMessageBox::Yes)
        return;
    views.status->startOver();
    documents.remove(id, this, [this](const ApiResult &result) {
        if (!result.ok)
            views.status->showFailure(tr("  Delete failed"));
        emit documentDeleted();
    });
}
