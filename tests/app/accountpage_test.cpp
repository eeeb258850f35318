/*
 * Drives the account page of a window against a fake service and checks both what is drawn and
 * which requests were sent. A test adds devices to served, calls openAccount to sign in as dev-1
 * and load them, then clicks the page's widgets and reads rows back through rowAt. Devices meant
 * to be drawn by that first load must be added beforehand. openAccount empties the request log
 * just before the page's own load, so later request counts start there. The expected last-seen
 * times depend on the time zone that main sets before the application is created.
 */
#include "fakedevices.h"
#include "fakeprofiles.h"
#include "navbutton.h"
#include "tunnelsandbox.h"
#include "typography.h"
#include "windowrig.h"

#include <QApplication>
#include <QDir>
#include <QFrame>
#include <QJsonArray>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <QtTest>

#include <cstdlib>
#include <ctime>

namespace {

// Expected messages, compared word for word with the labels, so new wording in the app has to be
// repeated here. LoadFailed goes with a 500 reply, Conflict with a 409, WaitForVpn with a removal
// asked for while the controller is busy, and ThisDeviceRemoved with the sign-in page after the
// session's own device is deleted.
const QString LoadFailed = QStringLiteral("Something went wrong on our side. Please try again later.");
const QString Conflict =
    QStringLiteral("This action could not be completed because the account has changed. Refresh and try again.");
const QString WaitForVpn = QStringLiteral("Wait for the VPN operation to finish, then try again.");
const QString ThisDeviceRemoved = QStringLiteral("This device was removed. Sign in to register it again.");

// One drawn device row: its two texts and its two buttons.
struct Row
{
    // All five stay null when the item is missing or is not a frame. They are plain pointers to
    // widgets of the page, so a test reads the row again after the list is redrawn.
    QFrame* frame = nullptr;
    QLabel* name = nullptr;
    QLabel* detail = nullptr;
    QPushButton* remove = nullptr;
    QPushButton* cancel = nullptr;
};

// Finds a row's parts by their order among the frame's children. An index past the end gives only
// nulls, because QLayout::itemAt returns null there.
Row rowAt(QVBoxLayout* rows, int index)
{
    Row row;
    QLayoutItem* item = rows->itemAt(index);
    row.frame = item ? qobject_cast<QFrame*>(item->widget()) : nullptr;
    if (!row.frame)
        return row;
    const QList<QLabel*> labels = row.frame->findChildren<QLabel*>();
    const QList<QPushButton*> buttons = row.frame->findChildren<QPushButton*>();
    // The first label is taken as the name and the first button as Remove, which holds while the
    // page creates them in that order. With other counts the four pointers stay null instead of
    // pointing at the wrong widget.
    if (labels.size() == 2 && buttons.size() == 2) {
        row.name = labels[0];
        row.detail = labels[1];
        row.remove = buttons[0];
        row.cancel = buttons[1];
    }
    return row;
}

// Each item must be a complete device row, since the label is used straight from rowAt.
QStringList names(QVBoxLayout* rows)
{
    QStringList found;
    for (int i = 0; i < rows->count(); ++i)
        found << rowAt(rows, i).name->text();
    return found;
}

// The target of every DELETE the service got.
QStringList removals(const FakeService& service)
{
    // Repeated targets are kept, so comparing with a one-item list also proves that the DELETE was
    // sent just once.
    QStringList targets;
    for (const FakeRequest& request : service.requests())
        if (request.method == "DELETE")
            targets << request.target;
    return targets;
}

// Sets no lastSeenAt, so the detail line is just "Linux". An id of dev-1 makes it the device that
// openAccount signs in on.
QJsonObject device(const QString& id, const QString& name)
{
    return {{QStringLiteral("id"), id},
            {QStringLiteral("name"), name},
            {QStringLiteral("platform"), QStringLiteral("Linux")}};
}

// A signed-in window on the account page with the service's devices drawn.
struct AccountRig : WindowRig
{
    // Built on the service of the WindowRig base, which is constructed before this member and
    // destroyed after it.
    FakeDevices served{service};

    // False means that the sign-in failed or that a device load did not end in time.
    bool openAccount()
    {
        if (!signIn(QStringLiteral("dev-1")))
            return false;
        window->show();
        // A sign-in may load the devices by itself; start from a quiet log.
        if (!settled())
            return false;
        // Cleared before openProfile, so page 1 of the load that openProfile starts is the first
        // entry in the log.
        service.clearLog();
        window->openProfile();
        return settled();
    }

    // True once the last device load has ended one way or the other.
    bool settled()
    {
        // Polls for up to 30 seconds. A load puts the loading text into the title as soon as it is
        // asked for, so a call right after the trigger does not return too early.
        return QTest::qWaitFor([this] { return !title().endsWith(QStringLiteral("loading…")); }, 30000);
    }

    QString title() { return probe->devicesTitle()->text(); }
    QVBoxLayout* rows() { return probe->deviceRows(); }
    QLabel* error() { return probe->accountError(); }
};

} // namespace

class AccountPageTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // QSettings() finds its storage by these two names, so a theme stored by a test goes under
        // the test's own name.
        QCoreApplication::setOrganizationName(QStringLiteral("DwexVPNTests"));
        QCoreApplication::setApplicationName(QStringLiteral("AccountPageTest"));
    }

    // A page holds 20 devices and a shorter one ends the load. With 21 devices page 1 is full and
    // page 2 brings one, which makes two requests. With 2,100 every page is full and the load
    // stops after page 100, at 100 * 20 = 2,000 rows.
    void pagesAreReadUntilAShortPage_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("pages");
        QTest::addColumn<int>("rows");

        QTest::newRow("none") << 0 << 1 << 0;
        QTest::newRow("five, beyond the three of the title") << 5 << 1 << 5;
        QTest::newRow("exactly 20: an empty page 2 ends the load") << 20 << 2 << 20;
        QTest::newRow("21") << 21 << 2 << 21;
        QTest::newRow("always full: 100 pages, 2,000 rows") << 2100 << 100 << 2000;
    }

    void pagesAreReadUntilAShortPage()
    {
        QFETCH(int, count);
        QFETCH(int, pages);
        QFETCH(int, rows);
        AccountRig rig;
        rig.served.addNumbered(count);
        QVERIFY(rig.openAccount());

        // Comparing the whole list shows that the pages are asked for in order, once each, with
        // nothing requested after the last one.
        QStringList expectedTargets;
        for (int page = 1; page <= pages; ++page)
            expectedTargets << QStringLiteral("/devices?page=%1&limit=20").arg(page);
        QStringList targets;
        for (const FakeRequest& request : rig.service.requests("GET", QStringLiteral("/devices")))
            targets << request.target;
        QCOMPARE(targets, expectedTargets);
        // The 3 does not cap the count: five devices read "5 / 3".
        QCOMPARE(rig.title(), QStringLiteral("Devices · %1 / 3").arg(rows));
        QCOMPARE(rig.rows()->count(), rows);
        QCOMPARE(rig.probe->pages()->currentIndex(), int(MainWindow::PageAccount));
        // addNumbered counts from 1, so with 21 devices the last row must be "Device 21"; pages
        // drawn out of order would put another name here.
        if (rows > 0)
            QCOMPARE(rowAt(rig.rows(), rows - 1).name->text(), QStringLiteral("Device %1").arg(rows));
        if (count == 5) {
            rig.picture(QStringLiteral("account-5-devices"));
            // The theme is stored before applyTheme runs, so that the second picture shows the
            // light look.
            QSettings().setValue(QStringLiteral("theme"), QStringLiteral("light"));
            rig.window->applyTheme();
            rig.picture(QStringLiteral("account-5-devices-light"));
        }
    }

    // Without a sign-in both calls must do nothing: the sign-in page stays, no request is started
    // and the title gets no count.
    void openingNeedsASession()
    {
        AccountRig rig;
        rig.window->show();
        QSignalSpy activity(&rig.probe->api(), &ApiClient::activityChanged);
        rig.window->openProfile();
        rig.window->loadDevices(1, 0);
        QCOMPARE(rig.probe->pages()->currentIndex(), int(MainWindow::PageSignIn));
        QCOMPARE(activity.size(), 0);
        QCOMPARE(rig.title(), QStringLiteral("Devices"));
    }

    void theRailButtonOpensThePageAndTheFooterSignsOut()
    {
        AccountRig rig;
        rig.served.add(device(QStringLiteral("dev-1"), QStringLiteral("Desk")));
        QVERIFY(rig.signIn(QStringLiteral("dev-1")));
        rig.window->show();
        QVERIFY(rig.settled());
        // The load that may come with the sign-in has ended and is dropped from the log, so the
        // single page counted below comes from the rail button.
        rig.service.clearLog();

        rig.probe->accountNavButton()->click();
        QCOMPARE(rig.probe->pages()->currentIndex(), int(MainWindow::PageAccount));
        QVERIFY(rig.settled());
        QCOMPARE(rig.served.requestedPages(), QList<int>{1});
        QCOMPARE(rig.probe->accountPanel()->objectName(), QStringLiteral("accountPage"));
        QCOMPARE(rig.probe->accountEmailLabel()->text(), QStringLiteral("person@example.com"));
        QVERIFY(rig.probe->accountPanel()->findChild<QFrame*>(QStringLiteral("card")));
        // The page's own background shows through the scroll area.
        auto* scroll = rig.probe->accountPanel()->findChild<QScrollArea*>();
        QVERIFY(!scroll->widget()->autoFillBackground());
        QVERIFY(!scroll->viewport()->autoFillBackground());
        QCOMPARE(scroll->widget()->maximumWidth(), 760);

        auto* footer = rig.probe->accountPanel()->findChild<QFrame*>(QStringLiteral("accountFooter"));
        QVERIFY(footer);
        // The search starts at the footer because the page's Refresh button carries the same
        // object name.
        auto* signOut = footer->findChild<QPushButton*>(QStringLiteral("link"));
        QCOMPARE(signOut->text(), QStringLiteral("Sign out"));
        QCOMPARE(signOut->property("dwexvpnIcon").toString(), QStringLiteral("log-out"));
        // Registered before the click, so that the logout request finds its 204 waiting.
        rig.service.always("POST", QStringLiteral("/auth/logout"), FakeReply::empty(204));
        signOut->click();
        QTRY_VERIFY(!rig.probe->session().active());
        QTRY_COMPARE(rig.probe->pages()->currentIndex(), int(MainWindow::PageSignIn));
    }

    void rowTexts_data()
    {
        QTest::addColumn<QJsonObject>("device");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("detail");

        const QJsonObject plain = device(QStringLiteral("dev-9"), QStringLiteral("Laptop"));
        // Works on a copy of the plain device, so a key set for one case does not leak into the
        // next.
        auto with = [plain](const char* key, const QJsonValue& value) {
            QJsonObject changed = plain;
            changed.insert(QLatin1String(key), value);
            return changed;
        };
        QJsonObject nameless = plain;
        nameless.remove(QStringLiteral("name"));

        // The zone set in main is 5 hours 30 minutes ahead of UTC: 21:06 on 4 March becomes 02:36
        // on 5 March, so the date has to move along with the time.
        QTest::newRow("last seen, shown in local time") << with("lastSeenAt", QStringLiteral("2026-03-04T21:06:07.123Z"))
                                                        << "Laptop" << "Linux · Last seen 05 Mar, 02:36";
        QTest::newRow("last seen without milliseconds") << with("lastSeenAt", QStringLiteral("2026-03-04T05:06:07Z"))
                                                        << "Laptop" << "Linux · Last seen 04 Mar, 10:36";
        QTest::newRow("no last seen") << plain << "Laptop" << "Linux";
        // A value that cannot be read as a time drops the last-seen part together with its
        // separator.
        QTest::newRow("last seen that does not parse") << with("lastSeenAt", QStringLiteral("yesterday")) << "Laptop"
                                                       << "Linux";
        QTest::newRow("last seen not a string") << with("lastSeenAt", 1700000000) << "Laptop" << "Linux";
        QTest::newRow("no name") << nameless << "Device" << "Linux";
        // Three things mark a row as this device: an "id" equal to the session's, an "_id" equal
        // to it, or a true "current" flag. The flag is enough by itself, as its case below has the
        // id dev-9.
        QTest::newRow("this device by the session's id")
            << device(QStringLiteral("dev-1"), QStringLiteral("Desk")) << "Desk · This device" << "Linux";
        // With neither a platform nor a last-seen time the detail line is empty.
        QTest::newRow("this device by \"_id\"")
            << QJsonObject{{QStringLiteral("_id"), QStringLiteral("dev-1")}, {QStringLiteral("name"), QStringLiteral("Desk")}}
            << "Desk · This device" << "";
        QTest::newRow("this device by the service's flag") << with("current", true) << "Laptop · This device"
                                                           << "Linux";
        QTest::newRow("a false flag") << with("current", false) << "Laptop" << "Linux";
        // Shown as rich text, this name would turn bold and lose its tags, so the labels must use
        // plain text.
        QTest::newRow("markup stays text") << device(QStringLiteral("dev-5"), QStringLiteral("<b>Phone</b>"))
                                           << "<b>Phone</b>" << "Linux";
    }

    void rowTexts()
    {
        QFETCH(QJsonObject, device);
        QFETCH(QString, name);
        QFETCH(QString, detail);
        AccountRig rig;
        rig.served.add(device);
        QVERIFY(rig.openAccount());

        QCOMPARE(rig.rows()->count(), 1);
        const Row row = rowAt(rig.rows(), 0);
        // rowAt leaves these null when the row is not built as expected, so they are checked
        // before they are used.
        QVERIFY(row.name && row.remove);
        QCOMPARE(row.frame->objectName(), QStringLiteral("deviceRow"));
        QCOMPARE(row.name->text(), name);
        QCOMPARE(row.detail->text(), detail);
        QCOMPARE(row.name->textFormat(), Qt::PlainText);
        QCOMPARE(row.detail->textFormat(), Qt::PlainText);
        QCOMPARE(row.detail->objectName(), QStringLiteral("muted"));
        QCOMPARE(row.remove->text(), QStringLiteral("Remove"));
        QCOMPARE(row.remove->toolTip(), QStringLiteral("Signs this device out and revokes its VPN access"));
        // Cancel belongs to a removal that waits for its confirmation, so a fresh row hides it.
        QVERIFY(row.cancel->isHidden());
    }

    void aSecondRefreshSupersedesTheFirst()
    {
        AccountRig rig;
        rig.served.addNumbered(25);
        QVERIFY(rig.openAccount());
        rig.service.clearLog();

        auto* refresh = rig.probe->accountPanel()->findChild<QPushButton*>(QStringLiteral("link"));
        // The sign-out button shares this object name, so the text check below makes sure that
        // Refresh was found.
        QVERIFY(refresh);
        QCOMPARE(refresh->text(), QStringLiteral("Refresh"));
        // The second click comes while the first load still waits for page 1. Both requests for
        // page 1 reach the service, but only the newer load goes on to page 2, which gives 1, 1, 2
        // and not 1, 1, 2, 2.
        refresh->click();
        refresh->click();
        QCOMPARE(rig.title(), QStringLiteral("Devices · loading…"));
        QCOMPARE(rig.rows()->count(), 25); // the old rows stay while loading
        QVERIFY(rig.settled());
        QTRY_COMPARE(rig.served.requestedPages(), (QList<int>{1, 1, 2}));

        // 25 and not 45 or 50: nothing from the superseded load is added to the result of the
        // newer one.
        QCOMPARE(rig.probe->devices().size(), 25);
        QCOMPARE(rig.rows()->count(), 25);
        QCOMPARE(rig.title(), QStringLiteral("Devices · 25 / 3"));
    }

    void aFailedLoadKeepsTheRowsOnScreen_data()
    {
        QTest::addColumn<int>("failingPage");
        QTest::newRow("first page") << 1;
        QTest::newRow("second page") << 2;
    }

    void aFailedLoadKeepsTheRowsOnScreen()
    {
        QFETCH(int, failingPage);
        AccountRig rig;
        // 22 devices make two pages, of 20 and 2, so either page can be the one that fails.
        rig.served.addNumbered(22);
        QVERIFY(rig.openAccount());
        QCOMPARE(rig.rows()->count(), 22);
        rig.served.addNumbered(1); // a new device the failed load never shows
        // Queued for one exact page. The log is cleared afterwards, which must leave queued
        // replies in place.
        rig.service.enqueue("GET", QStringLiteral("/devices?page=%1&limit=20").arg(failingPage),
                            FakeReply::text(500, "oops"));
        rig.service.clearLog();
        QSignalSpy activity(&rig.probe->api(), &ApiClient::activityChanged);

        rig.window->loadDevices(1, 0);
        QVERIFY(rig.settled());

        QCOMPARE(rig.title(), QStringLiteral("Devices · unavailable"));
        QVERIFY(rig.error()->isVisible());
        QCOMPARE(rig.error()->text(), LoadFailed);
        // When page 2 fails, page 1 has already brought 20 devices, yet 22 rows remain, so half a
        // load is not drawn.
        QCOMPARE(rig.rows()->count(), 22);
        // No further page is asked for: nothing is left in flight.
        QCOMPARE(activity.last().first().toInt(), 0);
        // A failure on page 1 ends the load after one request, a failure on page 2 after two.
        QCOMPARE(rig.served.requestedPages().size(), failingPage);
    }

    void removalTakesTwoClicks()
    {
        AccountRig rig;
        rig.served.add(device(QStringLiteral("dev-1"), QStringLiteral("Desk")));
        rig.served.add(device(QStringLiteral("dev-2"), QStringLiteral("Phone")));
        QVERIFY(rig.openAccount());
        QSignalSpy activity(&rig.probe->api(), &ApiClient::activityChanged);

        // Row 1 is the other device. Removing row 0, this device, would end the session.
        Row phone = rowAt(rig.rows(), 1);
        // The first click only arms the button; the client reports no activity, so no request was
        // started.
        phone.remove->click();
        QCOMPARE(activity.size(), 0);
        rig.picture(QStringLiteral("account-confirm-removal"));
        QCOMPARE(phone.remove->text(), QStringLiteral("Confirm removal"));
        QCOMPARE(phone.remove->property("confirmed").toBool(), true);
        QVERIFY(!phone.cancel->isHidden());

        phone.cancel->click();
        QCOMPARE(phone.remove->text(), QStringLiteral("Remove"));
        QCOMPARE(phone.remove->property("confirmed").toBool(), false);
        QVERIFY(phone.cancel->isHidden());

        // Cancel must disarm the button fully: the next click only asks again, and one more is
        // needed to send the removal.
        phone.remove->click();
        QCOMPARE(activity.size(), 0);
        phone.remove->click();
        // Disabled at once, so another click cannot send a second DELETE while the first is under
        // way.
        QVERIFY(!phone.remove->isEnabled());
        QCOMPARE(activity.size(), 1);

        QTRY_COMPARE(removals(rig.service), QStringList{QStringLiteral("/devices/dev-2")});
        QVERIFY(rig.settled());
        QTRY_COMPARE(names(rig.rows()), QStringList{QStringLiteral("Desk · This device")});
        QCOMPARE(rig.title(), QStringLiteral("Devices · 1 / 3"));
        QVERIFY(rig.error()->isHidden());
        // Unlike the removal of the session's own device, this one must not sign the user out.
        QVERIFY(rig.probe->session().active());
        const FakeRequest removal = rig.service.requests("DELETE", QStringLiteral("/devices/dev-2")).first();
        QCOMPARE(removal.bearer(), QByteArray("access-1"));
    }

    // The confirmation is its own click: a double-click only asks, whether
    // its second half lands on the widened button or on the Cancel that
    // appears under the pointer.
    void aDoubleClickOnlyAsks_data()
    {
        QTest::addColumn<bool>("secondHalfOnRemove");
        QTest::newRow("second half on Remove") << true;
        QTest::newRow("second half where the pointer is") << false;
    }

    void aDoubleClickOnlyAsks()
    {
        QFETCH(bool, secondHalfOnRemove);
        AccountRig rig;
        rig.served.add(device(QStringLiteral("dev-1"), QStringLiteral("Desk")));
        rig.served.add(device(QStringLiteral("dev-2"), QStringLiteral("Phone")));
        QVERIFY(rig.openAccount());
        QSignalSpy activity(&rig.probe->api(), &ApiClient::activityChanged);
        Row phone = rowAt(rig.rows(), 1);
        // The fading picture of the previous page lies over the page until it is gone.
        QVERIFY(QTest::qWaitFor([&] { return rig.probe->pageSnapshot().isNull() && phone.remove->isVisible(); }));

        if (secondHalfOnRemove) {
            // What Qt hands the button for a double-click on it: press,
            // release, double-click, release.
            QTest::mouseClick(phone.remove, Qt::LeftButton);
            // The click above sent the first press and release. On a widget mouseDClick adds the
            // double-click event, and the release that completes the second half is sent
            // separately.
            QTest::mouseDClick(phone.remove, Qt::LeftButton);
            QTest::mouseRelease(phone.remove, Qt::LeftButton);
        } else {
            // Taken before the first press, because the button widens and Cancel appears once it
            // is armed. Sending the events to the window lets Qt look up the widget under this
            // fixed point again for the second half.
            const QPoint at = phone.remove->mapTo(rig.window.get(), phone.remove->rect().center());
            QTest::mouseDClick(rig.window->windowHandle(), Qt::LeftButton, {}, at);
        }
        QCOMPARE(phone.remove->text(), QStringLiteral("Confirm removal"));
        QVERIFY(!phone.cancel->isHidden());
        // Gives a wrongly started removal time to show up before its absence is checked.
        QTest::qWait(100);
        QCOMPARE(activity.size(), 0);
        QVERIFY(removals(rig.service).isEmpty());

        // The row is still armed after the double-click, so one separate click completes the
        // removal.
        QTest::mouseClick(phone.remove, Qt::LeftButton);
        QTRY_COMPARE(removals(rig.service), QStringList{QStringLiteral("/devices/dev-2")});
    }

    void aRemovedIdIsOnePathSegment()
    {
        AccountRig rig;
        rig.served.add(device(QStringLiteral("dev-1"), QStringLiteral("Desk")));
        // Left as it is, the ? would start a query and the # a fragment, and the DELETE would go
        // to a different path. Encoded, they become %3F and %23, the = becomes %3D and the space
        // %20, while the dots stay.
        rig.served.add(device(QStringLiteral("..me?x=1 #"), QStringLiteral("Odd")));
        QVERIFY(rig.openAccount());

        Row odd = rowAt(rig.rows(), 1);
        odd.remove->click();
        odd.remove->click();
        QTRY_COMPARE(removals(rig.service), QStringList{QStringLiteral("/devices/..me%3Fx%3D1%20%23")});
        QTRY_COMPARE(rig.rows()->count(), 1);
    }

    void aRefusedRemovalRedrawsTheRow()
    {
        AccountRig rig;
        rig.served.add(device(QStringLiteral("dev-1"), QStringLiteral("Desk")));
        rig.served.add(device(QStringLiteral("dev-2"), QStringLiteral("Phone")));
        QVERIFY(rig.openAccount());
        // The queued 409 answers in place of the fake devices, so nothing is deleted there and
        // both rows must come back usable.
        rig.service.enqueue("DELETE", QStringLiteral("/devices/dev-2"), FakeReply::error(409, QStringLiteral("CONFLICT")));

        Row phone = rowAt(rig.rows(), 1);
        phone.remove->click();
        phone.remove->click();
        QTRY_VERIFY(rig.error()->isVisible());

        QCOMPARE(rig.error()->text(), Conflict);
        QTRY_COMPARE(rig.rows()->count(), 2);
        // Read again, since the earlier pointers belong to the row as it was before the redraw.
        phone = rowAt(rig.rows(), 1);
        QCOMPARE(phone.name->text(), QStringLiteral("Phone"));
        QCOMPARE(phone.remove->text(), QStringLiteral("Remove"));
        QVERIFY(phone.remove->isEnabled());
        QVERIFY(phone.cancel->isHidden());
        QCOMPARE(rig.served.size(), 2);
    }

    void removingThisDeviceWhileConnectedEndsTheSession()
    {
        SKIP_UNLESS_THE_HELPER_RUNS();
        // Declared before the rig, so that it outlives the window and its controller.
        TunnelSandbox tunnels;
        QVERIFY(tunnels.valid());
        AccountRig rig;
        FakeProfiles profiles(rig.service, QStringLiteral("dev-1"));
        rig.served.add(device(QStringLiteral("dev-1"), QStringLiteral("Desk")));
        rig.served.add(device(QStringLiteral("dev-2"), QStringLiteral("Phone")));
        QVERIFY(rig.openAccount());
        VpnController& vpn = rig.probe->vpn();
        vpn.connectVpn(QStringLiteral("srv-1"));
        // The controller must no longer be busy, because a removal during a VPN operation is
        // refused, as noRemovalWhileAVpnOperationRuns shows.
        QTRY_VERIFY_WITH_TIMEOUT(vpn.running() && !vpn.busy(), 20000);

        Row desk = rowAt(rig.rows(), 0);
        QCOMPARE(desk.name->text(), QStringLiteral("Desk · This device"));
        desk.remove->click();
        desk.remove->click();

        QTRY_VERIFY_WITH_TIMEOUT(!rig.probe->session().active(), 10000);
        QCOMPARE(removals(rig.service), QStringList{QStringLiteral("/devices/dev-1")});
        // The session may end before the tunnel is down, but by then the disconnect must at least
        // have begun.
        QVERIFY(vpn.disconnecting() || !vpn.running());
        // value(1) gives an empty string while there is no second line, so polling needs no check
        // of the size.
        QTRY_COMPARE_WITH_TIMEOUT(tunnels.helperLines().value(1), QStringLiteral("stop"), 10000);
        QTRY_COMPARE(rig.probe->pages()->currentIndex(), int(MainWindow::PageSignIn));
        QCOMPARE(rig.probe->signInError()->text(), ThisDeviceRemoved);
        QVERIFY(!rig.probe->signInError()->isHidden());
        QCOMPARE(rig.title(), QStringLiteral("Devices · 0 / 3"));
        QTRY_COMPARE(rig.rows()->count(), 0);
        // Lets the disconnect finish before the rig and the sandbox are destroyed.
        QTRY_VERIFY_WITH_TIMEOUT(!vpn.running() && !vpn.busy(), 20000);
    }

    void noRemovalWhileAVpnOperationRuns()
    {
        TunnelSandbox tunnels;
        QVERIFY(tunnels.valid());
        AccountRig rig;
        rig.served.add(device(QStringLiteral("dev-1"), QStringLiteral("Desk")));
        rig.served.add(device(QStringLiteral("dev-2"), QStringLiteral("Phone")));
        QVERIFY(rig.openAccount());
        // The profile request is left unanswered, which holds the controller in the middle of
        // connecting. This test therefore does not need the helper to run.
        rig.service.enqueue("GET", QStringLiteral("/vpn-profiles"), FakeReply::stall());
        rig.probe->vpn().connectVpn(QStringLiteral("srv-1"));
        QVERIFY(rig.probe->vpn().busy());

        Row phone = rowAt(rig.rows(), 1);
        phone.remove->click();
        phone.remove->click();

        // Checked without waiting: the refusal is decided within the click itself.
        QCOMPARE(rig.error()->text(), WaitForVpn);
        QVERIFY(!rig.error()->isHidden());
        QTRY_COMPARE(rig.rows()->count(), 2);
        phone = rowAt(rig.rows(), 1);
        QCOMPARE(phone.remove->text(), QStringLiteral("Remove"));
        QVERIFY(phone.remove->isEnabled());
        QVERIFY(removals(rig.service).isEmpty());
        // openAccount cleared the log, so one request is enough to wait for. Looking for a DELETE
        // again afterwards catches one that was still on its way at the first check.
        QVERIFY(rig.service.waitForRequests(1, 10000)); // the stalled profile request
        QVERIFY(removals(rig.service).isEmpty());
    }

    // A load or removal cut short by a sign-out leaves the signed-out page
    // with its empty list and asks for nothing more.
    void aSignOutEndsLoadsAndRemovals_data()
    {
        QTest::addColumn<bool>("removal");
        QTest::newRow("device page") << false;
        QTest::newRow("removal") << true;
    }

    void aSignOutEndsLoadsAndRemovals()
    {
        QFETCH(bool, removal);
        AccountRig rig;
        rig.served.add(device(QStringLiteral("dev-1"), QStringLiteral("Desk")));
        rig.served.add(device(QStringLiteral("dev-2"), QStringLiteral("Phone")));
        QVERIFY(rig.openAccount());
        const quint64 epoch = rig.probe->sessionEpoch();
        rig.service.clearLog();
        if (removal) {
            // The delay of 1.5 seconds keeps the request open while the session is cleared.
            rig.service.enqueue("DELETE", QStringLiteral("/devices/dev-2"), FakeReply::empty().after(1500));
            Row phone = rowAt(rig.rows(), 1);
            phone.remove->click();
            phone.remove->click();
        } else {
            rig.service.enqueue("GET", QStringLiteral("/devices"), FakeReply::json(200, QJsonObject()).after(1500));
            rig.window->loadDevices(1, 0);
        }
        QSignalSpy activity(&rig.probe->api(), &ApiClient::activityChanged);
        // The request must have reached the service before the sign-out, or there would be nothing
        // to cut short.
        QVERIFY(rig.service.waitForRequests(1, 10000));

        rig.probe->session().clear();
        // One sign-out raises the epoch by exactly one.
        QCOMPARE(rig.probe->sessionEpoch(), epoch + 1);
        // The last report counts, as the spy may also hold earlier ones; zero means that nothing
        // is in flight any more.
        QTRY_VERIFY(!activity.isEmpty() && activity.last().first().toInt() == 0);

        QCOMPARE(rig.title(), QStringLiteral("Devices · 0 / 3"));
        QTRY_COMPARE(rig.rows()->count(), 0);
        // Still the one request from before the sign-out: no reload follows the interrupted
        // removal and no further page is asked for.
        QCOMPARE(rig.service.requests().size(), 1);
    }
};

int main(int argc, char** argv)
{
    // Local time half an hour off a whole hour from UTC, without tzdata.
    qputenv("TZ", "XST-5:30");
    // In TZ the sign is reversed, so -5:30 means 5 hours 30 minutes ahead of UTC. tzset makes the
    // C library read the changed variable and has to run before a local time is computed.
    tzset();
    QApplication app(argc, argv);
    initializeTypography(app);
    AccountPageTest test;
    return RootTests::exitCode(QTest::qExec(&test, argc, argv));
}

#include "accountpage_test.moc"
