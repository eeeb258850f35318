// One rebuild of the server tree from a catalogue of 2,000 servers, in the
// forms a catalogue holds: names the place table knows or not, stated places
// and geolocation results; one of them selected, every one with a latency
// value. Then the same with the tree's next paint, and one keystroke in the
// search field with 2,000 servers in 2,000 countries.

#include "mainwindow.h"
#include "serverlist.h"
#include "typography.h"

#include <QApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QLineEdit>
#include <QSettings>

#include <benchmark/benchmark.h>

class MainWindowProbe
{
public:
    explicit MainWindowProbe(MainWindow& window)
        : w(window)
    {
    }
    ServerCatalogue& servers() { return w.servers; }
    QString& selectedServerId() { return w.selectedServerId; }
    QHash<QString, int>& latencyMs() { return w.latencyMs; }
    QLineEdit* searchEdit() { return w.searchEdit; }
    ServerTree* tree() { return w.serverTree; }

private:
    MainWindow& w;
};

namespace {

QJsonArray catalogue(int count)
{
    static const QStringList names{"Amsterdam", "de-fra", "node", "ru-msk", "Tokyo", "sg", "plain"};
    QJsonArray list;
    for (int i = 0; i < count; ++i) {
        QJsonObject server{{"id", QString("s%1").arg(i)},
                           {"name", names[i % names.size()] + QString("-%1").arg(i)},
                           {"endpoint", QString("127.0.%1.%2:443").arg(i / 250).arg(i % 250 + 1)}};
        if (i % 5 == 0)
            server.insert("geoLocation", QJsonObject{{"countryCode", "NL"}, {"country", "Netherlands"},
                                                     {"city", "Haarlem"}, {"latitude", 52.38}, {"longitude", 4.64}});
        if (i % 7 == 0)
            server.insert("country", "Italy");
        list.append(server);
    }
    return list;
}

// Every server in a country of its own.
QJsonArray countries(int count)
{
    QJsonArray list;
    for (int i = 0; i < count; ++i)
        list.append(QJsonObject{{"id", QString("c%1").arg(i)}, {"name", QString("node-%1").arg(i)},
                                {"country", QString("Land %1").arg(i)},
                                {"endpoint", QString("127.0.%1.%2:443").arg(i / 250).arg(i % 250 + 1)}});
    return list;
}

struct Window
{
    MainWindow window;
    MainWindowProbe probe{window};

    explicit Window(const QJsonArray& servers = catalogue(2000))
    {
        probe.servers() = servers;
        probe.selectedServerId() = QStringLiteral("s1234");
        for (int i = 0; i < servers.size(); ++i)
            probe.latencyMs().insert(probe.servers().record(i).id, i % 3 == 0 ? -1 : 20 + i % 200);
        window.show();
        QApplication::processEvents();
    }
};

void rebuild(benchmark::State& state)
{
    Window shown;
    for (auto _ : state)
        shown.window.rebuildServerTree();
    state.counters["rows"] = shown.probe.tree()->topLevelItemCount();
}

void rebuildAndPaint(benchmark::State& state)
{
    Window shown;
    for (auto _ : state) {
        shown.window.rebuildServerTree();
        shown.probe.tree()->viewport()->repaint();
    }
}

// One keystroke in the search field over 2,000 countries, with the paint
// that follows; the texts alternate so every keystroke changes the rows.
void keystroke(benchmark::State& state)
{
    Window shown(countries(2000));
    shown.window.rebuildServerTree();
    QApplication::processEvents();
    int i = 0;
    for (auto _ : state) {
        shown.probe.searchEdit()->setText((i++ % 2) ? QStringLiteral("Land 1") : QStringLiteral("Land"));
        shown.probe.tree()->viewport()->repaint();
    }
}

} // namespace

BENCHMARK(rebuild)->Unit(benchmark::kMillisecond);
BENCHMARK(rebuildAndPaint)->Unit(benchmark::kMillisecond);
BENCHMARK(keystroke)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    // Never the user's settings; the service and the own-place lookup on a
    // closed loopback port.
    QCoreApplication::setOrganizationName(QStringLiteral("DwexVpnBench"));
    QCoreApplication::setApplicationName(QStringLiteral("servertreebuild_bench"));
    qputenv("DWEX_TEST_GEOLOCATION_URL", "http://127.0.0.1:1/");
    QApplication application(argc, argv);
    QSettings().setValue(QStringLiteral("apiUrl"), QStringLiteral("http://127.0.0.1:1"));
    initializeTypography(application);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
