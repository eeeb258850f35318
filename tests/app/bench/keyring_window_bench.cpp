// How long the real program's window stops answering while a keyring unlock
// prompt shows that nobody answers. Run by hand, one run per environment (a
// fresh keyring each time):
//   bash scripts/with-test-env.sh bash tests/support/private-keyring.sh --unanswered-prompt
//     build/tests/app/bench/app_keyring_window_bench build/app/dwexvpn restore|signin [limit-ms|unlocked]
// The program starts on the environment's own X display with the keyring
// locked: "restore" finds a stored session to restore at start-up, "signin"
// types an email and a password into the sign-in page and presses Return, so
// the device identity is read (the page's fields sit where they are at the
// window's first size). An X11 client pings the window every 5 ms
// from outside; an answer late by more than 100 ms counts as a stall. A limit
// in milliseconds shortens the store's wait through DWEX_TEST_KEYRING_LIMIT_MS;
// "unlocked" leaves the keyring open for comparison. DWEX_BENCH_PICTURE=file.png
// saves the window at the end.
#include "benchsession.h"
#include "deviceidentity.h"
#include "fakeservice.h"
#include "keyboarduser.h"
#include "privatekeyring.h"
#include "securestore.h"
#include "windowpicture.h"
#include "windowpinger.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QTest>

#include <cstdio>

namespace {

using Clock = Pinger::Clock;

double msSince(Clock::time_point start, Clock::time_point at)
{
    return std::chrono::duration<double, std::milli>(at - start).count();
}

struct Stall
{
    double fromMs = 0; // when the unanswered ping was sent, from the start
    double ms = 0;
};

// Stretches in which pings waited more than 100 ms for their answer; a ping
// still unanswered at the end counts up to then.
std::vector<Stall> stalls(const std::vector<Pinger::Ping>& pings, Clock::time_point start, Clock::time_point end)
{
    std::vector<Stall> found;
    Clock::time_point coveredUntil = start;
    for (const Pinger::Ping& ping : pings) {
        const Clock::time_point answered = ping.answeredYet ? ping.answered : end;
        if (ping.sent < coveredUntil || msSince(ping.sent, answered) < 100)
            continue;
        found.push_back({msSince(start, ping.sent), msSince(ping.sent, answered)});
        coveredUntil = answered;
    }
    return found;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3 || !PrivateKeyring::inside() || qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::fprintf(stderr, "usage: inside private-keyring.sh --unanswered-prompt: %s dwexvpn restore|signin "
                             "[limit-ms|unlocked]\n", argv[0]);
        return 2;
    }
    QCoreApplication app(argc, argv);
    const QString mode = QString::fromLocal8Bit(argv[2]);
    const QString limit = argc > 3 ? QString::fromLocal8Bit(argv[3]) : QString();
    // The program's own settings and store, in this environment's home.
    QCoreApplication::setOrganizationName(QStringLiteral("DwexVPN"));
    QCoreApplication::setApplicationName(QStringLiteral("DwexVPN"));

    FakeService service;
    pointProgramAt(service.url());
    if (mode == QLatin1String("restore")) {
        if (!storeSignedInSession())
            return 1;
    } else if (DeviceIdentity::loginDevice(nullptr).isEmpty()) {
        std::fprintf(stderr, "could not store the device identity\n");
        return 1;
    }
    const bool locked = limit != QLatin1String("unlocked");
    if (locked && !PrivateKeyring::lockDefaultCollection()) {
        std::fprintf(stderr, "could not lock the keyring\n");
        return 1;
    }

    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    if (locked && !limit.isEmpty())
        environment.insert(QStringLiteral("DWEX_TEST_KEYRING_LIMIT_MS"), limit);
    program.setProcessEnvironment(environment);
    program.setProcessChannelMode(QProcess::ForwardedChannels);
    const Clock::time_point start = Clock::now();
    program.start(QString::fromLocal8Bit(argv[1]), {});
    if (!program.waitForStarted(10000)) {
        std::fprintf(stderr, "the program did not start\n");
        return 1;
    }
    Pinger pinger(program.processId());
    if (!pinger.start() || !QTest::qWaitFor([&] { return pinger.windowFound(); }, 200000)) {
        std::fprintf(stderr, "no window found\n");
        program.kill();
        return 1;
    }
    const Clock::time_point windowFound = Clock::now();
    const auto answeredSince = [&](Clock::time_point since) {
        for (const Pinger::Ping& ping : pinger.pings())
            if (ping.sent >= since && ping.answeredYet)
                return true;
        return false;
    };
    if (!QTest::qWaitFor([&] { return answeredSince(windowFound); }, 200000))
        std::fprintf(stderr, "the window never answered a ping\n");
    bool prompted = PrivateKeyring::prompterRuns();

    Clock::time_point typed = start;
    int returns = 0;
    if (mode == QLatin1String("signin")) {
        QTest::qWait(1000);
        xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
        xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(
            connection, xcb_get_geometry(connection, pinger.programWindow()), nullptr);
        const int left = geometry ? geometry->x : 0;
        const int top = geometry ? geometry->y : 0;
        std::free(geometry);
        // The fields of the sign-in page at the window's first size.
        // Paced like a person, so that each step lands before the next.
        KeyboardUser user(connection);
        user.movePointer(left + 270, top + 303);
        user.click();
        QTest::qWait(100);
        user.type(QStringLiteral("a"));
        user.movePointer(left + 250, top + 366);
        user.click();
        QTest::qWait(100);
        user.type(QStringLiteral("b"));
        // Now and then the window misses a Return; the prompter shows when it
        // has not.
        for (; returns < 3 && !prompted; ++returns) {
            QTest::qWait(100);
            typed = Clock::now();
            user.press(0xff0d); // Return
            QTest::qWait(600);
            prompted = PrivateKeyring::prompterRuns();
        }
        xcb_disconnect(connection);
    }
    // The longest wait plus time to see the window answer again.
    const int watchMs = (!locked ? 0 : limit.toInt() > 0 ? limit.toInt() : 120000) + 5000;
    QTest::qWait(watchMs);
    const Clock::time_point end = Clock::now();
    const std::vector<Pinger::Ping> pings = pinger.pings();
    if (const QString picture = qEnvironmentVariable("DWEX_BENCH_PICTURE"); !picture.isEmpty())
        std::printf("picture %s: %s\n", qPrintable(picture),
                    saveWindowPicture(pinger.programWindow(), picture) ? "saved" : "NOT saved");
    pinger.stop();

    const Clock::time_point quitAsked = Clock::now();
    program.terminate();
    const bool quit = program.waitForFinished(10000);
    const double quitMs = msSince(quitAsked, Clock::now());
    if (!quit)
        program.kill();

    double firstAnswerMs = -1;
    for (const Pinger::Ping& ping : pings)
        if (ping.answeredYet) {
            firstAnswerMs = msSince(start, ping.answered);
            break;
        }
    std::printf("mode %s, limit %s, prompter running: %s\n", qPrintable(mode),
                limit.isEmpty() ? "default" : qPrintable(limit), prompted ? "yes" : "no");
    std::printf("window found %.0f ms after start, first ping answered %.0f ms after start\n",
                msSince(start, windowFound), firstAnswerMs);
    if (mode == QLatin1String("signin"))
        std::printf("sign-in: Return pressed %d times, the last at %.0f ms\n", returns, msSince(start, typed));
    for (const Stall& stall : stalls(pings, start, end))
        std::printf("stall: ping sent at %.0f ms answered %.0f ms later\n", stall.fromMs, stall.ms);
    std::printf("pings: %zu over %.0f ms; program ended %s %.0f ms after SIGTERM\n", pings.size(),
                msSince(start, end), quit ? "cleanly" : "NOT (killed)", quitMs);
    return 0;
}
