/*
 * Puts the stored look on the whole window and changes it with an animation. applyTheme() reads
 * the style from the settings, sets the style sheet, passes the colours to the widgets that paint
 * themselves, and redraws the icons. The icons are found by walking the window's children and
 * reading dynamic properties that name them, so a widget without an icon name is left alone.
 * changeTheme() stores the new choice, lets applyTheme() do the work, and lays a picture of the
 * old look on top to be wiped away.
 */
#include "mainwindow.h"

#include "appearancecombo.h"
#include "navbutton.h"
#include "serverlist.h"
#include "themerevealcover.h"
#include "themestyle.h"
#include "trafficwidget.h"
#include "uiicons.h"
#include "worldmap.h"

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSignalBlocker>

namespace {

// Field actions and the theme toggle always get 20 px icons.
constexpr int smallIconSize = 20;
// Space added to the eye icon's width when the text margin is worked out.
constexpr int passwordEyeInset = 8;
const QSize passwordEyeBox(18, 18);

// Empty when the property was never set, which the retint functions take as "not ours to draw".
QString iconName(const QObject* object)
{
    return object->property("dwexvpnIcon").toString();
}

// An unset property gives 0, so a button or label with an icon name needs a size property as well.
int iconSize(const QObject* object)
{
    return object->property("dwexvpnIconSize").toInt();
}

// The colour a retinted button icon is drawn in; the shield always carries
// the accent and the power symbol a dark shade of it.
QColor buttonIconColor(const QString& name, const ThemeStyle& style)
{
    if (name == QLatin1String("shield"))
        return style.accent;
    // darker() divides the colour's brightness by the factor over 100: an accent of brightness 240
    // drops to 100 in the light look and to 80 in the dark one.
    if (name == QLatin1String("power"))
        return style.accent.darker(style.light ? 240 : 300);
    return style.iconTint;
}

QColor labelIconColor(const QString& name, const ThemeStyle& style)
{
    return name == QLatin1String("shield") ? style.accent : style.iconTint;
}

void retintButtons(const QWidget& window, const ThemeStyle& style)
{
    for (QPushButton* button : window.findChildren<QPushButton*>()) {
        const QString name = iconName(button);
        if (name.isEmpty())
            continue;
        // The continue also holds if the cast fails, so a navigation tab never gets an ordinary
        // button icon.
        if (button->property("dwexvpnNavTab").isValid()) {
            // Rail buttons draw their own icon from the two tints.
            if (auto* rail = dynamic_cast<NavButton*>(button))
                rail->setTintColors(style.iconTint, style.light ? style.accent.darker(145) : style.accent);
            continue;
        }
        button->setIcon(uiIcon(name, buttonIconColor(name, style), iconSize(button)));
    }
}

void retintLabels(const QWidget& window, const ThemeStyle& style)
{
    for (QLabel* label : window.findChildren<QLabel*>()) {
        const QString name = iconName(label);
        if (name.isEmpty())
            continue;
        const int size = iconSize(label);
        // A label keeps only a finished pixmap, so it has to be rendered anew in the new colour.
        label->setPixmap(uiIcon(name, labelIconColor(name, style), size).pixmap(size, size));
    }
}

bool isPasswordEye(const QAction* action)
{
    return action->property("dwexvpnPasswordEye").toBool();
}

void retintActions(const QWidget& window, const ThemeStyle& style)
{
    for (QAction* action : window.findChildren<QAction*>()) {
        const QString name = iconName(action);
        if (!name.isEmpty())
            action->setIcon(uiIcon(name, style.iconTint, smallIconSize));
        // Read back by fitPasswordEyeMargins(), which therefore has to run after this function.
        if (isPasswordEye(action))
            action->setProperty("dwexvpnLeftInset", passwordEyeInset);
    }
}

// Keeps typed text clear of the show-password icon at the field's end.
void fitPasswordEyeMargins(const QWidget& window)
{
    for (QLineEdit* edit : window.findChildren<QLineEdit*>()) {
        for (const QAction* action : edit->actions()) {
            if (!isPasswordEye(action))
                continue;
            // An icon that fills the 18 px box gives a right margin of 18 + 8 = 26.
            const int iconWidth = action->icon().actualSize(passwordEyeBox).width();
            edit->setTextMargins(0, 0, iconWidth + action->property("dwexvpnLeftInset").toInt(), 0);
        }
    }
}

}  // namespace

void MainWindow::applyTheme()
{
    // Comes from the settings, so a new choice must be stored before this function is called.
    const ThemeStyle style = ThemeStyle::stored();
    // Built from the base sheet each time, not from the sheet now in use, so repeated changes do
    // not pile up.
    setStyleSheet(style.styleSheet(baseStyleSheet));
    setWindowIcon(QIcon(QStringLiteral(":/app/dwexvpn.ico")));

    // The null checks let this run when some of these widgets have not been created.
    if (locationsMap)
        locationsMap->setAppearance(style.light, style.accent);
    if (signInMap)
        signInMap->setAppearance(style.light, style.accent);
    if (serverTree)
        serverTree->setAppearance(style.light, style.accent);
    if (trafficWidget)
        trafficWidget->setAppearance(style.light, style.accent);

    if (themeToggleButton) {
        // The icon shows the current look, while the hint names the one a click leads to.
        const QString name = style.light ? QStringLiteral("sun") : QStringLiteral("moon");
        const QString hint = style.light ? QStringLiteral("Switch to dark theme") : QStringLiteral("Switch to light theme");
        themeToggleButton->setIcon(uiIcon(name, style.iconTint, smallIconSize));
        themeToggleButton->setToolTip(hint);
        themeToggleButton->setAccessibleName(hint);
    }

    retintButtons(*this, style);
    retintLabels(*this, style);
    retintActions(*this, style);
    fitPasswordEyeMargins(*this);
}

void MainWindow::changeTheme(const QString& theme, QWidget* origin)
{
    // An empty store counts as dark, so choosing dark there changes nothing and starts no
    // animation.
    if (QSettings().value(QStringLiteral("theme"), QStringLiteral("dark")).toString() == theme)
        return;

    // The circle grows from the middle of the clicked widget, in window coordinates: a 40 by 20
    // button at (100, 50) gives (120, 60). origin must lie inside this window for mapTo() to work.
    const QPointF originPoint = QRectF(origin->mapTo(this, QPoint(0, 0)), QSizeF(origin->size())).center();
    // Taken before anything changes, as it must show the old look. A hidden window gives a null
    // picture and so no cover.
    const QPixmap picture = isVisible() ? grab() : QPixmap();

    // Removed after the picture is taken, so a change during a running reveal starts from what is
    // on the screen.
    delete themeRevealCover.data();
    delete pageSnapshot.data();

    QSettings().setValue(QStringLiteral("theme"), theme);
    if (themeCombo) {
        // Without the blocker, moving the combo box to the new entry would signal a choice as if
        // the user had made one.
        const QSignalBlocker quiet(themeCombo);
        themeCombo->setCurrentIndex(themeCombo->findData(theme, Qt::UserRole, Qt::MatchExactly | Qt::MatchCaseSensitive));
    }
    applyTheme();

    // Added last, so that the finished new look lies beneath it.
    if (!picture.isNull())
        themeRevealCover = new ThemeRevealCover(this, picture, originPoint);
}
