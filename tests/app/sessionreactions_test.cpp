// How the window follows the session and the tunnel: the Connect button's
// ladder, the connected time and the sign-in and sign-out notices.

#include "shellrig.h"

#include "connectiontexts.h"
#include "fakeprofiles.h"
#include "navbutton.h"
#include "tunnelsandbox.h"

#include <QElapsedTimer>
#include <QVBoxLayout>

namespace {

// The connection card's widgets when the locations page has none of its own
// yet: a card holding the button and the time label, watched by the window.
void ensureConnectionCard(ShellRig& rig)
{
    // The probe hands out the window's own pointers by reference, so assigning here installs the
    // widgets in the window. Existing ones are left alone. The card is a child of the window and
    // is deleted with it.
    if (!rig.probe->connectButton()) {
        auto* card = new QWidget(rig.window.get());
        auto* layout = new QVBoxLayout(card);
        rig.probe->connectButton() = new QPushButton(QStringLiteral("Connect"), card);
        layout->addWidget(rig.probe->connectButton());
        layout->addStretch();
        rig.probe->durationLabel() = new QLabel(card);
        rig.probe->durationLabel()->hide();
        // Through this filter the window learns that the card was resized and can put the time
        // label back under the button.
        card->installEventFilter(rig.window.get());
        card->resize(300, 200);
    }
    // Tested apart from the button, as either may exist without the other. The timer is only
    // prepared here; it is expected to be active while a tunnel runs and stopped afterwards.
    if (!rig.probe->durationTimer()) {
        rig.probe->durationTimer() = new QTimer(rig.window.get());
        rig.probe->durationTimer()->setInterval(1000);
        QObject::connect(rig.probe->durationTimer(), &QTimer::timeout, rig.window.get(),
                         &MainWindow::updateConnectionDuration);
    }
    // Brings the new widgets to the current state, which they could not receive before they
    // existed.
    rig.window->updateConnection();
}

} // namespace

// The two table-driven tests call plain text functions and need no window. The others build one
// and drive it with a tunnel or with the session's changed signal.
class SessionReactionsTest : public QObject
{
    Q_OBJECT

private slots:
    // Gives the run its own place for default QSettings, before any window is built.
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("DwexVPNTests"));
        QCoreApplication::setApplicationName(QStringLiteral("SessionReactionsTest"));
    }

    // The flags are tried in the order of the columns and the first that applies decides. In
    // "switching" three flags are set, yet busy comes before the pending switch and the text is
    // "Connecting…"; with all four set, disconnecting wins.
    void connectButtonLadder_data()
    {
        QTest::addColumn<bool>("disconnecting");
        QTest::addColumn<bool>("busy");
        QTest::addColumn<bool>("switchPending");
        QTest::addColumn<bool>("running");
        QTest::addColumn<QString>("text");
        QTest::newRow("idle") << false << false << false << false << "Connect";
        QTest::newRow("running") << false << false << false << true << "Disconnect";
        QTest::newRow("switch pending") << false << false << true << true << "Switch server";
        QTest::newRow("connecting") << false << true << false << false << "Connecting\u2026";
        QTest::newRow("switching") << false << true << true << true << "Connecting\u2026";
        QTest::newRow("disconnecting") << true << true << false << true << "Disconnecting\u2026";
        QTest::newRow("disconnecting wins") << true << true << true << true << "Disconnecting\u2026";
    }

    void connectButtonLadder()
    {
        QFETCH(bool, disconnecting);
        QFETCH(bool, busy);
        QFETCH(bool, switchPending);
        QFETCH(bool, running);
        QFETCH(QString, text);
        QCOMPARE(connectButtonText(disconnecting, busy, switchPending, running), text);
    }

    // Below 3600 seconds the text is minutes and seconds, below 86400 hours and minutes, and from
    // there days and hours. The rows sit on both sides of each limit. Smaller units are cut off,
    // not rounded: 86399 is still 23h 59m, and 36300, ten hours and 300 seconds, is 10h 05m.
    void durationFormats_data()
    {
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("0 s") << qint64(0) << "Connected \u00b7 00:00";
        QTest::newRow("61 s") << qint64(61) << "Connected \u00b7 01:01";
        QTest::newRow("3599 s") << qint64(3599) << "Connected \u00b7 59:59";
        QTest::newRow("3600 s") << qint64(3600) << "Connected \u00b7 1h 00m";
        QTest::newRow("10 h 5 m") << qint64(36300) << "Connected \u00b7 10h 05m";
        QTest::newRow("86399 s") << qint64(86399) << "Connected \u00b7 23h 59m";
        QTest::newRow("86400 s") << qint64(86400) << "Connected \u00b7 1d 0h";
        QTest::newRow("1 d 1 h 1 s") << qint64(90001) << "Connected \u00b7 1d 1h";
        // The sum is 1119659 seconds; the last 59 must not show or push the hours to 24.
        QTest::newRow("12 d 23 h") << qint64(12 * 86400 + 23 * 3600 + 59) << "Connected \u00b7 12d 23h";
    }

    void durationFormats()
    {
        QFETCH(qint64, seconds);
        QFETCH(QString, text);
        QCOMPARE(connectedDurationText(seconds), text);
    }

    // One tunnel is taken from idle through running back to idle. Each step builds on the state
    // the one before left, so their order matters.
    void runningTunnelDrivesTheCard()
    {
        SKIP_UNLESS_THE_HELPER_RUNS();
        TunnelSandbox tunnels;
        QVERIFY(tunnels.valid());
        ShellRig rig;
        FakeProfiles profiles(rig.service, QStringLiteral("d1"));
        QVERIFY(rig.buildSignedIn());
        rig.window->show();
        // Has to come before the pointers below are read, since it may be what creates the
        // widgets.
        ensureConnectionCard(rig);
        QPushButton* connect = rig.probe->connectButton();
        QLabel* duration = rig.probe->durationLabel();
        QCOMPARE(connect->text(), QStringLiteral("Connect"));
        QVERIFY(connect->isEnabled());
        // isHidden() reads the label's own state. isVisible() would also depend on the card, which
        // the helper creates without showing it.
        QVERIFY(duration->isHidden());

        // Selecting the server that is then connected keeps a switch from being pending, so the
        // button can read "Disconnect".
        rig.probe->selectedServerId() = QStringLiteral("srv-1");
        rig.probe->vpn().connectVpn(QStringLiteral("srv-1"));
        QTRY_VERIFY_WITH_TIMEOUT(rig.probe->vpn().running() && !rig.probe->vpn().busy(), 15000);
        QCOMPARE(connect->text(), QStringLiteral("Disconnect"));
        QVERIFY(connect->isEnabled());
        QVERIFY(!duration->isHidden());
        // The prefix accepts the first ten seconds, 00:00 to 00:09, so a slow start does not fail
        // the check.
        QVERIFY(duration->text().startsWith(QStringLiteral("Connected \u00b7 00:0")));
        QVERIFY(rig.probe->durationTimer()->isActive());
        // The label belongs at the button's left edge, 3 pixels under its height. With a button 30
        // high at (9, 9) that is (9, 42) in the card.
        const QPoint below = connect->mapTo(duration->parentWidget(), QPoint(0, connect->height() + 3));
        QCOMPARE(duration->pos(), below);

        // The label follows the button when the card is laid out anew.
        duration->move(0, 0);
        // The label was moved to the corner first, so only a new placement can bring it back. The
        // expected position is worked out again on each retry, because the button may move as
        // well.
        duration->parentWidget()->resize(duration->parentWidget()->size() + QSize(40, 40));
        QTRY_COMPARE(duration->pos(), connect->mapTo(duration->parentWidget(), QPoint(0, connect->height() + 3)));

        // Nothing that would change the account goes out while the tunnel runs.
        QLabel* connectionError = rig.probe->connectionError();
        QVERIFY(connectionError);
        // Three ways to change the account are tried in turn. Logging out and authRequest() report
        // on the connection error label, the Google sign-in on the one of the sign-in page.
        rig.window->logout();
        QCOMPARE(connectionError->text(), QStringLiteral("Disconnect the VPN first."));
        rig.window->startGoogleSignIn();
        QCOMPARE(rig.probe->signInError()->text(), QStringLiteral("Disconnect the previous account's VPN first."));
        QVERIFY(!rig.probe->google().active());
        // With both fields filled, missing input cannot be the reason for the refusal.
        rig.probe->emailEdit()->setText(QStringLiteral("other@example.com"));
        rig.probe->passwordEdit()->setText(QStringLiteral("secret"));
        rig.window->authRequest(QStringLiteral("/auth/login"), {}, QString(), true);
        QCOMPARE(connectionError->text(), QStringLiteral("Disconnect the previous account's VPN first."));
        // The refusal has to come before anything is sent, so the service must have seen neither
        // request.
        QCOMPARE(rig.service.count("POST", QStringLiteral("/auth/logout")), 0);
        QCOMPARE(rig.service.count("POST", QStringLiteral("/auth/login")), 0);
        rig.window->clearErrors();

        // The tunnel still runs on srv-1, so another selection means a switch is pending. The id
        // is written directly, which is why updateConnection() is called by hand.
        rig.probe->selectedServerId() = QStringLiteral("srv-2");
        rig.window->updateConnection();
        QCOMPARE(connect->text(), QStringLiteral("Switch server"));
        // An empty selection is not a pending switch: the button goes back to stopping the tunnel.
        rig.probe->selectedServerId().clear();
        rig.window->updateConnection();
        QCOMPARE(connect->text(), QStringLiteral("Disconnect"));

        // The end of the tunnel must hide the label, empty it and stop the timer, or an old time
        // could show up at the next connection.
        rig.probe->vpn().disconnectVpn();
        QTRY_VERIFY_WITH_TIMEOUT(!rig.probe->vpn().running() && !rig.probe->vpn().busy(), 15000);
        QCOMPARE(connect->text(), QStringLiteral("Connect"));
        QVERIFY(duration->isHidden());
        QVERIFY(duration->text().isEmpty());
        QVERIFY(!rig.probe->durationTimer()->isActive());
    }

    void signInNoticesAreHandledOnce()
    {
        ShellRig rig;
        QVERIFY(rig.buildSignedIn());
        // The epoch tells one session from the next: it stays the same on a repeated sign-in
        // notice and goes up on a sign-out.
        const quint64 epoch = rig.probe->sessionEpoch();
        QVERIFY(rig.probe->signedInShown());
        // Leftovers of a sign-in, a pending device and an old error, which even a repeated notice
        // has to clear away.
        rig.probe->pendingGoogleDevice() = QJsonObject{{"x", 1}};
        QLabel* error = rig.probe->signInError();
        rig.window->showInlineError(error, QStringLiteral("stale"));

        // Emitting the signal directly repeats the notice without changing the session itself.
        emit rig.probe->session().changed(true);
        QCOMPARE(rig.probe->sessionEpoch(), epoch);
        QVERIFY(rig.probe->pendingGoogleDevice().isEmpty());
        QVERIFY(error->isHidden());
        QCOMPARE(rig.probe->pages()->currentIndex(), int(MainWindow::PageLocations));

        // Two sign-outs follow each other, the bare signal and then clear(). Both count, which
        // gives epoch + 2, and the window must end up on a usable sign-in page with no server
        // selected.
        emit rig.probe->session().changed(false);
        rig.probe->session().clear();
        QCOMPARE(rig.probe->sessionEpoch(), epoch + 2);
        QVERIFY(!rig.probe->signedInShown());
        QCOMPARE(rig.probe->pages()->currentIndex(), int(MainWindow::PageSignIn));
        QVERIFY(rig.probe->signInColumn()->isEnabled());
        QVERIFY(!rig.probe->profileButton()->isEnabled());
        QVERIFY(rig.probe->selectedServerId().isEmpty());
    }

    void pendingTourStartsAfterTheNextSignIn()
    {
        ShellRig rig;
        QVERIFY(rig.buildSignedIn());
        rig.window->show();
        rig.probe->tourPending() = true;
        // A sign-out must leave the mark alone, so that it is still there for the next sign-in.
        emit rig.probe->session().changed(false);
        QVERIFY(rig.probe->tourPending());

        // Started before the signal, so the measured time includes the whole delay. The mark is
        // still set right after the sign-in, and the tour may take it no sooner than 400 ms later.
        QElapsedTimer clock;
        clock.start();
        emit rig.probe->session().changed(true);
        QVERIFY(rig.probe->tourPending());
        // The tour takes the pending mark when it starts.
        QTRY_VERIFY_WITH_TIMEOUT(!rig.probe->tourPending(), 5000);
        QVERIFY(clock.elapsed() >= 400);
    }
};

ROOT_AWARE_MAIN(SessionReactionsTest)
#include "sessionreactions_test.moc"
