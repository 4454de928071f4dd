#pragma once

#include <QColor>
#include <QPalette>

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

} // namespace PageColours
