// One paint of the world map at 1180 x 780 with 2,000 server dots, two
// frosted panels, a selection and the user's place: with every layer drawn
// anew (a view change or a change of look), after a new server list (the land
// kept), and from the cached still layers (the 33 ms repaint). Also the cost
// of handing 2,000 servers to the map, as JSON and as ready nodes, and of
// updating the servers of one address.

#include "serverlocation.h"
#include "typography.h"
#include "worldmap.h"

#include <QApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QWheelEvent>

#include <benchmark/benchmark.h>

namespace {

QJsonArray servers(int count)
{
    QJsonArray list;
    for (int i = 0; i < count; ++i) {
        const double lon = -150 + (i * 37) % 300;
        const double lat = -50 + (i * 53) % 110;
        list.append(QJsonObject{
            {"id", QString("s%1").arg(i)},
            {"name", QString("Server %1").arg(i)},
            {"endpoint", QString("198.51.100.%1:443").arg(i % 250)},
            {"geoLocation", QJsonObject{{"countryCode", "NL"}, {"country", "Netherlands"}, {"city", "Amsterdam"},
                                        {"latitude", lat}, {"longitude", lon}}},
        });
    }
    return list;
}

// The map as the locations page lays it out: the traffic chart and the
// connection card over its lower middle.
struct Scene
{
    QWidget area;
    WorldMap* map = new WorldMap(&area);
    QImage target{1180, 780, QImage::Format_ARGB32_Premultiplied};

    explicit Scene(bool connected)
    {
        area.resize(1180, 780);
        map->setGeometry(area.rect());
        auto* chart = new QWidget(&area);
        chart->setGeometry(280, 440, 620, 136);
        auto* card = new QWidget(&area);
        card->setGeometry(280, 590, 620, 150);
        map->addGlassPanel(chart);
        map->addGlassPanel(card);
        map->setServers(servers(2000));
        ServerLocation home;
        home.country = "Germany";
        home.city = "Berlin";
        home.coordinates = QPointF(13.4, 52.52);
        home.located = true;
        map->setUserLocation(home);
        map->focusServer("s7");
        if (connected)
            map->setConnection(false, true, "198.51.100.7:443");
        area.show();
        QApplication::processEvents();
    }

    void paint() { map->render(&target); }

    // A wheel step at a fixed point: the view changes, so nothing cached fits.
    void zoom(bool in)
    {
        const QPointF at(590, 300);
        QWheelEvent event(at, map->mapToGlobal(at), QPoint(), QPoint(0, in ? 120 : -120), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(map, &event);
    }
};

QList<WorldMap::Node> nodes(const QJsonArray& list)
{
    QList<WorldMap::Node> result;
    for (const QJsonValue& value : list) {
        const QJsonObject server = value.toObject();
        result.append({server.value("id").toString(), server.value("name").toString(),
                       server.value("endpoint").toString(), ServerLocation::fromServer(server)});
    }
    return result;
}

void BM_MapPaintFull(benchmark::State& state)
{
    Scene scene(false);
    bool in = false;
    for (auto _ : state) {
        in = !in;
        scene.zoom(in);
        scene.paint();
    }
}
BENCHMARK(BM_MapPaintFull)->Unit(benchmark::kMillisecond);

void BM_MapPaintAllLayers(benchmark::State& state)
{
    Scene scene(false);
    bool light = false;
    for (auto _ : state) {
        light = !light; // a change of look redraws every layer
        scene.map->setAppearance(light, QColor("#87d6c2"));
        scene.paint();
    }
}
BENCHMARK(BM_MapPaintAllLayers)->Unit(benchmark::kMillisecond);

void BM_MapPaintAfterNewServers(benchmark::State& state)
{
    Scene scene(false);
    const QList<WorldMap::Node> list = nodes(servers(2000));
    scene.paint();
    for (auto _ : state) {
        scene.map->setServerNodes(list);
        scene.paint();
    }
}
BENCHMARK(BM_MapPaintAfterNewServers)->Unit(benchmark::kMillisecond);

void BM_MapSetServersFromJson(benchmark::State& state)
{
    Scene scene(false);
    const QJsonArray list = servers(2000);
    for (auto _ : state)
        scene.map->setServers(list);
}
BENCHMARK(BM_MapSetServersFromJson)->Unit(benchmark::kMillisecond);

void BM_MapSetServerNodes(benchmark::State& state)
{
    Scene scene(false);
    const QList<WorldMap::Node> list = nodes(servers(2000));
    for (auto _ : state)
        scene.map->setServerNodes(list);
}
BENCHMARK(BM_MapSetServerNodes)->Unit(benchmark::kMicrosecond);

// A place result for one address: its four servers (2,000 on 500 addresses).
void BM_MapUpdateOneAddress(benchmark::State& state)
{
    Scene scene(false);
    const QJsonArray all = servers(2000);
    QList<WorldMap::NodeUpdate> placed;
    for (int i = 40; i < 44; ++i) {
        QJsonObject server = all.at(i).toObject();
        server.insert("geoLocation", QJsonObject{{"countryCode", "JP"}, {"country", "Japan"}, {"city", "Tokyo"},
                                                 {"latitude", 35.69}, {"longitude", 139.69}});
        placed.append({i, nodes(QJsonArray{server}).first()});
    }
    for (auto _ : state)
        scene.map->updateServerNodes(placed);
}
BENCHMARK(BM_MapUpdateOneAddress)->Unit(benchmark::kMicrosecond);

void BM_MapRepaintCached(benchmark::State& state)
{
    Scene scene(false);
    scene.paint();
    for (auto _ : state)
        scene.paint();
}
BENCHMARK(BM_MapRepaintCached)->Unit(benchmark::kMillisecond);

void BM_MapRepaintCachedWithArc(benchmark::State& state)
{
    Scene scene(true);
    scene.paint();
    for (auto _ : state)
        scene.paint();
}
BENCHMARK(BM_MapRepaintCachedWithArc)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    initializeTypography(application);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
