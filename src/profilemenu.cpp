/*
 * Builds a tool button whose popup menu shows the signed-in account, accent swatches, and commands
 * for the portal, updates and sign-out. makeButton assembles everything once; after that
 * LiveAccount's changed signal refreshes the card and the initials, while a swatch click restyles
 * button, plan label and application together. Requests go through ApiClient with the parent
 * widget as their context. Sign-out does not reset state in place: it clears the token, starts a
 * new process and quits this one.
 */
#include "profilemenu.h"

#include "account.h"

#include "apiclient.h"
#include "session.h"

#include <QApplication>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidgetAction>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

namespace {

const QString kOrganisation = QStringLiteral("Corvane");
const QString kAccentKey = QStringLiteral("accent");
// How long sign-out waits for the service to end the token.
constexpr int kLogoutWaitMs = 3000;

// The radius of 14 is half the 28-pixel side, which turns the square button into a circle.
const QString kButtonSheet =
    QStringLiteral("QToolButton{background:%1;color:white;font-weight:bold;border:none;"
                   "border-radius:14px;min-width:28px;max-width:28px;min-height:28px;"
                   "max-height:28px;}QToolButton::menu-indicator{image:none;}");
const QString kPlanSheet = QStringLiteral("color:%1;font-size:11px;font-weight:bold;");
// One arg call replaces every %1, so a single colour fills both tab rules and the button
// background.
const QString kApplicationSheet =
    QStringLiteral("QTabBar::tab:selected{color:%1;border-bottom:2px solid %1;}"
                   "QPushButton#cvPrimary{background:%1;color:white;}");
const QString kSwatchSheet =
    QStringLiteral("QToolButton{background:%1;border:none;border-radius:10px;min-width:20px;"
                   "max-width:20px;min-height:20px;max-height:20px;}");

// The title of the account menu's message boxes.
QString boxTitle()
{
    return ProfileMenu::tr("Corvane");
}

// Plain pointers to labels that the card widget owns, so the struct can be copied into a signal
// handler; the copies hold only while the menu exists.
struct AccountCard {
    QLabel *name;
    QLabel *email;
    QLabel *plan;
    // Shown only when the service names the account's storage quota and its use.
    QLabel *storage;
};

// Returns an empty string when no accent was ever stored, which makeButton takes as "nothing
// chosen yet".
QString storedAccent(const QString &settingsApplication)
{
    return QSettings(kOrganisation, settingsApplication).value(kAccentKey).toString();
}

// Setting the sheet on qApp replaces the whole application style sheet, so a rule added there
// elsewhere would be lost with the next swatch click. The colour is stored as well, for makeButton
// to find at the next start.
void applyAccent(const QString &color, QToolButton *button, QLabel *plan,
                 const QString &settingsApplication)
{
    qApp->setStyleSheet(kApplicationSheet.arg(color));
    button->setStyleSheet(kButtonSheet.arg(color));
    plan->setStyleSheet(kPlanSheet.arg(color));
    QSettings(kOrganisation, settingsApplication).setValue(kAccentKey, color);
}

AccountCard addAccountCard(QMenu *menu, const QString &accent)
{
    auto *card = new QWidget(menu);
    auto *layout = new QVBoxLayout(card);
    layout->setContentsMargins(12, 8, 12, 8);

    // The initialisers follow the field order of AccountCard; reordering the fields there would
    // silently swap the labels here.
    const AccountCard labels{
        new QLabel(QStringLiteral("<b>%1</b>").arg(ProfileMenu::tr("User")), card),
        new QLabel(card), new QLabel(card), new QLabel(card)};
    labels.email->setStyleSheet(QStringLiteral("color:#777;font-size:11px;"));
    labels.storage->setStyleSheet(QStringLiteral("color:#777;font-size:11px;"));
    labels.storage->setTextFormat(Qt::PlainText);
    labels.storage->hide();
    // The address is shown HTML-escaped; left to guess, the label would take an escaped "&" or
    // ">" without a "<" for plain text and show the entity itself.
    labels.email->setTextFormat(Qt::RichText);
    labels.plan->setStyleSheet(kPlanSheet.arg(accent));
    layout->addWidget(labels.name);
    layout->addWidget(labels.email);
    layout->addWidget(labels.plan);
    layout->addWidget(labels.storage);

    auto *action = new QWidgetAction(menu);
    action->setDefaultWidget(card);
    menu->addAction(action);
    return labels;
}

void showAccount(const AccountCard &card, QToolButton *button, const Account &account)
{
    // An account without a name leaves the label as it was, at first the "User" placeholder. The
    // name is escaped because the label renders it as HTML.
    if (!account.name.isEmpty())
        card.name->setText(QStringLiteral("<b>") + account.name.toHtmlEscaped() +
                           QStringLiteral("</b>"));
    card.email->setText(account.email.toHtmlEscaped());
    card.plan->setText(account.planLabel + (account.included
                                                ? ProfileMenu::tr("  \u00B7  Corvane included")
                                                : QString()));
    button->setText(ProfileMenu::initialsOf(account.name, account.email));

    // Zero bytes used is a real figure, but a quota must be positive. The traditional format
    // divides by powers of 1024, so 1610612736 bytes reads as 1.5 GB in an English locale.
    const bool storageKnown = account.usedBytes >= 0 && account.quotaBytes > 0;
    if (storageKnown) {
        const QLocale locale;
        const auto size = [&locale](qint64 bytes) {
            return locale.formattedDataSize(bytes, 1, QLocale::DataSizeTraditionalFormat);
        };
        card.storage->setText(ProfileMenu::tr("Storage: %1 of %2 used")
                                  .arg(size(account.usedBytes), size(account.quotaBytes)));
    }
    // Also hides the line again when a later account state lacks the figures.
    card.storage->setVisible(storageKnown);
}

QWidgetAction *themeBlock(QMenu *menu, QWidget *parent, QToolButton *button, QLabel *plan,
                          const QString &settingsApplication)
{
    auto *block = new QWidget(menu);
    auto *column = new QVBoxLayout(block);
    column->setContentsMargins(0, 0, 0, 0);
    auto *caption = new QLabel(ProfileMenu::tr("Theme"), block);
    caption->setStyleSheet(QStringLiteral("color:#777;font-size:10px;margin-left:12px;"));
    column->addWidget(caption);

    auto *swatches = new QWidget(block);
    auto *row = new QHBoxLayout(swatches);
    row->setContentsMargins(12, 4, 12, 8);
    for (const ProfileMenu::Accent &accent : ProfileMenu::kAccents) {
        const QString color = QString::fromLatin1(accent.color);
        auto *swatch = new QToolButton(swatches);
        swatch->setToolTip(ProfileMenu::tr(accent.name));
        swatch->setCursor(Qt::PointingHandCursor);
        swatch->setStyleSheet(kSwatchSheet.arg(color));
        // Each handler holds its own copy of the colour. The raw button and label pointers stay
        // valid because the swatches sit in the button's own menu and are destroyed with it.
        QObject::connect(swatch, &QToolButton::clicked, parent,
                         [color, button, plan, settingsApplication] {
                             applyAccent(color, button, plan, settingsApplication);
                         });
        row->addWidget(swatch);
    }
    column->addWidget(swatches);

    auto *action = new QWidgetAction(menu);
    action->setDefaultWidget(block);
    return action;
}

constexpr bool isPortalAddress(std::string_view address)
{
    return address.size() > 8 && address.substr(0, 8) == "https://" && address.back() == '/';
}
static_assert(isPortalAddress(CORVANE_PORTAL_URL),
              "CORVANE_PORTAL_URL must be an HTTPS address ending in /");

void openPortal()
{
    QDesktopServices::openUrl(QUrl(QStringLiteral(CORVANE_PORTAL_URL), QUrl::TolerantMode));
}

// The address is joined to the service's as text, so only a path keeps the browser there:
// "@host/x" or ".host/x" would change the host, and "//host/x" names another host wherever it
// is read as a reference.
bool isServicePath(const QString &url)
{
    return url.startsWith(QLatin1Char('/')) && !url.startsWith(QStringLiteral("//"));
}

void requestDownload(ApiClient *client, QWidget *parent, const QString &productKey)
{
    client->send(AccountApi::clientDownload(productKey), parent, [parent](const ApiResult &result) {
        const QString url = AccountApi::downloadPathIn(result);
        // A path such as "/files/setup" passes; an empty string, a full address or "//host/x" gets
        // the warning, as does an error reply.
        if (!result.ok || !isServicePath(url)) {
            QMessageBox::warning(parent, boxTitle(),
                                 ProfileMenu::tr("The download isn't available right now."));
            return;
        }
        // apiBase drops a trailing slash and the checked path begins with one, so a base
        // configured with a final slash does not produce two.
        QDesktopServices::openUrl(QUrl(Session::apiBase() + url, QUrl::TolerantMode));
    });
}

void checkForUpdates(ApiClient *client, QWidget *parent, const QString &productKey,
                     const QString &clientVersion)
{
    client->send(
        AccountApi::clientUpdates(productKey), parent,
        [client, parent, productKey, clientVersion](const ApiResult &result) {
            const QString version = AccountApi::newestVersionIn(result);
            // An error reply is no answer, whatever its body says.
            if (!result.ok || version.isEmpty()) {
                QMessageBox::warning(parent, boxTitle(),
                                     ProfileMenu::tr("Couldn't check for updates right now."));
                return;
            }
            // Versions are compared as text, with no notion of order: whatever differs from
            // clientVersion is offered, even "2.0" against "2.0.0".
            if (version == clientVersion) {
                QMessageBox::information(
                    parent, boxTitle(),
                    ProfileMenu::tr("You're on the latest version (v%1).").arg(clientVersion));
                return;
            }
            // Both values go into one arg call, which fills the placeholders in a single pass, so
            // a "%2" inside the service's version text would not be replaced.
            const QMessageBox::StandardButton choice = QMessageBox::question(
                parent, boxTitle(),
                ProfileMenu::tr("Update available: v%1 (you have v%2).\n\nDownload now?")
                    .arg(version, clientVersion));
            if (choice == QMessageBox::Yes)
                requestDownload(client, parent, productKey);
        });
}

// The new instance finds no token and asks for a sign-in; while the credential store still holds
// the token, it would sign the same user straight back in. False when the user stays signed in.
bool forgetSignIn(QWidget *parent)
{
    // The store is cleared first: if that fails, the function returns with the token in memory
    // untouched and this process still running.
    if (!TokenStore::clear()) {
        QMessageBox::warning(parent, boxTitle(),
                             ProfileMenu::tr("Couldn't sign out: the saved sign-in could not be "
                                             "removed from the credential store."));
        return false;
    }
    Session::token.clear();
    QProcess::startDetached(QCoreApplication::applicationFilePath(), {});
    // quit only asks the event loop to end, so the function still returns to its caller.
    QCoreApplication::quit();
    return true;
}

// The service is first asked to end the token, so that a copy of it is worthless; whatever it
// answers, or if it does not answer in time, the sign-in is forgotten here all the same. The
// action stays disabled meanwhile, so that one sign-out runs at a time.
void signOut(QWidget *parent, ApiClient *client, QAction *action)
{
    action->setEnabled(false);
    // The reply handler and the timer hold copies of forget, and the shared pointer gives them one
    // flag between them. Each sign-out gets a new flag, so a retry after a failure is not blocked
    // by the last attempt.
    auto forgotten = std::make_shared<bool>(false);
    const auto forget = [parent, action, forgotten] {
        // The flag is set before forgetSignIn runs, because its message box spins an event loop in
        // which the timer can fire; the second caller then returns at once instead of opening
        // another box or starting another process.
        if (std::exchange(*forgotten, true))
            return;
        if (!forgetSignIn(parent))
            action->setEnabled(true);
    };
    // A QPointer, since the call object may be gone by the time the timer fires.
    const QPointer<ApiCall> call =
        client->send(AccountApi::signOut(), parent, [forget](const ApiResult &) { forget(); });
    QTimer::singleShot(kLogoutWaitMs, parent, [call, forget] {
        // Aborting may itself deliver a result and so run forget; the direct call below then does
        // nothing.
        if (call)
            call->abort();
        forget();
    });
}

} // namespace

QToolButton *ProfileMenu::makeButton(QWidget *parent, ApiClient *client,
                                     const QString &settingsApplication, const QString &productKey,
                                     const QString &clientVersion,
                                     const AccountHandler &accountRead)
{
    auto *button = new QToolButton(parent);
    // Until the account is known, the initials of nobody in particular.
    button->setText(initialsOf(QString(), QString()));
    button->setToolTip(tr("Account"));
    button->setCursor(Qt::PointingHandCursor);
    button->setPopupMode(QToolButton::InstantPopup);

    const QString stored = storedAccent(settingsApplication);
    const QString accent = stored.isEmpty() ? QString::fromLatin1(kAccents[0].color) : stored;
    button->setStyleSheet(kButtonSheet.arg(accent));
    // Until an accent is chosen the tabs keep the toolkit's own look.
    if (!stored.isEmpty())
        qApp->setStyleSheet(kApplicationSheet.arg(stored));

    auto *menu = new QMenu(button);
    const AccountCard card = addAccountCard(menu, accent);
    menu->addSeparator();
    QObject::connect(menu->addAction(tr("Profile settings")), &QAction::triggered, &openPortal);
    QObject::connect(menu->addAction(tr("Check for updates")), &QAction::triggered, parent,
                     [client, parent, productKey, clientVersion] {
                         checkForUpdates(client, parent, productKey, clientVersion);
                     });
    menu->addAction(themeBlock(menu, parent, button, card.plan, settingsApplication));
    menu->addSeparator();
    QAction *signOutAction = menu->addAction(tr("Sign out"));
    QObject::connect(signOutAction, &QAction::triggered, parent,
                     [parent, client, signOutAction] { signOut(parent, client, signOutAction); });
    button->setMenu(menu);

    const LiveAccount *account = LiveAccount::of(client);
    // The button is the context, so updates stop when it is destroyed along with the labels.
    // accountRead is called for each change while the account counts as read, so it must bear
    // repeated calls.
    QObject::connect(account, &LiveAccount::changed, button, [card, button, account, accountRead] {
        showAccount(card, button, account->account());
        if (account->isRead() && accountRead)
            accountRead(account->reply());
    });
    return button;
}

// Takes the first letters of the first two pieces: "Ada Lovelace" gives "AL", and an empty name
// with "jo.smith@host" gives "JS". A single piece gives one letter, because value(1) past the end
// is an empty string. A name made only of separators, such as "-", does not fall back to the
// address but gives the placeholder.
QString ProfileMenu::initialsOf(QString name, const QString &email)
{
    if (name.trimmed().isEmpty())
        name = email.section(QLatin1Char('@'), 0, 0);
    static const QRegularExpression separators(QStringLiteral("[ ._-]+"));
    // Skipping empty parts keeps a leading separator from becoming an empty first piece, which
    // would lose the initial.
    const QStringList pieces = name.split(separators, Qt::SkipEmptyParts);

    QString first = pieces.value(0).left(1);
    if (first.isEmpty())
        first = tr("U", "the initial shown for an account with neither name nor address");
    return (first + pieces.value(1).left(1)).toUpper();
}
