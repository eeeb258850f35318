/*
 * Moves the highlight behind the rail's buttons and cross-fades pages. updateNavigation() maps a
 * page index to a button, recolours the buttons and slides navIndicator onto the chosen one, or
 * hides it for pages without a button. transitionToPage() switches the real page at once and lays
 * a picture of the old page over it, which fades and drifts away. Both can be called while an
 * earlier animation of theirs runs, and remove it first.
 */
#include "mainwindow.h"

#include "themestyle.h"

#include "navbutton.h"
#include "shownpicture.h"

#include <QEasingCurve>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QLayout>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>
#include <QStackedWidget>

namespace {

constexpr int IndicatorMoveMs = 230;
constexpr int PageFadeMs = 360;
constexpr int PageDriftPx = 32;

} // namespace

void MainWindow::updateNavigation(int index)
{
    if (!navIndicator)
        return;
    NavButton* target = nullptr;
    switch (index) {
    case PageLocations:
        target = connectionNavButton;
        break;
    case PageAccount:
        target = accountNavButton;
        break;
    case PageSettings:
        target = settingsNavButton;
        break;
    default:
        break;
    }

    const bool light = storedThemeIsLight();
    const QColor accent = storedAccent();
    const QColor normal(light ? QStringLiteral("#58747a") : QStringLiteral("#9aaeb3"));
    const QColor active = light ? accent.darker(145) : accent;
    for (NavButton* navButton : {connectionNavButton, accountNavButton, settingsNavButton}) {
        if (!navButton)
            continue;
        navButton->setTintColors(normal, active);
        // With no target, as on the sign-in page, this switches each button off.
        navButton->setActive(navButton == target);
    }

    const auto stopIndicatorMove = [this] {
        if (navIndicatorAnimation) {
            // finished, which deletes the animation, is not emitted when it is stopped early, so
            // deletion is requested here.
            navIndicatorAnimation->stop();
            navIndicatorAnimation->deleteLater();
        }
        navIndicatorAnimation = nullptr;
    };
    if (!target) {
        stopIndicatorMove();
        navIndicator->hide();
        return;
    }

    if (!isVisible()) {
        // A window that was never shown (a sign-in restored before the first
        // show, or in the tray) has not laid out its rail yet.
        for (QLayout* level : {layout(), centralWidget()->layout(), rail->layout()}) {
            if (level)
                level->activate();
        }
    }
    const QRect destination(target->mapTo(rail, QPoint(0, 0)), target->size());
    // Decided before show(), which would make a hidden indicator count as visible; one that was
    // hidden is placed directly instead of sliding from an outdated spot.
    const bool animated = navIndicator->isVisible() && navIndicator->geometry() != destination;
    stopIndicatorMove();
    navIndicator->show();
    navIndicator->lower();
    if (!animated) {
        navIndicator->setGeometry(destination);
        return;
    }
    auto* move = new QPropertyAnimation(navIndicator, "geometry", this);
    navIndicatorAnimation = move;
    move->setDuration(IndicatorMoveMs);
    // An interrupted slide goes on from where it stopped.
    move->setStartValue(navIndicator->geometry());
    move->setEndValue(destination);
    move->setEasingCurve(QEasingCurve::OutCubic);
    connect(move, &QPropertyAnimation::finished, move, &QObject::deleteLater);
    move->start();
}

void MainWindow::transitionToPage(int index)
{
    // Deleted at once rather than later: as a child of pages it could otherwise be part of the
    // picture taken below.
    if (pageSnapshot)
        delete pageSnapshot.data();
    if (index == pages->currentIndex() || !isVisible() || themeRevealCover) {
        pages->setCurrentIndex(index);
        return;
    }

    // Taken before the switch, while the old page is still current.
    const QPixmap picture = shownPicture(pages);
    pages->setCurrentIndex(index);

    auto* snapshot = new QLabel(pages);
    pageSnapshot = snapshot;
    snapshot->setPixmap(picture);
    snapshot->setScaledContents(true);
    const QRect full = pages->rect();
    snapshot->setGeometry(full);
    snapshot->show();
    snapshot->raise();

    auto* fade = new QGraphicsOpacityEffect(snapshot);
    fade->setOpacity(1.0);
    snapshot->setGraphicsEffect(fade);

    auto* group = new QParallelAnimationGroup(snapshot);
    auto* opacity = new QPropertyAnimation(fade, "opacity", group);
    opacity->setDuration(PageFadeMs);
    opacity->setStartValue(1.0);
    opacity->setEndValue(0.0);
    opacity->setEasingCurve(QEasingCurve::OutCubic);
    group->addAnimation(opacity);
    auto* drift = new QPropertyAnimation(snapshot, "geometry", group);
    drift->setDuration(PageFadeMs);
    drift->setStartValue(full);
    drift->setEndValue(full.translated(-PageDriftPx, 0));
    drift->setEasingCurve(QEasingCurve::OutCubic);
    group->addAnimation(drift);
    // The effect and the animation group belong to the snapshot and go with it; deleteLater()
    // waits until the group has finished emitting.
    connect(group, &QParallelAnimationGroup::finished, snapshot, &QObject::deleteLater);
    group->start();
}
