#pragma once

#include <QCoreApplication>
#include <QString>
#include <array>
#include <functional>

class ApiClient;
class QJsonObject;
class QToolButton;
class QWidget;

// The account button of the main tool bar and its menu: account card, accent colours, update
// check, account portal and sign-out. Everything it builds is owned by widgets.
class ProfileMenu {
    Q_DECLARE_TR_FUNCTIONS(ProfileMenu)

public:
    struct Accent {
        const char *name;
        const char *color;
    };
    // Left to right as the swatches stand; the first is the default accent.
    static constexpr std::array<Accent, 7> kAccents{
        {{QT_TRANSLATE_NOOP("ProfileMenu", "Red"), "#C62F22"},
         {QT_TRANSLATE_NOOP("ProfileMenu", "Blue"), "#2F6FED"},
         {QT_TRANSLATE_NOOP("ProfileMenu", "Green"), "#107C41"},
         {QT_TRANSLATE_NOOP("ProfileMenu", "Orange"), "#C4581C"},
         {QT_TRANSLATE_NOOP("ProfileMenu", "Purple"), "#6D3BD1"},
         {QT_TRANSLATE_NOOP("ProfileMenu", "Teal"), "#0F8F8F"},
         {QT_TRANSLATE_NOOP("ProfileMenu", "Slate"), "#334155"}}};

    // Builds the button with its menu under parent and sends the account request through client
    // at once, with the token held now. The accent lives in the settings of organisation "Corvane"
    // and application settingsApplication. accountRead, when set, gets the account reply once it
    // has arrived without error.
    using AccountHandler = std::function<void(const QJsonObject &account)>;
    static QToolButton *makeButton(QWidget *parent, ApiClient *client,
                                   const QString &settingsApplication, const QString &productKey,
                                   const QString &clientVersion,
                                   const AccountHandler &accountRead = {});
    static QString initialsOf(QString name, const QString &email);

    ProfileMenu() = delete;
};
