// With a translation installed, the client shows the translated texts: every text it shows goes
// through the translation machinery, in the context of its own class.
#include "logindialog.h"
#include "transferfixture.h"
#include "windowtest.h"

#include <QAbstractButton>
#include <QApplication>
#include <QInputDialog>
#include <QLineEdit>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTranslator>
#include <QtTest>

using namespace TransferFixture;
using namespace WindowFixture;

namespace {

// Translates every text of the client's own classes into itself between two marks, and nothing
// of anybody else's.
class MarkingTranslator : public QTranslator {
public:
    // QTranslator calls itself empty until a translation file is loaded, and installTranslator()
    // returns false for an empty translator. Without this override the QVERIFY in init() would
    // fail.
    bool isEmpty() const override { return false; }
    QString translate(const char *context, const char *sourceText, const char *, int) const override
    {
        // The context is the name of the class a text is translated for, compared here as whole
        // bytes. A client text asked for under a name not in this list stays unmarked, and the
        // tests below then report it as untranslated.
        static const QByteArrayList ours{"MainWindow",    "LoginDialog",      "ProfileMenu",
                                         "PagePreview",   "PageStripModel",   "StatusLine",
                                         "CommandRunner", "DocumentCommands", "DocumentTable",
                                         "FileTransfers", "TransferMeter",    "FindBar"};
        // A null string tells Qt that this translator has nothing for the text, so Qt falls back
        // to the source text. The buttons of Qt's own dialogs therefore keep their usual words.
        if (!ours.contains(context))
            return QString();
        // Placeholders in the source text stay in place between the marks, so a value filled in
        // afterwards lands between them as well.
        return QStringLiteral("\u2039") + QString::fromUtf8(sourceText) + QStringLiteral("\u203A");
    }
};

// Gives the text as MarkingTranslator would return it, so that a test can compare whole strings:
// "Refresh" becomes "‹Refresh›". An empty text stays empty, as it stands for something that is not
// there, such as the missing proposed name in "Open PDF||PDF (*.pdf)".
QString marked(const QString &english)
{
    return english.isEmpty() ? english
                             : QStringLiteral("\u2039") + english + QStringLiteral("\u203A");
}

QStringList marked(const QStringList &english)
{
    QStringList result;
    for (const QString &text : english)
        result.append(marked(text));
    return result;
}

// The status line stands right after the "Refresh" action, whatever its text.
QLabel *statusLine(const MainWindow &window)
{
    // The label sits in the tool bar as a widget and has an action of its own there. The action
    // after "Refresh" therefore leads to it through widgetForAction(). The cast gives null if that
    // place holds something other than a label.
    const QList<QAction *> actions = toolBar(window)->actions();
    const int refresh = actions.indexOf(toolBarAction(window, marked("Refresh")));
    return qobject_cast<QLabel *>(toolBar(window)->widgetForAction(actions.value(refresh + 1)));
}

// Looks for the opening mark anywhere in the text, not just at its start, so a translated text
// with something set in front of it still counts as translated.
bool isMarked(const QString &text)
{
    return text.contains(QStringLiteral("\u2039"));
}

// The texts a person can read in the widget itself (not in its children), with where they are.
QStringList shownTexts(QWidget *widget)
{
    const QString name = QString::fromLatin1(widget->metaObject()->className());
    QStringList texts;
    // Empty texts are left out here, so a property that was never set does not count as
    // untranslated. Class name and place go in front, so that a failure message tells where to
    // look.
    const auto add = [&](const QString &where, const QString &text) {
        if (!text.isEmpty())
            texts.append(name + " " + where + ": " + text);
    };
    add("tool tip", widget->toolTip());
    // Other widgets may carry a window title too, but nobody sees it there. A window shows it in
    // its frame, and Qt uses a tool bar's title to name it in menus.
    if (widget->isWindow() || qobject_cast<QToolBar *>(widget))
        add("title", widget->windowTitle());
    if (auto *label = qobject_cast<QLabel *>(widget))
        add("text", label->text());
    if (auto *button = qobject_cast<QAbstractButton *>(widget))
        add("text", button->text());
    if (auto *edit = qobject_cast<QLineEdit *>(widget))
        add("placeholder", edit->placeholderText());
    if (auto *box = qobject_cast<QSpinBox *>(widget))
        add("prefix", box->prefix());
    if (auto *tabs = qobject_cast<QTabWidget *>(widget)) {
        for (int tab = 0; tab < tabs->count(); ++tab)
            add("tab", tabs->tabText(tab));
    }
    // Needs a header item in each column, since horizontalHeaderItem() gives null for a column
    // where none was set.
    if (auto *table = qobject_cast<QTableWidget *>(widget)) {
        for (int column = 0; column < table->columnCount(); ++column)
            add("header", table->horizontalHeaderItem(column)->text());
    }
    // Reads the model, not the painted rows, so entries scrolled out of sight are checked too. A
    // view may have no model yet, hence the second condition.
    if (auto *list = qobject_cast<QListView *>(widget); list && list->model()) {
        for (int row = 0; row < list->model()->rowCount(); ++row)
            add("item", list->model()->index(row, 0).data().toString());
    }
    return texts;
}

// Every text shown in the widget and its descendants, its actions included, that the translation
// did not give.
QStringList untranslatedTexts(QWidget *top)
{
    // findChildren() searches at all depths but leaves out the widget it starts from, so the top
    // widget is added by hand.
    QList<QWidget *> widgets = top->findChildren<QWidget *>();
    widgets.prepend(top);
    QStringList untranslated;
    for (QWidget *widget : widgets) {
        for (const QString &text : shownTexts(widget)) {
            if (!isMarked(text))
                untranslated.append(text);
        }
    }
    // Actions are not widgets, so the search above misses them. An action without a tool tip of
    // its own gives one made from its text, so it passes or fails along with that text.
    for (QAction *action : top->findChildren<QAction *>()) {
        for (const QString &text : {action->text(), action->toolTip()}) {
            if (!text.isEmpty() && !isMarked(text))
                untranslated.append("action: " + text);
        }
    }
    return untranslated;
}

// Notes the title and texts of each modal dialog that comes up and rejects it.
class ModalRecorder : public QObject {
public:
    // A dialog run with exec() holds its caller in a nested event loop, so the test cannot act on
    // it after starting the command. A timer still fires inside that loop, which lets the recorder
    // read and close the dialog from there.
    ModalRecorder()
    {
        connect(&poll, &QTimer::timeout, this, &ModalRecorder::recordOpenModal);
        poll.start(10);
    }

    QStringList seen;

private:
    void recordOpenModal()
    {
        auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        seen.append(dialog->windowTitle());
        // The labels come in the order in which they are found in the dialog, and the modalTexts
        // column must list them in that order, after the title.
        for (QLabel *label : dialog->findChildren<QLabel *>()) {
            if (!label->text().isEmpty())
                seen.append(label->text());
        }
        // The text proposed in an input dialog is noted last. For "Watermark" this gives the title
        // "Watermark", the label "Text" and then the value "CONFIDENTIAL".
        if (auto *input = qobject_cast<QInputDialog *>(dialog);
            input && !input->textValue().isEmpty())
            seen.append(input->textValue());
        // Rejecting ends the dialog as if the user had cancelled. It also keeps the next tick from
        // noting the same dialog twice.
        dialog->reject();
    }

    QTimer poll;
};

} // namespace

class TestTranslation : public WindowTest {
    Q_OBJECT

public:
    TestTranslation() : WindowTest(QStringLiteral("tok-translation")) {}

private:
    MarkingTranslator translator;

    // Waits until the list is in. init() serves one document, hence the count of 1. From then on
    // the status line has a known text that the commands can be measured against.
    void openWindow()
    {
        QVERIFY(WindowTest::openWindow());
        QTRY_COMPARE(statusLine(*window)->text(), marked("  1 PDF(s)"));
    }

private slots:
    void init()
    {
        // Comes before any window is built, because a widget that fetches its texts while it is
        // constructed would otherwise keep the English ones.
        QVERIFY(QCoreApplication::installTranslator(&translator));
        WindowTest::init();
        // The document has two pages, so the page strip gets a second caption, "p.2", for
        // windowTexts_areTranslated() to check.
        serveListOnceThenHold(*service, {pdf("d-1", "Report.pdf", 2)});
        servePageImages(*service);
    }
    void cleanup()
    {
        // Undoes init() in reverse order: the translator is still installed while the fixture
        // cleans up.
        WindowTest::cleanup();
        QCoreApplication::removeTranslator(&translator);
    }

    // The window as it first stands, the account menu included, then with a document's pages.
    void windowTexts_areTranslated()
    {
        openWindow();
        QCOMPARE(preview(*window)->text(), marked("Select a PDF to preview its pages"));
        QStringList untranslated = untranslatedTexts(window);
        QVERIFY2(untranslated.isEmpty(), qPrintable(untranslated.join('\n')));

        table(*window)->setCurrentCell(0, 0);
        // value(1) gives an empty string when the strip has fewer than two entries, so the
        // comparison fails instead of stopping the program. The second scan below is needed
        // because the strip's entries were not there during the first.
        QCOMPARE(stripCaptions(*window).value(1), marked("p.2"));
        untranslated = untranslatedTexts(window);
        QVERIFY2(untranslated.isEmpty(), qPrintable(untranslated.join('\n')));
    }

    void signInTexts_areTranslated()
    {
        service->on("POST", "/api/auth/native-login", FakeService::Reply::json("{}", 500));
        LoginDialog dialog;
        dialog.show();
        QStringList untranslated = untranslatedTexts(&dialog);
        QVERIFY2(untranslated.isEmpty(), qPrintable(untranslated.join('\n')));

        // Taken by position: the error text must stay the second label found in the dialog. In the
        // same way the email field must come before the password field below.
        auto *error = dialog.findChildren<QLabel *>().value(1);
        dialog.doLogin();
        QCOMPARE(error->text(), marked("Enter your email and password."));
        const QList<QLineEdit *> fields = dialog.findChildren<QLineEdit *>();
        fields.at(0)->setText("alma@example.com");
        fields.at(1)->setText("a long password");
        // The service answers this sign-in with status 500. The text is compared with no wait, so
        // doLogin() must have dealt with the answer by the time it returns.
        dialog.doLogin();
        QCOMPARE(error->text(), marked("Can't reach the server. Check your connection."));
    }

    // What each command shows, in the status line and in the dialogs it opens.
    void commandTexts_areTranslated_data()
    {
        // The rows hold plain English, and the test puts the marks round it. A new row therefore
        // needs no marks, but it must have the exact text, leading spaces included.
        QTest::addColumn<QString>("command");
        QTest::addColumn<bool>("selected");
        QTest::addColumn<QStringList>("fileDialogs"); // title | proposed name | filter
        QTest::addColumn<QStringList>("modalTexts");  // title, then what it shows
        QTest::addColumn<QString>("busyText");        // empty: the status line keeps its text
        QTest::addColumn<QString>("outcomeText");
        QTest::addColumn<QString>("windowTitle"); // of a window the reply opens

        const auto row = [](const char *name) -> QTestData & { return QTest::newRow(name); };
        row("Open PDF...") << "Open PDF..." << false << QStringList{"Open PDF||PDF (*.pdf)"}
                           << QStringList{} << "  Uploading..."
                           << "  Uploaded" << QString();
        row("Merge") << "Merge" << true << QStringList{"Merge PDF||PDF (*.pdf)"} << QStringList{}
                     << "  Merging..."
                     << "  Merged" << QString();
        row("Add Image") << "Add Image" << true
                         << QStringList{"Insert Image||Images (*.png *.jpg *.jpeg *.bmp)"}
                         << QStringList{} << "  Adding image..."
                         << "  Image added" << QString();
        row("To Word") << "To Word" << true << QStringList{"Export|document.docx|Word (*.docx)"}
                       << QStringList{} << "  Converting..."
                       << "  Exported" << QString();
        row("To Text") << "To Text" << true << QStringList{"Export|document.txt|Text (*.txt)"}
                       << QStringList{} << "  Converting..."
                       << "  Exported" << QString();
        row("Save a Copy") << "Save a Copy" << true
                           << QStringList{"Save a Copy|document.pdf|PDF (*.pdf)"} << QStringList{}
                           << QString() << "  Saved a copy" << QString();
        row("View Text") << "View Text" << true << QStringList{} << QStringList{} << QString()
                         << QString() << "Extracted text";
        row("Rotate") << "Rotate" << true << QStringList{} << QStringList{} << "  rotate..."
                      << "  rotate done" << QString();
        // The busyText column is also used for a text that appears at once without any request, as
        // here and in the next row.
        row("Pg \u2191 on the first page") << "Pg \u2191" << true << QStringList{} << QStringList{}
                                           << "  Already first page" << QString() << QString();
        row("nothing selected") << "Merge" << false << QStringList{} << QStringList{}
                                << "  Select a PDF" << QString() << QString();
        row("Add Text") << "Add Text" << true << QStringList{} << QStringList{"Add Text", "Text"}
                        << QString() << QString() << QString();
        row("Password") << "Password" << true << QStringList{} << QStringList{"Protect", "Password"}
                        << QString() << QString() << QString();
        row("Watermark") << "Watermark" << true << QStringList{}
                         << QStringList{"Watermark", "Text", "CONFIDENTIAL"} << QString()
                         << QString() << QString();
        row("Redact Box") << "Redact Box" << true << QStringList{}
                          << QStringList{"Redaction box (points, top-left origin)", "x", "y",
                                         "width", "height"}
                          << QString() << QString() << QString();
        row("Delete") << "Delete" << true << QStringList{} << QStringList{"PDF", "Delete this PDF?"}
                      << QString() << QString() << QString();
    }
    void commandTexts_areTranslated()
    {
        QFETCH(QString, command);
        QFETCH(bool, selected);
        QFETCH(QStringList, fileDialogs);
        QFETCH(QStringList, modalTexts);
        QFETCH(QString, busyText);
        QFETCH(QString, outcomeText);
        QFETCH(QString, windowTitle);

        const FakeService::Reply done = FakeService::Reply::json(QByteArray(R"({"text":"t"})"));
        for (const char *post : {"/api/pdf/upload", "/api/pdf/d-1/merge", "/api/pdf/d-1/add-image",
                                 "/api/pdf/d-1/rotate"})
            service->on("POST", post, done);
        for (const char *get : {"/api/pdf/d-1/convert", "/api/pdf/d-1/file", "/api/pdf/d-1/text"})
            service->on("GET", get, done);
        openWindow();
        if (selected)
            table(*window)->setCurrentCell(0, 0);
        // The same file serves the commands that read one and those that save one, so it must
        // exist before the command starts.
        const QString file = folder->filePath("chosen.pdf");
        QVERIFY(writeFile(file, "%PDF-1.7"));
        QStringList asked;
        window->askForFile = [&asked, file](QFileDialog::AcceptMode, QWidget *,
                                            const QString &title, const QString &proposedName,
                                            const QString &filter) {
            asked.append(QStringList{title, proposedName, filter}.join('|'));
            return file;
        };
        QStringList expectedFileDialogs;
        // Marks the three parts one by one: "Open PDF||PDF (*.pdf)" becomes "‹Open PDF›||‹PDF
        // (*.pdf)›". Proposed names such as "document.docx" must come out translated too.
        for (const QString &question : fileDialogs)
            expectedFileDialogs.append(marked(question.split('|')).join('|'));
        // Must be there before the command starts, since a modal dialog may open and close while
        // start() is still running.
        const ModalRecorder modals;
        const QString statusBefore = statusLine(*window)->text();

        start(*window, marked(command));
        // Compared without waiting, before the reply's own text can take the place of the busy
        // text.
        QCOMPARE(statusLine(*window)->text(), busyText.isEmpty() ? statusBefore : marked(busyText));
        QTRY_COMPARE(modals.seen, marked(modalTexts));
        QCOMPARE(asked, expectedFileDialogs);
        // The list reload that follows a reply is held back, so the reply's text stays.
        if (!outcomeText.isEmpty())
            QTRY_COMPARE(statusLine(*window)->text(), marked(outcomeText));
        if (!windowTitle.isEmpty()) {
            QTRY_VERIFY(window->findChild<QDialog *>());
            QCOMPARE(window->findChild<QDialog *>()->windowTitle(), marked(windowTitle));
        }
    }
};

QTEST_MAIN(TestTranslation)
#include "tst_translation.moc"
