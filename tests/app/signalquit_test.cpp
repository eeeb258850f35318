// The built program, signed in, ends on SIGTERM and SIGINT the way its own
// quit does: a place it looked up a moment ago, not yet written (the cache
// writes in batches), is in its settings afterwards.

#include "fakegeolocation.h"
#include "fakeservice.h"
#include "jsonfixture.h"
#include "placecache.h"
#include "privatenetwork.h"
#include "roottests.h"
#include "securestore.h"
#include "storesandbox.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

namespace {

// Runs the built program as a child process against a fake service and a fake geolocation service,
// sends it a signal, and reads its settings file afterwards. Settings and session are on disk
// before the start, because the child reads them from there. The signal has to fall between the
// place lookup and the cache's batched write; only then does a saved place prove that the exit
// itself wrote it. main enters the private network first, and the test skips itself when it is not
// inside one.
constexpr int patience = 20000;
const QString serverAddress = QStringLiteral("5.9.9.11");

QJsonObject servers()
{
    const QJsonObject server{{QStringLiteral("id"), QStringLiteral("srv-1")},
                             {QStringLiteral("name"), QStringLiteral("Helsinki 1")},
                             {QStringLiteral("endpoint"), serverAddress + QStringLiteral(":443")}};
    return {{QStringLiteral("data"), QJsonArray{server}}};
}

} // namespace

class SignalQuitTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // The store's folder and keyring items are named after the program.
        QCoreApplication::setOrganizationName(QStringLiteral("DwexVPN"));
        QCoreApplication::setApplicationName(QStringLiteral("DwexVPN"));
    }

    void signalEndsLikeQuit_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
    }

    void signalEndsLikeQuit()
    {
        QFETCH(int, signal);
        // The program probes its servers' addresses: only loopback may answer.
        if (!PrivateNetwork::inside()) {
            // The skip is noted first because QSKIP returns from the test at once.
            RootTests::noteSkip();
            QSKIP("the signed-in program needs a private network to run in (root only)");
        }

        FakeService service;
        service.always("GET", QStringLiteral("/me"),
                       FakeReply::json(200, json(R"({"user":{"_id":"u1","email":"person@example.com",)"
                                                 R"("currentDeviceId":"dev-1"}})")));
        service.always("GET", QStringLiteral("/servers"), FakeReply::json(200, servers()));
        const QJsonObject empty{{QStringLiteral("data"), QJsonArray()}};
        service.always("GET", QStringLiteral("/vpn-protocols*"), FakeReply::json(200, empty));
        service.always("GET", QStringLiteral("/devices*"), FakeReply::json(200, empty));
        FakeGeolocation geolocation;
        geolocation.answer(serverAddress, FakeGeolocation::place(QStringLiteral("FI"), QStringLiteral("Finland"),
                                                                 QStringLiteral("Helsinki"), 60.17, 24.94));

        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QString config = home.filePath(QStringLiteral(".config"));
        const QString settingsFile = config + QStringLiteral("/DwexVPN/DwexVPN.conf");
        {
            // The inner scope matters: the QSettings destructor writes the file, so it is complete
            // before the program starts.
            QSettings settings(settingsFile, QSettings::NativeFormat);
            settings.setValue(QStringLiteral("apiUrl"), service.url().toString());
            settings.setValue(QStringLiteral("guidedTourSeen"), true);
        }
        StoreSandbox store; // the program finds the session under the same data folder
        const QByteArray session = R"({"accessToken":"access-1","refreshToken":"refresh-1","deviceId":"dev-1"})";
        QVERIFY(SecureStore::write(QStringLiteral("session"), session));

        // This copies the environment as it is now, so whatever was set up before this line
        // reaches the child.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), home.path());
        // Must name the same folder that settingsFile was built from; otherwise the program and
        // the test would read different files.
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
        environment.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath(QStringLiteral(".cache")));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        QProcess program;
        program.setProcessEnvironment(environment);
        program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        program.start(QStringLiteral(DWEX_BINARY_DIR "/app/dwexvpn"), {});
        QVERIFY(program.waitForStarted());
        // A failed check returns from the test early. The guard then ends the child and waits for
        // it, so no process outlives the test.
        const auto stop = qScopeGuard([&program] {
            if (program.state() != QProcess::NotRunning) {
                program.kill();
                program.waitForFinished();
            }
        });

        // Looked up and stored by now, yet short of the cache's batched write:
        // still only in the program's memory.
        QTRY_COMPARE_WITH_TIMEOUT(geolocation.requestsFor(serverAddress), 1, patience);
        // Waits three quarters of the write delay: a delay of 1000 ms would give 750 ms, leaving
        // the last quarter for the signal to arrive.
        QTest::qWait(PlaceCache::writeDelayMs * 3 / 4);
        // A fresh QSettings reads the file as it is now. If the group were already there, the
        // final check would pass without the exit having written anything.
        QVERIFY(!QSettings(settingsFile, QSettings::NativeFormat).childGroups().contains(QStringLiteral("geoIpCache")));

        // Zero means only that the signal was sent; the program's reaction is checked below.
        QCOMPARE(::kill(pid_t(program.processId()), signal), 0);
        QVERIFY(program.waitForFinished(patience));
        // A process killed by an unhandled signal reports CrashExit, so NormalExit shows that the
        // program caught it and left by its own path.
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);
        const QSettings after(settingsFile, QSettings::NativeFormat);
        // Slashes separate settings groups while dots do not, so the address is one group under
        // geoIpCache.
        QCOMPARE(after.value(QStringLiteral("geoIpCache/") + serverAddress + QStringLiteral("/countryCode")).toString(),
                 QStringLiteral("FI"));
        // The write on exit must leave the other settings as they were.
        QCOMPARE(after.value(QStringLiteral("apiUrl")).toString(), service.url().toString());
    }
};

int main(int argc, char** argv)
{
    // Comes before the application object and the fake servers, so that they and the child process
    // all start inside the private network.
    PrivateNetwork::enter();
    QCoreApplication app(argc, argv);
    SignalQuitTest test;
    return RootTests::exitCode(QTest::qExec(&test, argc, argv));
}

#include "signalquit_test.moc"
