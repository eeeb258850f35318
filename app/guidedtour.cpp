/*
 * Walks a new user through the main window, one overlay bubble per step. A stored flag decides
 * whether the tour is due; without a session a sign-in bubble comes first and the tour stays
 * pending. Each step is shown by displayGuidedTourStep, which first changes page if it must and
 * calls itself again once the page has settled. The bubble's buttons lead to advanceGuidedTour or
 * finishGuidedTour, and the session epoch keeps callbacks of an earlier session from going on.
 */
#include "mainwindow.h"

#include "themestyle.h"

#include "appearancecombo.h"
#include "guidedtouroverlay.h"
#include "navbutton.h"
#include "serverlist.h"

#include <QFrame>
#include <QPushButton>
#include <QSettings>
#include <QStackedWidget>
#include <QTimer>

namespace {

constexpr int pageSettleMs = 410;

const QString seenKey = QStringLiteral("guidedTourSeen");

struct TourStep
{
    int page;
    QWidget* target;
    QString title;
    QString text;
};

struct TourLook
{
    bool light;
    QColor accent;
};

TourLook tourLook()
{
    return {storedThemeIsLight(), storedAccent()};
}

// The overlay's own buttons lead here, so it is deleted later, not in the middle of its click
// handler. Clearing the pointer at once makes the next step build a new overlay instead of reusing
// the dying one.
void dropOverlay(QPointer<QWidget>& overlay)
{
    if (overlay)
        overlay->deleteLater();
    overlay = nullptr;
}

GuidedTourOverlay* overlayOf(const QPointer<QWidget>& overlay)
{
    // The cast holds because the pointer is only ever given a GuidedTourOverlay in the tour's
    // code.
    return static_cast<GuidedTourOverlay*>(overlay.data());
}

} // namespace

void MainWindow::prepareFirstRunGuide()
{
    if (QSettings().value(seenKey, false).toBool())
        return;
    tourPending = true;
    if (session.active())
        showWelcomeGuide();
    else if (quickGuideCard)
        quickGuideCard->show();
}

void MainWindow::showWelcomeGuide()
{
    // The sign-in bubble and a step bubble share one pointer, so the old overlay goes before a new
    // one is stored.
    dropOverlay(tourOverlay);
    if (quickGuideCard)
        quickGuideCard->hide();
    if (session.active()) {
        tourPending = false;
        tourStep = 0;
        displayGuidedTourStep();
        return;
    }

    tourPending = true;
    auto* overlay = new GuidedTourOverlay(this);
    tourOverlay = overlay;
    const TourLook look = tourLook();
    overlay->setStep(
        signInColumn, QStringLiteral("Sign in to begin"),
        QStringLiteral("Use your Dwex VPN email and password here. After sign-in, the tour will point out "
                       "locations, connection, account, and settings."),
        QStringLiteral("Before the tour"), QStringLiteral("Continue to sign in"),
        [this] {
            // Going on to sign in only closes the bubble: the tour stays pending and is not stored
            // as seen, unlike after a skip.
            dropOverlay(tourOverlay);
            tourPending = true;
        },
        [this] { finishGuidedTour(); }, look.accent, look.light);
}

void MainWindow::displayGuidedTourStep()
{
    // The list is built anew on each call, so the targets are the widgets as they are now. Steps
    // on the same page stand together to save page changes.
    const QList<TourStep> steps{
        {PageLocations, serverTree, QStringLiteral("Choose a location"),
         QStringLiteral("Browse countries and servers here. Expand a country to see its servers, or search by "
                        "location.")},
        {PageLocations, connectButton, QStringLiteral("Connect"),
         QStringLiteral("Press Connect to use the selected server or let Dwex VPN choose one automatically.")},
        {PageLocations, accountNavButton, QStringLiteral("Your account"),
         QStringLiteral("Open My account from this button to see your email and manage the devices signed in to "
                        "your account.")},
        {PageAccount, settingsNavButton, QStringLiteral("App settings"),
         QStringLiteral("Open Settings from the gear icon to change appearance and connection preferences.")},
        {PageSettings, themeCombo, QStringLiteral("Make it yours"),
         QStringLiteral("Choose dark or light mode and set an accent color. Closing the window keeps Dwex VPN in "
                        "the system tray.")},
    };
    // With five steps the indexes run from 0 to 4; an index of 5 means the last step is done.
    if (tourStep >= steps.size()) {
        finishGuidedTour();
        return;
    }
    const TourStep& step = steps.at(tourStep);

    if (pages->currentIndex() != step.page) {
        if (tourOverlay)
            tourOverlay->hide();
        // The step index stays as it is, so the delayed call shows this same step, now with its
        // page current. The spotlight is placed only then, as the target may still move during the
        // transition.
        transitionToPage(step.page);
        // A sign-in change while the page settles ends this walk.
        const quint64 epoch = sessionEpoch;
        QTimer::singleShot(pageSettleMs, this, [this, epoch] {
            if (sessionEpoch == epoch)
                displayGuidedTourStep();
        });
        return;
    }
    // A step without a visible target ends the whole tour and marks it as seen; it does not skip
    // to the next step.
    if (!step.target || !step.target->isVisible()) {
        finishGuidedTour();
        return;
    }
    if (!tourOverlay)
        tourOverlay = new GuidedTourOverlay(this);
    const TourLook look = tourLook();
    const bool last = tourStep == steps.size() - 1;
    // A bubble outliving a sign-in change must not walk on to a signed-in page.
    const quint64 epoch = sessionEpoch;
    overlayOf(tourOverlay)->setStep(
        step.target, step.title, step.text, QStringLiteral("%1 of %2").arg(tourStep + 1).arg(steps.size()),
        last ? QStringLiteral("Finish") : QStringLiteral("Next"),
        [this, epoch] {
            if (sessionEpoch == epoch)
                advanceGuidedTour();
            else
                finishGuidedTour();
        },
        [this] { finishGuidedTour(); }, look.accent, look.light);
}

void MainWindow::advanceGuidedTour()
{
    ++tourStep;
    displayGuidedTourStep();
}

void MainWindow::finishGuidedTour()
{
    tourPending = false;
    // Finishing and skipping both store the flag, so prepareFirstRunGuide returns early at later
    // starts.
    QSettings().setValue(seenKey, true);
    if (quickGuideCard)
        quickGuideCard->hide();
    dropOverlay(tourOverlay);
}

// A sign-out takes the tour's pages away; the tour was not seen to its end.
void MainWindow::endGuidedTourUnseen()
{
    // Neither the pending flag nor the stored one is touched, so the tour can still be offered
    // again.
    dropOverlay(tourOverlay);
}
