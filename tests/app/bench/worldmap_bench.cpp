// One paint of the world map at 1180 x 780 with 2,000 server dots, two
// frosted panels, a selection and the user's place: with every layer drawn
// anew (a view change) and from the cached still layers (the 33 ms repaint).

#include "serverlocation.h"
#include "typography.h"
#include "worldmap.h"

#include <QApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>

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
};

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
