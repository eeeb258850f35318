// Every page at the window's smallest size: nothing overlaps, no control
// sticks out of its card or the window, and no text is cut.

#include "fakedevices.h"
#include "tooltipprobe.h"
#include "fakeprofiles.h"
#include "trafficwidget.h"
#include "tunnelsandbox.h"
#include "typography.h"
#include "windowrig.h"
#include "worldmap.h"

#include <QApplication>
#include <QComboBox>
#include <QHelpEvent>
#include <QDir>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <QtTest>

// Gives the tests the place of the map's zoom buttons, which the map keeps in its own members. It
// holds only a reference, so the map has to outlive the probe; locationsPage builds one for a
// single call.
class WorldMapProbe
{
public:
    explicit WorldMapProbe(WorldMap* map)
        : m(*map)
    {
    }

    // The result is the bounding box of both buttons, so a gap between them counts as part of it.
    // toAlignedRect rounds outwards, so a partly covered pixel is included. The coordinates are
    // the map's own, not the window's.
    QRect zoomButtons() const { return m.zoomInRect.united(m.zoomOutRect).toAlignedRect(); }

private:
    WorldMap& m;
};

namespace {

// The nearest enclosing widget with the given object name.
QWidget* enclosing(QWidget* widget, const QString& name)
{
    // The search starts at the parent, so a widget that bears the name itself is not its own card.
    // Without a match the result is null: outside() reports that, while other callers pass the
    // result straight on and rely on the card being there.
    for (QWidget* up = widget->parentWidget(); up; up = up->parentWidget()) {
        if (up->objectName() == name)
            return up;
    }
    return nullptr;
}

// The texts of the page's shown labels that their label cuts: a line wider
// than the label, or wrapped lines taller than it.
QStringList cutTexts(QWidget* page)
{
    QStringList cut;
    // Visibility is asked relative to the page, so labels hidden within it are skipped. Empty
    // labels are skipped too, as they have no text to cut.
    for (QLabel* label : page->findChildren<QLabel*>()) {
        if (!label->isVisibleTo(page) || label->text().isEmpty())
            continue;
        // A wrapped label is judged by height alone: the height its text needs at the present
        // width against the height it has. A single word wider than the label is therefore not
        // looked at here; brokenWords measures that. A label without wrapping is judged by the
        // width of its text against the area inside its margins.
        const bool fits = label->wordWrap()
            ? label->heightForWidth(label->width()) <= label->height()
            : label->fontMetrics().horizontalAdvance(label->text()) <= label->contentsRect().width();
        if (!fits)
            cut << label->text();
    }
    return cut;
}

// Pairs of shown labels under the widget whose text areas overlap.
QStringList overlappingLabels(QWidget* under)
{
    QList<QLabel*> shown;
    for (QLabel* label : under->findChildren<QLabel*>()) {
        if (label->isVisibleTo(under) && !label->text().isEmpty())
            shown << label;
    }
    QStringList found;
    for (qsizetype i = 0; i < shown.size(); ++i) {
        // Starting at i + 1 compares each pair once and no label with itself.
        for (qsizetype j = i + 1; j < shown.size(); ++j) {
            // contentsRect is in the label's own coordinates, so it is moved by the label's corner
            // in the window to make the two comparable. Margins are left out: labels may touch or
            // share margin space as long as their text areas have no pixel in common.
            const QRect first = shown[i]->contentsRect().translated(inWindow(shown[i]).topLeft());
            const QRect second = shown[j]->contentsRect().translated(inWindow(shown[j]).topLeft());
            if (first.intersects(second))
                found << shown[i]->text() + QStringLiteral(" / ") + shown[j]->text();
        }
    }
    return found;
}

// Where a control lies outside the card holding it or the window.
QStringList outside(const QList<QWidget*>& controls, const QString& cardName)
{
    QStringList found;
    for (QWidget* control : controls) {
        const QRect place = inWindow(control);
        const QString name = control->objectName() + QLatin1Char(' ') + control->metaObject()->className();
        // The window and the card are checked separately, so one control can be listed twice. The
        // class name is added because an object name may be empty.
        if (!control->window()->rect().contains(place))
            found << name + QStringLiteral(" outside the window");
        QWidget* card = enclosing(control, cardName);
        // A missing card is an entry of its own, so renaming the card makes the test fail instead
        // of silently dropping the check.
        if (!card)
            found << name + QStringLiteral(" without its card");
        else if (!inWindow(card).contains(place))
            found << name + QStringLiteral(" outside its card");
    }
    return found;
}

// Words of a label's text wider than the label: they break within a word.
QStringList brokenWords(const QLabel* label)
{
    QStringList broken;
    for (const QString& word : label->text().split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        if (label->fontMetrics().horizontalAdvance(word) > label->contentsRect().width())
            broken << word;
    }
    return broken;
}

// What a tool tip over the label shows, as the user reads it.
QString toolTipOver(QLabel* label)
{
    QToolTip::hideText(); // it goes after a short delay
    // An earlier tip still on screen would be read as this label's tip. If it has not gone within
    // 2 seconds, a text that no test expects is returned, so the comparison fails with a readable
    // reason.
    if (!QTest::qWaitFor([] { return !QToolTip::isVisible(); }, 2000))
        return QStringLiteral("(an earlier tool tip stays)");
    const QPoint middle = label->rect().center();
    // The event is made by hand, so neither the mouse pointer nor the hover delay matters.
    // sendEvent delivers it before returning, which is why the tip can be read straight
    // afterwards. A label that shows no tip gives an empty string.
    QHelpEvent help(QEvent::ToolTip, middle, label->mapToGlobal(middle));
    QCoreApplication::sendEvent(label, &help);
    return QToolTip::isVisible() ? shownToolTip() : QString();
}

// Servers all over the map, so that some lie under whatever is laid over it.
QJsonArray placesAllOver()
{
    QJsonArray servers;
    // The steps of 5 degrees give 23 latitudes and 69 longitudes, 1587 servers in all. The id is
    // made of both numbers: latitude 50 and longitude 5 become "grid-50-5", the one locationsPage
    // selects.
    for (int latitude = -40; latitude <= 70; latitude += 5) {
        for (int longitude = -170; longitude <= 170; longitude += 5) {
            const QString id = QStringLiteral("grid-%1-%2").arg(latitude).arg(longitude);
            servers.append(QJsonObject{{"id", id}, {"name", id}, {"endpoint", "127.0.0.1:443"},
                                       {"geoLocation", QJsonObject{{"countryCode", "NL"}, {"country", "Netherlands"},
                                                                   {"city", "Grid"}, {"latitude", latitude},
                                                                   {"longitude", longitude}}}});
        }
    }
    return servers;
}

// The widgets under which the map drew a mark of its own (a dot, a marker, a
// label, the arc): on the dark map only those are bright.
QStringList marksUnder(WorldMap* map, const QList<QWidget*>& laidOver)
{
    // grab() paints the map with its child widgets, but not its siblings. The widgets laid over it
    // must therefore not be its children, or their own bright texts would count as marks.
    const QImage drawn = map->grab().toImage();
    QStringList found;
    for (QWidget* widget : laidOver) {
        // The widget's place is moved into the map's coordinates and clipped to the picture, so no
        // pixel outside it is read. If the widget does not lie over the map at all, the area is
        // empty and both loops run zero times.
        const QRect area = inWindow(widget).translated(-inWindow(map).topLeft()) & drawn.rect();
        int bright = 0;
        for (int y = area.top(); y <= area.bottom(); ++y) {
            for (int x = area.left(); x <= area.right(); ++x) {
                const QColor pixel = drawn.pixelColor(x, y);
                // The brightest channel decides, so a strongly coloured mark counts as well as a
                // white one: (20, 200, 90) counts because 200 is above 128, while an even grey of
                // 128 does not. The comparison adds 1 or 0.
                bright += std::max({pixel.red(), pixel.green(), pixel.blue()}) > 0x80;
            }
        }
        if (bright > 0)
            found << widget->objectName() + QStringLiteral(" %1 px").arg(bright);
    }
    return found;
}

// The window rig with what the measurements need: empty default replies, a device list the tests
// can fill, and a way to show a page and wait until its layout has come to rest.
struct FitRig : WindowRig
{
    FakeDevices served{service};

    // Empty lists rather than failures, so no error text comes and goes
    // while the page is measured.
    FitRig()
    {
        const QJsonObject empty{{QStringLiteral("data"), QJsonArray()}};
        // These are the standing replies. A test that needs servers enqueues its own reply for the
        // same path before it signs in.
        for (const QString& path : {QStringLiteral("/servers*"), QStringLiteral("/vpn-protocols*")})
            service.always("GET", path, FakeReply::json(200, empty));
    }

    // The window at its smallest size, settled on the page.
    bool showPage(int index)
    {
        // The size is set before the window is shown, and the page is chosen only once the window
        // is exposed. The result is false if the window never appears or the page never comes to
        // rest, so callers have to check it before they measure.
        window->resize(window->minimumSize());
        window->show();
        if (!QTest::qWaitForWindowExposed(window.get()))
            return false;
        probe->pages()->setCurrentIndex(index);
        return settled(probe->pages()->currentWidget());
    }

    // True once no widget of the page has moved for several turns of the
    // event loop (cards refit their height one turn late).
    bool settled(QWidget* page)
    {
        // These two live outside the lambda because they carry over from one poll to the next: the
        // previous snapshot, and how many snapshots in a row have equalled the one before.
        QList<QRect> last;
        int still = 0;
        return QTest::qWaitFor(
            [&] {
                QList<QRect> now;
                for (QWidget* widget : page->findChildren<QWidget*>())
                    now << inWindow(widget);
                // Any change of place or size, or a widget added or removed, sets the count back
                // to 0. The first snapshot of a page with widgets differs from the empty list, so
                // at least six polls are needed for five equal results. After 10 seconds without
                // that the wait gives up and returns false.
                still = now == last ? still + 1 : 0;
                last = now;
                return still >= 5;
            },
            10000);
    }
};

QJsonObject device(const QString& id, const QString& name)
{
    return {{QStringLiteral("id"), id}, {QStringLiteral("name"), name}, {QStringLiteral("platform"), "linux"}};
}

} // namespace

// Each test function builds its own FitRig, so no window, sign-in or queued reply passes from one
// test, or one data row, to the next. Where replies or devices matter, the order is the same:
// prepare the service, sign in, wait for the data, show the page, then measure.
class MinimumSizeTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Qt derives the places of settings and application data from these names, so they have to
        // be set before the first window is built. Names of the test's own keep its data apart
        // from an installed application's.
        QCoreApplication::setOrganizationName(QStringLiteral("DwexVPNTests"));
        QCoreApplication::setApplicationName(QStringLiteral("MinimumSizeTest"));
    }

    void signInPage()
    {
        FitRig rig;
        QVERIFY(rig.showPage(MainWindow::PageSignIn));
        rig.picture(QStringLiteral("minimum-sign-in"));
        QWidget* column = rig.probe->signInColumn();
        // A scroll area holds its content inside a viewport widget, so the column's parent is the
        // viewport and its grandparent the scroll area. Another wrapper around the column would
        // make the cast give null, which the next check catches.
        auto* scroll = qobject_cast<QScrollArea*>(column->parentWidget()->parentWidget());
        QVERIFY(scroll);
        const QRect map = inWindow(rig.probe->signInMap());
        QVERIFY(rig.window->rect().contains(map));
        const QRect view = inWindow(scroll->viewport());
        QList<QWidget*> fields;
        for (QLineEdit* field : column->findChildren<QLineEdit*>())
            fields << field;
        for (QPushButton* button : column->findChildren<QPushButton*>())
            fields << button;
        for (QWidget* field : fields) {
            if (!field->isVisibleTo(column))
                continue;
            const QRect place = inWindow(field);
            QVERIFY2(!place.intersects(map), qPrintable(field->objectName()));
            // Only left and right are compared with the viewport: the column can scroll up and
            // down, so a field may lie below the visible part, but none may be cut at the sides.
            QVERIFY2(place.left() >= view.left() && place.right() <= view.right(), qPrintable(field->objectName()));
        }
        QCOMPARE(cutTexts(column), QStringList());
    }

    void locationsPage_data()
    {
        QTest::addColumn<bool>("connected");
        QTest::newRow("quick connect") << false;
        QTest::newRow("connected, with traffic") << true;
    }

    void locationsPage()
    {
        QFETCH(bool, connected);
        // Only the connected row brings up a tunnel and needs the helper; the quick connect row
        // runs without it.
        if (connected)
            SKIP_UNLESS_THE_HELPER_RUNS();
        // Declared before the rig and so destroyed after it: the sandbox outlives the window that
        // uses the tunnel.
        TunnelSandbox tunnels;
        QVERIFY(tunnels.valid());
        FitRig rig;
        FakeProfiles profiles(rig.service, QStringLiteral("dev-1"));
        const QJsonObject server{{"id", "srv-1"}, {"name", "Amsterdam 1"}, {"endpoint", "127.0.0.1:443"},
                                 {"geoLocation", QJsonObject{{"countryCode", "NL"}, {"country", "Netherlands"},
                                                             {"city", "Amsterdam"}, {"latitude", 52.37},
                                                             {"longitude", 4.9}}}};
        rig.service.enqueue("GET", QStringLiteral("/servers*"),
                            FakeReply::json(200, QJsonObject{{"data", QJsonArray{server}}}));
        QVERIFY(rig.signIn());
        if (connected) {
            // The server has to be in the window's list before it is selected and connected to by
            // its id.
            QVERIFY(QTest::qWaitFor([&] { return rig.probe->servers().size() == 1; }, 10000));
            rig.window->selectServer(QStringLiteral("srv-1"));
            rig.probe->vpn().connectVpn(QStringLiteral("srv-1"));
            // Both conditions are needed: the page is measured only when the tunnel is up and no
            // change of state is still under way.
            QTRY_VERIFY_WITH_TIMEOUT(rig.probe->vpn().running() && !rig.probe->vpn().busy(), 15000);
        }
        QVERIFY(rig.showPage(MainWindow::PageLocations));
        rig.picture(connected ? QStringLiteral("minimum-connected") : QStringLiteral("minimum-locations"));
        QWidget* page = rig.probe->pages()->currentWidget();
        QWidget* sidebar = page->findChild<QWidget*>(QStringLiteral("sidebar"));
        QVERIFY(sidebar);
        QVERIFY(inWindow(sidebar).right() < inWindow(rig.probe->locationsMap()).left());
        QVERIFY(rig.window->rect().contains(inWindow(rig.probe->locationsMap())));
        QList<QWidget*> inCard{rig.probe->connectButton(), rig.probe->connectionTitle(), rig.probe->connectionHint()};
        if (connected)
            inCard << rig.probe->durationLabel();
        QCOMPARE(outside(inCard, QStringLiteral("connectionCard")), QStringList());
        QVERIFY(rig.window->rect().contains(inWindow(rig.probe->themeToggleButton())));
        // The traffic panel has to be visible exactly when connected, so this also catches a panel
        // that shows up in the quick connect state.
        QCOMPARE(rig.probe->trafficWidget()->isVisible(), connected);
        if (connected) {
            const QRect traffic = inWindow(rig.probe->trafficWidget());
            QVERIFY(rig.window->rect().contains(traffic));
            QVERIFY(!traffic.intersects(inWindow(enclosing(rig.probe->connectButton(), QStringLiteral("connectionCard")))));
        }
        QCOMPARE(cutTexts(page), QStringList());
        QCOMPARE(overlappingLabels(enclosing(rig.probe->connectButton(), QStringLiteral("connectionCard"))),
                 QStringList());

        // The map's zoom buttons, dots and labels keep clear of the page's
        // panels and texts, also with the card at its tallest.
        rig.window->showInlineError(rig.probe->connectionError(),
                                    QStringLiteral("The service could not be reached. ").repeated(6));
        QVERIFY(rig.settled(page));
        // The taller card may have changed the window's size, so it is brought back to its
        // minimum, and the page has to settle a second time before anything is measured.
        rig.window->resize(rig.window->minimumSize());
        QVERIFY(rig.settled(page));
        WorldMap* map = rig.probe->locationsMap();
        QList<QWidget*> laidOver{enclosing(rig.probe->connectButton(), QStringLiteral("connectionCard"))};
        if (connected)
            laidOver << rig.probe->trafficWidget();
        for (QLabel* label : page->findChildren<QLabel*>()) {
            // The two texts lying over the map are found by their wording. The count below guards
            // this: the card and two labels make 3, the traffic panel makes 4, so a changed
            // wording fails there instead of leaving a label unchecked.
            if (label->text() == QLatin1String("Connections")
                || label->text() == QLatin1String("Choose a location to get started."))
                laidOver << label;
        }
        QCOMPARE(laidOver.size(), connected ? 4 : 3);
        // The servers go straight to the map, past the window's own list, so the card and the
        // sidebar keep what they showed.
        map->setServers(placesAllOver());
        map->selectServer(QStringLiteral("grid-50-5"));
        ServerLocation user;
        user.countryCode = QStringLiteral("NL");
        user.country = QStringLiteral("Netherlands");
        user.city = QStringLiteral("Utrecht");
        // The point holds longitude first and latitude second: 5.1 east, 52.1 north. With the
        // selected server at latitude 50, longitude 5, the two ends lie close together.
        user.coordinates = QPointF(5.1, 52.1);
        user.located = true;
        map->setUserLocation(user);
        // Each try grabs the map anew, so this passes as soon as no mark is left under the panels
        // and fails only if some remain after 2 seconds. The failure lists the widgets concerned
        // with their count of bright pixels.
        QTRY_COMPARE_WITH_TIMEOUT(marksUnder(map, laidOver), QStringList(), 2000);
        rig.picture(connected ? QStringLiteral("minimum-connected-map") : QStringLiteral("minimum-locations-map"));
        for (QWidget* widget : laidOver) {
            const QRect place = inWindow(widget).translated(-inWindow(map).topLeft());
            QVERIFY2(!WorldMapProbe(map).zoomButtons().intersects(place), qPrintable(widget->objectName()));
        }
        if (connected) {
            // The tunnel is taken down and the wait runs until it has stopped, so that it is not
            // still up or changing state when the rig and the sandbox are destroyed.
            rig.probe->vpn().disconnectVpn();
            QTRY_VERIFY_WITH_TIMEOUT(!rig.probe->vpn().running() && !rig.probe->vpn().busy(), 15000);
        }
    }

    // Outside text in the card (a server's shown address, its town, an error
    // of the service) breaks within the card: the window keeps its width.
    void serviceTextKeepsTheWidth_data()
    {
        QTest::addColumn<QString>("serverId");
        QTest::addColumn<QString>("error");
        // Each row sets either the server or the error and leaves the other empty, and the test
        // skips the empty one. What the texts share is a long run without a space, where wrapping
        // between words alone cannot help.
        QTest::newRow("IPv6 address") << QStringLiteral("srv-v6") << QString();
        QTest::newRow("long town name") << QStringLiteral("srv-town") << QString();
        QTest::newRow("error with a long word") << QString()
                                                << QStringLiteral("Request refused: 9f86d081884c7d659a2feaa0c55ad015"
                                                                  "a3bf4f1b2b0b822cd15d6c15b0f00a08");
    }

    void serviceTextKeepsTheWidth()
    {
        QFETCH(QString, serverId);
        QFETCH(QString, error);
        FitRig rig;
        const QJsonObject v6{{"id", "srv-v6"}, {"name", "Six"}, {"endpoint", "[2001:db8:85a3::8a2e:370:7334]:443"},
                             {"resolvedIp", "2001:0db8:85a3:0000:0000:8a2e:0370:7334"}};
        const QJsonObject town{
            {"id", "srv-town"}, {"name", "Town"}, {"endpoint", "127.0.0.1:443"},
            {"geoLocation", QJsonObject{{"countryCode", "GB"}, {"country", "United Kingdom"},
                                        {"city", "Llanfairpwllgwyngyllgogerychwyrndrobwllllantysiliogogogoch"},
                                        {"latitude", 53.22}, {"longitude", -4.2}}}};
        rig.service.enqueue("GET", QStringLiteral("/servers*"),
                            FakeReply::json(200, QJsonObject{{"data", QJsonArray{v6, town}}}));
        QVERIFY(rig.signIn());
        QVERIFY(QTest::qWaitFor([&] { return rig.probe->servers().size() == 2; }, 10000));
        QVERIFY(rig.showPage(MainWindow::PageLocations));
        // Taken after the page has settled but before the long text arrives. The minimum is
        // compared as well as the width, since a label that demands more room shows up in the
        // minimum first.
        const int widthBefore = rig.window->width();
        const int minimumBefore = rig.window->minimumWidth();

        if (!serverId.isEmpty())
            rig.window->selectServer(serverId);
        if (!error.isEmpty())
            rig.window->showInlineError(rig.probe->connectionError(), error);
        QWidget* page = rig.probe->pages()->currentWidget();
        QVERIFY(rig.settled(page));
        rig.picture(QStringLiteral("minimum-service-text-") + QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-'));

        QCOMPARE(rig.window->minimumWidth(), minimumBefore);
        QCOMPARE(rig.window->width(), widthBefore);
        QList<QWidget*> inCard{rig.probe->connectButton(), rig.probe->connectionTitle(),
                               rig.probe->connectionSubtitle(), rig.probe->connectionHint()};
        // The error label joins the check only in the row that shows an error.
        if (!error.isEmpty())
            inCard << rig.probe->connectionError();
        QCOMPARE(outside(inCard, QStringLiteral("connectionCard")), QStringList());
        QCOMPARE(cutTexts(page), QStringList());
        QCOMPARE(overlappingLabels(enclosing(rig.probe->connectButton(), QStringLiteral("connectionCard"))),
                 QStringList());
    }

    // At the smallest size, ordinary words of the service show whole: country
    // names and an IPv4 address.
    void ordinaryServiceWordsShowWhole_data()
    {
        QTest::addColumn<QJsonObject>("place");
        QTest::addColumn<QString>("title");
        // Only the names differ between the rows. The city is filled in too, but the expected
        // title is the country.
        const auto placed = [](const char* code, const char* country, const char* city) {
            return QJsonObject{{"countryCode", code}, {"country", country}, {"city", city},
                               {"latitude", 50.0}, {"longitude", 8.0}};
        };
        QTest::newRow("Germany") << placed("DE", "Germany", "Frankfurt") << QStringLiteral("Germany");
        QTest::newRow("Netherlands") << placed("NL", "Netherlands", "Amsterdam") << QStringLiteral("Netherlands");
        QTest::newRow("United Kingdom") << placed("GB", "United Kingdom", "London")
                                        << QStringLiteral("United Kingdom");
        // An empty object makes the test leave out the geoLocation, so the address is expected as
        // the title as well as the subtitle.
        QTest::newRow("IPv4 address, no place") << QJsonObject() << QStringLiteral("198.51.100.22");
    }

    void ordinaryServiceWordsShowWhole()
    {
        QFETCH(QJsonObject, place);
        QFETCH(QString, title);
        FitRig rig;
        // The address as the card shows it; the endpoint stays on loopback.
        QJsonObject server{{"id", "srv-1"}, {"name", "Server 1"}, {"endpoint", "127.0.0.1:443"},
                           {"resolvedIp", "198.51.100.22"}};
        if (!place.isEmpty())
            server.insert(QStringLiteral("geoLocation"), place);
        rig.service.enqueue("GET", QStringLiteral("/servers*"),
                            FakeReply::json(200, QJsonObject{{"data", QJsonArray{server}}}));
        QVERIFY(rig.signIn());
        QVERIFY(QTest::qWaitFor([&] { return rig.probe->servers().size() == 1; }, 10000));
        QVERIFY(rig.showPage(MainWindow::PageLocations));
        const QSize before = rig.window->size();

        rig.window->selectServer(QStringLiteral("srv-1"));
        QVERIFY(rig.settled(rig.probe->pages()->currentWidget()));
        rig.picture(QStringLiteral("minimum-words-") + QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-'));

        QCOMPARE(rig.probe->connectionTitle()->text(), title);
        QCOMPARE(rig.probe->connectionSubtitle()->text(), QStringLiteral("198.51.100.22"));
        // A check of the height alone would let a word broken over two lines pass, as in "Nether"
        // and "lands", so the width of each word is measured too.
        QCOMPARE(brokenWords(rig.probe->connectionTitle()), QStringList());
        QCOMPARE(brokenWords(rig.probe->connectionSubtitle()), QStringList());
        QCOMPARE(rig.window->size(), before);
    }

    // Whatever the service sends, the card shows a few lines of it, the rest
    // in an escaped tool tip: the window's smallest height stays as it was.
    void serviceTextKeepsTheHeight()
    {
        FitRig rig;
        QString host;
        // Three parts of 63 letters with a dot each make 192 characters, and 61 more make 253.
        // These are the limits of DNS: 63 for one part, 253 for a whole name.
        for (const char letter : {'a', 'b', 'c'})
            host += QString(63, QLatin1Char(letter)) + QLatin1Char('.');
        host += QString(61, QLatin1Char('d'));
        QCOMPARE(host.size(), 253);
        // Shown as the server's address; no name lookup leaves the machine.
        const QJsonObject server{{"id", "srv-long"}, {"name", "Long"}, {"endpoint", "127.0.0.1:443"},
                                 {"resolvedIp", host}};
        rig.service.enqueue("GET", QStringLiteral("/servers*"),
                            FakeReply::json(200, QJsonObject{{"data", QJsonArray{server}}}));
        QVERIFY(rig.signIn());
        QVERIFY(QTest::qWaitFor([&] { return rig.probe->servers().size() == 1; }, 10000));
        QVERIFY(rig.showPage(MainWindow::PageLocations));
        QWidget* page = rig.probe->pages()->currentWidget();
        // Both sizes are taken before the long texts arrive and compared twice: while the texts
        // are shown and after they have been cleared.
        const QSize minimum = rig.window->minimumSize();
        const QSize before = rig.window->size();

        rig.window->selectServer(QStringLiteral("srv-long"));
        // The markup is there to be shown literally. If the tool tip took it as rich text, the
        // tags would vanish from what the user reads and the comparison below would fail.
        const QString error = QStringLiteral("Refused <b>%1</b> <img src=\"/dev/null\">").arg(host);
        rig.window->showInlineError(rig.probe->connectionError(), error);
        QVERIFY(rig.settled(page));
        rig.picture(QStringLiteral("minimum-long-host-name"));
        QCOMPARE(rig.window->minimumSize(), minimum);
        QCOMPARE(rig.window->size(), before);
        QCOMPARE(cutTexts(page), QStringList());
        // The server has no place, so title and subtitle both stand for the address, and each has
        // to give the whole of it in its tip.
        QCOMPARE(toolTipOver(rig.probe->connectionTitle()), host);
        QCOMPARE(toolTipOver(rig.probe->connectionSubtitle()), host);
        QCOMPARE(toolTipOver(rig.probe->connectionError()), error);

        // An empty id and an empty error take the card back to its first state. This shows that
        // neither the size nor the title's tool tip keeps anything of the long text.
        rig.window->selectServer(QString());
        rig.window->showInlineError(rig.probe->connectionError(), QString());
        QVERIFY(rig.settled(page));
        QCOMPARE(rig.window->minimumSize(), minimum);
        QCOMPARE(rig.window->size(), before);
        QCOMPARE(toolTipOver(rig.probe->connectionTitle()), QString()); // "Quick connect" shows whole
    }

    void accountPage()
    {
        FitRig rig;
        for (int i = 1; i <= 3; ++i)
            rig.served.add(device(QStringLiteral("dev-%1").arg(i), QStringLiteral("Device number %1").arg(i)));
        QVERIFY(rig.signIn(QStringLiteral("dev-1")));
        // The rows come from the service's reply, so the page is measured only once all three
        // devices are listed.
        QVERIFY(QTest::qWaitFor([&] { return rig.probe->deviceRows()->count() == 3; }, 10000));
        QVERIFY(rig.showPage(MainWindow::PageAccount));
        rig.picture(QStringLiteral("minimum-account"));
        QList<QWidget*> controls;
        for (QPushButton* button : rig.probe->accountPanel()->findChildren<QPushButton*>()) {
            // Buttons outside a card are left out here, because outside() would report them as
            // having none.
            if (button->isVisibleTo(rig.probe->accountPanel()) && enclosing(button, QStringLiteral("card")))
                controls << button;
        }
        // Without a lower bound an empty list would pass the next check without anything having
        // been measured.
        QVERIFY(controls.size() >= 4);
        QCOMPARE(outside(controls, QStringLiteral("card")), QStringList());
        QCOMPARE(cutTexts(rig.probe->accountPanel()), QStringList());
    }

    void settingsPage()
    {
        FitRig rig;
        QVERIFY(rig.signIn());
        QVERIFY(rig.showPage(MainWindow::PageSettings));
        rig.picture(QStringLiteral("minimum-settings"));
        QWidget* page = rig.probe->pages()->currentWidget();
        QList<QWidget*> controls;
        for (QComboBox* combo : page->findChildren<QComboBox*>())
            controls << combo;
        // The exact count keeps the check from passing on an empty list. A combo box added to the
        // page needs this number raised.
        QCOMPARE(controls.size(), 3);
        QCOMPARE(outside(controls, QStringLiteral("card")), QStringList());
        QCOMPARE(cutTexts(page), QStringList());
    }
};

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // Called before the test builds its first window, so that what it sets on the application is
    // in place when texts are measured.
    initializeTypography(app);
    MinimumSizeTest test;
    return RootTests::exitCode(QTest::qExec(&test, argc, argv));
}
#include "minimumsize_test.moc"
