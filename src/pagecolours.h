#pragma once

#include <QColor>
#include <QPalette>
#include <QSettings>

// Colours of the preview area and the thumbnail strip. A light palette keeps the window's
// long-standing colours; a dark one would make dark text on them unreadable, so there every
// colour comes from the palette.
namespace PageColours {

inline bool isDark(const QPalette &palette)
{
    return palette.color(QPalette::Window).lightness() < 128;
}

inline QColor stripBackground(const QPalette &palette)
{
    return isDark(palette) ? palette.color(QPalette::Base) : QColor(0xf5, 0xf6, 0xf8);
}

inline QColor stripCaption(const QPalette &palette)
{
    return palette.color(QPalette::Text);
}

inline QColor previewBackground(const QPalette &palette)
{
    return isDark(palette) ? palette.color(QPalette::Window) : QColor(0xe9, 0xeb, 0xee);
}

inline QColor previewText(const QPalette &palette)
{
    return isDark(palette) ? palette.color(QPalette::WindowText) : QColor(0x66, 0x66, 0x66);
}

// The accent chosen in the account menu, read at every use so that a new choice shows at once;
// the first accent until one is chosen.
inline QColor accent()
{
    const QColor stored(QSettings(QStringLiteral("Corvane"), QStringLiteral("PDF"))
                            .value(QStringLiteral("accent"))
                            .toString());
    return stored.isValid() ? stored : QColor(0xC6, 0x2F, 0x22);
}

} // namespace PageColours
