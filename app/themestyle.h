#pragma once

#include <QColor>
#include <QString>

// The look of the window as stored in the settings, with the colours derived
// from it at each theme application.
struct ThemeStyle
{
    bool light = false;
    QColor accent;
    QColor surface;
    QColor mix;
    QColor strong;
    QColor iconTint;
    QColor plate;

    static ThemeStyle derive(bool light, const QColor& accent);
    // Reads "theme" and "accent" from the default settings store.
    static ThemeStyle stored();

    // The window sheet: the base sheet with the accent, light and placeholder
    // replacements applied in their order.
    QString styleSheet(const QString& baseSheet) const;
};

// Any stored theme other than "light" counts as dark.
bool storedThemeIsLight();
QColor storedAccent();
