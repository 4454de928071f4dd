// The account button: its menu, the account card, the initials and the accent colours.
#include "apiclient.h"
#include "fakeservice.h"
#include "profilemenu.h"
#include "session.h"

#include <QApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QSettings>
#include <QTextDocument>
#include <QToolButton>
#include <QWidgetAction>
#include <QtTest>

namespace {

// Not the client's own "PDF", so a store opened under a fixed name shows.
const QString kSettingsApplication = QStringLiteral("PDF tests");
// Stands for whatever application sheet was set before the button is made.
const QString kEarlierSheet = QStringLiteral("QLabel{margin:1px;}");

// The style sheet expected on the account button. Tests compare it as a whole string, so even a
// change of spacing or order in the real sheet must be repeated here. A radius of 14 on a side of
// 28 makes the button a circle.
QString buttonSheet(const QString &color)
{
    return QStringLiteral("QToolButton{background:%1;color:white;font-weight:bold;border:none;"
                          "border-radius:14px;min-width:28px;max-width:28px;min-height:28px;"
                          "max-height:28px;}QToolButton::menu-indicator{image:none;}")
        .arg(color);
}

// The sheet expected on the plan line, which takes the accent as its text colour.
QString planSheet(const QString &color)
{
    return QStringLiteral("color:%1;font-size:11px;font-weight:bold;").arg(color);
}

// The application-wide sheet expected once an accent is applied. The colour occurs three times,
// and one arg() call fills every %1.
QString applicationSheet(const QString &color)
{
    return QStringLiteral("QTabBar::tab:selected{color:%1;border-bottom:2px solid %1;}"
                          "QPushButton#cvPrimary{background:%1;color:white;}")
        .arg(color);
}

// What a label puts on screen, by the label's own rule for telling rich text from plain.
QString shownText(const QLabel *label)
{
    // In AutoText mode Qt guesses from the text itself, so a label can turn rich merely because of
    // what the account contains. Comparing text() alone would miss that.
    const bool rich = label->textFormat() == Qt::RichText ||
                      (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()));
    if (!rich)
        return label->text();
    // Lets Qt parse the markup as the label would: "<b>Ann &lt;Ops&gt; &amp; Co</b>" comes back as
    // "Ann <Ops> & Co".
    QTextDocument document;
    document.setHtml(label->text());
    return document.toPlainText();
}

// Opens the tests' own store afresh on each call. QSettings objects with the same names share
// their values within a process, so a value written by the menu can be read here at once.
QSettings accentSettings()
{
    return QSettings(QStringLiteral("Corvane"), kSettingsApplication);
}

} // namespace

// Lets a reply be used as a test data column. The macro has to stand at global scope, outside the
// namespace above.
Q_DECLARE_METATYPE(FakeService::Reply)

class TestProfileMenu : public QObject {
    Q_OBJECT

private:
    // Service and window are made anew by init() for each test row. The button belongs to the
    // window and is deleted with it, so it is never deleted on its own.
    FakeService *service = nullptr;
    QWidget *window = nullptr;
    QToolButton *button = nullptr;

    // Call this last in the set-up: the button reads the stored accent and asks for the account as
    // it is made, so the route and the setting must already be there. The client is a child of the
    // window and goes away with it.
    void makeButton()
    {
        button = ProfileMenu::makeButton(window, new ApiClient(window), kSettingsApplication,
                                         QStringLiteral("pdf"), QStringLiteral("0.3.4"));
    }
    QMenu *menu() const { return button->menu(); }
    // The widget inside the menu entry at this position, or null if the entry is an ordinary
    // action or the position is past the end. The account card is at 0 and the colour choice at 4.
    QWidget *entryWidget(int position) const
    {
        auto *action = qobject_cast<QWidgetAction *>(menu()->actions().value(position));
        return action ? action->defaultWidget() : nullptr;
    }
    // Lines of the card by layout position: name, address, plan, then storage at 3. It relies on
    // the card being the first entry, which menu_listsItsEntriesInOrder() checks.
    QLabel *cardLine(int line) const
    {
        return qobject_cast<QLabel *>(entryWidget(0)->layout()->itemAt(line)->widget());
    }
    QLabel *nameLine() const { return cardLine(0); }
    QLabel *emailLine() const { return cardLine(1); }
    QLabel *planLine() const { return cardLine(2); }
    // The colour buttons from left to right. Item 0 of the entry's layout is the caption and item
    // 1 the row of buttons. A widget of another type yields a null element, so callers can notice
    // it.
    QList<QToolButton *> swatches() const
    {
        QWidget *row = entryWidget(4)->layout()->itemAt(1)->widget();
        QList<QToolButton *> buttons;
        for (int i = 0; i < row->layout()->count(); ++i)
            buttons.append(qobject_cast<QToolButton *>(row->layout()->itemAt(i)->widget()));
        return buttons;
    }
    // The handler has run once the request, released after it, is gone.
    bool accountReplyHandled() const { return window->findChildren<ApiCall *>().isEmpty(); }

private slots:
    // Runs before each row of each test. Style sheet, token, environment and stored settings
    // outlive a single test, so they are all put back to a known state here.
    void init()
    {
        Session::token = QStringLiteral("tok-1");
        // Removes the colour a previous test or run may have stored; otherwise the button would
        // not start with the default red.
        accentSettings().remove(QStringLiteral("accent"));
        qApp->setStyleSheet(kEarlierSheet);
        service = new FakeService(this);
        // Must be set before makeButton() creates the client, so that its requests go to this
        // row's service.
        qputenv("CORVANE_API", service->baseUrl().toUtf8());
        // The window is never shown, so tests that need something on screen open the menu itself.
        window = new QWidget;
    }
    void cleanup()
    {
        // The window goes first, taking the button and any request still open with it, while the
        // service those requests talk to still exists.
        delete window;
        delete service;
        button = nullptr;
    }

    void initialsOf_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("initials");
        // Gives each row the parameter types of the columns, so that plain string literals can be
        // passed below.
        const auto row = [](const char *name, const QString &person, const QString &email,
                            const QString &initials) {
            QTest::newRow(name) << person << email << initials;
        };
        // This address alone would give "ZQ", which no row expects, so using it when the name
        // should win shows up as a failure.
        const QString any = QStringLiteral("zed.quill@corp.example");
        row("two words", "Alma Lund", any, "AL");
        row("one word", "quinn", any, "Q");
        // The first two words count, not the first and the last, which would give "MS".
        row("third word ignored", "Mira Ann Stone", any, "MA");
        row("hyphen splits", "jean-marc olin", any, "JM");
        row("full stops split", "a.b.c", any, "AB");
        row("leading underscore dropped", "_kim", any, "K");
        row("apostrophe belongs to the word", "o'dell ray", any, "OR");
        // With a blank name the part of the address before the at sign is used and split like a
        // name: "lee_park" gives "LP".
        row("blank name uses the address", "   ", "lee_park@corp.example", "LP");
        row("address without at sign", "", "admin", "A");
        // Nothing stands before the at sign, so no word is found and the placeholder "U" is used.
        row("address beginning with at sign", "", "@corp.example", "U");
        row("nothing at all", "", "", "U");
        // The fallback to the address depends on the name being blank, not on its having no words.
        // "..." is not blank, so the result is "U" and not "ZQ".
        row("separators only are not blank", "...", any, "U");
        // A tab does not separate words, so this is one word and gives one letter. Yet a name of
        // nothing but a tab counts as blank, as the next row shows.
        row("tab is part of a word", "ann\tlee", any, "A");
        row("tab only is blank", "\t", "lee_park@corp.example", "LP");
        // The address is cut at the first at sign, leaving "bo-ek", and the hyphen then splits it
        // into two words.
        row("only up to the first at sign", "", "bo-ek@x@y", "BE");
        row("first code unit only", "\u00e9mile zola", any, "\u00c9Z");
    }
    void initialsOf()
    {
        QFETCH(QString, name);
        QFETCH(QString, email);
        QFETCH(QString, initials);
        QCOMPARE(ProfileMenu::initialsOf(name, email), initials);
    }

    // Up to the first wait the checks see the button as built, before an account reply has been
    // handled: the placeholder name, empty address and plan, and the default red.
    void button_startsAsPlaceholderAndAsksForTheAccountOnce()
    {
        makeButton();
        QCOMPARE(button->parentWidget(), window);
        QCOMPARE(button->text(), QString("U"));
        QCOMPARE(button->toolTip(), QString("Account"));
        QCOMPARE(button->cursor().shape(), Qt::PointingHandCursor);
        QCOMPARE(button->popupMode(), QToolButton::InstantPopup);
        QCOMPARE(button->styleSheet(), buttonSheet("#C62F22"));
        // The raw text holds the bold markup, while shownText() gives what the user reads.
        QCOMPARE(nameLine()->text(), QString("<b>User</b>"));
        QCOMPARE(shownText(nameLine()), QString("User"));
        QCOMPARE(nameLine()->styleSheet(), QString());
        QCOMPARE(emailLine()->text(), QString());
        QCOMPARE(emailLine()->styleSheet(), QString("color:#777;font-size:11px;"));
        QCOMPARE(planLine()->text(), QString());
        QCOMPARE(planLine()->styleSheet(), planSheet("#C62F22"));
        QVERIFY(!nameLine()->wordWrap() && !emailLine()->wordWrap() && !planLine()->wordWrap());
        const QMargins margins = entryWidget(0)->layout()->contentsMargins();
        QCOMPARE(margins, QMargins(12, 8, 12, 8));

        // The reply must be dealt with before the requests are counted, so that a second one
        // triggered by it would be seen too.
        QTRY_VERIFY(accountReplyHandled());
        QCOMPARE(service->requests().size(), 1);
        const FakeService::Request request = service->requests().first();
        QCOMPARE(request.method, QByteArray("GET"));
        QCOMPARE(request.target, QByteArray("/api/me"));
        QCOMPARE(request.header("authorization"), QByteArray("Bearer tok-1"));
        QVERIFY(request.body.isEmpty());

        // Opening the menu shows what is already known and must not ask for the account again, so
        // the count stays at 1.
        menu()->popup(QPoint(0, 0));
        QVERIFY(QTest::qWaitForWindowExposed(menu()));
        menu()->hide();
        QCOMPARE(service->requests().size(), 1);
    }

    void menu_listsItsEntriesInOrder()
    {
        makeButton();
        QCOMPARE(menu()->parent(), button);
        const QList<QAction *> entries = menu()->actions();
        // The helpers find the card and the colour choice by position, so a new menu entry means
        // changing entryWidget(0), entryWidget(4) and this count together.
        QCOMPARE(entries.size(), 7);
        QVERIFY(entryWidget(0));
        QVERIFY(entries.at(1)->isSeparator());
        QCOMPARE(entries.at(2)->text(), QString("Profile settings"));
        QCOMPARE(entries.at(3)->text(), QString("Check for updates"));
        QVERIFY(entryWidget(4));
        QVERIFY(entries.at(5)->isSeparator());
        QCOMPARE(entries.at(6)->text(), QString("Sign out"));

        QWidget *theme = entryWidget(4);
        QCOMPARE(theme->layout()->contentsMargins(), QMargins(0, 0, 0, 0));
        auto *caption = qobject_cast<QLabel *>(theme->layout()->itemAt(0)->widget());
        QVERIFY(caption);
        QCOMPARE(caption->text(), QString("Theme"));
        QCOMPARE(caption->styleSheet(), QString("color:#777;font-size:10px;margin-left:12px;"));
        QCOMPARE(theme->layout()->itemAt(1)->widget()->layout()->contentsMargins(),
                 QMargins(12, 4, 12, 8));

        const QList<QToolButton *> buttons = swatches();
        QCOMPARE(buttons.size(), 7);
        const QStringList names{"Red", "Blue", "Green", "Orange", "Purple", "Teal", "Slate"};
        const QStringList colors{"#C62F22", "#2F6FED", "#107C41", "#C4581C",
                                 "#6D3BD1", "#0F8F8F", "#334155"};
        for (int i = 0; i < buttons.size(); ++i) {
            // swatches() puts in null for anything that is not a tool button, so this check has to
            // come before the pointer is used.
            QVERIFY(buttons.at(i));
            QCOMPARE(buttons.at(i)->toolTip(), names.at(i));
            QCOMPARE(buttons.at(i)->text(), QString());
            QCOMPARE(buttons.at(i)->cursor().shape(), Qt::PointingHandCursor);
            // The colour is all that tells the buttons apart, as they have no text. A radius of 10
            // on a side of 20 makes them round.
            QCOMPARE(buttons.at(i)->styleSheet(),
                     QString("QToolButton{background:%1;border:none;border-radius:10px;"
                             "min-width:20px;max-width:20px;min-height:20px;max-height:20px;}")
                         .arg(colors.at(i)));
        }
    }

    void accountReply_fillsTheCard_data()
    {
        // "nameText" is the label's raw text with its markup, "nameShown" what is read on screen;
        // both are needed to check that the name is escaped exactly once.
        QTest::addColumn<QJsonObject>("answer");
        QTest::addColumn<QString>("nameText");
        QTest::addColumn<QString>("nameShown");
        QTest::addColumn<QString>("emailShown");
        QTest::addColumn<QString>("plan");
        QTest::addColumn<QString>("initials");
        const auto row = [](const char *name, const QJsonObject &answer, const QString &nameText,
                            const QString &nameShown, const QString &emailShown,
                            const QString &plan, const QString &initials) {
            QTest::newRow(name) << answer << nameText << nameShown << emailShown << plan
                                << initials;
        };
        const auto user = [](const QString &name, const QString &email) {
            return QJsonObject{{"user", QJsonObject{{"name", name}, {"email", email}}}};
        };
        // The same user and plan each time, so these rows differ only in the "corvane" object.
        const auto alma = [](const QJsonObject &corvane) {
            return QJsonObject{
                {"user", QJsonObject{{"name", "Alma Lund"}, {"email", "alma@corp.example"}}},
                {"plan_label", "Team"},
                {"corvane", corvane}};
        };
        // The two leading spaces set this off from the plan name, as in "Team  ·  Corvane
        // included". They remain when there is no plan, as one row below expects.
        const QString included = QStringLiteral("  \u00B7  Corvane included");
        const QString bold = QStringLiteral("<b>Alma Lund</b>");
        const QString email = QStringLiteral("alma@corp.example");

        row("full reply", alma({{"included", true}}), bold, "Alma Lund", email, "Team" + included,
            "AL");
        row("included false", alma({{"included", false}}), bold, "Alma Lund", email, "Team", "AL");
        row("included absent", alma({}), bold, "Alma Lund", email, "Team", "AL");
        // Only the JSON boolean true counts; the string "true" is treated like false.
        row("included as a string", alma({{"included", "true"}}), bold, "Alma Lund", email, "Team",
            "AL");
        row("included without a plan",
            QJsonObject{{"user", QJsonObject{{"name", "Alma Lund"}, {"email", email}}},
                        {"corvane", QJsonObject{{"included", true}}}},
            bold, "Alma Lund", email, included, "AL");
        // Each part is filled in on its own: without a user the name stays "User" and the initials
        // "U", but the plan still appears.
        row("no user", QJsonObject{{"plan_label", "Team"}}, "<b>User</b>", "User", "", "Team", "U");
        // Card and initials treat a blank name differently: the card keeps the spaces, while the
        // initials come from the address.
        row("name of spaces", user("   ", "lee_park@corp.example"), "<b>   </b>", "",
            "lee_park@corp.example", "", "LP");
        // With no name key at all the card says "User", yet the initials still come from the
        // address and not from that word.
        row("no name", QJsonObject{{"user", QJsonObject{{"email", "lee_park@corp.example"}}}},
            "<b>User</b>", "User", "lee_park@corp.example", "", "LP");
        // The name is escaped for the card, but the initials are taken from the raw name, whose
        // second word "<Ops>" begins with "<".
        row("markup characters in name and address", user("Ann <Ops> & Co", "ann&co@corp.example"),
            "<b>Ann &lt;Ops&gt; &amp; Co</b>", "Ann <Ops> & Co", "ann&co@corp.example", "", "A<");
        row("tag in the address", user("Bo", "<b>bo</b>@corp.example"), "<b>Bo</b>", "Bo",
            "<b>bo</b>@corp.example", "", "B");
        row("quoted address", user("Bo", "\"bo\">@corp.example"), "<b>Bo</b>", "Bo",
            "\"bo\">@corp.example", "", "B");
    }
    void accountReply_fillsTheCard()
    {
        QFETCH(QJsonObject, answer);
        QFETCH(QString, nameText);
        QFETCH(QString, nameShown);
        QFETCH(QString, emailShown);
        QFETCH(QString, plan);
        QFETCH(QString, initials);
        // Registered before the button exists, because making it sends the request.
        service->on("GET", "/api/me", FakeService::Reply::json(QJsonDocument(answer)));
        makeButton();
        QTRY_VERIFY(accountReplyHandled());

        QCOMPARE(nameLine()->text(), nameText);
        // Trimmed for the row whose name is only spaces, where nothing readable is expected.
        QCOMPARE(shownText(nameLine()).trimmed(), nameShown);
        QCOMPARE(shownText(emailLine()), emailShown);
        QCOMPARE(planLine()->text(), plan);
        // Filling in the plan must not disturb its accent colour.
        QCOMPARE(planLine()->styleSheet(), planSheet("#C62F22"));
        QCOMPARE(button->text(), initials);
    }

    void storage_isShownWhenTheAccountNamesItsQuota_data()
    {
        QTest::addColumn<QJsonObject>("limits");
        QTest::addColumn<QString>("shown");
        const auto limits = [](const QJsonValue &used, const QJsonValue &quota) {
            // The upload limit is in every row, so its presence alone must not bring up the
            // storage line.
            QJsonObject object{{"upload_bytes", 100 * 1024 * 1024}};
            if (!used.isUndefined())
                object.insert("used_bytes", used);
            if (!quota.isUndefined())
                object.insert("quota_bytes", quota);
            return object;
        };
        const qint64 mb = 1024 * 1024;
        // 7 MB and a half is 7864320 bytes, shown as 7.5 with 1 MB taken as 1024 * 1024 bytes.
        QTest::newRow("use and quota")
            << limits(7 * mb + mb / 2, 8 * mb) << "Storage: 7.5 MB of 8.0 MB used";
        // Zero use is a valid number and is shown, in bytes; only the quota has to be above zero.
        QTest::newRow("nothing used yet") << limits(0, 8 * mb) << "Storage: 0 bytes of 8.0 MB used";
        // Use above the quota is shown as it is and not cut down to the quota.
        QTest::newRow("over the quota")
            << limits(9 * mb, 8 * mb) << "Storage: 9.0 MB of 8.0 MB used";
        QTest::newRow("no quota") << limits({}, {}) << QString();
        QTest::newRow("quota without use") << limits({}, 8 * mb) << QString();
        QTest::newRow("use without quota") << limits(mb, {}) << QString();
        // The texts would make sense as 1 MB of 8 MB, but only JSON numbers are accepted.
        QTest::newRow("numbers as strings") << limits("1048576", "8388608") << QString();
        QTest::newRow("quota of zero") << limits(0, 0) << QString();
        QTest::newRow("negative use") << limits(-1, 8 * mb) << QString();
    }
    void storage_isShownWhenTheAccountNamesItsQuota()
    {
        QFETCH(QJsonObject, limits);
        QFETCH(QString, shown);
        const QJsonObject answer{
            {"user", QJsonObject{{"name", "Alma Lund"}, {"email", "alma@corp.example"}}},
            {"limits", limits}};
        service->on("GET", "/api/me", FakeService::Reply::json(QJsonDocument(answer)));
        makeButton();
        QTRY_VERIFY(accountReplyHandled());

        QLabel *storage = cardLine(3);
        // isVisible() would be false for every row because the card is not on screen;
        // isVisibleTo() tells whether the line would show if the card did.
        QCOMPARE(storage->isVisibleTo(entryWidget(0)), !shown.isEmpty());
        if (!shown.isEmpty())
            QCOMPARE(shownText(storage), shown);
        // Odd limits must not keep the rest of the card from being filled in.
        QCOMPARE(shownText(nameLine()), QString("Alma Lund"));
    }

    void failedAccountReply_changesNothing_data()
    {
        QTest::addColumn<FakeService::Reply>("reply");
        QTest::newRow("rejected token")
            << FakeService::Reply::json(QByteArray(R"({"detail":"Not signed in."})"), 401);
        QTest::newRow("server error without body") << FakeService::Reply::bytes("", 500);
        QTest::newRow("not JSON") << FakeService::Reply::bytes("<html>gateway</html>");
        // Valid JSON, but an array where an object is expected, so parsing alone does not make a
        // reply usable.
        QTest::newRow("JSON array") << FakeService::Reply::json(QByteArray(R"([{"user":1}])"));
        QTest::newRow("connection dropped") << FakeService::Reply::dropConnection();
    }
    void failedAccountReply_changesNothing()
    {
        QFETCH(FakeService::Reply, reply);
        service->on("GET", "/api/me", reply);
        makeButton();
        // Waits for the failure to be handled; checked too early, the placeholders would be there
        // in any case.
        QTRY_VERIFY(accountReplyHandled());

        QCOMPARE(nameLine()->text(), QString("<b>User</b>"));
        QCOMPARE(emailLine()->text(), QString());
        QCOMPARE(planLine()->text(), QString());
        QCOMPARE(button->text(), QString("U"));
        // The failure is silent: no message box may open over the window.
        QVERIFY(!QApplication::activeModalWidget());
    }

    void storedAccent_atStart_data()
    {
        // An invalid QVariant means that nothing is stored, which differs from storing an empty
        // text, although both must lead to the default.
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<QString>("accent");
        QTest::addColumn<QString>("appSheet");
        // With nothing stored the button is red but the application sheet is left as it was.
        QTest::newRow("nothing stored") << QVariant() << "#C62F22" << kEarlierSheet;
        QTest::newRow("empty text stored") << QVariant("") << "#C62F22" << kEarlierSheet;
        QTest::newRow("blue stored")
            << QVariant("#2F6FED") << "#2F6FED" << applicationSheet("#2F6FED");
        // The same red as the default, but chosen, so this time the application sheet is replaced.
        QTest::newRow("red stored explicitly")
            << QVariant("#C62F22") << "#C62F22" << applicationSheet("#C62F22");
        // A stored colour is used as it stands, even if none of the colour buttons offers it.
        QTest::newRow("no row of the table")
            << QVariant("tomato") << "tomato" << applicationSheet("tomato");
    }
    void storedAccent_atStart()
    {
        QFETCH(QVariant, stored);
        QFETCH(QString, accent);
        QFETCH(QString, appSheet);
        // Stored before the button is made, since the accent is read at that moment.
        if (stored.isValid())
            accentSettings().setValue("accent", stored);
        makeButton();
        QCOMPARE(qApp->styleSheet(), appSheet);
        QCOMPARE(button->styleSheet(), buttonSheet(accent));
        QCOMPARE(planLine()->styleSheet(), planSheet(accent));
    }

    void swatchClick_recoloursAtOnceAndKeepsTheMenuOpen()
    {
        // Starts from the last colour, so the first click is a real change.
        accentSettings().setValue("accent", "#334155");
        makeButton();
        menu()->popup(QPoint(0, 0));
        QVERIFY(QTest::qWaitForWindowExposed(menu()));

        const QList<QToolButton *> buttons = swatches();
        const QStringList colors{"#C62F22", "#2F6FED", "#107C41", "#C4581C",
                                 "#6D3BD1", "#0F8F8F", "#334155"};
        QCOMPARE(buttons.size(), colors.size());
        // Clicks every colour, and red twice in a row, because choosing the current colour again
        // must leave everything in place.
        for (int i : {1, 0, 0, 2, 3, 4, 5, 6}) {
            QTest::mouseClick(buttons.at(i), Qt::LeftButton);
            // Checked right after the click with no wait, so the new colour has to be applied and
            // stored before the click handler returns.
            QCOMPARE(qApp->styleSheet(), applicationSheet(colors.at(i)));
            QCOMPARE(button->styleSheet(), buttonSheet(colors.at(i)));
            QCOMPARE(planLine()->styleSheet(), planSheet(colors.at(i)));
            QCOMPARE(accentSettings().value("accent").toString(), colors.at(i));
            // Triggering an ordinary menu action closes the menu; these buttons sit inside a
            // widget entry so that several colours can be tried.
            QVERIFY(menu()->isVisible());
        }
        // The client's own store must not contain the key, which shows that the name given to
        // makeButton() was used for writing.
        QVERIFY(!QSettings(QStringLiteral("Corvane"), QStringLiteral("PDF")).contains("accent"));
    }
};

// Supplies main() with the application object whose style sheet these tests read and change.
QTEST_MAIN(TestProfileMenu)
#include "tst_profilemenu.moc"
