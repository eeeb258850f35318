/*
 * Walks the guided tour through the main window and checks what the user would see at each turn. A
 * test builds its own TourRig, signs in if it needs to, starts the guide, then alternates
 * showing(), which waits for a step's title, with click(), which presses a button in the overlay.
 * Results are read through the rig's probe, the overlay's child widgets and the seen flag in
 * QSettings. When a tour ends, the overlay pointer is expected to clear at once, while its bubble
 * may stay until the event loop deletes it.
 */
#include "appearancecombo.h"
#include "guidedtouroverlay.h"
#include "navbutton.h"
#include "serverlist.h"
#include "startup.h"
#include "typography.h"
#include "windowrig.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QtTest>

namespace {

const QString SeenKey = QStringLiteral("guidedTourSeen");

// A shown window, signed out until the test signs it in.
struct TourRig : WindowRig
{
    TourRig() { window->show(); }

    // Performs the sign-in, though it reads like a query, and returns once the locations page is
    // current; false if the sign-in fails or the page does not come within 5 s.
    bool signedIn()
    {
        if (!signIn())
            return false;
        return QTest::qWaitFor([this] { return probe->pages()->currentIndex() == MainWindow::PageLocations; }, 5000);
    }

    // True once the widget has kept its place in the window over several
    // turns of the event loop (cards refit their height one turn late).
    bool laidOut(QWidget* widget)
    {
        QRect last;
        int still = 0;
        return QTest::qWaitFor(
            [&] {
                const QRect now(widget->mapTo(window.get(), QPoint(0, 0)), widget->size());
                // A move or resize starts the count again. The first reading at a place gives 0
                // and the next five equal ones give 1 to 5, so six readings in a row must agree.
                still = now == last ? still + 1 : 0;
                last = now;
                return still >= 5;
            },
            5000);
    }

    // Null once the tour has ended, so code that may run after an ending checks it first.
    GuidedTourOverlay* overlay() { return static_cast<GuidedTourOverlay*>(probe->tourOverlay().data()); }

    // Looks for a label of that name, then for a button. An absent or hidden overlay gives an
    // empty string, which is what lets showing() wait through page changes: a step whose bubble is
    // hidden does not count as shown.
    QString text(const char* name)
    {
        QWidget* shown = overlay();
        if (!shown || !shown->isVisible())
            return QString();
        if (auto* label = shown->findChild<QLabel*>(QLatin1String(name)))
            return label->text();
        if (auto* button = shown->findChild<QPushButton*>(QLatin1String(name)))
            return button->text();
        return QString();
    }

    // Waits until the overlay shows the step with this title.
    bool showing(const QString& title)
    {
        return QTest::qWaitFor([&] { return text("tourTitle") == title; }, 10000);
    }

    // Needs a living overlay with a button of that name, so call showing() first. It triggers the
    // button directly and does not test whether the mouse could reach it.
    void click(const char* name) { overlay()->findChild<QPushButton*>(QLatin1String(name))->click(); }

    // Every bubble on the window: overlays deleted later still count until
    // they are gone.
    int bubbles() { return window->findChildren<QFrame*>(QStringLiteral("tourBubble")).size(); }

    bool seen() { return QSettings().value(SeenKey, false).toBool(); }

    // Maps the names in the eachStep table to live widgets. A name it does not know falls through
    // to the sign-in column, so a new target needs its own branch here.
    QWidget* target(const QString& name)
    {
        if (name == QLatin1String("serverTree"))
            return probe->serverTree();
        if (name == QLatin1String("connectButton"))
            return probe->connectButton();
        if (name == QLatin1String("accountNavButton"))
            return probe->accountNavButton();
        if (name == QLatin1String("settingsNavButton"))
            return probe->settingsNavButton();
        if (name == QLatin1String("themeCombo"))
            return probe->themeCombo();
        return probe->signInColumn();
    }
};

// Indexed by step number from 0, so the order must be that of the tour.
const QStringList Titles{QStringLiteral("Choose a location"), QStringLiteral("Connect"),
                         QStringLiteral("Your account"), QStringLiteral("App settings"),
                         QStringLiteral("Make it yours")};

} // namespace

class GuidedTourTest : public QObject
{
    Q_OBJECT

private slots:
    // QSettings objects built without arguments choose their store by these names, so they have to
    // be set before a test reads or writes a setting.
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("DwexVPNTests"));
        QCoreApplication::setApplicationName(QStringLiteral("GuidedTourTest"));
    }

    void eachStep_data()
    {
        QTest::addColumn<int>("step");
        QTest::addColumn<int>("page");
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("theme");

        // Entry n of the three lists belongs to step n: the first three steps share page 1, the
        // fourth is on page 2 and the fifth on page 3.
        const QList<int> pages{1, 1, 1, 2, 3};
        const QStringList targets{"serverTree", "connectButton", "accountNavButton", "settingsNavButton", "themeCombo"};
        const QStringList texts{
            "Browse countries and servers here. Expand a country to see its servers, or search by location.",
            "Press Connect to use the selected server or let Dwex VPN choose one automatically.",
            "Open My account from this button to see your email and manage the devices signed in to your account.",
            "Open Settings from the gear icon to change appearance and connection preferences.",
            "Choose dark or light mode and set an accent color. Closing the window keeps Dwex VPN in the system "
            "tray."};
        for (const QString& theme : {QStringLiteral("dark"), QStringLiteral("light")})
            for (int step = 0; step < 5; ++step)
                QTest::addRow("%d %s", step + 1, qPrintable(theme))
                    << step << pages[step] << targets[step] << texts[step] << theme;
    }

    void eachStep()
    {
        QFETCH(int, step);
        QFETCH(int, page);
        QFETCH(QString, target);
        QFETCH(QString, text);
        QFETCH(QString, theme);
        TourRig rig;
        QSettings().setValue(QStringLiteral("theme"), theme);
        // A known accent, because a pixel of the ring is compared with it below.
        QSettings().setValue(QStringLiteral("accent"), QStringLiteral("#ffb454"));
        // The window was built before these settings were written, so the theme has to be applied
        // again.
        rig.window->applyTheme();
        QVERIFY(rig.signedIn());

        rig.window->showWelcomeGuide();
        // Reaches the step the way a user does: for step 3, the titles 0, 1 and 2 are awaited and
        // Next is pressed after each.
        for (int earlier = 0; earlier < step; ++earlier) {
            QVERIFY2(rig.showing(Titles[earlier]), qPrintable(Titles[earlier]));
            rig.click("tourNext");
        }
        QVERIFY(rig.showing(Titles[step]));

        QCOMPARE(rig.probe->pages()->currentIndex(), page);
        QCOMPARE(rig.probe->tourStep(), step);
        QCOMPARE(rig.text("tourDescription"), text);
        QCOMPARE(rig.text("tourProgress"), QStringLiteral("%1 of 5").arg(step + 1));
        QCOMPARE(rig.text("tourNext"), step == 4 ? QStringLiteral("Finish") : QStringLiteral("Next"));
        QCOMPARE(rig.text("tourSkip"), QStringLiteral("Skip tour"));
        QWidget* spotlit = rig.target(target);
        QVERIFY(spotlit && spotlit->isVisible());
        QCOMPARE(rig.overlay()->geometry(), rig.window->rect());
        QTRY_COMPARE(rig.bubbles(), 1);

        const QImage picture = rig.window->grab().toImage();
        // The overlay covers the window exactly, as checked above, so a rectangle in its
        // coordinates can be used on the window's picture.
        const QRect spot = tourTargetRect(spotlit, rig.overlay());
        QVERIFY(!spot.isEmpty());
        // The middle of the rectangle's top edge lies on the ring, clear of the target itself,
        // which starts further in.
        QCOMPARE(picture.pixelColor(spot.center().x(), spot.top()), QColor(QStringLiteral("#ffb454")));
        const QString sheet = rig.overlay()->findChild<QFrame*>(QStringLiteral("tourBubble"))->styleSheet();
        QVERIFY(sheet.contains(theme == QLatin1String("light") ? QStringLiteral("background:#ffffff")
                                                               : QStringLiteral("background:#202b32")));
        rig.picture(QStringLiteral("tour-step-%1-%2").arg(step + 1).arg(theme));
    }

    void startingOnAnotherPageWaits410Milliseconds()
    {
        TourRig rig;
        QVERIFY(rig.signedIn());
        rig.window->transitionToPage(MainWindow::PageSettings);
        QElapsedTimer clock;
        clock.start();

        rig.window->showWelcomeGuide();
        QCOMPARE(rig.probe->pages()->currentIndex(), int(MainWindow::PageLocations));
        QVERIFY(rig.text("tourTitle").isEmpty());
        QVERIFY(rig.showing(Titles[0]));
        // The clock starts before the tour, so delays on the way can only lengthen the reading.
        // Timers may fire 5 % early, and 410 ms less 5 % is 389.5, so a bound of 380 still holds.
        QVERIFY2(clock.elapsed() >= 380, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(rig.text("tourProgress"), QStringLiteral("1 of 5"));
    }

    void theOverlayHidesWhileThePageChanges()
    {
        TourRig rig;
        QVERIFY(rig.signedIn());
        rig.window->showWelcomeGuide();
        for (int step = 0; step < 3; ++step) {
            QVERIFY(rig.showing(Titles[step]));
            rig.click("tourNext");
        }
        // The third click leaves the locations page. The overlay is kept and hidden, not deleted,
        // so the pointer must still be set.
        QVERIFY(rig.overlay() && rig.overlay()->isHidden());
        QCOMPARE(rig.probe->pages()->currentIndex(), int(MainWindow::PageAccount));
        QVERIFY(rig.showing(Titles[3]));
        rig.click("tourNext");
        QVERIFY(rig.overlay()->isHidden());
        QCOMPARE(rig.probe->pages()->currentIndex(), int(MainWindow::PageSettings));
        QVERIFY(rig.showing(Titles[4]));
    }

    void endings_data()
    {
        // The number of times Next is pressed before the button under test; 4 brings up the fifth
        // step, where tourNext finishes the tour.
        QTest::addColumn<int>("steps");
        QTest::addColumn<QString>("button");
        QTest::newRow("Finish on the last step") << 4 << "tourNext";
        QTest::newRow("Skip on the first step") << 0 << "tourSkip";
        QTest::newRow("Skip on the fourth step") << 3 << "tourSkip";
    }

    void endings()
    {
        QFETCH(int, steps);
        QFETCH(QString, button);
        TourRig rig;
        QVERIFY(rig.signedIn());
        rig.window->showWelcomeGuide();
        for (int step = 0; step < steps; ++step) {
            QVERIFY(rig.showing(Titles[step]));
            rig.click("tourNext");
        }
        QVERIFY(rig.showing(Titles[steps]));
        QVERIFY(!rig.seen());

        rig.click(qPrintable(button));

        // Checked without waiting: the window lets go of the overlay during the click, while the
        // bubble may live until the event loop deletes it.
        QVERIFY(rig.probe->tourOverlay().isNull());
        QVERIFY(rig.seen());
        QVERIFY(!rig.probe->tourPending());
        QTRY_COMPARE(rig.bubbles(), 0);
        QCOMPARE(rig.probe->pages()->currentIndex(), steps == 4 ? int(MainWindow::PageSettings)
                                                                : rig.probe->pages()->currentIndex());
    }

    // The second step needs the connect button, hidden here while the first is up. Next then finds
    // nothing to point at, and the tour ends as if finished: no overlay, marked seen.
    void aHiddenTargetEndsTheTourQuietly()
    {
        TourRig rig;
        QVERIFY(rig.signedIn());
        rig.window->showWelcomeGuide();
        QVERIFY(rig.showing(Titles[0]));
        rig.probe->connectButton()->hide();

        rig.click("tourNext");

        QVERIFY(rig.probe->tourOverlay().isNull());
        QVERIFY(rig.seen());
        QTRY_COMPARE(rig.bubbles(), 0);
    }

    // Restarts from the second step, so a leftover index or a second overlay would show. The count
    // is retried because the replaced bubble may go away a little later.
    void aFreshStartReplacesARunningTour()
    {
        TourRig rig;
        QVERIFY(rig.signedIn());
        rig.window->showWelcomeGuide();
        QVERIFY(rig.showing(Titles[0]));
        rig.click("tourNext");
        QVERIFY(rig.showing(Titles[1]));

        rig.window->showWelcomeGuide();
        QVERIFY(rig.showing(Titles[0]));
        QCOMPARE(rig.probe->tourStep(), 0);
        QTRY_COMPARE(rig.bubbles(), 1);
    }

    void beforeSignInABubbleOnTheForm()
    {
        TourRig rig;
        QFrame* card = rig.probe->quickGuideCard();
        // Shown by hand, so that its being hidden further down is the tour's doing.
        card->show();

        rig.window->showWelcomeGuide();

        QVERIFY(rig.showing(QStringLiteral("Sign in to begin")));
        QCOMPARE(rig.text("tourDescription"),
                 QStringLiteral("Use your Dwex VPN email and password here. After sign-in, the tour will point out "
                                "locations, connection, account, and settings."));
        QCOMPARE(rig.text("tourProgress"), QStringLiteral("Before the tour"));
        QCOMPARE(rig.text("tourNext"), QStringLiteral("Continue to sign in"));
        for (auto* button : rig.overlay()->findChildren<QPushButton*>())
            QVERIFY2(button->width() >= button->sizeHint().width(), qPrintable(button->text())); // nothing cut
        QVERIFY(card->isHidden());
        QVERIFY(rig.probe->tourPending());
        QCOMPARE(rig.probe->pages()->currentIndex(), int(MainWindow::PageSignIn));
        const QRect spot = tourTargetRect(rig.probe->signInColumn(), rig.overlay());
        QVERIFY(!spot.isEmpty());
        rig.picture(QStringLiteral("tour-before-sign-in"));

        rig.click("tourNext");
        // Continue closes the bubble but leaves the tour pending and unseen, so that the next
        // sign-in starts it.
        QVERIFY(rig.probe->tourOverlay().isNull());
        QTRY_COMPARE(rig.bubbles(), 0);
        QVERIFY(rig.probe->tourPending());
        QVERIFY(!rig.seen());

        // The next sign-in starts the tour 450 ms later (timers may fire up
        // to 5 % early).
        QElapsedTimer clock;
        connect(&rig.probe->session(), &Session::changed, this, [&clock](bool signedIn) {
            if (signedIn)
                clock.start();
        });
        QVERIFY(rig.signIn());
        QVERIFY(rig.showing(Titles[0]));
        // 450 ms less 5 % is 427.5, so 420 leaves a little room.
        QVERIFY2(clock.elapsed() >= 420, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(!rig.probe->tourPending());
    }

    // Skip counts as an ending here, unlike Continue: the tour is marked seen and no longer waits
    // for a sign-in.
    void beforeSignInSkipEndsTheTour()
    {
        TourRig rig;
        rig.window->showWelcomeGuide();
        QVERIFY(rig.showing(QStringLiteral("Sign in to begin")));

        rig.click("tourSkip");

        QVERIFY(rig.seen());
        QVERIFY(!rig.probe->tourPending());
        QVERIFY(rig.probe->tourOverlay().isNull());
        QTRY_COMPARE(rig.bubbles(), 0);
    }

    void firstRunGuide_data()
    {
        // The first two columns set the scene; the other three are what must follow. Signed out, a
        // new user gets the card and a pending tour; signed in, the tour starts and nothing stays
        // pending.
        QTest::addColumn<bool>("seen");
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<bool>("pending");
        QTest::addColumn<bool>("card");
        QTest::addColumn<bool>("tour");

        QTest::newRow("new, signed out: the card") << false << false << true << true << false;
        QTest::newRow("new, signed in: the tour") << false << true << false << false << true;
        QTest::newRow("seen, signed out: nothing") << true << false << false << false << false;
        QTest::newRow("seen, signed in: nothing") << true << true << false << false << false;
    }

    void firstRunGuide()
    {
        QFETCH(bool, seen);
        QFETCH(bool, signedIn);
        QFETCH(bool, pending);
        QFETCH(bool, card);
        QFETCH(bool, tour);
        TourRig rig;
        // Rows for a new user write nothing and so depend on the rig starting without the key.
        if (seen)
            QSettings().setValue(SeenKey, true);
        if (signedIn)
            QVERIFY(rig.signedIn());

        rig.window->prepareFirstRunGuide();

        QCOMPARE(rig.probe->tourPending(), pending);
        QCOMPARE(!rig.probe->quickGuideCard()->isHidden(), card);
        QCOMPARE(!rig.probe->tourOverlay().isNull(), tour);
        if (tour)
            QVERIFY(rig.showing(Titles[0]));
    }

    // The program asks for the guide 350 ms after showing the window, and
    // only until it has been seen.
    void programStart_data()
    {
        QTest::addColumn<bool>("seen");
        QTest::newRow("first start") << false;
        QTest::newRow("later start") << true;
    }

    void programStart()
    {
        QFETCH(bool, seen);
        TourRig rig;
        QSettings().setValue(SeenKey, seen);
        QElapsedTimer clock;
        clock.start();

        Startup::presentWindow(*rig.window, Startup::Options(), QString());

        if (seen) {
            // Absence needs a wait: well past the 350 ms the first start takes.
            QTest::qWait(900);
            QVERIFY(rig.probe->quickGuideCard()->isHidden());
            QVERIFY(!rig.probe->tourPending());
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(!rig.probe->quickGuideCard()->isHidden(), 5000);
            // 350 ms less 5 % is 332.5; the bound sits just under that.
            QVERIFY2(clock.elapsed() >= 320, qPrintable(QString::number(clock.elapsed())));
            QVERIFY(rig.probe->tourPending());
        }
    }

    // A sign-out while the tour waits for a page must not bring a signed-in
    // page back.
    void aSignOutDuringThePageWaitStopsTheWalk()
    {
        TourRig rig;
        QVERIFY(rig.signedIn());
        // Moving away first makes the tour change pages, which opens the wait that the sign-out
        // has to fall into.
        rig.window->transitionToPage(MainWindow::PageSettings);
        rig.window->showWelcomeGuide();
        QCOMPARE(rig.probe->pages()->currentIndex(), int(MainWindow::PageLocations));

        rig.probe->session().clear();
        QCOMPARE(rig.probe->pages()->currentIndex(), int(MainWindow::PageSignIn));
        // Past the 410 ms wait, with a wide margin.
        QTest::qWait(1000);
        QCOMPARE(rig.probe->pages()->currentIndex(), int(MainWindow::PageSignIn));
        QVERIFY(!rig.overlay() || rig.overlay()->isHidden());
        QVERIFY(!rig.seen());
    }

    // A sign-out takes the tour's pages away: no bubble stays over the
    // sign-in page, and the tour is not marked seen.
    void aSignOutEndsTheTourUnseen()
    {
        TourRig rig;
        QVERIFY(rig.signedIn());
        rig.window->showWelcomeGuide();
        QVERIFY(rig.showing(Titles[0]));

        // Unlike in the test before, a step is on screen here, so its overlay has to go as well.
        rig.probe->session().clear();
        QCOMPARE(rig.probe->pages()->currentIndex(), int(MainWindow::PageSignIn));
        QVERIFY(rig.probe->tourOverlay().isNull());
        QTRY_COMPARE(rig.bubbles(), 0);
        QVERIFY(!rig.seen());
        // Past the 410 ms page wait, with a wide margin: no step comes back.
        QTest::qWait(1000);
        QCOMPARE(rig.probe->pages()->currentIndex(), int(MainWindow::PageSignIn));
        QCOMPARE(rig.bubbles(), 0);
    }

    // Leaving the maximised state shrinks the window under the tour: the
    // bubble stays in the window beside its target, and Next takes a click.
    void theTourFollowsAShrinkingWindow()
    {
        TourRig rig;
        rig.window->resize(1180, 780);
        QVERIFY(rig.signedIn());
        QVERIFY(rig.laidOut(rig.probe->connectButton()));
        rig.window->showWelcomeGuide();
        QVERIFY(rig.showing(Titles[0]));
        rig.click("tourNext");
        QVERIFY(rig.showing(Titles[1]));

        // Takes the larger value in each direction, so the window's minimum cannot overrule the
        // request and the overlay's size can be compared exactly. A minimum of 900x500, for
        // example, would give 900x520.
        const QSize shrunk = QSize(800, 520).expandedTo(rig.window->minimumSize());
        rig.window->resize(shrunk);
        QVERIFY(rig.laidOut(rig.probe->connectButton()));
        GuidedTourOverlay* overlay = rig.overlay();
        auto* bubble = overlay->findChild<QFrame*>(QStringLiteral("tourBubble"));
        QCOMPARE(overlay->size(), shrunk);
        // The overlay's area less 18 px on each side: the bubble has to keep that distance from
        // the edges. Retried, as the bubble may follow a little after the window.
        QTRY_VERIFY(overlay->rect().adjusted(18, 18, -18, -18).contains(bubble->geometry()));
        rig.picture(QStringLiteral("tour-shrunk"));
        QVERIFY(!bubble->geometry().intersects(tourTargetRect(rig.probe->connectButton(), overlay)));

        auto* next = overlay->findChild<QPushButton*>(QStringLiteral("tourNext"));
        // Sent to the native window at a position, so the widget on top there gets it. Unlike
        // click(), this fails if something covers the button or it lies outside the window.
        QTest::mouseClick(rig.window->windowHandle(), Qt::LeftButton, {},
                          next->mapTo(rig.window.get(), next->rect().center()));
        QVERIFY(rig.showing(Titles[2]));
    }

    // Here the window is already at its minimum when the tour starts, so the bubble has to fit
    // from the beginning and is checked without retries.
    void aNarrowWindow()
    {
        TourRig rig;
        QVERIFY(rig.signedIn());
        rig.window->resize(rig.window->minimumSize());
        // The overlay takes the window as it is laid out when the tour starts.
        QVERIFY(rig.laidOut(rig.probe->connectButton()));
        rig.window->showWelcomeGuide();
        QVERIFY(rig.showing(Titles[0]));
        rig.click("tourNext");
        QVERIFY(rig.showing(Titles[1]));
        auto* bubble = rig.overlay()->findChild<QFrame*>(QStringLiteral("tourBubble"));
        QCOMPARE(rig.overlay()->size(), rig.window->minimumSize());
        QVERIFY(rig.overlay()->rect().adjusted(18, 18, -18, -18).contains(bubble->geometry()));
        QVERIFY(!bubble->geometry().intersects(tourTargetRect(rig.probe->connectButton(), rig.overlay())));
        rig.picture(QStringLiteral("tour-narrow"));
    }
};

// Written out instead of QTEST_MAIN because the typeface has to be set after the application
// exists and before the tests measure text. The result of qExec becomes the exit code, so a failed
// test makes the program fail.
int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    initializeTypography(app); // the program's typeface, so the bubble's texts measure as in use
    GuidedTourTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "guidedtour_test.moc"
