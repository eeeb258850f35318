/*
 * Drives the locations page of the real main window against a fake web service, and for the tunnel
 * tests against a sandboxed helper as well, then reads the widgets back through a probe.
 * LocationsRig joins the pieces: the service serves a three-server catalogue, created profiles
 * point at loopback endpoints derived from the server ids, and the helper answers from scripts the
 * tests set. A tunnel test signs in, chooses a server, presses the connect button and waits until
 * the controller is running and no longer busy. It then checks both the card's texts and the
 * requests that reached the service and the helper. Scripts have to be set before the connect they
 * are meant to shape.
 */
#include "fakeprofiles.h"
#include "tunnelsandbox.h"
#include "windowrig.h"

#include "contentcard.h"
#include "refreshbutton.h"
#include "serverlist.h"
#include "trafficwidget.h"
#include "worldmap.h"

#include <QApplication>
#include <QDir>
#include <QFrame>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QStackedWidget>
#include <QTimer>
#include <QTreeWidgetItemIterator>
#include <QtTest>

namespace {

// Endpoints are address literals, so nothing is ever looked up by name.
QString endpointOf(const QString& id)
{
    return QStringLiteral("127.0.0.%1:443").arg(10 + id.mid(4).toInt());
}

QJsonObject catalogueServer(const QString& id, const QString& name, const QString& code, const QString& city)
{
    return {{"id", id}, {"name", name}, {"endpoint", endpointOf(id)}, {"countryCode", code}, {"city", city}};
}

// Tests rely on these exact entries: the row test expects three servers and the title "Japan" for
// srv-3, and the automatic pick must be one of the three ids. A change here has to be carried into
// those checks.
QJsonArray catalogue()
{
    return {catalogueServer("srv-1", "Amsterdam 1", "NL", "Amsterdam"),
            catalogueServer("srv-2", "Frankfurt 1", "DE", "Frankfurt"),
            catalogueServer("srv-3", "Tokyo 1", "JP", "Tokyo")};
}

// Saves a picture of a widget when DWEX_PICTURE_DIR names a folder, for a
// person to look at.
void keepPicture(QWidget* widget, const QString& name)
{
    // An unset variable reads as an empty string, so ordinary runs write nothing. The result of
    // save() is ignored: a folder that does not exist costs the picture but does not fail the
    // test.
    const QString folder = qEnvironmentVariable("DWEX_PICTURE_DIR");
    if (!folder.isEmpty())
        widget->grab().save(QDir(folder).filePath(name + QStringLiteral(".png")));
}

// A signed-in window on the fake service, whose profiles route and tunnel
// helper are the loopback stand-ins.
struct LocationsRig
{
    // Members are built in this order and destroyed in reverse. The sandbox comes first so that it
    // outlives the window; profiles and probe both refer into rig, so they have to follow it.
    // Construction leaves the window signed out, and tests that need a session call
    // rig.rig.signIn() themselves.
    TunnelSandbox tunnels;
    WindowRig rig;
    FakeProfiles profiles{rig.service, QStringLiteral("dev-1")};
    MainWindowProbe& probe = *rig.probe;

    LocationsRig()
    {
        rig.service.always("GET", "/servers", FakeReply::json(200, QJsonObject{{"data", catalogue()}}));
        // Profiles connect to the endpoint the catalogue gives for their server.
        profiles.shapeCreated([](QJsonObject& profile) {
            const QString server = profile.value("serverId").toString();
            QString uri = FakeProfiles::linkFor(server);
            uri.replace(server + QStringLiteral(".example.com:443"), endpointOf(server));
            profile.insert("connection", QJsonObject{{"uri", uri}});
        });
    }

    void show()
    {
        rig.window->resize(1180, 780);
        rig.window->show();
        // A failing QVERIFY returns from this helper alone. The failure is recorded, but the
        // calling test carries on with its next line.
        QVERIFY(QTest::qWaitForWindowExposed(rig.window.get()));
    }

    VpnController& vpn() { return probe.vpn(); }
    QPushButton* connectButton() { return probe.connectButton(); }

    // Selected without the catalogue's own selection path: the handler only
    // reads the id.
    void choose(const QString& id) { probe.selectedServerId() = id; }

    // Server ids of the profile creations, in the order the service lists its requests. Tests
    // compare the whole list to prove that nothing was posted, or that a double click posted once.
    QStringList postedServers() const
    {
        QStringList ids;
        for (const FakeRequest& request : rig.service.requests("POST", "/vpn-profiles"))
            ids << request.json().value("serverId").toString();
        return ids;
    }

    // Calls the handler directly instead of clicking, and waits up to 20 seconds for a settled
    // tunnel; false means it never settled. Meant for an idle rig: with a tunnel already up on the
    // same server, the handler would disconnect instead.
    bool connectTo(const QString& id)
    {
        choose(id);
        probe.connectOrDisconnect();
        return QTest::qWaitFor([this] { return vpn().running() && !vpn().busy(); }, 20000);
    }
};

// Searches the whole subtree below root, not just direct children. The result is null when no
// widget has both the name and the type T, so callers verify it before use.
template <typename T>
T* named(QWidget* root, const QString& name)
{
    return root->findChild<T*>(name);
}

}  // namespace

class LocationsPageTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // QSettings objects made without arguments take their storage place from these two names.
        // They are set before the first window exists, which keeps the tests' theme and other
        // values apart from those stored under other names.
        QCoreApplication::setOrganizationName("DwexVPNTests");
        QCoreApplication::setApplicationName("LocationsPageTest");
        // The window looks up its own place at start: keep that on a closed
        // loopback port.
        qputenv("DWEX_TEST_GEOLOCATION_URL", "http://127.0.0.1:1/");
    }

    // Checks the page as it stands before anyone signs in. Object names are compared along with
    // texts and sizes because lookups such as named() find widgets by them, so renaming one breaks
    // more than its appearance.
    void buildsThePage()
    {
        WindowRig rig;
        MainWindowProbe& probe = *rig.probe;
        QWidget* page = probe.pages()->widget(MainWindow::PageLocations);
        QVERIFY(page);
        QCOMPARE(probe.locationCount()->text(), QString("0"));
        QCOMPARE(probe.locationCount()->size(), QSize(28, 28));
        QCOMPARE(probe.searchEdit()->objectName(), QString("serverSearch"));
        QCOMPARE(probe.searchEdit()->placeholderText(), QString("Search locations"));
        QVERIFY(probe.searchEdit()->isClearButtonEnabled());
        QCOMPARE(probe.serverRefreshButton()->toolTip(), QString("Refresh servers"));
        QCOMPARE(probe.serverRefreshButton()->accessibleName(), QString("Refresh servers"));
        QCOMPARE(probe.serverRefreshButton()->size(), QSize(28, 28));
        QCOMPARE(probe.serverTree()->objectName(), QString("tourLocations"));
        QVERIFY(probe.serverTree()->isHeaderHidden());
        QCOMPARE(probe.serverTree()->indentation(), 0);
        QCOMPARE(probe.themeToggleButton()->objectName(), QString("themeToggle"));
        QCOMPARE(probe.themeToggleButton()->size(), QSize(36, 36));
        QCOMPARE(probe.trafficWidget()->objectName(), QString("trafficChart"));
        QVERIFY(probe.connectionError()->text().isEmpty());
        // The window is not shown in this test, so isVisible() would be false for its children
        // whatever their state. isHidden() reads the widget's own flag and still tells a hidden
        // label from one that is waiting for its parent.
        QVERIFY(probe.connectionError()->isHidden());
        QCOMPARE(probe.connectionStatusLabel()->text(), QString("Not connected"));
        QCOMPARE(probe.connectionTitle()->text(), QString("Quick connect"));
        QCOMPARE(probe.connectionSubtitle()->text(), QString("Automatic server selection"));
        QCOMPARE(probe.connectionHint()->text(), QString("Choose a location or let us pick a server"));
        QCOMPARE(probe.connectButton()->objectName(), QString("primary"));
        QCOMPARE(probe.connectButton()->text(), QString("Connect"));
        QCOMPARE(probe.connectButton()->size(), QSize(164, 44));
        QCOMPARE(probe.connectButton()->toolTip(), QString("Linux will ask for permission to manage the VPN tunnel"));
        QVERIFY(probe.durationLabel()->isHidden());
        QVERIFY(probe.durationLabel()->testAttribute(Qt::WA_TransparentForMouseEvents));
        QCOMPARE(probe.durationTimer()->interval(), 1000);
        QVERIFY(!probe.durationTimer()->isActive());

        // The card is reached through the duration label's parent. The cast gives null if the
        // label ever moves into another kind of widget, and the QVERIFY then stops the test before
        // the pointer is used.
        auto* card = dynamic_cast<ContentCard*>(probe.durationLabel()->parentWidget());
        QVERIFY(card);
        QCOMPARE(card->objectName(), QString("connectionCard"));
        QCOMPARE(card->maximumWidth(), 620);
        QVERIFY(card->isAncestorOf(probe.connectButton()));
        QCOMPARE(probe.connectionStatusLabel()->textFormat(), Qt::PlainText);
        QVERIFY(!probe.connectionStatusLabel()->wordWrap());
        QVERIFY(named<QFrame>(page, "searchField"));
        QVERIFY(named<QWidget>(page, "sidebar"));
        QCOMPARE(named<QWidget>(page, "sidebar")->width(), 304);
    }

    // In a wide window the card must stop at its 620 px maximum and the chart must match it; in a
    // narrow one the card has to shrink rather than run out of its area. The widths are polled
    // where a resize needs the event loop to settle the layout.
    void cardAndChartStayWithinTheirWidth()
    {
        WindowRig rig;
        MainWindowProbe& probe = *rig.probe;
        probe.pages()->setCurrentIndex(MainWindow::PageLocations);
        rig.window->resize(1400, 800);
        rig.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(rig.window.get()));
        probe.trafficWidget()->preview();
        QWidget* card = probe.durationLabel()->parentWidget();
        QTRY_COMPARE(card->width(), 620);
        QCOMPARE(probe.trafficWidget()->width(), 620);
        rig.window->resize(640, 600);
        QTRY_VERIFY(card->width() < 620);
        // QRect::right() is x + width - 1, the last column inside the rectangle. A card that just
        // fits a 500 px area ends at 499, so the strict comparison accepts it and rejects one
        // pixel more.
        QVERIFY(card->geometry().right() < probe.locationsMap()->parentWidget()->width());
    }

    void connectHandler_data()
    {
        // An empty connectedTo means the row starts idle, and an empty selected means no server is
        // chosen. The outcome is either "disconnect" or "connect " followed by the expected server
        // id, which the test cuts out again.
        QTest::addColumn<QString>("connectedTo");
        QTest::addColumn<QString>("selected");
        QTest::addColumn<QString>("outcome");
        QTest::newRow("idle, server chosen: connects to it") << "" << "srv-2" << "connect srv-2";
        QTest::newRow("connected, same server chosen: disconnects") << "srv-1" << "srv-1" << "disconnect";
        QTest::newRow("connected, nothing chosen: disconnects") << "srv-1" << "" << "disconnect";
        QTest::newRow("connected, another server chosen: switches") << "srv-1" << "srv-3" << "connect srv-3";
    }

    void connectHandler()
    {
        SKIP_UNLESS_THE_HELPER_RUNS();
        QFETCH(QString, connectedTo);
        QFETCH(QString, selected);
        QFETCH(QString, outcome);
        LocationsRig rig;
        QVERIFY(rig.tunnels.valid());
        QVERIFY(rig.rig.signIn());
        if (!connectedTo.isEmpty())
            QVERIFY(rig.connectTo(connectedTo));
        // Taken after the optional first connect, so the later comparison sees just what the click
        // itself caused.
        const int helperRequests = rig.tunnels.helperRequests().size();

        rig.choose(selected);
        // Plants an old failure so that the connect rows can show that a new attempt clears it.
        rig.rig.window->showInlineError(rig.probe.connectionError(), "An earlier failure");
        QVERIFY(rig.connectButton()->isEnabled());
        rig.connectButton()->click();

        if (outcome == "disconnect") {
            QTRY_VERIFY_WITH_TIMEOUT(!rig.vpn().running() && !rig.vpn().busy(), 20000);
            // Disconnecting must not ask the helper for another tunnel, so the request count stays
            // put. The stop shows up among the helper's lines instead.
            QCOMPARE(rig.tunnels.helperRequests().size(), helperRequests);
            QVERIFY(rig.tunnels.helperLines().contains("stop"));
            QCOMPARE(rig.connectButton()->text(), QString("Connect"));
            return;
        }
        // Skips the eight characters of "connect ", so "connect srv-3" leaves "srv-3".
        const QString target = outcome.mid(8);
        QVERIFY(rig.probe.connectionError()->isHidden()); // cleared first
        QVERIFY(rig.probe.connectionError()->text().isEmpty());
        // The server id belongs in the condition because of the switching row: the old tunnel to
        // srv-1 can already satisfy running and not busy, and without the id the wait could end
        // before the switch took place.
        QTRY_VERIFY_WITH_TIMEOUT(rig.vpn().running() && !rig.vpn().busy() && rig.vpn().profileServerId() == target,
                                 20000);
        QCOMPARE(rig.postedServers().last(), target);
        QCOMPARE(rig.connectButton()->text(), QString("Disconnect"));
    }

    // Covers the two states in which a press must be ignored. The signed-out half also calls the
    // handler directly, since click() on a disabled button does nothing and would not show that
    // the handler has a guard of its own.
    void connectDoesNothingWhileSignedOutOrBusy()
    {
        SKIP_UNLESS_THE_HELPER_RUNS();
        LocationsRig rig;
        QVERIFY(!rig.connectButton()->isEnabled());
        rig.choose("srv-1");
        rig.connectButton()->click();
        rig.probe.connectOrDisconnect(); // even reached directly, nothing starts
        // Gives work started by mistake time to surface; checking at once could pass before a
        // queued request had been sent.
        QTest::qWait(200);
        QVERIFY(!rig.vpn().busy());
        QCOMPARE(rig.postedServers(), QStringList());

        // The scripted pause before READY keeps the connection attempt open long enough to see the
        // busy state and click a second time during it.
        QVERIFY(rig.tunnels.setScenario(R"({"request": [[{"sleep": 1.5}, {"write": "READY\n"}]]})"));
        QVERIFY(rig.rig.signIn());
        rig.choose("srv-1");
        rig.connectButton()->click();
        QTRY_VERIFY(rig.vpn().busy());
        QVERIFY(!rig.connectButton()->isEnabled());
        rig.connectButton()->click();
        QTRY_VERIFY_WITH_TIMEOUT(rig.vpn().running() && !rig.vpn().busy(), 20000);
        // Both clicks together must lead to one profile and one helper request; a second entry in
        // either would mean the click during the attempt got through.
        QCOMPARE(rig.postedServers(), QStringList{"srv-1"});
        QCOMPARE(rig.tunnels.helperRequests().size(), 1);
    }

    void cardFollowsTheTunnel_data()
    {
        QTest::addColumn<QString>("theme");
        QTest::newRow("dark") << "dark";
        QTest::newRow("light") << "light";
    }

    // Walks one window through idle, connecting, connected, another server chosen, disconnecting
    // and idle again, checking the card at each stop. It runs in both themes because the pictures
    // are worth comparing; the checks themselves are the same.
    void cardFollowsTheTunnel()
    {
        SKIP_UNLESS_THE_HELPER_RUNS();
        QFETCH(QString, theme);
        LocationsRig rig;
        QSettings().setValue("theme", theme);
        rig.rig.window->applyTheme();
        rig.show();
        // Start and stop are both slowed down, since "Connecting" and "Disconnecting" would
        // otherwise pass too quickly to be read reliably.
        QVERIFY(rig.tunnels.setScenario(R"({"request": [[{"sleep": 1.0}, {"write": "READY\n"}]],)"
                                        R"( "stop": [[{"sleep": 1.0}, {"write": "STOPPED\n"}]]})"));
        QVERIFY(rig.rig.signIn());
        QCOMPARE(rig.connectButton()->text(), QString("Connect"));
        QVERIFY(rig.connectButton()->isEnabled());
        QVERIFY(rig.probe.trafficWidget()->isHidden());
        // Waits for the page change and for the fading picture of the old page to be gone, as the
        // saved picture would otherwise show both pages mixed.
        QTRY_VERIFY(rig.probe.pages()->currentIndex() == MainWindow::PageLocations && !rig.probe.pageSnapshot());
        rig.rig.window->selectServer("srv-1");
        keepPicture(rig.rig.window.get(), "locations-signed-in-" + theme);

        rig.choose("srv-1");
        rig.connectButton()->click();
        QTRY_VERIFY(rig.vpn().busy());
        QCOMPARE(rig.connectButton()->text(), QString("Connecting\u2026"));
        QVERIFY(!rig.connectButton()->isEnabled());
        keepPicture(rig.rig.window.get(), "locations-connecting-" + theme);

        QTRY_VERIFY_WITH_TIMEOUT(rig.vpn().running() && !rig.vpn().busy(), 20000);
        QCOMPARE(rig.connectButton()->text(), QString("Disconnect"));
        QVERIFY(rig.connectButton()->isEnabled());
        QVERIFY(rig.probe.trafficWidget()->isVisible());
        QVERIFY(rig.probe.durationLabel()->isVisible());
        // The last digit is left open because the clock is already running: a text starting
        // "00:00" or "00:07" passes alike.
        QVERIFY(rig.probe.durationLabel()->text().startsWith(QString("Connected \u00b7 00:0")));
        QVERIFY(rig.probe.durationTimer()->isActive());
        rig.probe.trafficWidget()->preview();
        keepPicture(rig.rig.window.get(), "locations-connected-" + theme);

        rig.choose("srv-2");
        // choose() writes the id without telling the window, so the card has to be refreshed by
        // hand before its button text can change.
        rig.rig.window->updateConnection();
        QCOMPARE(rig.connectButton()->text(), QString("Switch server"));
        // Puts the connected server back. With srv-2 still chosen, the click below would switch
        // servers instead of disconnecting.
        rig.choose("srv-1");
        rig.rig.window->updateConnection();

        rig.connectButton()->click();
        QTRY_VERIFY(rig.vpn().disconnecting());
        QCOMPARE(rig.connectButton()->text(), QString("Disconnecting\u2026"));
        QVERIFY(!rig.connectButton()->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(!rig.vpn().running() && !rig.vpn().busy(), 20000);
        QCOMPARE(rig.connectButton()->text(), QString("Connect"));
        QVERIFY(rig.probe.trafficWidget()->isHidden());
        QVERIFY(rig.probe.durationLabel()->isHidden());
    }

    void themeToggleReadsTheStoredTheme()
    {
        WindowRig rig;
        // Written after the window was built, so the toggle passes only if it reads the stored
        // value at the click and not one remembered from start-up.
        QSettings().setValue("theme", "light");
        rig.probe->themeToggleButton()->click();
        QTRY_COMPARE(QSettings().value("theme").toString(), QString("dark"));
        QSettings().setValue("theme", "something else"); // counts as dark
        rig.probe->themeToggleButton()->click();
        QTRY_COMPARE(QSettings().value("theme").toString(), QString("light"));
    }

    void refreshLoadsTheCatalogueAgain()
    {
        LocationsRig rig;
        QVERIFY(rig.rig.signIn());
        // The load that follows sign-in must be over first. Its request could otherwise arrive
        // after the count was taken and be mistaken for the one the click causes.
        QTRY_VERIFY(!rig.probe.serverRefreshButton()->isRefreshing());
        const int before = rig.rig.service.count("GET", "/servers");
        rig.probe.serverRefreshButton()->click();
        QTRY_COMPARE(rig.rig.service.count("GET", "/servers"), before + 1);
    }

    void rowsAndDotsSelectServers_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("row clicked") << "click";
        QTest::newRow("row activated") << "activate";
        QTest::newRow("dot clicked") << "dot";
    }

    // Three ways of picking srv-3 must end in the same selection. Signals are emitted directly, so
    // the test does not depend on where rows or dots happen to be drawn.
    void rowsAndDotsSelectServers()
    {
        QFETCH(QString, how);
        LocationsRig rig;
        QVERIFY(rig.rig.signIn());
        QTRY_VERIFY(!rig.probe.serverRefreshButton()->isRefreshing());
        QCOMPARE(rig.probe.servers().size(), 3);
        ServerTree* tree = rig.probe.serverTree();
        // Kind 1 is a country row and kind 2 a server row. For kind 1 the id is ignored and the
        // first country found is returned; for kind 2 the id has to match. Null means there is no
        // such row.
        const auto rowOf = [tree](int kind, const QString& id) -> QTreeWidgetItem* {
            for (QTreeWidgetItemIterator it(tree); *it; ++it)
                if ((*it)->data(0, RowKindRole).toInt() == kind && (kind == 1 || (*it)->data(0, ServerIdRole).toString() == id))
                    return *it;
            return nullptr;
        };
        const auto use = [&](QTreeWidgetItem* row) {
            if (how == "click")
                emit tree->itemClicked(row, 0);
            else
                emit tree->itemActivated(row, 0);
        };
        if (how == "dot") {
            emit rig.probe.locationsMap()->serverClicked("srv-3");
        } else {
            QTreeWidgetItem* country = rowOf(1, QString());
            QVERIFY(country);
            use(country); // a country row selects nothing
            QVERIFY(rig.probe.selectedServerId().isEmpty());
            QTreeWidgetItem* server = rowOf(2, "srv-3");
            QVERIFY(server);
            use(server);
        }
        QCOMPARE(rig.probe.selectedServerId(), QString("srv-3"));
        // The title shows the country, worked out from the catalogue's code "JP", and not the
        // server's name "Tokyo 1".
        QCOMPARE(rig.probe.connectionTitle()->text(), QString("Japan"));
        QVERIFY(!rig.vpn().busy()); // selecting never connects
        QCOMPARE(rig.postedServers(), QStringList());
    }

    void connectWithNothingChosenPicksAServer()
    {
        SKIP_UNLESS_THE_HELPER_RUNS();
        LocationsRig rig;
        QVERIFY(rig.rig.signIn());
        // The automatic pick needs a loaded catalogue to choose from, so the click waits for the
        // load to finish.
        QTRY_VERIFY(!rig.probe.serverRefreshButton()->isRefreshing());
        QVERIFY(rig.probe.selectedServerId().isEmpty());
        rig.connectButton()->click();
        QTRY_VERIFY_WITH_TIMEOUT(rig.vpn().running() && !rig.vpn().busy(), 20000);
        // Which server is picked is left open. What counts is that it comes from the catalogue and
        // that the selection then names the same server as the tunnel.
        QVERIFY(QStringList({"srv-1", "srv-2", "srv-3"}).contains(rig.vpn().profileServerId()));
        QCOMPARE(rig.probe.selectedServerId(), rig.vpn().profileServerId());
    }

    void signInPageHasItsMap()
    {
        WindowRig rig;
        rig.window->resize(1180, 780);
        rig.window->show();
        // isVisible() is true only when the widget and its ancestors are shown, so the window has
        // to be on screen before the map is checked.
        QVERIFY(QTest::qWaitForWindowExposed(rig.window.get()));
        QVERIFY(rig.probe->signInMap());
        QVERIFY(rig.probe->signInMap()->isVisible());
        keepPicture(rig.window.get(), "sign-in");
    }
};

ROOT_AWARE_MAIN(LocationsPageTest)
#include "locationspage_test.moc"
