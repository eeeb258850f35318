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
#include "fakegeolocation.h"
#include "fakeservice.h"
#include "privatenetwork.h"
#include "securestore.h"
#include "silentlistener.h"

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

// The X11 side: finds the program's window and pings it every 5 ms.
class Pinger
{
public:
    struct Ping
    {
        Clock::time_point sent;
        Clock::time_point answered;
        bool answeredYet = false;
    };

    explicit Pinger(qint64 pid)
        : pid(pid)
    {
    }
    ~Pinger() { stop(); }

    bool start()
    {
        connection = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(connection))
            return false;
        root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
        protocols = atom("WM_PROTOCOLS");
        ping = atom("_NET_WM_PING");
        pidAtom = atom("_NET_WM_PID");
        // Qt answers a ping to the root window with the masks
        // SubstructureRedirect and StructureNotify; the latter is ours.
        const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(connection, root, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(connection);
        worker = std::thread([this] { run(); });
        return true;
    }

    void stop()
    {
        running = false;
        if (worker.joinable())
            worker.join();
        if (connection)
            xcb_disconnect(connection);
        connection = nullptr;
    }

    bool windowFound() const { return window.load() != 0; }
    xcb_window_t programWindow() const { return window.load(); }
    void pause(bool paused) { pinging = !paused; }
    std::vector<Ping> pings() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return sent;
    }

private:
    xcb_atom_t atom(const char* name)
    {
        xcb_intern_atom_reply_t* reply =
            xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t value = reply ? reply->atom : XCB_ATOM_NONE;
        std::free(reply);
        return value;
    }

    // The largest viewable top-level window of the program's process.
    xcb_window_t findWindow()
    {
        xcb_query_tree_reply_t* tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr);
        if (!tree)
            return 0;
        xcb_window_t best = 0;
        int bestArea = 0;
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
            xcb_get_property_reply_t* owner = xcb_get_property_reply(
                connection, xcb_get_property(connection, 0, children[i], pidAtom, XCB_ATOM_CARDINAL, 0, 1), nullptr);
            const bool ours = owner && xcb_get_property_value_length(owner) == 4
                && *static_cast<uint32_t*>(xcb_get_property_value(owner)) == uint32_t(pid);
            std::free(owner);
            if (!ours)
                continue;
            xcb_get_window_attributes_reply_t* attributes = xcb_get_window_attributes_reply(
                connection, xcb_get_window_attributes(connection, children[i]), nullptr);
            xcb_get_geometry_reply_t* geometry =
                xcb_get_geometry_reply(connection, xcb_get_geometry(connection, children[i]), nullptr);
            if (attributes && geometry && attributes->map_state == XCB_MAP_STATE_VIEWABLE
                && geometry->width * geometry->height > bestArea) {
                best = children[i];
                bestArea = geometry->width * geometry->height;
            }
            std::free(attributes);
            std::free(geometry);
        }
        std::free(tree);
        return best;
    }

    void send(uint32_t sequence)
    {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = protocols;
        event.data.data32[0] = ping;
        event.data.data32[1] = sequence;
        event.data.data32[2] = window;
        xcb_send_event(connection, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
        xcb_flush(connection);
    }

    void readAnswers()
    {
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
            if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
                const auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
                const uint32_t sequence = message->data.data32[1];
                std::lock_guard<std::mutex> lock(mutex);
                if (message->data.data32[0] == ping && sequence < sent.size() && !sent[sequence].answeredYet) {
                    sent[sequence].answered = Clock::now();
                    sent[sequence].answeredYet = true;
                }
            }
            std::free(event);
        }
    }

    void run()
    {
        while (running && !window) {
            window = findWindow();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        Clock::time_point next = Clock::now();
        while (running) {
            if (!pinging) {
                next = Clock::now();
            } else if (Clock::now() >= next) {
                uint32_t sequence = 0;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    sequence = uint32_t(sent.size());
                    sent.push_back({Clock::now(), {}, false});
                }
                send(sequence);
                next += std::chrono::milliseconds(5);
            }
            readAnswers();
            std::this_thread::sleep_for(std::chrono::microseconds(250));
        }
    }

    qint64 pid;
    xcb_connection_t* connection = nullptr;
    xcb_window_t root = 0;
    std::atomic<xcb_window_t> window{0};
    xcb_atom_t protocols = 0;
    xcb_atom_t ping = 0;
    xcb_atom_t pidAtom = 0;
    std::atomic<bool> running{true};
    std::atomic<bool> pinging{true};
    std::thread worker;
    mutable std::mutex mutex;
    std::vector<Ping> sent;
};

// The window as it is on the screen, for a look at what the user sees.
bool saveWindowPicture(xcb_window_t window, const QString& path)
{
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    xcb_get_geometry_reply_t* geometry =
        xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr);
    xcb_get_image_reply_t* image = geometry ? xcb_get_image_reply(connection,
                                                                  xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP,
                                                                                window, 0, 0, geometry->width,
                                                                                geometry->height, ~0u),
                                                                  nullptr)
                                            : nullptr;
    bool saved = false;
    if (image && image->depth == 24) {
        const QImage picture(xcb_get_image_data(image), geometry->width, geometry->height, QImage::Format_RGB32);
        saved = picture.save(path);
    }
    std::free(image);
    std::free(geometry);
    xcb_disconnect(connection);
    return saved;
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

    {
        QSettings settings;
        settings.setValue(QStringLiteral("apiUrl"), service.url().toString());
        settings.setValue(QStringLiteral("guidedTourSeen"), true);
    }
    const QJsonObject session{{QStringLiteral("accessToken"), QStringLiteral("access-1")},
                              {QStringLiteral("refreshToken"), QStringLiteral("refresh-1")},
                              {QStringLiteral("deviceId"), QStringLiteral("dev-1")}};
    if (!SecureStore::write(QStringLiteral("session"), QJsonDocument(session).toJson(QJsonDocument::Compact))) {
        std::fprintf(stderr, "could not store the session\n");
        return 1;
    }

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
    QTest::qWaitFor([&] { return dialled(1); }, 120000);
    const Clock::time_point firstRoundDialled = Clock::now();
    const bool second = QTest::qWaitFor([&] { return int(accepted.size()) > acceptingServers; }, 120000);
    const Clock::time_point secondRoundStart = Clock::now();
    QTest::qWaitFor([&] { return dialled(2); }, 120000);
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
    std::printf("from the first page: last page %.0f ms, first round dialled %.0f ms, second round from %.0f to %.0f ms%s\n",
                msSince(firstPage, lastPage), msSince(firstPage, firstRoundDialled),
                msSince(firstPage, secondRoundStart), msSince(firstPage, secondRoundEnd),
                second ? "" : " (NO second round seen)");
    std::printf("pings: %zu sent, %d answered\n", pings.size(), answered);
    std::printf("longest stalls from the first page to the end of the second round (goal < 50 ms):\n");
    for (const Stall& stall : longestStalls(pings, firstPage, secondRoundEnd, secondRoundEnd, 8))
        std::printf("  %7.1f ms at %8.0f ms\n", stall.ms, stall.atMs);
    std::printf("CPU over the 30 s from the third round's start%s: %.2f %% of one core (goal < 5 %%)\n",
                third ? "" : " (NO third round seen)",
                100.0 * (cpuAfter - cpuBefore) / (msSince(cpuStart, cpuEnd) / 1000.0));
    return 0;
}
