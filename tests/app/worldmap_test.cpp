/*
 * Checks WorldMap from its projection up to its drawn pixels: zooming, panning, clicking,
 * tooltips, flights to a server, the connection arc and the layers it keeps between paints.
 * WorldMapProbe reads the map's inner state, while input goes in as real Qt events, so a test sees
 * both what the user does and what the map makes of it. Most tests show a map first, place servers
 * on it and then ask viewPoint where a place lies on the widget. That answer holds only for the
 * current view, so a test waits for a flight to end before it relies on pixel positions.
 */
#include "worldmap.h"

#include "tooltipprobe.h"

#include <QApplication>
#include <QDir>
#include <QPainterPath>
#include <QJsonObject>
#include <QSignalSpy>
#include <QToolTip>
#include <QWheelEvent>
#include <QtTest>

#include <cmath>

// Reads the map through a reference and keeps no copies, so each call gives the value of that
// moment. The map must outlive its probe.
class WorldMapProbe
{
public:
    explicit WorldMapProbe(WorldMap& map) : map(map) {}

    QPointF center() const { return map.center; }
    double zoom() const { return map.zoom; }
    QString selectedId() const { return map.selectedId; }
    int nodeCount() const { return int(map.nodes.size()); }
    int landRings() const { return int(map.land.size()); }
    QPointF viewPoint(double lon, double lat) const { return map.viewPoint(lon, lat); }
    QRectF zoomInRect() const { return map.zoomInRect; }
    QRectF zoomOutRect() const { return map.zoomOutRect; }
    bool flying() const { return map.centerAnimation.state() == QAbstractAnimation::Running; }
    int flightTime() const { return map.centerAnimation.currentTime(); }
    // Follows the selected node's pointer without a test, so it may be called only while a node is
    // selected.
    QPainterPath arc() const { return map.arcPath(*map.selectedNode()); }
    // Changes whenever the land layer is drawn anew.
    qint64 landDrawing() const { return map.landLayer.cacheKey(); }
    // A node's name, endpoint and city, as "name@endpoint city".
    QString node(int position) const { return text(map.nodes.at(position)); }
    QString selectedNode() const
    {
        // No selected node gives an empty text, which lets a comparison fail with a readable
        // message instead of a crash.
        const auto* node = map.selectedNode();
        return node ? text(*node) : QString();
    }
    QString selectedNodeId() const
    {
        const auto* node = map.selectedNode();
        return node ? node->id : QString();
    }

private:
    static QString text(const WorldMap::Node& node)
    {
        return node.name + QLatin1Char('@') + node.endpoint + QLatin1Char(' ') + node.location.city;
    }

    WorldMap& map;
};

namespace {

// Takes longitude before latitude, the x and y order of the projection. An empty endpoint is made
// from the id: "ams" becomes "ams.example.test:443", and the city "Amsterdam" gives the name
// "Amsterdam 1".
QJsonObject server(const QString& id, const QString& city, double lon, double lat, const QString& endpoint = {})
{
    return QJsonObject{
        {"id", id},
        {"name", city + " 1"},
        {"endpoint", endpoint.isEmpty() ? id + ".example.test:443" : endpoint},
        {"geoLocation", QJsonObject{{"countryCode", "ZZ"}, {"country", "Testland"}, {"city", city},
                                    {"latitude", lat}, {"longitude", lon}}},
    };
}

// Amsterdam, Tokyo and a server without any place (never drawn or hit).
QJsonArray threeServers()
{
    return {server("ams", "Amsterdam", 4.9, 52.37), server("tyo", "Tokyo", 139.69, 35.69),
            QJsonObject{{"id", "nowhere"}, {"name", "zz-node"}, {"endpoint", "zz.example.test:1"}}};
}

// A node as the catalogue would hand it over once it has the place.
WorldMap::Node readyNode(const QJsonObject& json)
{
    // The values are filled in by position, so their order has to follow the members of
    // WorldMap::Node. The place is read from the same JSON that setServers would get.
    return {json.value("id").toString(), json.value("name").toString(), json.value("endpoint").toString(),
            ServerLocation::fromServer(json)};
}

// Sends one vertical wheel step at a point of the map; 120 is one notch of an ordinary mouse
// wheel, and a negative delta turns it the other way. sendEvent returns after the map has handled
// it, so the new zoom can be read at once.
void wheel(WorldMap& map, QPointF at, int delta)
{
    QWheelEvent event(at, map.mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(&map, &event);
}

// A map laid out and painted once, so its zoom buttons have their places.
struct ShownMap
{
    WorldMap map;
    explicit ShownMap(QSize size = QSize(900, 700))
    {
        map.resize(size);
        map.show();
        QVERIFY(QTest::qWaitForWindowExposed(&map));
        // The picture is thrown away; grabbing it makes the map paint now, whatever the window
        // system does.
        map.grab();
    }
};

// A map filling a page with one frosted panel over it, as the locations page
// has it.
struct PanelledMap
{
    // The map and the panel are children of the area and are deleted with it. The panel is created
    // second, so it lies above the map.
    QWidget area;
    WorldMap* map = new WorldMap(&area);
    QWidget* panel = new QWidget(&area);
    PanelledMap()
    {
        area.resize(900, 700);
        map->setGeometry(area.rect());
        panel->setGeometry(100, 420, 400, 150);
        map->addGlassPanel(panel);
    }
    // Kept apart from the constructor, so that a test can change the scene before anything has
    // been painted.
    void show()
    {
        area.show();
        QVERIFY(QTest::qWaitForWindowExposed(&area));
    }
};

// The ways in which a map can change after its first paint; each is one row of the comparison with
// a fresh map.
enum class Change { NewServers, ReadyNodes, OneServerMoved, Look, Size, PanelMoved, Zoom, Pan, UserPlace };

// Makes the same change whether the scene has been painted or never shown, which is what lets the
// two results be compared.
void apply(PanelledMap& scene, Change change)
{
    const QJsonObject sydney = server("syd", "Sydney", 151.21, -33.87);
    switch (change) {
    case Change::NewServers:
        // Replaces the whole list: Amsterdam goes, Tokyo stays at another position, and Sydney is
        // new.
        scene.map->setServers({sydney, server("tyo", "Tokyo", 139.69, 35.69)});
        break;
    case Change::ReadyNodes:
        scene.map->setServerNodes({readyNode(sydney), readyNode(server("tyo", "Tokyo", 139.69, 35.69))});
        break;
    case Change::OneServerMoved:
        // Position 0 is Amsterdam in threeServers, so this node keeps its id while its name and
        // place change.
        scene.map->updateServerNodes({{0, readyNode(server("ams", "Sydney", 151.21, -33.87))}});
        break;
    case Change::Look:
        scene.map->setAppearance(true, QColor("#e0a050"));
        break;
    case Change::Size:
        scene.area.resize(700, 560);
        // No layout ties the map to the area, so it has to be resized by hand as well.
        scene.map->setGeometry(scene.area.rect());
        break;
    case Change::PanelMoved:
        scene.panel->setGeometry(300, 200, 300, 120);
        break;
    case Change::Zoom:
        wheel(*scene.map, QPointF(450, 280), 120); // about the anchor: the centre stays
        break;
    case Change::Pan:
        // The pointer travels 40 and 30 pixels, far beyond the 6 that still count as a click, so
        // this pans the map.
        QTest::mousePress(scene.map, Qt::LeftButton, {}, QPoint(300, 300));
        QTest::mouseMove(scene.map, QPoint(340, 330));
        QTest::mouseRelease(scene.map, Qt::LeftButton, {}, QPoint(340, 330));
        break;
    case Change::UserPlace:
        scene.map->setUserLocation(ServerLocation::fromName("Helsinki"));
        break;
    }
}

// Through the window system, as a real pointer would (QTest's widget overload
// only moves the cursor when no button is held).
void hover(WorldMap& map, QPoint at)
{
    // windowHandle is null for a child widget or one that was never shown, so this works only with
    // a map that is a window of its own, as in ShownMap.
    QTest::mouseMove(map.windowHandle(), at);
}

// Compares each axis by itself, so the tolerance is that of a square around the point and not of a
// circle.
bool near(QPointF a, QPointF b, double tolerance = 0.01)
{
    return std::abs(a.x() - b.x()) < tolerance && std::abs(a.y() - b.y()) < tolerance;
}

}  // namespace

class WorldMapTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName("DwexVPNTests");
        QCoreApplication::setApplicationName("WorldMapTest");
    }

    void projectsKnownPlaces_data()
    {
        QTest::addColumn<QPointF>("place");
        QTest::addColumn<QPointF>("projected");
        // The projection leaves the longitude as it is and stretches the latitude as Mercator
        // does, in degrees, with north negative because y grows downwards on the screen.
        QTest::newRow("null island") << QPointF(0, 0) << QPointF(0, 0);
        QTest::newRow("London") << QPointF(-0.12, 51.51) << QPointF(-0.12, -60.294989);
        QTest::newRow("Sydney") << QPointF(151.21, -33.87) << QPointF(151.21, 36.034656);
        QTest::newRow("Tokyo") << QPointF(139.69, 35.69) << QPointF(139.69, -38.250707);
        QTest::newRow("80 north") << QPointF(0, 80) << QPointF(0, -139.586617);
        // Latitudes beyond 80 north and 75 south are held at those limits, so 85 must give the
        // very value of 80.
        QTest::newRow("85 north held at 80") << QPointF(0, 85) << QPointF(0, -139.586617);
        QTest::newRow("75 south") << QPointF(10, -75) << QPointF(10, 116.172316);
        QTest::newRow("80 south held at 75") << QPointF(10, -80) << QPointF(10, 116.172316);
    }

    void projectsKnownPlaces()
    {
        QFETCH(QPointF, place);
        QFETCH(QPointF, projected);
        // The expected values are rounded to six decimals, hence a tolerance instead of equality.
        QVERIFY2(near(WorldMap::project(place.x(), place.y()), projected, 1e-5),
                 qPrintable(QString("%1 %2").arg(WorldMap::project(place.x(), place.y()).y()).arg(projected.y())));
        const QPointF back = WorldMap::unproject(projected.x(), projected.y());
        // A held latitude cannot be recovered: 85 goes in and 80 comes back, so the expected place
        // is clamped in the same way.
        QVERIFY(near(back, QPointF(place.x(), std::clamp(place.y(), -75.0, 80.0)), 1e-6));
    }

    void loadsTheLand()
    {
        WorldMap map;
        QVERIFY(WorldMapProbe(map).landRings() >= 127);
    }

    void startsCentredAtHome()
    {
        WorldMap map;
        WorldMapProbe probe(map);
        // These are the zoom and centre of the home view, to which the map also flies back when a
        // selection has no place.
        QCOMPARE(probe.zoom(), 1.6);
        QCOMPARE(probe.center(), QPointF(0, 20));
        QCOMPARE(map.minimumSize(), QSize(300, 260));
        QCOMPARE(map.toolTip(), QString("Drag to move the map · scroll to zoom"));
    }

    void wheelZoomStopsAtItsLimits()
    {
        ShownMap shown;
        WorldMapProbe probe(shown.map);
        // The anchor of a 900 x 700 map: half of its width and 0.4 of its height.
        const QPointF middle(450, 280);
        // Each notch multiplies by 1.2. From 1.6 the seventh gives about 5.73 and the eighth would
        // pass 6, so 20 notches run well into the limit.
        for (int i = 0; i < 20; ++i)
            wheel(shown.map, middle, 120);
        QCOMPARE(probe.zoom(), 6.0);
        for (int i = 0; i < 20; ++i)
            wheel(shown.map, middle, -120);
        QCOMPARE(probe.zoom(), 1.6);
    }

    void wheelZoomKeepsThePlaceUnderTheCursor()
    {
        ShownMap shown(QSize(1000, 800));
        WorldMapProbe probe(shown.map);
        // Two notches about the anchor bring the zoom to 1.6 x 1.44 = 2.304. The next step then
        // reaches about 2.76, so the upper limit of 6 cannot falsify the factor checked below.
        wheel(shown.map, QPointF(500, 320), 120);
        wheel(shown.map, QPointF(500, 320), 120);
        const QPointF cursor(430, 300);
        const QPointF before = probe.viewPoint(10, 45);
        const double zoomBefore = probe.zoom();
        // The wheel turns exactly over the place at 10, 45, so that place has to stay on its pixel
        // while the rest spreads away from it.
        wheel(shown.map, before, 120);
        QCOMPARE(probe.zoom(), zoomBefore * 1.2);
        QVERIFY(near(probe.viewPoint(10, 45), before, 0.01));
        // This step is taken about another point, so the watched place may shift a little, and the
        // tolerance is wide.
        wheel(shown.map, cursor, -120);
        QVERIFY(near(probe.viewPoint(10, 45), before, 30)); // moved back, roughly
    }

    void zeroWheelIsIgnored()
    {
        ShownMap shown;
        // Built here and not through wheel(), because the test has to ask the event afterwards
        // whether it was accepted.
        QWheelEvent event(QPointF(10, 10), QPointF(10, 10), QPoint(), QPoint(0, 0), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(&shown.map, &event);
        QVERIFY(!event.isAccepted());
        QCOMPARE(WorldMapProbe(shown.map).zoom(), 1.6);
    }

    void zoomButtonsZoomAboutTheAnchor()
    {
        ShownMap shown;
        WorldMapProbe probe(shown.map);
        // The buttons are placed from the right edge: 900 - 54 = 846, and with a width of 36 they
        // end 18 pixels before it. The second starts 8 pixels below the first.
        QCOMPARE(probe.zoomInRect(), QRectF(900 - 54, 28, 36, 36));
        QCOMPARE(probe.zoomOutRect(), QRectF(900 - 54, 72, 36, 36));
        QTest::mouseClick(&shown.map, Qt::LeftButton, {}, probe.zoomInRect().center().toPoint());
        // A button zooms by 1.25 and not by the wheel's 1.2: 1.6 becomes 2.0, and the other button
        // leads back to 1.6.
        QCOMPARE(probe.zoom(), 1.6 * 1.25);
        QTest::mouseClick(&shown.map, Qt::LeftButton, {}, probe.zoomOutRect().center().toPoint());
        QCOMPARE(probe.zoom(), 1.6);
    }

    void dragPansUpToTheEdgeOfTheWorld()
    {
        ShownMap shown(QSize(600, 500));
        WorldMapProbe probe(shown.map);
        const QPoint start(300, 200);
        QTest::mousePress(&shown.map, Qt::LeftButton, {}, start);
        QTest::mouseMove(&shown.map, start + QPoint(-100, 0));
        // Pulling the map to the left moves its centre to the east, so the longitude grows from 0.
        QVERIFY(probe.center().x() > 0);
        // The pointer goes on to 4100 pixels left of the start, much further than the world
        // reaches, so the pan must have been stopped by its limit.
        for (int i = 1; i <= 20; ++i)
            QTest::mouseMove(&shown.map, start + QPoint(-100 - 200 * i, 0));
        QTest::mouseRelease(&shown.map, Qt::LeftButton, {}, start + QPoint(-4100, 0));
        // The right edge of the world lies exactly on the right edge of the map.
        QVERIFY(std::abs(probe.viewPoint(180, 0).x() - 600) < 0.01);
    }

    void aTallMapHoldsTheMiddleLatitude()
    {
        ShownMap shown(QSize(300, 700));
        WorldMapProbe probe(shown.map);
        // The middle is taken between the projected limits, -139.59 and 116.17, which is about
        // -11.71 and comes back as roughly 11.6 degrees north. The plain mean of 80 and -75 would
        // be 2.5.
        const double middle = WorldMap::unproject(0, (WorldMap::project(0, 80).y() + WorldMap::project(0, -75).y()) / 2).y();
        QVERIFY(std::abs(probe.center().y() - middle) < 1e-6);
        QTest::mousePress(&shown.map, Qt::LeftButton, {}, QPoint(150, 300));
        // A vertical pull of 100 pixels is clearly a drag, yet the latitude must not follow it on
        // a map this tall and narrow.
        QTest::mouseMove(&shown.map, QPoint(150, 400));
        QTest::mouseRelease(&shown.map, Qt::LeftButton, {}, QPoint(150, 400));
        QVERIFY(std::abs(probe.center().y() - middle) < 1e-6);
    }

    void clickOnADotSelectsThatServer_data()
    {
        QTest::addColumn<QPoint>("offset");
        QTest::addColumn<QPoint>("move");
        QTest::addColumn<QString>("clicked");
        QTest::newRow("on the dot") << QPoint(0, 0) << QPoint(0, 0) << "ams";
        // This row and the next enclose the reach of a dot: 17 pixels still hit, 18 miss. One goes
        // sideways and the other down, so both axes are covered.
        QTest::newRow("17 px away") << QPoint(17, 0) << QPoint(0, 0) << "ams";
        QTest::newRow("18 px away") << QPoint(0, 18) << QPoint(0, 0) << "";
        // The limit is on the sum of both axes: 3 + 3 = 6 is still a click, 4 + 3 = 7 is a drag,
        // although the pointer is then only 5 pixels away in a straight line.
        QTest::newRow("moved 6 px: still a click") << QPoint(0, 0) << QPoint(3, 3) << "ams";
        QTest::newRow("moved 7 px: a drag") << QPoint(0, 0) << QPoint(4, 3) << "";
    }

    void clickOnADotSelectsThatServer()
    {
        QFETCH(QPoint, offset);
        QFETCH(QPoint, move);
        QFETCH(QString, clicked);
        ShownMap shown;
        WorldMapProbe probe(shown.map);
        shown.map.setServers(threeServers());
        QSignalSpy spy(&shown.map, &WorldMap::serverClicked);
        const QPointF centreBefore = probe.center();
        // The dot's place is rounded to a whole pixel before the offset is added, since mouse
        // events here take whole pixels.
        const QPoint press = probe.viewPoint(4.9, 52.37).toPoint() + offset;
        QTest::mousePress(&shown.map, Qt::LeftButton, {}, press);
        // Rows without a movement send no move event at all, so they test a plain press and
        // release.
        if (!move.isNull())
            QTest::mouseMove(&shown.map, press + move);
        QTest::mouseRelease(&shown.map, Qt::LeftButton, {}, press + move);
        QCOMPARE(spy.count(), clicked.isEmpty() ? 0 : 1);
        if (!clicked.isEmpty())
            QCOMPARE(spy.first().first().toString(), clicked);
        const bool dragged = move.manhattanLength() > 6;
        // Checked in both directions: a click must leave the view where it was, and a drag must
        // shift it.
        QCOMPARE(probe.center() != centreBefore, dragged);
    }

    void theNearestDotWins()
    {
        ShownMap shown;
        WorldMapProbe probe(shown.map);
        shown.map.setServers({server("a", "A", 10, 10), server("b", "B", 11.5, 10)});
        QSignalSpy spy(&shown.map, &WorldMap::serverClicked);
        const QPointF a = probe.viewPoint(10, 10);
        const QPointF b = probe.viewPoint(11.5, 10);
        // Makes sure that the two dots are close enough to be within reach of one press; otherwise
        // the test would not show which one is preferred.
        QVERIFY(std::abs(a.x() - b.x()) < 18);
        // The press lies 70 percent of the way from the first dot to the second. Taking the first
        // dot in reach would give "a", taking the nearest gives "b".
        const QPoint press = (a + (b - a) * 0.7).toPoint();
        QTest::mouseClick(&shown.map, Qt::LeftButton, {}, press);
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.first().first().toString(), QString("b"));
    }

    void hoverShowsThePlaceOfADot()
    {
        ShownMap shown;
        WorldMapProbe probe(shown.map);
        shown.map.setServers(threeServers());
        ServerLocation home;
        home.country = "Testland";
        home.coordinates = QPointF(-74, 40.7);
        // The place is filled in by hand, without a city, so it also needs the flag that marks its
        // coordinates as usable.
        home.located = true;
        shown.map.setUserLocation(home);

        // An offset of 8, 8 is about 11.3 pixels from the dot and shows its tip. Further down 10,
        // 10, about 14.1 pixels, shows none, so hovering reaches less far than clicking.
        hover(shown.map, probe.viewPoint(4.9, 52.37).toPoint() + QPoint(8, 8));
        // The pointer event comes back through the window system, so the tip is waited for and not
        // read at once.
        QTRY_COMPARE(shownToolTip(), QString("Amsterdam 1\nApproximate server location"));
        QCOMPARE(shown.map.cursor().shape(), Qt::PointingHandCursor);

        hover(shown.map, probe.viewPoint(-74, 40.7).toPoint() + QPoint(0, 5));
        QTRY_COMPARE(shownToolTip(), QString("Your approximate location based on your public IP"));

        // Over a zoom button the tip has to vanish while the cursor remains the pointing hand, so
        // both are checked.
        hover(shown.map, probe.zoomInRect().center().toPoint());
        QTRY_VERIFY(QToolTip::text().isEmpty());
        QCOMPARE(shown.map.cursor().shape(), Qt::PointingHandCursor);

        hover(shown.map, probe.viewPoint(4.9, 52.37).toPoint() + QPoint(10, 10));
        QTRY_VERIFY(QToolTip::text().isEmpty());
        QCOMPARE(shown.map.cursor().shape(), Qt::OpenHandCursor);
    }

    // A name is the service's text: markup in it is shown as typed, and a
    // picture it names is never read.
    void hoverShowsMarkupInANameAsText()
    {
        FifoWatch fifo;
        QVERIFY(fifo.ready());
        // Three kinds of name: a formatting tag, the markup given by the watch, and text with
        // entities, which must appear undecoded.
        const QStringList names{QStringLiteral("<b>bold</b>"), fifo.markup(),
                                QStringLiteral("Fish &amp; chips &lt;3 \"a\" & 'b'")};
        QJsonArray servers;
        for (int i = 0; i < names.size(); ++i) {
            // The dots stand at longitudes -60, 0 and 60, far enough apart that each hover meets
            // only one of them.
            QJsonObject node = server(QString::number(i), QStringLiteral("Place"), -60.0 + 60 * i, 0);
            // insert replaces the name that server() made from the city.
            node.insert("name", names.at(i));
            servers.append(node);
        }
        ShownMap shown;
        WorldMapProbe probe(shown.map);
        shown.map.setServers(servers);
        for (int i = 0; i < names.size(); ++i) {
            hover(shown.map, probe.viewPoint(-60.0 + 60 * i, 0).toPoint() + QPoint(2, 2));
            // Checked in each round, so the round after the watch's own markup also covers the
            // time in which that tip was on the screen.
            QCOMPARE(fifo.opens(), 0);
            QTRY_COMPARE(shownToolTip(), names.at(i) + QStringLiteral("\nApproximate server location"));
        }
    }

    // Whatever the map keeps drawn from an earlier paint, a change shows
    // exactly what a map set up with the changed state from the start shows.
    void aChangedMapLooksLikeOneSetUpFresh_data()
    {
        QTest::addColumn<Change>("change");
        QTest::newRow("new servers") << Change::NewServers;
        QTest::newRow("ready nodes") << Change::ReadyNodes;
        QTest::newRow("one server moved") << Change::OneServerMoved;
        QTest::newRow("look") << Change::Look;
        QTest::newRow("size") << Change::Size;
        QTest::newRow("panel moved") << Change::PanelMoved;
        QTest::newRow("zoom") << Change::Zoom;
        QTest::newRow("pan") << Change::Pan;
        QTest::newRow("user place") << Change::UserPlace;
    }

    void aChangedMapLooksLikeOneSetUpFresh()
    {
        QFETCH(Change, change);
        PanelledMap used;
        used.map->setServers(threeServers());
        used.map->setUserLocation(ServerLocation::fromName("Berlin"));
        used.show();
        // This paint fills whatever the map keeps for later; without it the change would meet an
        // empty map and prove nothing.
        used.map->grab();
        apply(used, change);
        const QImage changed = used.map->grab().toImage();

        PanelledMap fresh; // shown only in its final state: nothing drawn before
        fresh.map->setServers(threeServers());
        fresh.map->setUserLocation(ServerLocation::fromName("Berlin"));
        apply(fresh, change);
        fresh.show();

        // The pictures must agree in every pixel, so a remnant of the earlier paint anywhere on
        // the map is enough to fail.
        QCOMPARE(changed, fresh.map->grab().toImage());
    }

    void readyNodesDrawAsTheirJsonDoes()
    {
        // The last server has neither a place nor an endpoint, so both ways of handing over
        // servers also have to agree on a node that is not drawn.
        const QJsonArray servers{server("syd", "Sydney", 151.21, -33.87), server("tyo", "Tokyo", 139.69, 35.69),
                                 QJsonObject{{"id", "nowhere"}, {"name", "zz-node"}}};
        PanelledMap fromJson;
        fromJson.map->setServers(servers);
        fromJson.show();
        PanelledMap fromNodes;
        QList<WorldMap::Node> nodes;
        for (const QJsonValue& value : servers)
            nodes.append(readyNode(value.toObject()));
        fromNodes.map->setServerNodes(nodes);
        fromNodes.show();
        QCOMPARE(fromNodes.map->grab().toImage(), fromJson.map->grab().toImage());
    }

    void serverChangesKeepTheLandDrawn()
    {
        ShownMap shown;
        WorldMapProbe probe(shown.map);
        shown.map.setServers(threeServers());
        shown.map.grab();
        // Read only after a paint with servers, so the land layer exists and later changes are
        // measured against it.
        const qint64 land = probe.landDrawing();
        // The map is painted after each change, because a layer that is renewed during painting
        // would otherwise keep its old key unnoticed.
        shown.map.setServers({server("syd", "Sydney", 151.21, -33.87)});
        shown.map.grab();
        shown.map.setServerNodes({readyNode(server("tyo", "Tokyo", 139.69, 35.69))});
        shown.map.grab();
        shown.map.updateServerNodes({{0, readyNode(server("tyo", "Helsinki", 24.94, 60.17))}});
        shown.map.grab();
        shown.map.setConnection(true, false, QString());
        shown.map.grab();
        QCOMPARE(probe.landDrawing(), land);
        // The counter-check: a new zoom needs newly drawn land, so the key must be able to change
        // for the equality above to mean anything.
        wheel(shown.map, QPointF(450, 300), 120);
        shown.map.grab();
        QVERIFY(probe.landDrawing() != land);
    }

    void updatedServersAreFoundAtTheirNewPlaces()
    {
        ShownMap shown(QSize(1000, 760));
        WorldMapProbe probe(shown.map);
        shown.map.setServers(threeServers());
        QSignalSpy spy(&shown.map, &WorldMap::serverClicked);
        // Position 0 moves under its old id, position 2 turns the server without a place into a
        // located one with a new id, and position 3 lies past the end of the three nodes.
        shown.map.updateServerNodes({{0, readyNode(server("ams", "Nairobi", 36.82, -1.29))},
                                     {2, readyNode(server("new", "Helsinki", 24.94, 60.17))},
                                     {3, readyNode(server("beyond", "Oslo", 10.75, 59.91))}});
        QCOMPARE(probe.nodeCount(), 3); // a position the map does not have is passed over

        // Nothing may answer at the old place, which shows that hits are looked up by the new
        // positions and not only drawn there.
        QTest::mouseClick(&shown.map, Qt::LeftButton, {}, probe.viewPoint(4.9, 52.37).toPoint());
        QCOMPARE(spy.count(), 0);
        QTest::mouseClick(&shown.map, Qt::LeftButton, {}, probe.viewPoint(36.82, -1.29).toPoint());
        QTest::mouseClick(&shown.map, Qt::LeftButton, {}, probe.viewPoint(24.94, 60.17).toPoint());
        QCOMPARE(spy.count(), 2);
        QCOMPARE(spy.at(0).first().toString(), QString("ams"));
        QCOMPARE(spy.at(1).first().toString(), QString("new"));

        // The flight must use the new place as well; Nairobi is expected as the centre and not
        // Amsterdam.
        shown.map.focusServer("ams");
        QTRY_VERIFY_WITH_TIMEOUT(!probe.flying(), 5000);
        QVERIFY(near(probe.center(), QPointF(36.82, -1.29), 1e-6));
    }

    // Servers that share an id: a change at one position leaves the other's
    // node as it is; the first is the one selected.
    void sharedIdNodesChangeByPosition()
    {
        ShownMap shown(QSize(1000, 760));
        WorldMapProbe probe(shown.map);
        shown.map.setServers({server("dup", "Amsterdam", 4.9, 52.37, "5.0.0.1:443"),
                              server("dup", "Tokyo", 139.69, 35.69, "5.0.0.2:443"), server("x", "Oslo", 10.75, 59.91)});
        // Only position 0 is named, although position 1 has the same id; a search by id would risk
        // changing the wrong node or both.
        shown.map.updateServerNodes({{0, readyNode(server("dup", "Nairobi", 36.82, -1.29, "5.0.0.1:443"))}});
        QCOMPARE(probe.node(0), QString("Nairobi 1@5.0.0.1:443 Nairobi"));
        QCOMPARE(probe.node(1), QString("Tokyo 1@5.0.0.2:443 Tokyo"));
        QCOMPARE(probe.node(2), QString("Oslo 1@x.example.test:443 Oslo"));

        QSignalSpy spy(&shown.map, &WorldMap::serverClicked);
        // The signal carries only the id, so a click on the second of the two reports "dup" as the
        // first would.
        QTest::mouseClick(&shown.map, Qt::LeftButton, {}, probe.viewPoint(139.69, 35.69).toPoint());
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).first().toString(), QString("dup"));
        // With two nodes of that id the first in the list is selected, here the one that has just
        // been moved to Nairobi.
        shown.map.selectServer("dup");
        QCOMPARE(probe.selectedNode(), QString("Nairobi 1@5.0.0.1:443 Nairobi"));
    }

    void takesThousandsOfServers()
    {
        ShownMap shown(QSize(1180, 780));
        WorldMapProbe probe(shown.map);
        QJsonArray many;
        // The places run from -170 to 169 degrees of longitude and from -60 to 59 of latitude. The
        // pairs repeat after 2040 servers, so many dots also lie exactly on top of each other.
        for (int i = 0; i < 3000; ++i)
            many.append(server(QString("s%1").arg(i), "Place", -170 + (i % 340), -60 + (i % 120)));
        shown.map.setServers(many);
        QCOMPARE(probe.nodeCount(), 3000);
        const QImage picture = shown.map.grab().toImage();
        // The last server's dot, in the dark palette's dot colour.
        const QPoint dot = probe.viewPoint(-170 + (2999 % 340), -60 + (2999 % 120)).toPoint();
        // The last server, number 2999, is at 109, 59; finding its dot shows that the drawing did
        // not stop somewhere along the list.
        QCOMPARE(picture.pixelColor(dot), QColor("#9aaeb3"));
        shown.map.setServers({});
        QCOMPARE(probe.nodeCount(), 0);
        // An empty list has to clear the drawn dots too, not only the count.
        QVERIFY(shown.map.grab().toImage().pixelColor(dot) != QColor("#9aaeb3"));
    }

    void flightEndsCentredOnTheServer()
    {
        ShownMap shown(QSize(1000, 760));
        WorldMapProbe probe(shown.map);
        shown.map.setServers(threeServers());
        shown.map.selectServer("ams");
        QCOMPARE(probe.selectedId(), QString("ams"));
        // The flight starts within selectServer itself, so it is already running before the event
        // loop turns again.
        QVERIFY(probe.flying());
        QTRY_VERIFY_WITH_TIMEOUT(!probe.flying(), 5000);
        QVERIFY(near(probe.center(), QPointF(4.9, 52.37), 1e-6));
        QCOMPARE(probe.zoom(), 3.0);
        // A flight puts its target on the anchor and not in the middle of the widget: for 1000 x
        // 760 that is 500, 304.
        QVERIFY(near(probe.viewPoint(4.9, 52.37), QPointF(500, 0.4 * 760), 1e-6));
    }

    void sameSelectionDoesNotRestartTheFlightButFocusDoes()
    {
        ShownMap shown;
        WorldMapProbe probe(shown.map);
        shown.map.setServers(threeServers());
        shown.map.selectServer("tyo");
        // The flight has to be some way along first, as only then can a restart be told from a
        // flight that simply goes on.
        QTRY_VERIFY(probe.flightTime() >= 200);
        shown.map.selectServer("tyo");
        // Selecting the same server again must let the time run on; a restart would have set it
        // back to nearly 0.
        QVERIFY(probe.flightTime() >= 200);
        shown.map.focusServer("tyo");
        QVERIFY(probe.flying());
        QVERIFY(probe.flightTime() < 200);
    }

    void unknownSelectionFliesHome_data()
    {
        QTest::addColumn<QString>("id");
        QTest::newRow("unknown") << "missing";
        QTest::newRow("empty") << "";
        // This id belongs to a server in the list, but one without a place, so it has to be
        // treated like an unknown one.
        QTest::newRow("not located") << "nowhere";
    }

    void unknownSelectionFliesHome()
    {
        QFETCH(QString, id);
        ShownMap shown(QSize(1000, 760));
        WorldMapProbe probe(shown.map);
        shown.map.setServers(threeServers());
        // The view first goes to Tokyo and arrives there; starting at home, the test would pass
        // without any flight.
        shown.map.focusServer("tyo");
        QTRY_VERIFY_WITH_TIMEOUT(!probe.flying(), 5000);
        shown.map.focusServer(id);
        QTRY_VERIFY_WITH_TIMEOUT(!probe.flying(), 5000);
        QCOMPARE(probe.zoom(), 1.6);
        QVERIFY(near(probe.center(), QPointF(0, 20), 1e-6));
    }

    void farTargetsAreHeldIn()
    {
        ShownMap shown(QSize(1000, 760));
        WorldMapProbe probe(shown.map);
        // The target lies outside the limits on both axes, 175 against 160 and 70 against 65, so
        // the flight must end short of it. The 1e-9 below allows for rounding in the arithmetic.
        shown.map.setServers({server("far", "Far", 175, 70)});
        shown.map.selectServer("far");
        QTRY_VERIFY_WITH_TIMEOUT(!probe.flying(), 5000);
        QVERIFY(probe.center().x() <= 160 + 1e-9);
        QVERIFY(probe.center().y() <= 65 + 1e-9);
    }

    void whileConnectedTheViewStaysAndTheConnectedNodeIsSelected()
    {
        ShownMap shown;
        WorldMapProbe probe(shown.map);
        shown.map.setServers(threeServers());
        // The connection is matched to a node by its endpoint, so Tokyo counts as selected
        // although no id was ever chosen.
        shown.map.setConnection(false, true, "tyo.example.test:443");
        QCOMPARE(probe.selectedNodeId(), QString("tyo"));
        shown.map.selectServer("ams");
        // The choice is remembered while connected but takes no effect yet: the view stays at home
        // and the selected node is still Tokyo.
        QCOMPARE(probe.selectedId(), QString("ams"));
        QVERIFY(!probe.flying());
        QCOMPARE(probe.center(), QPointF(0, 20));
        QCOMPARE(probe.selectedNodeId(), QString("tyo"));
        shown.map.setConnection(false, false, QString());
        // Once the connection has ended, the remembered choice comes into force without another
        // call to selectServer.
        QCOMPARE(probe.selectedNodeId(), QString("ams"));
    }

    void anArcRunsFromTheUserToTheServerUnderTheDots()
    {
        ShownMap shown;
        WorldMapProbe probe(shown.map);
        shown.map.setServers(threeServers());
        shown.map.selectServer("ams");
        // The view must be at rest, as the pictures below are compared at the same pixel.
        QTRY_VERIFY_WITH_TIMEOUT(!probe.flying(), 5000);
        const QImage idle = shown.map.grab().toImage();

        shown.map.setConnection(true, false, QString());
        // Without a place for the user the arc starts at a fixed share of the widget, for 900 x
        // 700 at 207, 336.
        QCOMPARE(QPointF(probe.arc().elementAt(0)), QPointF(0.23 * 900, 0.48 * 700)); // no user place
        ServerLocation home = ServerLocation::fromName("Helsinki");
        shown.map.setUserLocation(home);
        const QPainterPath arc = probe.arc();
        QVERIFY(near(QPointF(arc.elementAt(0)), probe.viewPoint(24.94, 60.17), 1e-6));
        // Smaller y is higher on the screen, so the middle of the arc must lie above the middle
        // between its two ends.
        QVERIFY(arc.pointAtPercent(0.5).y() < (arc.pointAtPercent(0).y() + arc.pointAtPercent(1).y()) / 2); // bulges up
        const QImage connecting = shown.map.grab().toImage();
        const QPoint middle = arc.pointAtPercent(0.5).toPoint();
        // The idle picture is the reference: at the arc's middle the colour must differ from it
        // while connecting and return to it at the end.
        QVERIFY(connecting.pixelColor(middle) != idle.pixelColor(middle));
        const QPoint server = probe.viewPoint(4.9, 52.37).toPoint();
        QCOMPARE(connecting.pixelColor(server), QColor("#87d6c2")); // the dot lies over the arc's end
        if (!qEnvironmentVariableIsEmpty("DWEX_PICTURE_DIR"))
            connecting.save(QDir(qEnvironmentVariable("DWEX_PICTURE_DIR")).filePath("map-arc.png"));

        shown.map.setConnection(false, false, QString());
        QCOMPARE(shown.map.grab().toImage().pixelColor(middle), idle.pixelColor(middle));
    }

    void pulseRepaintsOnlyWhatMoves()
    {
        // Counts paint events and returns false, so that the watched widget still gets them and
        // paints as usual.
        struct PaintCounter : QObject
        {
            int paints = 0;
            bool eventFilter(QObject*, QEvent* event) override
            {
                paints += event->type() == QEvent::Paint;
                return false;
            }
        };
        QWidget area;
        area.resize(900, 700);
        auto* map = new WorldMap(&area);
        map->setGeometry(area.rect());
        auto* panel = new QWidget(&area);
        // The panel starts at y = 500, well below the selected dot, which rests at 0.4 x 700 = 280
        // after the flight. A repaint of the whole map would reach the panel as well.
        panel->setGeometry(100, 500, 700, 150);
        map->setServers(threeServers());
        map->selectServer("ams");
        area.show();
        QVERIFY(QTest::qWaitForWindowExposed(&area));
        QTest::qWait(1200); // the flight ends
        PaintCounter mapPaints;
        PaintCounter panelPaints;
        // Counting begins only after the flight, which moves the whole view and so would repaint
        // the panel too.
        map->installEventFilter(&mapPaints);
        panel->installEventFilter(&panelPaints);
        // Waits until the pulse has painted several times, so that a count of zero for the panel
        // is not merely due to nothing having happened.
        QTRY_VERIFY(mapPaints.paints >= 3);
        QCOMPARE(panelPaints.paints, 0);
    }

    void overlaysGetAFrostedBackdrop()
    {
        QWidget area;
        area.resize(900, 700);
        auto* map = new WorldMap(&area);
        map->setGeometry(area.rect());
        auto* panel = new QWidget(&area);
        panel->setGeometry(100, 420, 400, 150);
        map->addGlassPanel(panel);
        area.show();
        QVERIFY(QTest::qWaitForWindowExposed(&area));
        // Under the panel the land is a blurred copy, so its coast differs from the sharp one.
        const QImage withPanel = map->grab().toImage();
        panel->hide();
        // Lets the events caused by hiding the panel be handled before the second picture is
        // taken.
        QApplication::processEvents();
        const QImage without = map->grab().toImage();
        QVERIFY(withPanel != without);
        // The map was told about this panel and is not told that it goes; the next paint has to
        // cope with that by itself.
        delete panel;
        QVERIFY(!map->grab().isNull()); // a deleted overlay is skipped
    }
};

// QTEST_MAIN creates the QApplication that the widgets need before the first test runs.
QTEST_MAIN(WorldMapTest)
#include "worldmap_test.moc"
