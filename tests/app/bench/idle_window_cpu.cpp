// CPU use of the idle signed-in window over 10 s: the locations page shown,
// 2,000 servers on the map, the user's place and a selection, VPN off, so only
// the map's 33 ms repaint runs. Prints the share of one core. Run by hand in
// the test environment, inside a private network namespace so nothing leaves
// the machine:
//   bash scripts/with-test-env.sh unshare -n sh -c 'ip link set lo up &&
//     QT_QPA_PLATFORM=xcb exec build/tests/app/bench/app_idle_window_cpu'

#include "windowrig.h"

#include "serverlocation.h"
#include "typography.h"
#include "worldmap.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QStackedWidget>
#include <QTextStream>
#include <QUrlQuery>

#include <sys/resource.h>

namespace {

QJsonArray servers(int count)
{
    static const char* const places[][2] = {{"NL", "Amsterdam"}, {"DE", "Frankfurt"}, {"JP", "Tokyo"},
                                            {"US", "New York"},  {"FI", "Helsinki"},  {"AU", "Sydney"}};
    QJsonArray list;
    for (int i = 0; i < count; ++i) {
        const auto& place = places[i % 6];
        list.append(QJsonObject{{"id", QString("s%1").arg(i)},
                                {"name", QString("%1 %2").arg(place[1]).arg(i)},
                                {"endpoint", QString("127.0.%1.%2:443").arg(1 + i / 250).arg(1 + i % 250)},
                                {"countryCode", place[0]},
                                {"city", place[1]}});
    }
    return list;
}

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv)
{
    // The window looks up its own place at start: keep that on a closed
    // loopback port.
    qputenv("DWEX_TEST_GEOLOCATION_URL", "http://127.0.0.1:1/");
    QApplication application(argc, argv);
    QCoreApplication::setOrganizationName("DwexVPNTests");
    QCoreApplication::setApplicationName("IdleWindowCpu");
    initializeTypography(application);
    QTextStream out(stdout);

    WindowRig rig;
    MainWindowProbe& probe = *rig.probe;
    const QJsonArray catalogue = servers(2000);
    // The catalogue in pages of 20, as the service sends it.
    rig.service.handle("GET", "/servers", [&](const FakeRequest& request) {
        const int page = QUrlQuery(request.query()).queryItemValue("page").toInt();
        QJsonArray items;
        for (int i = (page - 1) * 20; i >= 0 && i < page * 20 && i < catalogue.size(); ++i)
            items.append(catalogue.at(i));
        return FakeReply::json(200, QJsonObject{{"data", items}});
    });
    rig.window->resize(1180, 780);
    rig.window->show();
    if (!rig.signIn()) {
        out << "sign-in failed\n";
        return 1;
    }
    // Whatever the catalogue code has done by now, the map gets the servers.
    QTest::qWait(3000);
    WorldMap* map = probe.locationsMap();
    map->setServers(catalogue);
    ServerLocation home = ServerLocation::fromName("Berlin");
    map->setUserLocation(home);
    map->selectServer("s0");
    QTest::qWait(2000); // the flight and the page change end

    out << "page " << probe.pages()->currentIndex() << ", map " << map->width() << " x " << map->height()
        << ", visible " << map->isVisible() << "\n";
    out.flush();
    QElapsedTimer wall;
    wall.start();
    const double before = cpuSeconds();
    QTest::qWait(10000);
    const double used = cpuSeconds() - before;
    out << QString("idle CPU: %1 s of CPU in %2 s = %3 % of one core\n")
               .arg(used, 0, 'f', 3)
               .arg(wall.elapsed() / 1000.0, 0, 'f', 2)
               .arg(100.0 * used / (wall.elapsed() / 1000.0), 0, 'f', 2);
    return 0;
}
