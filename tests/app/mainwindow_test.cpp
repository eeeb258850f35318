// The window shell: base URL, error labels, rail, tray, closing and page
// navigation.

#include "shellrig.h"

#include "deployment.h"
#include "fakeprofiles.h"
#include "navbutton.h"
#include "tunnelsandbox.h"
#include "windowwidgets.h"

#include <QCloseEvent>
#include <QFrame>
#include <QMenu>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>
#include <QGraphicsOpacityEffect>
#include <QSignalSpy>

namespace {

// Compared word for word with what the window shows, so a change of wording there has to be
// repeated here.
const QString PleaseWait = QStringLiteral("Please wait for the connection operation to finish.");
const QString CloseQuestion = QStringLiteral("Closing this window will disconnect the VPN. Close anyway?");

// Finds the timer by its object name, which Session therefore has to keep. An active timer serves
// as the sign that a stored session was taken up.
QTimer* renewTimer(Session& session)
{
    return session.findChild<QTimer*>(QStringLiteral("renewTimer"));
}

// Lets the window's queued start-up calls run.
void flushQueuedCalls()
{
    // This call is queued behind those already waiting, so once the flag is set they have had
    // their turn. A test that expects nothing to happen needs this, or it would pass simply by
    // looking too early.
    bool ran = false;
    QTimer::singleShot(0, [&ran] { ran = true; });
    QTRY_VERIFY(ran);
}

} // namespace

// ShellRig separates construction from build(), and much here depends on that gap: stored
// settings, a stored session and the tray override are put in place first, so that the window
// meets them while starting up.
class MainWindowTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // These names decide where default QSettings objects keep their values, so they are set
        // before a test writes one.
        QCoreApplication::setOrganizationName(QStringLiteral("DwexVPNTests"));
        QCoreApplication::setApplicationName(QStringLiteral("MainWindowTest"));
    }

    // An invalid QVariant means the key is absent, while QVariant(QString()) is a key that exists
    // with an empty value. Unset, empty and the two development addresses turn into the production
    // address with the flag set; the other addresses stay exactly as stored and keep their flag.
    void baseUrlRule_data()
    {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<QVariant>("production");
        QTest::addColumn<QString>("expectedUrl");
        QTest::addColumn<bool>("expectedProduction");

        const QString prod = Deployment::ProductionApiUrl;
        QTest::newRow("unset") << QVariant() << QVariant() << prod << true;
        QTest::newRow("empty") << QVariant(QString()) << QVariant(false) << prod << true;
        QTest::newRow("local development server") << QVariant("http://127.0.0.1:3000") << QVariant(false) << prod
                                                  << true;
        QTest::newRow("numeric development server") << QVariant("http://10.0.2.2:3000") << QVariant(false)
                                                    << prod << true;
        QTest::newRow("localhost is kept") << QVariant("http://localhost:3000") << QVariant(false)
                                           << QStringLiteral("http://localhost:3000") << false;
        // Shows that the match is on the exact text: the same development address with an
        // upper-case scheme is not recognised and stays.
        QTest::newRow("comparison is case-sensitive") << QVariant("HTTP://127.0.0.1:3000") << QVariant(false)
                                                      << QStringLiteral("HTTP://127.0.0.1:3000") << false;
        QTest::newRow("other port is kept") << QVariant("http://127.0.0.1:3001") << QVariant()
                                            << QStringLiteral("http://127.0.0.1:3001") << false;
        // The rule replaces known development addresses and does not judge others, so this one
        // stays in the settings with its flag. Whether a session may be restored onto such an
        // address is tested separately below.
        QTest::newRow("foreign http is kept") << QVariant("http://example.com") << QVariant(true)
                                              << QStringLiteral("http://example.com") << true;
    }

    void baseUrlRule()
    {
        QFETCH(QVariant, stored);
        QFETCH(QVariant, production);
        QFETCH(QString, expectedUrl);
        QFETCH(bool, expectedProduction);

        ShellRig rig;
        {
            // Both keys are removed first, since a value left by an earlier row would make "unset"
            // untrue. The inner block ends this settings object before the window is built and
            // reads the values.
            QSettings settings;
            settings.remove(QStringLiteral("apiUrl"));
            settings.remove(QStringLiteral("production"));
            if (stored.isValid())
                settings.setValue(QStringLiteral("apiUrl"), stored);
            if (production.isValid())
                settings.setValue(QStringLiteral("production"), production);
        }
        rig.build();
        QCOMPARE(rig.probe->apiBaseUrl(), expectedUrl);
        QSettings settings;
        QCOMPARE(settings.value(QStringLiteral("apiUrl")).toString(), expectedUrl);
        // An absent flag reads as false here. A row that stored no flag and keeps its address
        // therefore passes whether the window left the key out or wrote false.
        QCOMPARE(settings.value(QStringLiteral("production"), false).toBool(), expectedProduction);
    }

    // Follows a stored session through start-up: the window leaves the sign-in page, switches off
    // its form and asks for the account exactly once, using the stored access token.
    void storedSessionIsRestoredOntoTheLocationsPage()
    {
        ShellRig rig;
        QVERIFY(rig.buildSignedIn());
        QCOMPARE(rig.probe->pages()->currentIndex(), int(MainWindow::PageLocations));
        QVERIFY(!rig.probe->signInColumn()->isEnabled());
        QVERIFY(rig.probe->profileButton()->isEnabled());
        QCOMPARE(rig.service.count("GET", QStringLiteral("/me")), 1);
        QCOMPARE(rig.service.requests("GET", QStringLiteral("/me")).first().bearer(), QByteArray("access-1"));
    }

    void rejectedBaseUrlSuppressesTheRestore_data()
    {
        QTest::addColumn<bool>("rejected");
        QTest::newRow("accepted loopback") << false;
        QTest::newRow("rejected foreign http") << true;
    }

    void rejectedBaseUrlSuppressesTheRestore()
    {
        QFETCH(bool, rejected);
        ShellRig rig;
        // The session has to be stored before build(), because the restore happens during
        // start-up. The rejected row also sets its address beforehand, so the two rows differ in
        // nothing but that address.
        QVERIFY(rig.storeSession());
        if (rejected)
            QSettings().setValue(QStringLiteral("apiUrl"), QStringLiteral("http://192.0.2.1"));
        rig.build();
        // The restore is a queued call. Without this step the rejected row would find the timer
        // idle merely because nothing had run yet.
        flushQueuedCalls();
        // A restore takes the stored tokens at once and starts renewing them.
        QCOMPARE(renewTimer(rig.probe->session())->isActive(), !rejected);
        if (rejected)
            QCOMPARE(rig.probe->pages()->currentIndex(), 0);
    }

    // Page and label numbers agree because errorLabels() lists the labels in page order: sign-in,
    // locations, account, settings.
    void showErrorGoesToTheCurrentPage_data()
    {
        QTest::addColumn<int>("page");
        QTest::addColumn<int>("label");
        QTest::newRow("sign-in") << 0 << 0;
        QTest::newRow("locations") << 1 << 1;
        QTest::newRow("account") << 2 << 2;
        QTest::newRow("settings") << 3 << 3;
    }

    void showErrorGoesToTheCurrentPage()
    {
        QFETCH(int, page);
        QFETCH(int, label);
        ShellRig rig;
        rig.build();
        // Fetched before the error is raised, as this call also fills label slots that are still
        // null. Done afterwards, the message would have had no label to land in on such a page.
        const QList<QLabel*> labels = errorLabels(rig);
        rig.probe->pages()->setCurrentIndex(page);
        rig.window->showError(QStringLiteral("Something failed."));
        for (int i = 0; i < labels.size(); ++i) {
            QCOMPARE(labels[i]->text(), i == label ? QStringLiteral("Something failed.") : QString());
            // The window is never shown here, so plain isVisible() would be false for all four.
            // Asking relative to the parent tells whether the label itself was switched on.
            QCOMPARE(labels[i]->isVisibleTo(labels[i]->parentWidget()), i == label);
        }
    }

    void clearErrorsHidesAllFourLabels()
    {
        ShellRig rig;
        rig.build();
        const QList<QLabel*> labels = errorLabels(rig);
        for (QLabel* label : labels)
            rig.window->showInlineError(label, QStringLiteral("x"));
        // Leaves a label that is on screen without text. Clearing must hide it too, which a
        // shortcut that skips labels with empty text would miss.
        labels[1]->setText(QString()); // visible yet empty
        rig.window->clearErrors();
        for (QLabel* label : labels) {
            QVERIFY(label->text().isEmpty());
            QVERIFY(label->isHidden());
        }
        // A null label has to be tolerated. There is nothing to compare afterwards; the test
        // passes by getting past this line.
        rig.window->showInlineError(nullptr, QStringLiteral("ignored"));
    }

    // The percentage is the share of the first colour, and fractions are cut off, not rounded. A
    // quarter of 255 is 63.75, which becomes 63, or 3f in hex; half of 0 and half of 255 add up to
    // 127.5, which becomes 127. The alpha of the inputs is ignored and the result is opaque.
    void blendColorMixesEachChannel_data()
    {
        QTest::addColumn<QColor>("first");
        QTest::addColumn<QColor>("second");
        QTest::addColumn<int>("percent");
        QTest::addColumn<QColor>("expected");
        QTest::newRow("quarter white") << QColor("#ffffff") << QColor("#000000") << 25 << QColor("#3f3f3f");
        QTest::newRow("all first") << QColor("#123456") << QColor("#abcdef") << 100 << QColor("#123456");
        QTest::newRow("all second") << QColor("#123456") << QColor("#abcdef") << 0 << QColor("#abcdef");
        QTest::newRow("per channel") << QColor(200, 100, 0) << QColor(0, 50, 255) << 50 << QColor(100, 75, 127);
        QTest::newRow("alpha is opaque") << QColor(10, 10, 10, 0) << QColor(10, 10, 10, 0) << 30
                                         << QColor(10, 10, 10, 255);
    }

    void blendColorMixesEachChannel()
    {
        QFETCH(QColor, first);
        QFETCH(QColor, second);
        QFETCH(int, percent);
        QFETCH(QColor, expected);
        QCOMPARE(blendColor(first, second, percent), expected);
    }

    // Signed out, the three rail buttons refuse in different ways: the account button is disabled,
    // the connection button does nothing and stays silent, and the settings button stays on the
    // sign-in page but says why.
    void railWhileSignedOut()
    {
        ShellRig rig;
        rig.build();
        rig.window->show();
        QVERIFY(!rig.probe->accountNav()->isEnabled());
        QTest::mouseClick(rig.probe->connectionNav(), Qt::LeftButton);
        QCOMPARE(rig.probe->pages()->currentIndex(), 0);
        QVERIFY(rig.probe->signInError()->text().isEmpty());
        QTest::mouseClick(rig.probe->settingsNav(), Qt::LeftButton);
        QCOMPARE(rig.probe->pages()->currentIndex(), 0);
        QCOMPARE(rig.probe->signInError()->text(), QStringLiteral("Sign in to change settings."));
        QVERIFY(rig.probe->signInError()->isVisible());
    }

    // advancedSettings() is called from the locations page, so arriving at the settings page
    // proves that the call itself navigates.
    void railWhileSignedIn()
    {
        ShellRig rig;
        QVERIFY(rig.buildSignedIn());
        rig.window->show();
        QTest::mouseClick(rig.probe->settingsNav(), Qt::LeftButton);
        QCOMPARE(rig.probe->pages()->currentIndex(), int(MainWindow::PageSettings));
        QTest::mouseClick(rig.probe->connectionNav(), Qt::LeftButton);
        QCOMPARE(rig.probe->pages()->currentIndex(), int(MainWindow::PageLocations));
        rig.window->advancedSettings();
        QCOMPARE(rig.probe->pages()->currentIndex(), int(MainWindow::PageSettings));
    }

    void railLayout()
    {
        ShellRig rig;
        rig.build();
        QCOMPARE(rig.probe->rail()->width(), 76);
        // Two accessors for one widget: the account entry in the rail also serves as the profile
        // button, so changing one changes the other.
        QCOMPARE(rig.probe->profileButton(), rig.probe->accountNav());
        const QList<QPair<NavButton*, QString>> expected{{rig.probe->connectionNav(), QStringLiteral("Connection")},
                                                         {rig.probe->accountNav(), QStringLiteral("My account")},
                                                         {rig.probe->settingsNav(), QStringLiteral("Settings")}};
        for (const auto& [navButton, name] : expected) {
            QCOMPARE(navButton->size(), QSize(44, 44));
            QCOMPARE(navButton->toolTip(), name);
            QCOMPARE(navButton->accessibleName(), name);
        }
        QCOMPARE(rig.probe->connectionNav()->property("dwexvpnNavTab").toString(), QStringLiteral("connection"));
        QCOMPARE(rig.probe->settingsNav()->property("dwexvpnIcon").toString(), QStringLiteral("settings-2"));
        QPushButton* website = nullptr;
        // The website button is found by its accessible name. It sits in the rail but carries no
        // tab property, which sets it apart from the buttons that switch pages.
        for (QPushButton* candidate : rig.probe->rail()->findChildren<QPushButton*>()) {
            if (candidate->accessibleName() == QLatin1String("Open website"))
                website = candidate;
        }
        QVERIFY(website);
        QCOMPARE(website->toolTip(), Deployment::WebsiteDomain);
        QVERIFY(!website->property("dwexvpnNavTab").isValid());
        // Wider than 640 x 480 where a page needs it: the sign-in form beside
        // its map takes 44 + 300 + 44 + 300 px next to the 76 px rail (more
        // where this test's fonts widen another page).
        QVERIFY(rig.window->minimumSize().width() >= 764);
        QCOMPARE(rig.window->minimumSize().height(), 480);
        QCOMPARE(rig.window->windowTitle(), QStringLiteral("Dwex VPN"));
    }

    void trayFollowsItsAvailabilityAtStart_data()
    {
        QTest::addColumn<bool>("available");
        QTest::newRow("tray") << true;
        QTest::newRow("no tray") << false;
    }

    void trayFollowsItsAvailabilityAtStart()
    {
        QFETCH(bool, available);
        ShellRig rig;
        // Has to be in place before build(), since the window looks at the tray while starting.
        TrayAvailability::setOverride([available] { return available; });
        rig.build();
        QSystemTrayIcon* tray = rig.probe->trayIcon();
        // The icon object and its menu exist even without a tray; only the visibility differs.
        // Other code can therefore use the icon without first asking whether a tray is there.
        QVERIFY(tray);
        QCOMPARE(tray->isVisible(), available);
        QCOMPARE(tray->toolTip(), QStringLiteral("Dwex VPN"));
        QStringList texts;
        for (QAction* entry : tray->contextMenu()->actions())
            texts << (entry->isSeparator() ? QStringLiteral("-") : entry->text());
        // The order matters beyond looks: other tests reach "Open" as the first entry, "Quick
        // guide" at index 1 and "Quit" as the last. An entry added at either end would make them
        // trigger the wrong one.
        QCOMPARE(texts, (QStringList{"Open Dwex VPN", "Quick guide", "-", "Quit"}));
    }

    void trayOpenBringsTheWindowUp()
    {
        ShellRig rig;
        TrayAvailability::setOverride([] { return true; });
        rig.build();
        QVERIFY(!rig.window->isVisible());
        rig.probe->trayIcon()->contextMenu()->actions().first()->trigger();
        QVERIFY(rig.window->isVisible());
        // With a tray available, closing just hides the window, which gives the next steps a
        // hidden window to bring back.
        rig.window->close();
        QVERIFY(!rig.window->isVisible());
        // Context is the reason reported when the icon's menu is requested. It must not raise the
        // window, while a double click must.
        emit rig.probe->trayIcon()->activated(QSystemTrayIcon::Context);
        QVERIFY(!rig.window->isVisible());
        emit rig.probe->trayIcon()->activated(QSystemTrayIcon::DoubleClick);
        QVERIFY(rig.window->isVisible());

        // "Quick guide" brings the window up and starts the tour.
        rig.window->hide();
        QVERIFY(!rig.probe->tourPending());
        rig.probe->trayIcon()->contextMenu()->actions().at(1)->trigger();
        QVERIFY(rig.window->isVisible());
        QVERIFY(rig.probe->tourPending());
    }

    // No event loop runs here, so triggering "Quit" cannot end the test program. What can be
    // checked is the mark left for the close handling and the icon's removal; the next test covers
    // the quit itself.
    void trayQuitMarksTheQuitAndHidesTheIcon()
    {
        ShellRig rig;
        TrayAvailability::setOverride([] { return true; });
        rig.build();
        QVERIFY(rig.probe->trayIcon()->isVisible());
        rig.probe->trayIcon()->contextMenu()->actions().last()->trigger();
        QVERIFY(rig.probe->quitRequested());
        QVERIFY(!rig.probe->trayIcon()->isVisible());
    }

    void trayQuitIsRefusedWhileTheVpnIsBusy_data()
    {
        QTest::addColumn<bool>("busy");
        QTest::addColumn<bool>("shown");
        QTest::addColumn<bool>("quits");
        QTest::newRow("idle, in the tray") << false << false << true;
        QTest::newRow("idle, shown") << false << true << true;
        QTest::newRow("connecting, in the tray") << true << false << false;
        QTest::newRow("connecting, shown") << true << true << false;
    }

    void trayQuitIsRefusedWhileTheVpnIsBusy()
    {
        QFETCH(bool, busy);
        QFETCH(bool, shown);
        QFETCH(bool, quits);
        if (busy)
            SKIP_UNLESS_THE_HELPER_RUNS();

        TunnelSandbox tunnels;
        QVERIFY(tunnels.valid());
        // A long pause before READY keeps the connection attempt going for the whole time the
        // event loop below is given.
        if (busy)
            QVERIFY(tunnels.setScenario(R"({"request": [[{"sleep": 8}, {"write": "READY\n"}]]})"));
        ShellRig rig;
        FakeProfiles profiles(rig.service, QStringLiteral("d1"));
        TrayAvailability::setOverride([] { return true; });
        QVERIFY(rig.buildSignedIn());
        rig.window->show();
        if (busy) {
            rig.probe->vpn().connectVpn(QStringLiteral("srv-1"));
            QTRY_VERIFY_WITH_TIMEOUT(rig.probe->vpn().busy(), 10000);
        }
        if (!shown) {
            // With a tray, close() reports false because the window refuses to close and hides
            // instead. That is how the "in the tray" rows reach their starting state.
            QVERIFY(!rig.window->close());
            QVERIFY(!rig.window->isVisible());
        }

        // The quit acts only inside a running event loop; a refused one
        // leaves the loop to the fallback's own status.
        constexpr int NotQuit = 7;
        // Owns both timers through their context argument. When the test ends, a fallback that has
        // not fired yet is cancelled with it and cannot stop an event loop started later.
        QObject scope;
        QTimer::singleShot(0, &scope, [&rig] { rig.probe->trayIcon()->contextMenu()->actions().last()->trigger(); });
        QTimer::singleShot(1500, &scope, [] { QCoreApplication::exit(NotQuit); });
        const int status = QCoreApplication::exec();

        // Status 7 can only come from the fallback, so it means the quit was refused; another
        // status means the quit ended the loop first.
        QCOMPARE(status != NotQuit, quits);
        QCOMPARE(rig.probe->vpn().busy(), busy);
        // The icon disappears even when the quit is refused. The window then has to be visible, as
        // there would be no other way back to the program.
        QVERIFY(!rig.probe->trayIcon()->isVisible());
        if (!quits) {
            // Within reach: the next close after the operation quits.
            QVERIFY(rig.window->isVisible());
            // Waits for the slow attempt to finish. The refused quit is still remembered, so the
            // next close goes through for real instead of hiding the window in the tray.
            QTRY_VERIFY_WITH_TIMEOUT(!rig.probe->vpn().busy(), 20000);
            QVERIFY(rig.window->close());
        }
    }

    // The override captures the flag by reference, so flipping it later acts like a tray that
    // starts after the program. Closing has to ask again, show the icon and then hide, or the
    // window would vanish with no icon to reopen it.
    void trayAppearingLaterGetsItsIconAtClose()
    {
        ShellRig rig;
        bool available = false;
        TrayAvailability::setOverride([&available] { return available; });
        rig.build();
        rig.window->show();
        QVERIFY(!rig.probe->trayIcon()->isVisible());
        available = true;
        QVERIFY(!rig.window->close());
        QVERIFY(!rig.window->isVisible());
        QVERIFY(rig.probe->trayIcon()->isVisible());
    }

    // The closed column is what close() returns, visible is the state afterwards, and error is the
    // text expected on the connection page. A requested quit is refused only during a connection
    // operation; otherwise a tray turns closing into hiding. Without a tray, an idle window
    // closes, a busy one stays with a message and a running tunnel brings up the question.
    void closeRules_data()
    {
        QTest::addColumn<bool>("tray");
        QTest::addColumn<QString>("state");
        QTest::addColumn<bool>("quit");
        QTest::addColumn<int>("answer"); // QMessageBox button, Escape key as 0, -1 no box expected
        QTest::addColumn<bool>("closed");
        QTest::addColumn<bool>("visible");
        QTest::addColumn<QString>("error");

        const int none = -1;
        // Zero is free to stand for the Escape key because the real button values, such as Yes and
        // No, are not zero.
        const int escape = 0;
        QTest::newRow("quit, idle") << true << "idle" << true << none << true << false << QString();
        QTest::newRow("quit, connecting") << false << "busy" << true << none << false << true << QString();
        // A quit already asked for skips the question even though the tunnel is up; compare the
        // rows without a quit further down.
        QTest::newRow("quit, running, no tray") << false << "running" << true << none << true << false << QString();
        QTest::newRow("tray, idle") << true << "idle" << false << none << false << false << QString();
        QTest::newRow("tray, connecting") << true << "busy" << false << none << false << false << QString();
        QTest::newRow("tray, running") << true << "running" << false << none << false << false << QString();
        QTest::newRow("no tray, idle") << false << "idle" << false << none << true << false << QString();
        QTest::newRow("no tray, connecting") << false << "busy" << false << none << false << true << PleaseWait;
        QTest::newRow("no tray, running, yes") << false << "running" << false << int(QMessageBox::Yes) << true
                                               << false << QString();
        QTest::newRow("no tray, running, no") << false << "running" << false << int(QMessageBox::No) << false
                                              << true << QString();
        QTest::newRow("no tray, running, escape") << false << "running" << false << escape << false << true
                                                  << QString();
    }

    void closeRules()
    {
        QFETCH(bool, tray);
        QFETCH(QString, state);
        QFETCH(bool, quit);
        QFETCH(int, answer);
        QFETCH(bool, closed);
        QFETCH(bool, visible);
        QFETCH(QString, error);
        if (state == QLatin1String("running"))
            SKIP_UNLESS_THE_HELPER_RUNS();

        TunnelSandbox tunnels;
        QVERIFY(tunnels.valid());
        if (state == QLatin1String("busy"))
            QVERIFY(tunnels.setScenario(R"({"request": [[{"sleep": 8}, {"write": "READY\n"}]]})"));
        ShellRig rig;
        FakeProfiles profiles(rig.service, QStringLiteral("d1"));
        // Set before the window is built and kept for the whole row, so start-up and close see the
        // same answer.
        TrayAvailability::setOverride([tray] { return tray; });
        QVERIFY(rig.buildSignedIn());
        rig.window->show();
        if (state != QLatin1String("idle")) {
            rig.probe->vpn().connectVpn(QStringLiteral("srv-1"));
            if (state == QLatin1String("busy"))
                QTRY_VERIFY_WITH_TIMEOUT(rig.probe->vpn().busy(), 10000);
            else
                QTRY_VERIFY_WITH_TIMEOUT(rig.probe->vpn().running() && !rig.probe->vpn().busy(), 15000);
        }
        // The accessor gives a reference, so this writes the window's own flag. It stands in for
        // the tray's "Quit" without triggering the rest of that action.
        rig.probe->quitRequested() = quit;
        const QLabel* connectionError = errorLabels(rig).at(1);

        QString asked;
        if (answer >= 0) {
            // Arranged before close(), because the question box is modal and close() does not
            // return until it is answered. If no box appears, the recorded text stays empty and
            // the comparison further down fails.
            ShellRig::whenModal([&asked, answer](QWidget* modal) {
                auto* box = qobject_cast<QMessageBox*>(modal);
                if (!box)
                    return;
                asked = box->windowTitle() + QLatin1Char('|') + box->text();
                if (answer == 0)
                    QTest::keyClick(box, Qt::Key_Escape);
                else
                    box->button(QMessageBox::StandardButton(answer))->click();
            });
        }
        const bool wasBusy = rig.probe->vpn().busy();
        QCOMPARE(rig.window->close(), closed);
        QCOMPARE(rig.window->isVisible(), visible);
        // Neither answer nor refusal may touch an operation in progress: closing must not start
        // one, nor cut one short.
        QCOMPARE(rig.probe->vpn().busy(), wasBusy);
        if (answer >= 0)
            QCOMPARE(asked, QStringLiteral("Close Dwex VPN?|") + CloseQuestion);
        QCOMPARE(connectionError->text(), error);

        // Once the operation is over, the quit that was refused goes through.
        if (quit && state == QLatin1String("busy")) {
            QTRY_VERIFY_WITH_TIMEOUT(!rig.probe->vpn().busy(), 20000);
            QVERIFY(rig.window->close());
        }
    }

    void navigationIndicatorFollowsThePage()
    {
        ShellRig rig;
        QVERIFY(rig.buildSignedIn());
        rig.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(rig.window.get()));
        QFrame* indicator = rig.probe->navIndicator();

        // Page 0 is sign-in, which has no entry in the rail, so the marker has nothing to point
        // at.
        rig.window->updateNavigation(0);
        QVERIFY(indicator->isHidden());

        // Translates a button's corner into the rail's coordinates, which is what the marker's
        // geometry is measured in. The button's own position would be relative to its direct
        // parent and could differ.
        const auto placeOf = [&rig](QWidget* navButton) {
            return QRect(navButton->mapTo(rig.probe->rail(), QPoint(0, 0)), navButton->size());
        };
        // First shown: jumps into place.
        rig.window->updateNavigation(1);
        QVERIFY(indicator->isVisible());
        QVERIFY(!rig.probe->navIndicatorAnimation());
        QCOMPARE(indicator->geometry(), placeOf(rig.probe->connectionNav()));

        // Then glides.
        rig.window->updateNavigation(3);
        // The guarded pointer turns null when the animation is deleted, which is how the wait
        // below notices that the glide is over.
        QPointer<QPropertyAnimation> move = rig.probe->navIndicatorAnimation();
        QVERIFY(move);
        QCOMPARE(move->duration(), 230);
        QCOMPARE(move->endValue().toRect(), placeOf(rig.probe->settingsNav()));
        QTRY_VERIFY(!move);
        QCOMPARE(indicator->geometry(), placeOf(rig.probe->settingsNav()));

        // Already in place: set again without a move.
        rig.window->updateNavigation(3);
        QVERIFY(!rig.probe->navIndicatorAnimation());

        // Back to sign-in stops a running move and hides the marker.
        rig.window->updateNavigation(2);
        move = rig.probe->navIndicatorAnimation();
        QVERIFY(move);
        rig.window->updateNavigation(0);
        QVERIFY(indicator->isHidden());
        QVERIFY(!rig.probe->navIndicatorAnimation());
    }

    // The sign-in happens while the window is still hidden, before the rail has its final layout.
    // A marker placed then and not corrected on show would sit in the wrong spot.
    void indicatorIsInPlaceWhenTheSignInCameBeforeTheFirstShow()
    {
        ShellRig rig;
        QVERIFY(rig.buildSignedIn());
        QVERIFY(!rig.window->isVisible());
        rig.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(rig.window.get()));
        NavButton* connection = rig.probe->connectionNav();
        QCOMPARE(rig.probe->navIndicator()->geometry(),
                 QRect(connection->mapTo(rig.probe->rail(), QPoint(0, 0)), connection->size()));
        // Guards the comparison above: if the layout had not run, button and marker could both be
        // at the top and still agree. Being lower than one 44 px button shows that real positions
        // were compared.
        QVERIFY(rig.probe->navIndicator()->y() > 44);
    }

    void pageTransitionFadesAPictureOfTheOldPage()
    {
        ShellRig rig;
        QVERIFY(rig.buildSignedIn());
        rig.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(rig.window.get()));
        QStackedWidget* pages = rig.probe->pages();
        // Counts actual page changes, so that animation and navigation can be checked apart from
        // each other.
        QSignalSpy changes(pages, &QStackedWidget::currentChanged);

        // Asking for the page already shown must do nothing at all: no picture and no change
        // signal.
        rig.window->transitionToPage(pages->currentIndex());
        QVERIFY(!rig.probe->pageSnapshot());
        QCOMPARE(changes.size(), 0);

        rig.window->transitionToPage(MainWindow::PageSettings);
        QCOMPARE(pages->currentIndex(), int(MainWindow::PageSettings));
        QPointer<QLabel> first = rig.probe->pageSnapshot();
        QVERIFY(first);
        QCOMPARE(first->parentWidget(), static_cast<QWidget*>(pages));
        // The picture covers the whole stack. The new page is already current underneath, so the
        // fade only reveals it.
        QCOMPARE(first->geometry(), pages->rect());
        QVERIFY(first->graphicsEffect());

        // A second change within the fade drops the first picture at once.
        rig.window->transitionToPage(MainWindow::PageAccount);
        QVERIFY(!first);
        QPointer<QLabel> second = rig.probe->pageSnapshot();
        QVERIFY(second);
        // The picture fades from 1 to 0 over 360 ms on an out-cubic curve
        // while it drifts 32 px left: read both at points of the timeline.
        auto* group = second->findChild<QParallelAnimationGroup*>();
        const auto* fade = qobject_cast<QGraphicsOpacityEffect*>(second->graphicsEffect());
        QVERIFY(group && fade);
        QCOMPARE(group->duration(), 360);
        // Paused so that each point can be set by hand; otherwise the running clock would move the
        // values between setting and reading them.
        group->pause();
        const QEasingCurve outCubic(QEasingCurve::OutCubic);
        // Stops at 359 because reaching 360 would finish the animation, and the picture is deleted
        // at its end. Halfway, at 180 ms, the curve stands at 1 - 0.5 cubed = 0.875, so opacity is
        // 0.125 and the picture is 28 px to the left.
        for (int ms : {0, 60, 120, 180, 240, 300, 359}) {
            group->setCurrentTime(ms);
            const qreal eased = outCubic.valueForProgress(ms / 360.0);
            QVERIFY2(std::abs(fade->opacity() - (1.0 - eased)) < 0.001,
                     qPrintable(QStringLiteral("%1 ms: opacity %2").arg(ms).arg(fade->opacity())));
            // Widget positions are whole pixels while the curve is not, hence the tolerance of one
            // pixel.
            QVERIFY(std::abs(second->x() + 32 * eased) <= 1.0);
        }
        group->resume();
        QTRY_VERIFY_WITH_TIMEOUT(!second, 5000);
        // The two changes are to settings and to account. The call for the current page added
        // none, and the end of the fade does not count as one.
        QCOMPARE(changes.size(), 2);

        // Hidden in the tray, or under a theme reveal: instant.
        rig.window->hide();
        rig.window->transitionToPage(MainWindow::PageLocations);
        QVERIFY(!rig.probe->pageSnapshot());
        QCOMPARE(pages->currentIndex(), int(MainWindow::PageLocations));
        rig.window->show();
        // Stands in for the cover that lies over the window during a theme change. While it
        // exists, the page has to switch without a picture of its own.
        QPointer<QWidget> cover = new QWidget(rig.window.get());
        rig.probe->themeRevealCover() = cover;
        rig.window->transitionToPage(MainWindow::PageSettings);
        QVERIFY(!rig.probe->pageSnapshot());
        QCOMPARE(pages->currentIndex(), int(MainWindow::PageSettings));
        delete cover.data();
    }

private:
    // The four error labels; those of pages another part builds are stood in
    // for when that page has none yet.
    static QList<QLabel*> errorLabels(ShellRig& rig)
    {
        QList<QLabel*> labels;
        for (QLabel** slot : {&rig.probe->signInError(), &rig.probe->connectionError(), &rig.probe->accountError(),
                              &rig.probe->settingsError()}) {
            if (!*slot) {
                *slot = new QLabel(rig.window.get());
                (*slot)->hide();
            }
            labels << *slot;
        }
        return labels;
    }
};

ROOT_AWARE_MAIN(MainWindowTest)
#include "mainwindow_test.moc"
