/*
 * Turns the stored theme and accent into a set of colours and writes them into a style sheet.
 * stored() reads both settings and hands them to derive(), which computes the remaining colours.
 * styleSheet() then edits a copy of the base sheet by plain text search: accent literals first,
 * dark-to-light literals next when the look is light, placeholders last. The base sheet must
 * therefore spell its colours exactly like the left-hand literals here, lower case included.
 */
#include "themestyle.h"

#include "windowwidgets.h"

#include <QSettings>

#include <utility>

namespace {

// Used by storedAccent() when no accent is stored. It is also the first literal in
// accentReplacements(), which that accent then replaces by itself.
const QString defaultAccent = QStringLiteral("#87d6c2");

// Literal -> replacement pairs applied one after the other over the whole
// text; a later pair also sees what an earlier one wrote.
using Replacements = QList<std::pair<QString, QString>>;

Replacements accentReplacements(const ThemeStyle& style)
{
    const QString accent = style.accent.name();
    const QString strong = style.strong.name();
    const QString mix = style.mix.name();
    return {
        {QStringLiteral("#87d6c2"), accent},
        {QStringLiteral("#a2e5d3"), style.accent.lighter(112).name()},
        {QStringLiteral("#a8e4d2"), accent},
        {QStringLiteral("#9cdecd"), accent},
        {QStringLiteral("#6cddbd"), strong},
        {QStringLiteral("#b2e8d9"), style.accent.lighter(118).name()},
        {QStringLiteral("#c5e9df"), strong},
        {QStringLiteral("#c5d6d2"), strong},
        {QStringLiteral("#c4ede2"), strong},
        {QStringLiteral("#c3b0ff"), strong},
        {QStringLiteral("#112b26"), style.accent.darker(240).name()},
        {QStringLiteral("#4e9584"), accent},
        {QStringLiteral("#2c413a"), mix},
        {QStringLiteral("#2c403c"), style.plate.name()},
        {QStringLiteral("#30423e"), mix},
        {QStringLiteral("#2e3b41"), mix},
        {QStringLiteral("#34434a"), mix},
    };
}

const Replacements& lightReplacements()
{
    // Built once, since it does not depend on the style. No right-hand colour is also a left-hand
    // one, so these pairs do not feed each other and their order is free; a new pair has to keep
    // to that.
    static const Replacements table = {
        {QStringLiteral("#12191f"), QStringLiteral("#f4f6f7")},
        {QStringLiteral("#1b252c"), QStringLiteral("#e9edef")},
        {QStringLiteral("#151c22"), QStringLiteral("#e9edef")},
        {QStringLiteral("#1a2229"), QStringLiteral("#eef1f2")},
        {QStringLiteral("#202b32"), QStringLiteral("#ffffff")},
        {QStringLiteral("#252f37"), QStringLiteral("#e6ebed")},
        {QStringLiteral("#252f35"), QStringLiteral("#e6ebed")},
        {QStringLiteral("#27323a"), QStringLiteral("#e6ebed")},
        {QStringLiteral("#2c3841"), QStringLiteral("#dce3e5")},
        {QStringLiteral("#334149"), QStringLiteral("#dce3e5")},
        {QStringLiteral("#2c3448"), QStringLiteral("#e2e7e9")},
        {QStringLiteral("#414a64"), QStringLiteral("#c3cdd0")},
        {QStringLiteral("#69758e"), QStringLiteral("#849196")},
        {QStringLiteral("#d8e2e3"), QStringLiteral("#263239")},
        {QStringLiteral("#edf0f8"), QStringLiteral("#263239")},
        {QStringLiteral("#eff3f1"), QStringLiteral("#263239")},
        {QStringLiteral("#eef0fa"), QStringLiteral("#263239")},
        {QStringLiteral("#d9eee7"), QStringLiteral("#263239")},
        {QStringLiteral("#e1ebe8"), QStringLiteral("#263239")},
        {QStringLiteral("#91a2a6"), QStringLiteral("#65747a")},
        {QStringLiteral("#9aacae"), QStringLiteral("#65747a")},
        {QStringLiteral("#9aabad"), QStringLiteral("#65747a")},
        {QStringLiteral("#8d9ab4"), QStringLiteral("#65747a")},
        {QStringLiteral("#a2b0b4"), QStringLiteral("#65747a")},
        {QStringLiteral("#d4ddec"), QStringLiteral("#263239")},
        {QStringLiteral("#c5ced3"), QStringLiteral("#35434a")},
    };
    return table;
}

Replacements placeholderReplacements(bool light)
{
    // TrafficWidget::paintEvent paints its panel and border with the same numbers as @glassTint
    // and @glassEdge, so a change here needs one there.
    if (light)
        return {
            {QStringLiteral("@glassTint"), QStringLiteral("rgba(231,238,236,168)")},
            {QStringLiteral("@mapControlTint"), QStringLiteral("rgba(231,238,236,219)")},
            {QStringLiteral("@glassEdge"), QStringLiteral("rgba(25,46,51,20)")},
        };
    return {
        {QStringLiteral("@glassTint"), QStringLiteral("rgba(32,45,52,168)")},
        {QStringLiteral("@mapControlTint"), QStringLiteral("rgba(32,45,52,219)")},
        {QStringLiteral("@glassEdge"), QStringLiteral("rgba(237,245,243,20)")},
    };
}

void replaceAll(QString& text, const Replacements& replacements)
{
    for (const auto& [literal, replacement] : replacements)
        text.replace(literal, replacement, Qt::CaseSensitive);
}

}  // namespace

ThemeStyle ThemeStyle::derive(bool light, const QColor& accent)
{
    ThemeStyle style;
    style.light = light;
    style.accent = accent;
    style.surface = QColor(light ? QStringLiteral("#f4f6f7") : QStringLiteral("#12191f"));
    // With the default accent the red channel is 135 and that of the dark surface 18, so 18
    // percent gives 0.18 * 135 + 0.82 * 18, about 39.
    style.mix = blendColor(accent, style.surface, light ? 15 : 18);
    // darker(145) divides the HSV value by 1.45. lighter(125) multiplies it by 1.25, and where
    // that passes the maximum the excess comes off the saturation, so a bright accent turns paler.
    style.strong = light ? accent.darker(145) : accent.lighter(125);
    style.iconTint = QColor(light ? QStringLiteral("#58747a") : QStringLiteral("#9aaeb3"));
    // Equal to mix in the dark look. In the light one the larger share of accent sets it apart:
    // red is about 200 here against 228 in mix for the default accent.
    style.plate = blendColor(accent, style.surface, light ? 40 : 18);
    return style;
}

ThemeStyle ThemeStyle::stored()
{
    return derive(storedThemeIsLight(), storedAccent());
}

QString ThemeStyle::styleSheet(const QString& baseSheet) const
{
    QString sheet = baseSheet;
    if (light)
        sheet.replace(QStringLiteral(":/icons/dropdown-arrow.svg"), QStringLiteral(":/icons/dropdown-arrow-light.svg"));
    replaceAll(sheet, accentReplacements(*this));
    if (light)
        replaceAll(sheet, lightReplacements());
    replaceAll(sheet, placeholderReplacements(light));
    return sheet;
}

bool storedThemeIsLight()
{
    // The comparison is exact, so "Light" reads as dark. A default-constructed QSettings needs the
    // organization and application names set beforehand.
    return QSettings().value(QStringLiteral("theme"), QStringLiteral("dark")).toString() == QLatin1String("light");
}

QColor storedAccent()
{
    return QColor(QSettings().value(QStringLiteral("accent"), defaultAccent).toString());
}
