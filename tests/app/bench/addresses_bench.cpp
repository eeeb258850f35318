// Run by hand as root (it needs a network of its own):
//   bash scripts/with-test-env.sh build/tests/app/bench/app_addresses_bench
// 2,000 servers on 500 host names and addresses: the catalogue is loaded from
// the fake service, resolved through a hosts file, placed by the fake
// geolocation service and probed against a local listener, while a 5 ms
// heartbeat timer on the GUI thread records its longest gap.
#include "benchaddresses.h"
#include "fakegeolocation.h"
#include "privatenetwork.h"
#include "refreshbutton.h"
#include "windowrig.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTimer>
#include <QUrlQuery>

#include <cstdio>
#include <ctime>

namespace {

constexpr int serverCount = 2000;
constexpr int addressCount = 500;
constexpr int pageSize = 20;

// Counts only the calling thread's CPU time, so a difference is meaningful only between two calls
// on the same thread; main makes both on the GUI thread, which leaves work on other threads out.
double threadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
}

// The timer fires from the event loop of the thread being measured, so a handler that blocks it
// for 60 ms delays the next tick and shows up as a gap of at least that length. Times are kept in
// nanoseconds.
struct Heartbeat
{
    QTimer timer;
    QElapsedTimer clock;
    qint64 last = 0;
    qint64 longest = 0;
    int ticks = 0;

    Heartbeat()
    {
        timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            const qint64 now = clock.nsecsElapsed();
            longest = std::max(longest, now - last);
            last = now;
            ++ticks;
        });
    }
    void start()
    {
        clock.start();
        last = 0;
        timer.start(5);
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (!PrivateNetwork::enter()) {
        std::fprintf(stderr, "needs root: it runs in a network of its own\n");
        return 2;
    }
    QApplication app(argc, argv);
    app.setOrganizationName(QStringLiteral("DwexVPNBench"));
    app.setApplicationName(QStringLiteral("addresses"));
    PrivateNetwork::addLocalAddress(QStringLiteral("5.10.0.0/16"));

    QTcpServer listener;
    // Listening on any IPv4 address lets one socket, on a port the system picks, answer for all
    // 500 addresses.
    listener.listen(QHostAddress::AnyIPv4);
    QObject::connect(&listener, &QTcpServer::newConnection, [&listener] {
        // One signal may stand for several waiting connections, so the queue is emptied each time.
        while (QTcpSocket* socket = listener.nextPendingConnection())
            socket->deleteLater();
    });

    FakeGeolocation geolocation;
    PrivateNetwork::setHosts(placeBenchAddresses(geolocation, addressCount));

    WindowRig rig;
    rig.service.handle("GET", QStringLiteral("/servers"), [&listener](const FakeRequest& request) {
        const int page = QUrlQuery(request.query()).queryItemValue(QStringLiteral("page")).toInt();
        QJsonArray items;
        // Pages count from 1: page 1 gives servers 0 to 19, page 100 gives 1980 to 1999, and page
        // 101 an empty list. Servers 0, 500, 1000 and 1500 share the host s0.
        for (int i = (page - 1) * pageSize; i < std::min(serverCount, page * pageSize); ++i)
            items.append(QJsonObject{{QStringLiteral("id"), QStringLiteral("srv-%1").arg(i)},
                                     {QStringLiteral("name"), QStringLiteral("Server %1").arg(i)},
                                     {QStringLiteral("endpoint"),
                                      QStringLiteral("s%1.bench.test:%2").arg(i % addressCount).arg(listener.serverPort())}});
        return FakeReply::json(200, QJsonObject{{QStringLiteral("data"), items}});
    });
    // Showing the window and handling its first events here keeps that work out of the heartbeat
    // and CPU figures.
    rig.window->show();
    QApplication::processEvents();

    Heartbeat heartbeat;
    QElapsedTimer wall;
    heartbeat.start();
    wall.start();
    const double cpuStart = threadCpuMs();
    if (!rig.signIn()) {
        std::fprintf(stderr, "sign-in failed\n");
        return 1;
    }
    MainWindowProbe& probe = *rig.probe;
    auto placed = [&probe] {
        int count = 0;
        for (const QJsonValue& server : probe.servers())
            count += server.toObject().contains(QLatin1String("geoLocation")) ? 1 : 0;
        return count;
    };
    // -1 means not reached yet, and is what gets printed if the wait times out first.
    qint64 loadedMs = -1;
    qint64 placedMs = -1;
    qint64 probedMs = -1;
    const bool done = QTest::qWaitFor(
        [&] {
            // The full count alone is not enough; the refresh must have ended too. The other two
            // moments are taken only after this one, so neither can be earlier than it.
            if (loadedMs < 0 && probe.servers().size() == serverCount && !probe.serverRefreshButton()->isRefreshing())
                loadedMs = wall.elapsed();
            if (loadedMs >= 0 && placedMs < 0 && placed() == serverCount)
                placedMs = wall.elapsed();
            if (loadedMs >= 0 && probedMs < 0 && probe.latencyMs().size() == serverCount)
                probedMs = wall.elapsed();
            return placedMs >= 0 && probedMs >= 0;
        },
        600000);
    const double cpu = threadCpuMs() - cpuStart;
    heartbeat.timer.stop();
    // An entry below 1 counts as probed but not as a probe with a time.
    int measured = 0;
    for (int value : probe.latencyMs())
        measured += value >= 1 ? 1 : 0;
    std::printf("finished: %s\n", done ? "yes" : "NO (timed out)");
    std::printf("servers %lld, placed %d, probes with a time %d of %lld, geolocation requests %d\n",
                qlonglong(probe.servers().size()), placed(), measured, qlonglong(probe.latencyMs().size()),
                geolocation.requestCount());
    std::printf("catalogue loaded after %lld ms, all placed after %lld ms, all probed after %lld ms\n",
                loadedMs, placedMs, probedMs);
    std::printf("GUI thread CPU time for the whole round: %.0f ms (wall %lld ms)\n", cpu, wall.elapsed());
    std::printf("heartbeat: %d ticks, longest gap %.1f ms (goal < 50 ms)\n", heartbeat.ticks,
                heartbeat.longest / 1e6);
    // The 50 ms goal is only printed; the exit code tells just whether the round finished.
    return done ? 0 : 1;
}
