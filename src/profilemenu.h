#pragma once

#include <QString>
#include <array>

class QToolButton;
class QWidget;

// The account button of the main tool bar and its menu: account card, accent colours, update
// check, account portal and sign-out. Everything it builds is owned by widgets.
class ProfileMenu {
public:
    struct Accent {
        const char *name;
        const char *color;
    };
    // Left to right as the swatches stand; the first is the default accent.
    static constexpr std::array<Accent, 7> kAccents{{{"Red", "#C62F22"},
                                                     {"Blue", "#2F6FED"},
                                                     {"Green", "#107C41"},
                                                     {"Orange", "#C4581C"},
                                                     {"Purple", "#6D3BD1"},
                                                     {"Teal", "#0F8F8F"},
                                                     {"Slate", "#334155"}}};

    // Builds the button with its menu under parent and sends the account request at once, with
    // the token held now. The accent lives in the settings of organisation "Corvane" and
    // application settingsApplication.
    static QToolButton *makeButton(QWidget *parent, const QString &settingsApplication,
                                   const QString &productKey, const QString &clientVersion);
    static QString initialsOf(QString name, const QString &email);

    ProfileMenu() = delete;
};
