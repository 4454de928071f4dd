#pragma once

#include "commandrunner.h"
#include "documentapi.h"
#include "versionhistory.h"

#include <QList>
#include <QObject>
#include <QRectF>

#include <optional>

class DocumentCursor;
class PagePreview;
class PageStripModel;
class PageStripView;
class QAction;
class QPoint;
class QWidget;
class StatusLine;

// The commands that change a stored document without an upload, each an action that the ribbon,
// the strip's context menu and the shortcuts trigger alike, each run by the command runner: the
// page commands on the strip's selection or the target page, page moves, the edits of the
// Organize, Comment and Protect tabs, redaction, the steps through the kept versions, and
// deleting the document.
class DocumentCommands : public QObject {
    Q_OBJECT
public:
    // What the commands read and show: the window is the parent of their dialogs.
    struct Views {
        QWidget *window = nullptr;
        StatusLine *status = nullptr;
        DocumentCursor *cursor = nullptr;
        PageStripView *strip = nullptr;
        PageStripModel *stripModel = nullptr;
        PagePreview *preview = nullptr;
        VersionHistory *history = nullptr;
    };
    DocumentCommands(DocumentApi documents, CommandRunner *runner, const Views &views);

    QAction *rotate;
    QAction *deletePage;
    QAction *split;
    QAction *pageUp;
    QAction *pageDown;
    QAction *compress;
    QAction *addText;
    QAction *protect;
    QAction *watermark;
    QAction *redact;
    QAction *undo;
    QAction *redo;
    QAction *showHistory;
    QAction *deletePdf;

    // Rotate, Delete Pg and Split: they act on the pages selected in the strip, or on the target
    // page.
    QList<QAction *> pageActions() const { return {rotate, deletePage, split}; }
    void showPageMenu(const QList<int> &rows, const QPoint &globalPos);

    void run(const QString &documentId, const DocumentApi::Edit &edit);
    void movePage(int delta);
    // The strip shows the new order already; it stays once the service has taken it.
    void reorderPages(const QList<int> &order);
    void deletePages(const QList<int> &pages, bool askFirst);

    // The pages a page command acts on: the strip's selection where it holds several, else the
    // target page.
    static QList<int> pagesActedOn(const QList<int> &selectedRows, int targetPage);
    // The order of a document's pages once one page moved by `delta` places; nothing when it
    // cannot move so far.
    static std::optional<QList<int>> orderWithPageMoved(int pageCount, int page, int delta);
    // Split takes pages next to each other; nothing for others.
    static std::optional<DocumentApi::Edit> splittingOf(const QList<int> &pages);
    // The boxes a redaction sends: those drawn on the page, the first one as the dialog left
    // it, or the dialog's box alone where none was drawn.
    static QList<QRect> redactionBoxes(const QList<QRectF> &drawn, const QRect &confirmed);

signals:
    // A document was deleted: the list is to be asked for again.
    void documentDeleted();

private:
    // What a command acts on, taken when it starts: a dialog may stay open across a reload.
    struct Target {
        QString id;
        int page = 0;
    };
    Target currentTarget() const;
    QAction *action(const QString &text, const QString &toolTip,
                    void (DocumentCommands::*command)());

    CommandRunner::Step editStep(const QString &id, const DocumentApi::Edit &edit);
    static CommandRunner::Texts commandTexts(const QString &name);
    // One request per page, one after another; stops at the first failure.
    void runPageSteps(const QString &id, const QList<int> &pages,
                      const std::function<DocumentApi::Edit(int page)> &editOf);
    void runHistoryStep(const std::optional<VersionHistory::Step> &step);
    // True when nothing is lost by going on, or the user agreed to lose the earlier versions.
    bool confirmsHistoryLoss();

    void rotatePages();
    void deletePages();
    void splitPages();
    void compressDocument();
    void stampText();
    void protectDocument();
    void watermarkPages();
    void redactBoxes();
    void undoStep();
    void redoStep();
    void restoreVersion();
    void deleteDocument();

    DocumentApi documents;
    CommandRunner *runner;
    Views views;
};
