// Run by hand as root, on an X display (scripts/with-test-env.sh gives one):
//   QT_QPA_PLATFORM=xcb bash scripts/with-test-env.sh build/tests/app/bench/app_catalogue_window_bench build/app/dwexvpn
// The real program with a signed-in session, inside a network of its own:
// the fake service hands it 2,000 servers on 500 addresses (half host names
// from a hosts file, half literal addresses), the fake geolocation service
// places them, and its probes meet listeners that accept, refuse or never
// answer. From outside, an X11 client sends _NET_WM_PING to its window every
// 5 ms and times the answers, which the program gives on its GUI thread; the
// longest answer time is the longest stall. CPU comes from /proc/PID/stat.
// DWEX_BENCH_PICTURE=file.png saves the window after the second round.
#include "benchaddresses.h"
#include "benchsession.h"
#include "fakegeolocation.h"
#include "fakeservice.h"
#include "privatenetwork.h"
#include "securestore.h"
#include "silentlistener.h"
#include "windowpicture.h"
#include "windowpinger.h"

#include <QCoreApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QUrlQuery>

#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

constexpr int serverCount = 2000;
constexpr int addressCount = 500;
constexpr int pageSize = 20;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start, Clock::time_point at)
{
    return std::chrono::duration<double, std::milli>(at - start).count();
}

// Every 50th server's port never answers, every 10th refuses, the rest accept.
enum class Listener { Accepting, Refusing, Silent };
Listener listenerOf(int server)
{
    if (server % 50 == 0)
        return Listener::Silent;
    return server % 10 == 5 ? Listener::Refusing : Listener::Accepting;
}

quint16 closedPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::AnyIPv4);
    return probe.serverPort();
}

// Seconds of CPU (user and system) the process used so far.
double cpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) / double(::sysconf(_SC_CLK_TCK));
}

struct Stall
{
    double ms = 0;
    double atMs = 0; // when the ping was sent, from the first page request
};

// The longest answer times of the pings sent between two moments; a ping
// still unanswered at the end counts up to then.
std::vector<Stall> longestStalls(const std::vector<Pinger::Ping>& pings, Clock::time_point from,
                                 Clock::time_point to, Clock::time_point end, int count)
{
    std::vector<Stall> stalls;
    for (const Pinger::Ping& ping : pings) {
        if (ping.sent < from || ping.sent > to)
            continue;
        stalls.push_back({msSince(ping.sent, ping.answeredYet ? ping.answered : end), msSince(from, ping.sent)});
    }
    std::sort(stalls.begin(), stalls.end(), [](const Stall& a, const Stall& b) { return a.ms > b.ms; });
    stalls.resize(std::min<std::size_t>(stalls.size(), std::size_t(count)));
    return stalls;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s path/to/dwexvpn\n", argv[0]);
        return 2;
    }
    if (!PrivateNetwork::enter()) {
        std::fprintf(stderr, "needs root: it runs in a network of its own\n");
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::fprintf(stderr, "needs an X display\n");
        return 2;
    }
    QCoreApplication app(argc, argv);
    // The program's own settings and keyring entry, in this environment's
    // private home.
    QCoreApplication::setOrganizationName(QStringLiteral("DwexVPN"));
    QCoreApplication::setApplicationName(QStringLiteral("DwexVPN"));
    PrivateNetwork::addLocalAddress(QStringLiteral("5.10.0.0/16"));

    QTcpServer accepting;
    accepting.listen(QHostAddress::AnyIPv4);
    std::vector<Clock::time_point> accepted;
    QObject::connect(&accepting, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* socket = accepting.nextPendingConnection()) {
            accepted.push_back(Clock::now());
            socket->deleteLater();
        }
    });
    SilentListener silent(true);
    const quint16 refusing = closedPort();

    FakeGeolocation geolocation;
    geolocation.answerCaller(FakeGeolocation::place(QStringLiteral("CH"), QStringLiteral("Switzerland"),
                                                    QStringLiteral("Zurich"), 47.37, 8.54));
    PrivateNetwork::setHosts(placeBenchAddresses(geolocation, addressCount));

    int acceptingServers = 0;
    QJsonArray catalogue;
    for (int i = 0; i < serverCount; ++i) {
        const int at = i % addressCount;
        const Listener listener = listenerOf(i);
        acceptingServers += listener == Listener::Accepting ? 1 : 0;
        const quint16 port = listener == Listener::Accepting ? accepting.serverPort()
            : listener == Listener::Refusing                 ? refusing
                                                             : silent.port();
        const QString host = at < addressCount / 2 ? QStringLiteral("s%1.bench.test").arg(at) : benchAddress(at);
        catalogue.append(QJsonObject{{QStringLiteral("id"), QStringLiteral("srv-%1").arg(i)},
                                     {QStringLiteral("name"), QStringLiteral("Server %1").arg(i)},
                                     {QStringLiteral("endpoint"), QStringLiteral("%1:%2").arg(host).arg(port)}});
    }

    FakeService service;
    Clock::time_point firstPage;
    Clock::time_point lastPage;
    service.handle("GET", QStringLiteral("/servers"), [&](const FakeRequest& request) {
        const int page = QUrlQuery(request.query()).queryItemValue(QStringLiteral("page")).toInt();
        if (page == 1 && firstPage == Clock::time_point())
            firstPage = Clock::now();
        QJsonArray items;
        for (int i = (page - 1) * pageSize; i < std::min(serverCount, page * pageSize); ++i)
            items.append(catalogue.at(i));
        if (page * pageSize >= serverCount)
            lastPage = Clock::now();
        return FakeReply::json(200, QJsonObject{{QStringLiteral("data"), items}});
    });
    service.enqueue("GET", QStringLiteral("/me"), FakeReply::stall()); // answered once the pings run
    service.always("GET", QStringLiteral("/devices"), FakeReply::json(200, QJsonObject{{QStringLiteral("data"), QJsonArray()}}));
    service.always("GET", QStringLiteral("/vpn-protocols"),
                   FakeReply::json(200, QJsonObject{{QStringLiteral("data"), QJsonArray()}}));

    pointProgramAt(service.url());
    if (!storeSignedInSession())
        return 1;

    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    program.setProcessEnvironment(environment);
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.start(QString::fromLocal8Bit(argv[1]), {});
    if (!program.waitForStarted(10000)) {
        std::fprintf(stderr, "the program did not start\n");
        return 1;
    }
    const qint64 pid = program.processId();
    // For a profiler to attach to.
    if (const QString pidFile = qEnvironmentVariable("DWEX_BENCH_PID_FILE"); !pidFile.isEmpty()) {
        QFile file(pidFile);
        if (file.open(QIODevice::WriteOnly))
            file.write(QByteArray::number(pid));
    }
    Pinger pinger(pid);
    if (!pinger.start() || !QTest::qWaitFor([&] { return pinger.windowFound(); }, 20000)) {
        std::fprintf(stderr, "no window found\n");
        program.kill();
        return 1;
    }
    QTest::qWait(500);
    const QJsonObject me{{QStringLiteral("user"), QJsonObject{{QStringLiteral("_id"), QStringLiteral("u1")},
                                                              {QStringLiteral("email"), QStringLiteral("person@example.com")},
                                                              {QStringLiteral("currentDeviceId"), QStringLiteral("dev-1")}}}};
    if (!QTest::qWaitFor([&] { return service.answerStalled(QStringLiteral("/me"), FakeReply::json(200, me)); }, 20000)) {
        std::fprintf(stderr, "the program never asked for its profile\n");
        program.kill();
        return 1;
    }

    // A round is over when every accepting server was dialled once more and
    // the silent ones had their 2.5 s.
    const auto dialled = [&](int rounds) { return int(accepted.size()) >= rounds * acceptingServers; };
    const bool loaded = QTest::qWaitFor([&] { return lastPage != Clock::time_point(); }, 60000);
    const bool firstRound = QTest::qWaitFor([&] { return dialled(1); }, 120000);
    const Clock::time_point firstRoundDialled = Clock::now();
    const bool second = QTest::qWaitFor([&] { return int(accepted.size()) > acceptingServers; }, 120000);
    const Clock::time_point secondRoundStart = Clock::now();
    const bool secondRound = QTest::qWaitFor([&] { return dialled(2); }, 120000);
    QTest::qWait(3000);
    const Clock::time_point secondRoundEnd = Clock::now();

    if (const QString shot = qEnvironmentVariable("DWEX_BENCH_PICTURE"); !shot.isEmpty())
        std::printf("picture %s: %s\n", qPrintable(shot),
                    saveWindowPicture(pinger.programWindow(), shot) ? "saved" : "NOT saved");

    // CPU over a whole 30 s period of the third round, with the pings paused:
    // answering 200 pings a second costs CPU of its own.
    pinger.pause(true);
    const bool third = QTest::qWaitFor([&] { return int(accepted.size()) > 2 * acceptingServers; }, 120000);
    const Clock::time_point cpuStart = Clock::now();
    const double cpuBefore = cpuSeconds(pid);
    QTest::qWait(30000);
    const double cpuAfter = cpuSeconds(pid);
    const Clock::time_point cpuEnd = Clock::now();
    const int requests = geolocation.requestCount();

    const std::vector<Pinger::Ping> pings = pinger.pings();
    pinger.stop();
    program.terminate();
    if (!program.waitForFinished(5000))
        program.kill();

    int answered = 0;
    for (const Pinger::Ping& ping : pings)
        answered += ping.answeredYet ? 1 : 0;
    std::printf("catalogue loaded: %s, %d servers (%d accepting), geolocation requests %d\n", loaded ? "yes" : "NO",
                serverCount, acceptingServers, requests);
    std::printf("from the first page: last page %.0f ms, first round dialled %.0f ms%s, second round from %.0f to %.0f ms%s\n",
                msSince(firstPage, lastPage), msSince(firstPage, firstRoundDialled),
                firstRound ? "" : " (NOT every server dialled)", msSince(firstPage, secondRoundStart),
                msSince(firstPage, secondRoundEnd),
                !second ? " (NO second round seen)" : secondRound ? "" : " (NOT every server dialled again)");
    std::printf("pings: %zu sent, %d answered\n", pings.size(), answered);
    std::printf("longest stalls from the first page to the end of the second round (goal < 50 ms):\n");
    for (const Stall& stall : longestStalls(pings, firstPage, secondRoundEnd, secondRoundEnd, 8))
        std::printf("  %7.1f ms at %8.0f ms\n", stall.ms, stall.atMs);
    std::printf("CPU over the 30 s from the third round's start%s: %.2f %% of one core (goal < 5 %%)\n",
                third ? "" : " (NO third round seen)",
                100.0 * (cpuAfter - cpuBefore) / (msSince(cpuStart, cpuEnd) / 1000.0));
    return 0;
}
