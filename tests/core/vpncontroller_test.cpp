/*
 * Drives VpnController from outside, against a fake web service, a sandboxed secret store and
 * settings folder, and either a LinuxTunnel with a sandboxed helper or a ScriptedTunnel for which
 * the test emits the signals. The fixture is built anew for each test and data row and taken down
 * in reverse order. A typical test prepares the service's profiles and the stored record, signs
 * in, which is when the record is read, then asks for a connection and waits on the event loop.
 * The outcome is read on four sides: the signals kept by Recorder, the request log of the service,
 * the lines the helper got, and the record in the keyring. A stored record therefore has to be
 * written before signIn(), while a queued reply only has to be there before its request.
 */
#include "apiclient.h"
#include "fakeprofiles.h"
#include "fakeservice.h"
#include "freedmemory.h"
#include "securestore.h"
#include "storesandbox.h"
#include "tunneladapter.h"
#include "tunnelsandbox.h"
#include "vpncontroller.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QUuid>

#include <memory>

#include <unistd.h>

namespace {

const QString Connecting = QStringLiteral("Connecting\u2026");
const QString Switching = QStringLiteral("Switching servers\u2026");
const QString Disconnecting = QStringLiteral("Disconnecting\u2026");
const QString Failed = QStringLiteral("Connection failed");
const QString NotConnected = QStringLiteral("Not connected");

const QString PendingElsewhere =
    QStringLiteral("A profile request is still pending. Use Quick connect to retry the same request.");
// Expected when creating or deleting a profile is answered with 400. The same code on the fetch of
// a held profile gives the plain Models::apiError() text instead, see
// heldProfileIsFetchedFirst_data().
const QString SetUpFailed =
    QStringLiteral("Could not set up this VPN connection. Try another server or contact support.");
// Comes through startFailed() when a start ends with a plain "down" report, while
// StoppedUnexpectedly below comes through error() when a tunnel that was up goes down without
// being asked to.
const QString DidNotStart = QStringLiteral("The VPN service did not start. Try connecting again.");
const QString StoppedUnexpectedly =
    QStringLiteral("The VPN tunnel stopped unexpectedly. Reconnect or choose another server.");
// This text and the next are the tunnel's own words for a helper that ended: this one after the
// helper wrote STOPPED unasked, the next after its process exited. The controller passes them on
// behind its own message.
const QString TunnelConnectionFailed =
    QStringLiteral("VPN connection failed. Check server availability and system DNS support.");
const QString TunnelCouldNotStay =
    QStringLiteral("VPN could not stay connected. Check administrator authorization, engine version, server "
                   "availability and system DNS support.");

QString sha256Hex(const QString &text)
{
    // The hash is taken over the UTF-8 bytes and written as 64 lower-case hex digits, the form in
    // which it goes into the store key and the tunnel name.
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// Builds the key under which the controller should keep its record, worked out here a second time
// so that a changed rule in the controller shows up as a record that is not found. The three parts
// are joined with "|" before hashing, so a different url, account or device leads to a different
// record.
QString expectedStoreKey(const QString &url, const QString &account, const QString &device)
{
    return QStringLiteral("vless_device_") + sha256Hex(url + QLatin1Char('|') + account + QLatin1Char('|') + device);
}

// The name is "qelt_" and the first 20 hex digits of the hash, 5 + 20 = 25 characters. The store
// key goes into the hash, so the same profile id under another account or device gets another
// tunnel name.
QString expectedTunnelName(const QString &storeKey, const QString &profileId)
{
    return QStringLiteral("qelt_") + sha256Hex(storeKey + profileId).left(20);
}

// The status text LinuxTunnel reports for the share link of a fake server.
QString connectedText(const QString &serverId)
{
    const auto connection =
        Models::Connection::parse(QJsonObject{{QStringLiteral("uri"), FakeProfiles::linkFor(serverId)}});
    // A link that does not parse gives an empty text here instead of a crash; the comparison with
    // the reported status then fails.
    return connection ? TunnelRuntime::connectedStatus(*connection) : QString();
}

// Every outward signal of a controller as one text, in the order it came.
class Recorder : public QObject
{
public:
    // Subscribes to the five signals of the controller. Both live in the same thread, so the
    // lambdas run inside the emit and the lists keep the true order, also between different
    // signals. Each lambda has the recorder as its context object, so destroying the recorder ends
    // the connections.
    explicit Recorder(VpnController *controller)
    {
        connect(controller, &VpnController::changed, this, [this] {
            ++changes;
            trail << QStringLiteral("changed");
        });
        // The 3 s poll repeats the last status; a repeat is kept once in events.
        connect(controller, &VpnController::status, this, [this](const QString &text) {
            // The trail gets each status, while events skips one that equals its last entry. A, A,
            // B, A becomes A, B, A: a text that comes back after something else is kept. Signals
            // of "changed" do not count as something else, since they are not in events.
            trail << QStringLiteral("status:") + text;
            if (!events.endsWith(QStringLiteral("status:") + text))
                events << QStringLiteral("status:") + text;
        });
        connect(controller, &VpnController::error, this,
                [this](const QString &text) { note(QStringLiteral("error:") + text); });
        connect(controller, &VpnController::startFailed, this,
                [this](const QString &text) { note(QStringLiteral("startFailed:") + text); });
        connect(controller, &VpnController::serverChangeRequired, this,
                [this](const QString &id) { note(QStringLiteral("serverChange:") + id); });
    }

    // Works with mark(): take the mark before an action and since(mark) gives what the action
    // added. With nothing added it is an empty list. The mark counts entries of events, so it must
    // not be used on trail, which grows faster.
    QStringList since(qsizetype mark) const { return events.mid(mark); }
    qsizetype mark() const { return events.size(); }
    QStringList statuses() const { return filtered(QStringLiteral("status:")); }
    QStringList errors() const { return filtered(QStringLiteral("error:")); }

    // Statuses without direct repeats, errors, start failures and server changes, but not
    // "changed". Suited to tests with a real tunnel, where a poll may slip in at a moment the test
    // cannot foresee.
    QStringList events;
    // Every signal, "changed" and repeats included.
    QStringList trail;
    // Counts "changed" on its own, so that a test can show that an ignored call did not even cause
    // a repaint.
    int changes = 0;

private:
    void note(const QString &event)
    {
        events << event;
        trail << event;
    }

    // Returns the matching entries with the prefix cut off, so errors() can be compared with plain
    // message texts.
    QStringList filtered(const QString &prefix) const
    {
        QStringList found;
        for (const QString &event : events)
            if (event.startsWith(prefix))
                found << event.mid(prefix.size());
        return found;
    }
};

// A tunnel back end that reports only what the test makes it emit.
class ScriptedTunnel : public TunnelAdapter
{
public:
    // Notes the call and does nothing more. No state, busy or failure signal follows by itself, so
    // a start stays pending until the test emits stateChanged() or failed(), and the connection
    // passed in is not looked at.
    void startTunnel(const QString &name, const Models::Connection &) override { calls << "start:" + name; }
    void stopTunnel(const QString &name) override { calls << "stop:" + name; }
    void query(const QString &name) override { calls << "query:" + name; }
    // One list for the three kinds of call, so that last() tells what the controller asked most
    // recently. Tests clear it to leave out the query made at sign-in.
    QStringList calls;
};

// This and the next two helpers put the same prefixes before a text as Recorder does. The prefixes
// have to be changed in both places together.
QString status(const QString &text)
{
    return QStringLiteral("status:") + text;
}

QString error(const QString &text)
{
    return QStringLiteral("error:") + text;
}

QString startFailed(const QString &text)
{
    return QStringLiteral("startFailed:") + text;
}

} // namespace

// The fixture and the tests. Tests that need a real helper process begin with
// SKIP_UNLESS_THE_HELPER_RUNS(), or reach it once the part that does without is done. The others
// stay with the web service or use a ScriptedTunnel. Waiting is done with the QTRY macros, which
// keep the event loop running; the fake service answers from that same loop.
class VpnControllerTest : public QObject
{
    Q_OBJECT

private:
    // The members are declared in the order in which init() fills them, and later ones refer to
    // earlier ones: the controller to the client and the tunnel, the fake profiles to the service.
    // Whoever adds a member has to place it in init() and in cleanup() accordingly.
    std::unique_ptr<StoreSandbox> store;
    std::unique_ptr<QTemporaryDir> settingsFolder;
    std::unique_ptr<TunnelSandbox> tunnels;
    std::unique_ptr<FakeService> service;
    std::unique_ptr<FakeProfiles> profiles;
    std::unique_ptr<ApiClient> api;
    std::unique_ptr<LinuxTunnel> tunnel;
    std::unique_ptr<VpnController> controller;
    std::unique_ptr<Recorder> recorder;
    // These three make up the scope of a sign-in and, through storeKey(), the place of the record.
    // Tests that sign in to another account pass changed values to setAccount() and leave the
    // members alone, so storeKey() still names the first account's record.
    QString apiUrl;
    QString account;
    QString device;

    QString storeKey() const { return expectedStoreKey(apiUrl, account, device); }

    // A controller as the window builds it, with its switch request routed
    // back to itself.
    void buildController()
    {
        controller = std::make_unique<VpnController>(*api, *tunnel);
        recorder = std::make_unique<Recorder>(controller.get());
        // Connected after the recorder, and Qt calls slots in the order of their connection. That
        // is why "serverChange:..." stands before the "Switching servers" status in the expected
        // lists, although switchServer() runs within the same emit.
        connect(controller.get(), &VpnController::serverChangeRequired, controller.get(),
                &VpnController::switchServer);
    }

    // A controller on a tunnel back end that reports only what the test
    // makes it emit.
    void useScriptedTunnel(ScriptedTunnel &scripted)
    {
        // Replaces the controller that init() built. The new one is not connected to its own
        // serverChangeRequired(), so tests on a scripted tunnel call switchServer() themselves.
        recorder.reset();
        controller = std::make_unique<VpnController>(*api, scripted);
        recorder = std::make_unique<Recorder>(controller.get());
    }

    // Signs in with a held profile whose tunnel the scripted back end then
    // reports running. Returns the tunnel name.
    QString runScripted(ScriptedTunnel &scripted)
    {
        // The order matters: the record must be stored before the sign-in that reads it, and the
        // state is reported after it, when the controller knows the tunnel name. The sign-in
        // leaves one "query:" call in the list. No request reaches the service on this way.
        useScriptedTunnel(scripted);
        const QString name = holdProfile({{"serverId", "srv-1"}});
        signIn();
        emit scripted.stateChanged(QStringLiteral("Connected"), true);
        return name;
    }

    static bool startedOn(const ScriptedTunnel &scripted)
    {
        // Looks at the last call only, as the query from the sign-in may stand before the start.
        // The check for an empty list comes first because last() must not be called on one.
        return !scripted.calls.isEmpty() && scripted.calls.last().startsWith(QStringLiteral("start:"));
    }

    void signIn() { controller->setAccount(apiUrl, account, device); }

    // The record as the Secret Service holds it, read without the store.
    QJsonObject keyringRecord() const
    {
        // The file in the store folder holds just a reference: "secret-service:" followed by an
        // id. The prefix is cut off and the id looked up in the keyring, where the record itself
        // lies in base64. Going past SecureStore shows what was really stored and not what the
        // store's own reading makes of it.
        QFile reference(SecureStore::directory() + QLatin1Char('/') + storeKey() + QStringLiteral(".dpapi"));
        if (!reference.open(QIODevice::ReadOnly))
            return {};
        const QString uuid = QString::fromLatin1(reference.readAll().mid(qstrlen("secret-service:")));
        // Exactly one item has to carry the id. With none, or with two after a save that left an
        // old item behind, the result is an empty object and the comparison in the test fails.
        const QList<Keyring::Item> items = Keyring::search(uuid);
        if (items.size() != 1)
            return {};
        // Parsing the bytes and writing them compactly again must give the same bytes. If not, an
        // object with the single member "notCompact" is returned, so that the failed comparison
        // shows the text that was found.
        const QByteArray bytes = QByteArray::fromBase64(items.first().secret);
        // The record is stored compact.
        if (bytes != QJsonDocument::fromJson(bytes).toJson(QJsonDocument::Compact))
            return {{QStringLiteral("notCompact"), QString::fromUtf8(bytes)}};
        return QJsonDocument::fromJson(bytes).object();
    }

    // Writes the record in the form the controller reads at sign-in, both members present even
    // when empty. QVERIFY in a helper returns from the helper only: the test is marked as failed
    // but its next lines still run.
    void storeRecord(const QJsonObject &local, const QJsonObject &pending)
    {
        const QJsonObject record{{QStringLiteral("local"), local}, {QStringLiteral("pendingProfile"), pending}};
        QVERIFY(SecureStore::write(storeKey(), QJsonDocument(record).toJson(QJsonDocument::Compact)));
    }

    // Stores a profile on the service and, with its tunnel name, as the held
    // profile of the record. Returns the tunnel name.
    QString holdProfile(const QJsonObject &members = {})
    {
        // The profile exists on both sides afterwards, on the service and in the record, and tests
        // then change one side to see how the controller reacts. Must be called before signIn().
        // The tunnel name goes into the local copy only; the service does not know it.
        QJsonObject local = profiles->add(members);
        const QString name = expectedTunnelName(storeKey(), local.value("id").toString());
        local.insert("tunnelName", name);
        storeRecord(local, {});
        return name;
    }

    // Connects and waits until the tunnel runs.
    void connectTo(const QString &serverId)
    {
        // For connects that are expected to succeed, while connectAndSettle() also accepts a
        // failure. An empty server id is a quick connect. Once the tunnel is reported running the
        // attempt has to be over as well, hence the check of busy() without another wait.
        controller->connectVpn(serverId);
        QTRY_VERIFY_WITH_TIMEOUT(controller->running(), 10000);
        QVERIFY(!controller->busy());
    }

    // Waits until the client has handed every reply to its callback.
    static void settle(const QSignalSpy &activity)
    {
        // The first argument of the last activityChanged() must be 0. The list has to be non-empty
        // too: the spy starts empty, and without a signal there is no sign that the reply came at
        // all. So the spy must be created before the reply is released. The 50 ms leave time for
        // callbacks that follow the signal.
        QTRY_VERIFY(!activity.isEmpty() && activity.last().first().toInt() == 0);
        QTest::qWait(50);
    }

    // The name the controller keeps in the settings for the tunnel it manages. A new QSettings
    // object is made for each look, in the folder that init() set.
    QString heldTunnelName() const { return QSettings().value(QStringLiteral("managedVlessTunnel")).toString(); }

    // "METHOD target" of every request the service got from index from on.
    QStringList trace(qsizetype from = 0) const
    {
        // Makes the order of requests comparable as one list, for example "GET
        // /vpn-profiles?page=1&limit=20". With the log size taken earlier as from, only later
        // requests are listed; if there are none the list is empty.
        QStringList found;
        for (const FakeRequest &request : service->requests().mid(from))
            found << QString::fromLatin1(request.method) + QLatin1Char(' ') + request.target;
        return found;
    }

    // Connects and waits until the attempt has ended, one way or the other.
    void connectAndSettle(const QString &serverId)
    {
        // Relies on connectVpn() being busy by the time it returns. If the controller became busy
        // only later, the wait would end at once and the test would look at a state before the
        // attempt.
        controller->connectVpn(serverId);
        QTRY_VERIFY_WITH_TIMEOUT(!controller->busy(), 10000);
    }

private slots:
    void initTestCase()
    {
        // QSettings objects made without arguments take their file name from these two values,
        // both in the tests and in the controller. Without them the settings would have no file to
        // go to.
        QCoreApplication::setOrganizationName(QStringLiteral("DwexVPNTests"));
        QCoreApplication::setApplicationName(QStringLiteral("VpnControllerTest"));
    }

    void init()
    {
        store = std::make_unique<StoreSandbox>();
        settingsFolder = std::make_unique<QTemporaryDir>();
        QVERIFY(settingsFolder->isValid());
        // The path holds for QSettings objects made afterwards, so it is set before the controller
        // exists. Each test gets an empty folder, and a start time or protocol setting of one test
        // cannot reach the next.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsFolder->path());
        tunnels = std::make_unique<TunnelSandbox>();
        QVERIFY(tunnels->valid());
        service = std::make_unique<FakeService>();
        QVERIFY(service->listening());
        apiUrl = service->url().toString();
        // Random ids give each test its own store key, so a record left by one test is not found
        // by another. Data functions run before init(), so rows cannot contain the ids of their
        // own run.
        account = QStringLiteral("acct-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
        device = QStringLiteral("dev-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
        // The fake profiles are given the device id, so a profile added without "accountDeviceId"
        // belongs to the device that signs in. Rows that want a foreign profile set that member
        // themselves.
        profiles = std::make_unique<FakeProfiles>(*service, device);
        api = std::make_unique<ApiClient>();
        api->setBaseUrl(service->url(), false);
        api->setTokens(QStringLiteral("access-token"), QStringLiteral("refresh-token"));
        tunnel = std::make_unique<LinuxTunnel>();
        buildController();
    }

    // Takes the fixture down from its users to what they use: the recorder and the controller go
    // before the tunnel and the client, the profiles before their service, and the sandboxes last.
    // Qt Test calls this after a failed or skipped test as well, and reset() on an empty pointer
    // does nothing.
    void cleanup()
    {
        recorder.reset();
        controller.reset();
        tunnel.reset();
        api.reset();
        profiles.reset();
        service.reset();
        tunnels.reset();
        settingsFolder.reset();
        store.reset();
    }

    // Follows a first connect from the empty record to the running tunnel. The fixed rule is that
    // a create request is saved before it is sent: if the program ends in between, the next run
    // can send the same key again.
    void freshConnectSavesTheRequestBeforeSendingIt()
    {
        SKIP_UNLESS_THE_HELPER_RUNS();
        signIn();
        QJsonObject recordAtPost;
        // Reads the keyring at the moment the POST arrives. A controller that sent first and saved
        // afterwards would leave an empty pendingProfile here, though the record at the end of the
        // test would look the same.
        connect(service.get(), &FakeService::requestArrived, this, [&](const FakeRequest &request) {
            if (request.method == "POST")
                recordAtPost = keyringRecord();
        });

        connectTo(QStringLiteral("srv-7"));

        const QList<FakeRequest> posts = service->requests("POST", QStringLiteral("/vpn-profiles"));
        QCOMPARE(posts.size(), 1);
        const QJsonObject body = posts.first().json();
        // QJsonObject returns its keys sorted, so the list is in alphabetical order and does not
        // depend on the order in which the body was filled. The comparison also rules out further
        // members.
        QCOMPARE(body.keys(), (QStringList{"name", "requestKey", "serverId"}));
        QCOMPARE(body.value("serverId").toString(), QStringLiteral("srv-7"));
        static const QRegularExpression uuid(QRegularExpression::anchoredPattern(
            R"([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})"));
        // The key has to be a lower-case UUID without braces. The pattern is anchored, so
        // characters before or after it fail too.
        QVERIFY(uuid.match(body.value("requestKey").toString()).hasMatch());
        // Repeats the naming rule: the host name trimmed, cut to 80 characters, and "Linux PC" if
        // nothing is left. The test thus holds on a machine with any name.
        const QString host = QSysInfo::machineHostName().trimmed().left(80);
        QCOMPARE(body.value("name").toString(), host.isEmpty() ? QStringLiteral("Linux PC") : host);
        QCOMPARE(posts.first().bearer(), QByteArray("access-token"));

        // The list was searched first, and the request was in the keyring
        // before it reached the service.
        QCOMPARE(service->requests().first().target, QStringLiteral("/vpn-profiles?page=1&limit=20"));
        QCOMPARE(recordAtPost.keys(), (QStringList{"local", "pendingProfile"}));
        QCOMPARE(recordAtPost.value("local").toObject(), QJsonObject());
        QCOMPARE(recordAtPost.value("pendingProfile").toObject(), body);

        // The tunnel runs under the profile's name and the helper got the
        // request line for the profile's server.
        const QString profileId = profiles->all().first().value("id").toString();
        // The name is derived from the id the service gave out, so it can be known only after the
        // reply.
        const QString name = expectedTunnelName(storeKey(), profileId);
        QCOMPARE(name.size(), 25);
        QCOMPARE(heldTunnelName(), name);
        const QList<QJsonObject> lines = tunnels->helperRequests();
        QCOMPARE(lines.size(), 1);
        QCOMPARE(lines.first().value("backend").toString(), QStringLiteral("xray"));
        const QJsonObject document = TunnelSandbox::documentOf(lines.first());
        QVERIFY(QJsonDocument(document).toJson().contains("srv-7.example.com"));

        // The record now holds the profile and no request.
        const QJsonObject record = keyringRecord();
        QCOMPARE(record.keys(), (QStringList{"local", "pendingProfile"}));
        QCOMPARE(record.value("pendingProfile").toObject(), QJsonObject());
        QCOMPARE(record.value("local").toObject().value("id").toString(), profileId);
        QCOMPARE(record.value("local").toObject().value("tunnelName").toString(), name);

        // The whole history since the controller was built: the sign-in with an empty record adds
        // no entry of its own.
        QCOMPARE(recorder->events, (QStringList{status(Connecting), status(connectedText("srv-7"))}));
        QVERIFY(controller->hasProfile());
        QVERIFY(!controller->hasPendingProfile());
        QCOMPARE(controller->profileServerId(), QStringLiteral("srv-7"));
        QCOMPARE(controller->activeEndpoint(), FakeProfiles::endpointFor(QStringLiteral("srv-7")));
        const QDateTime started = controller->connectionStartedAt();
        QVERIFY(started.isValid());
        // The ten seconds allow for a slow machine. The stored value is compared exactly, as it
        // has to be the same point in time that the controller returns.
        QVERIFY(qAbs(started.secsTo(QDateTime::currentDateTimeUtc())) < 10);
        QCOMPARE(QSettings().value("connectionStartedAt").toDateTime().toUTC(), started);
    }

    // The rows differ in how far the request got. In the first three the service stores nothing.
    // In the last it stores the profile but its answer is lost, the case in which a new key on the
    // retry would create a second profile.
    void failedCreationIsRetriedWithTheSameKey_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("storedByService");
        QTest::newRow("500") << "500" << Models::apiError(500, {}, false) << 0;
        QTest::newRow("400") << "400" << SetUpFailed << 0;
        QTest::newRow("dropped") << "drop" << Models::apiError(0, {}, false) << 0;
        QTest::newRow("lost after storing") << "lost" << Models::apiError(0, {}, false) << 1;
    }

    // A create that failed leaves the request pending, and the next connect to the same server
    // must send it again with its old key. The failed attempt must not touch the helper and must
    // not leave a half-made profile in the controller.
    void failedCreationIsRetriedWithTheSameKey()
    {
        SKIP_UNLESS_THE_HELPER_RUNS();
        QFETCH(QString, failure);
        QFETCH(QString, message);
        QFETCH(int, storedByService);
        if (failure == QLatin1String("500"))
            service->enqueue("POST", QStringLiteral("/vpn-profiles"), FakeReply::error(500, QStringLiteral("OOPS")));
        else if (failure == QLatin1String("400"))
            service->enqueue("POST", QStringLiteral("/vpn-profiles"), FakeReply::error(400, QStringLiteral("BAD")));
        else if (failure == QLatin1String("drop"))
            for (int attempt = 0; attempt < 2; ++attempt) // Qt sends it once more by itself
                service->enqueue("POST", QStringLiteral("/vpn-profiles"), FakeReply::drop());
        else
            profiles->loseCreateReplies(2);
        signIn();

        controller->connectVpn(QStringLiteral("srv-2"));
        QTRY_VERIFY(!controller->busy());
        QCOMPARE(recorder->events, (QStringList{status(Connecting), status(Failed), error(message)}));
        QVERIFY(controller->hasPendingProfile());
        QVERIFY(!controller->hasProfile());
        QCOMPARE(controller->pendingServerId(), QStringLiteral("srv-2"));
        QCOMPARE(int(profiles->all().size()), storedByService);
        QVERIFY(tunnels->helperRequests().isEmpty());
        // How often the request arrived depends on the kind of failure, so the count is not fixed.
        // The list is compared with as many copies of its first key instead: any sending with
        // another key would differ.
        const QStringList keys = profiles->requestKeys();
        const QString key = keys.value(0);
        QCOMPARE(keys, QStringList(keys.size(), key));
        QCOMPARE(keyringRecord().value("pendingProfile").toObject().value("requestKey").toString(), key);

        // A retry sends the same request again without searching again.
        const qsizetype sent = service->requests().size();
        // Exactly one more request, a POST: the list was searched before the first attempt and is
        // not read again. In the "lost after storing" row the service already has the profile, and
        // with the same key it still has just one afterwards.
        connectTo(QStringLiteral("srv-2"));
        QCOMPARE(service->requests().size(), sent + 1);
        QCOMPARE(service->requests().last().method, QByteArray("POST"));
        QCOMPARE(profiles->requestKeys(), QStringList(keys.size() + 1, key));
        QCOMPARE(profiles->all().size(), 1);
        QVERIFY(!controller->hasPendingProfile());
        QCOMPARE(controller->profileServerId(), QStringLiteral("srv-2"));
    }

    // The pending request has to outlive the process. The first run is ended by a 503 on the
    // create; the second has to find the request in the record and send it with the same key,
    // though it has new access tokens.
    void pendingRequestSurvivesARestart()
    {
        SKIP_UNLESS_THE_HELPER_RUNS();
        service->enqueue("POST", QStringLiteral("/vpn-profiles"), FakeReply::error(503, QStringLiteral("BUSY")));
        signIn();
        controller->connectVpn(QStringLiteral("srv-3"));
        QTRY_VERIFY(!controller->busy());
        QVERIFY(controller->hasPendingProfile());

        // A new program run: new client, tunnel back end and controller.
        recorder.reset();
        // The controller refers to the tunnel and the client, so it goes before either of them is
        // replaced.
        controller.reset();
        tunnel = std::make_unique<LinuxTunnel>();
        api = std::make_unique<ApiClient>();
        api->setBaseUrl(service->url(), false);
        api->setTokens(QStringLiteral("access-token-2"), QStringLiteral("refresh-token-2"));
        buildController();
        // Before the sign-in there is no scope and so no store key: the request shows up only
        // after setAccount() has read the record.
        QVERIFY(!controller->hasPendingProfile());
        signIn();
        QVERIFY(controller->hasPendingProfile());
        QCOMPARE(controller->pendingServerId(), QStringLiteral("srv-3"));

        // A quick connect (no server) retries the same request.
        const int lists = service->count("GET", QStringLiteral("/vpn-profiles"));
        // The empty server id must not overrule the saved request. The body still names srv-3, and
        // no list is read before it.
        connectTo(QString());
        QCOMPARE(service->count("GET", QStringLiteral("/vpn-profiles")), lists);
        QCOMPARE(profiles->requestKeys().size(), 2);
        QCOMPARE(profiles->requestKeys().at(1), profiles->requestKeys().at(0));
        QCOMPARE(service->requests("POST", QStringLiteral("/vpn-profiles")).last().json().value("serverId").toString(),
                 QStringLiteral("srv-3"));
        QCOMPARE(controller->profileServerId(), QStringLiteral("srv-3"));
    }

    // While a request is pending its key stands for one server. Connecting to another is refused
    // on the spot with an error, without "changed", without becoming busy and without a request,
    // and the saved request stays as it was.
    void anotherServerIsRefusedWhileARequestIsPending()
    {
        service->enqueue("POST", QStringLiteral("/vpn-profiles"), FakeReply::error(500, QStringLiteral("OOPS")));
        signIn();
        controller->connectVpn(QStringLiteral("srv-1"));
        QTRY_VERIFY(!controller->busy());
        service->clearLog();
        const qsizetype mark = recorder->mark();
        const int changes = recorder->changes;

        controller->connectVpn(QStringLiteral("srv-9"));
        QCOMPARE(recorder->since(mark), (QStringList{error(PendingElsewhere)}));
        QCOMPARE(recorder->changes, changes);
        QVERIFY(!controller->busy());
        // A request sent from a later turn of the event loop would escape the checks above; the
        // short wait gives it time to arrive.
        QTest::qWait(100);
        QVERIFY(service->requests().isEmpty());
        QCOMPARE(controller->pendingServerId(), QStringLiteral("srv-1"));
    }

    // Changing servers replaces the profile, since a profile belongs to one server: stop the
    // tunnel, delete the old profile, search the list, create a new one, start again. The event
    // list shows no "Not connected" in between, as the stop is part of the switch.
    void switchWhileConnectedReplacesTheProfile()
    {
        SKIP_UNLESS_THE_HELPER_RUNS();
        signIn();
        connectTo(QStringLiteral("srv-1"));
        const QString oldId = profiles->all().first().value("id").toString();
        const QString oldKey = profiles->requestKeys().first();
        const qsizetype sent = service->requests().size();
        const qsizetype mark = recorder->mark();

        controller->connectVpn(QStringLiteral("srv-2"));
        // The old tunnel may still count as running right after the call, so running() alone would
        // end the wait too early. The server id tells that the new profile is in place.
        QTRY_VERIFY_WITH_TIMEOUT(controller->running() && !controller->busy()
                                     && controller->profileServerId() == QLatin1String("srv-2"),
                                 10000);

        QCOMPARE(recorder->since(mark), (QStringList{QStringLiteral("serverChange:srv-2"), status(Switching),
                                                     status(Connecting), status(connectedText("srv-2"))}));
        // Three lines: the first start request, the stop, and the second start request.
        // helperRequests() leaves the stop out, hence two there.
        QCOMPARE(tunnels->helperLines().size(), 3);
        QCOMPARE(tunnels->helperLines().at(1), QStringLiteral("stop"));
        QCOMPARE(tunnels->helperRequests().size(), 2);
        QVERIFY(QJsonDocument(TunnelSandbox::documentOf(tunnels->helperRequests().at(1)))
                    .toJson()
                    .contains("srv-2.example.com"));

        QStringList methods;
        for (const FakeRequest &request : service->requests().mid(sent))
            methods << QString::fromLatin1(request.method) + QLatin1Char(' ') + request.target;
        // The delete comes before the search. In the other order the search would find the old
        // profile again.
        QCOMPARE(methods, (QStringList{"DELETE /vpn-profiles/" + oldId, "GET /vpn-profiles?page=1&limit=20",
                                       "POST /vpn-profiles"}));
        QVERIFY(!profiles->contains(oldId));
        QCOMPARE(profiles->requestKeys().size(), 2);
        // A new request needs a new key. With the old one the service could take it for a repeat
        // of the first create.
        QVERIFY(profiles->requestKeys().at(1) != oldKey);

        const QString newId = profiles->all().first().value("id").toString();
        QCOMPARE(heldTunnelName(), expectedTunnelName(storeKey(), newId));
        QCOMPARE(keyringRecord().value("local").toObject().value("id").toString(), newId);
    }

    // The call itself reports "Disconnecting" and returns; the end comes later from the tunnel.
    // The start time goes from the controller and from the settings, but the profile stays on both
    // sides, so a later connect needs no new one.
    void disconnectStopsTheTunnel()
    {
        SKIP_UNLESS_THE_HELPER_RUNS();
        signIn();
        connectTo(QStringLiteral("srv-1"));
        const qsizetype mark = recorder->mark();

        controller->disconnectVpn();
        QCOMPARE(recorder->since(mark), (QStringList{status(Disconnecting)}));
        QVERIFY(controller->busy());
        QTRY_VERIFY(!controller->running() && !controller->busy());
        QCOMPARE(recorder->since(mark), (QStringList{status(Disconnecting), status(NotConnected)}));
        QVERIFY(!controller->disconnecting());
        QVERIFY(!controller->connectionStartedAt().isValid());
        QVERIFY(!QSettings().contains("connectionStartedAt"));
        QCOMPARE(tunnels->helperLines().last(), QStringLiteral("stop"));
        // The profile stays for the next connect.
        QVERIFY(controller->hasProfile());
        QCOMPARE(profiles->all().size(), 1);
    }

    // One row for each kind of request that can be on its way during a connect. "held" says
    // whether the record already has a profile, which is what makes the controller fetch it
    // instead of searching the list.
    void replyAfterSetAccountIsDropped_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("route");
        QTest::addColumn<bool>("held");
        QTest::newRow("list") << QByteArray("GET") << "/vpn-profiles" << false;
        QTest::newRow("create") << QByteArray("POST") << "/vpn-profiles" << false;
        QTest::newRow("fetch") << QByteArray("GET") << "/vpn-profiles/*" << true;
    }

    // A reply belongs to the sign-in during which its request was sent. The test holds the reply
    // back, signs in again and then releases it: it must change neither the record nor the state,
    // nor lead to a further request.
    void replyAfterSetAccountIsDropped()
    {
        QFETCH(QByteArray, method);
        QFETCH(QString, route);
        QFETCH(bool, held);
        if (held)
            storeRecord(profiles->add(), {});
        signIn();
        service->enqueue(method, route, FakeReply::stall());
        controller->connectVpn(QStringLiteral("srv-1"));
        QTRY_COMPARE(service->stalledCount(), 1);
        const FakeRequest stalledRequest = service->requests().last();

        // The same account signs in again: the scope is new all the same.
        signIn();
        QVERIFY(!controller->busy());
        const qsizetype mark = recorder->mark();
        const int changes = recorder->changes;
        const QJsonObject recordBefore = keyringRecord();

        // The answer is a usable profile of this very device. A controller that still accepted it
        // would go on to the tunnel or save it, and the checks below would notice.
        QJsonObject answer = profiles->add({{"serverId", "srv-1"}});
        QSignalSpy activity(api.get(), &ApiClient::activityChanged);
        // Each route needs its own shape: an array under "data" for the list, a single object for
        // the create and the fetch. A wrong shape might be turned down for that reason alone and
        // prove nothing.
        QVERIFY(service->answerStalled(stalledRequest.path(),
                                       method == "GET" && !held
                                           ? FakeReply::json(200, QJsonObject{{"data", QJsonArray{answer}}})
                                           : FakeReply::json(200, QJsonObject{{"data", answer}})));
        settle(activity);

        QCOMPARE(recorder->since(mark), QStringList());
        QCOMPARE(recorder->changes, changes);
        QVERIFY(!controller->busy());
        QCOMPARE(keyringRecord(), recordBefore);
        // One request for the fetch and the list rows. The create row has two, as the list was
        // searched before the POST.
        QCOMPARE(service->requests().size(), held ? 1 : (method == "GET" ? 1 : 2));
        QVERIFY(tunnels->helperLines().isEmpty());
    }

    // The scenario is JSON for the fake helper: it writes READY, waits a second and then ends in
    // one of two ways. In the raw strings \n stays two characters, which the JSON reader turns
    // into a line break.
    void helperEndingOnItsOwnIsReported_data()
    {
        QTest::addColumn<QByteArray>("scenario");
        QTest::addColumn<QString>("tunnelMessage");
        QTest::newRow("stopped") << QByteArray(R"({"request": [[{"write": "READY\n"}, {"sleep": 1.0},
                                                               {"write": "STOPPED\n"}]]})")
                                 << TunnelConnectionFailed;
        QTest::newRow("exited") << QByteArray(R"({"request": [[{"write": "READY\n"}, {"sleep": 1.0},
                                                              {"exit": 1}]]})")
                                << TunnelCouldNotStay;
    }

    // A tunnel that goes down unasked gives two messages: first the controller's own from the
    // "down" report, then the tunnel's explanation with "Connection failed". The one-second pause
    // in the scenario lets connectTo() see the tunnel running first.
    void helperEndingOnItsOwnIsReported()
    {
        SKIP_UNLESS_THE_HELPER_RUNS();
        QFETCH(QByteArray, scenario);
        QFETCH(QString, tunnelMessage);
        QVERIFY(tunnels->setScenario(scenario));
        signIn();
        connectTo(QStringLiteral("srv-1"));
        const qsizetype mark = recorder->mark();

        QTRY_VERIFY(!controller->running());
        QTRY_COMPARE(recorder->since(mark), (QStringList{status(NotConnected), error(StoppedUnexpectedly),
                                                         status(Failed), error(tunnelMessage)}));
        QVERIFY(!controller->connectionStartedAt().isValid());
        QVERIFY(!controller->busy());
        QVERIFY(controller->hasProfile());
    }

    // The helper exits without having written READY. As the tunnel was never up, the "down" report
    // becomes startFailed() and not an unexpected stop. That ends the attempt, so the tunnel's
    // failure right after it arrives as a plain error().
    void startThatNeverComesUpIsAStartFailure()
    {
        SKIP_UNLESS_THE_HELPER_RUNS();
        QVERIFY(tunnels->setScenario(R"({"request": [[{"exit": 1}]]})"));
        signIn();
        controller->connectVpn(QStringLiteral("srv-1"));
        QTRY_COMPARE(recorder->events, (QStringList{status(Connecting), status(NotConnected), startFailed(DidNotStart),
                                                    status(Failed), error(TunnelCouldNotStay)}));
        QVERIFY(!controller->busy());
        QVERIFY(!controller->running());
        QVERIFY(controller->hasProfile());
    }

    // "stored" are the profiles on the service in list order, "asked" the server passed to the
    // connect, "calls" the complete request log, and "usedServer" the server the tunnel must end
    // up on. Members not given are filled in by the fake.
    void discoveryUsesTheFirstUsableProfile_data()
    {
        QTest::addColumn<QJsonArray>("stored");
        QTest::addColumn<QString>("asked");
        QTest::addColumn<QStringList>("calls");
        QTest::addColumn<QString>("usedServer");
        const QString list = QStringLiteral("GET /vpn-profiles?page=1&limit=20");
        const QString create = QStringLiteral("POST /vpn-profiles");
        const QJsonObject foreign{{"accountDeviceId", "someone-else"}};
        // The cheapest way: one page is read, the profile fits and the tunnel starts with it.
        // Nothing is created.
        QTest::newRow("own profile on the asked server")
            << QJsonArray{QJsonObject{{"serverId", "srv-4"}}} << "srv-4" << QStringList{list} << "srv-4";
        QTest::newRow("quick connect takes its server")
            << QJsonArray{QJsonObject{{"serverId", "srv-5"}}} << "" << QStringList{list} << "srv-5";
        QTest::newRow("other device skipped") << QJsonArray{foreign} << "srv-4" << QStringList{list, create}
                                              << "srv-4";
        QTest::newRow("revoked skipped") << QJsonArray{QJsonObject{{"serverId", "srv-4"}, {"revoked", true}}}
                                         << "srv-4" << QStringList{list, create} << "srv-4";
        QTest::newRow("awaiting migration skipped")
            << QJsonArray{QJsonObject{{"serverId", "srv-4"}, {"migrationRequired", true}}} << "srv-4"
            << QStringList{list, create} << "srv-4";
        // Three entries: the first has no usable id, the second belongs to another device, the
        // third fits. An unusable entry must not end the search.
        QTest::newRow("empty id skipped, next one used")
            << QJsonArray{QJsonObject{{"id", ""}, {"serverId", "srv-4"}}, foreign, QJsonObject{{"serverId", "srv-4"}}}
            << "srv-4" << QStringList{list} << "srv-4";
        // An own profile on the wrong server is deleted and not left behind, and then the list is
        // read afresh before the create. Foreign, revoked and not yet migrated profiles in the
        // rows above are passed over without a delete.
        QTest::newRow("other server replaced")
            << QJsonArray{QJsonObject{{"serverId", "srv-8"}}} << "srv-4"
            << QStringList{list, "DELETE /vpn-profiles/prof-1", list, create} << "srv-4";
        QTest::newRow("inactive replaced")
            << QJsonArray{QJsonObject{{"serverId", "srv-4"}, {"active", false}}} << "srv-4"
            << QStringList{list, "DELETE /vpn-profiles/prof-1", list, create} << "srv-4";
    }

    // Signs in with an empty record, so the list is the only source of a profile. Besides the
    // request log it checks that the helper's document names the expected server and that the
    // profile found in the list is saved with the derived tunnel name.
    void discoveryUsesTheFirstUsableProfile()
    {
        SKIP_UNLESS_THE_HELPER_RUNS();
        QFETCH(QJsonArray, stored);
        QFETCH(QString, asked);
        QFETCH(QStringList, calls);
        QFETCH(QString, usedServer);
        for (const QJsonValue &members : stored)
            profiles->add(members.toObject());
        signIn();

        connectTo(asked);
        QCOMPARE(trace(), calls);
        QCOMPARE(controller->profileServerId(), usedServer);
        QVERIFY(QJsonDocument(TunnelSandbox::documentOf(tunnels->helperRequests().value(0)))
                    .toJson()
                    .contains(QString(usedServer + ".example.com").toUtf8()));
        const QJsonObject local = keyringRecord().value("local").toObject();
        QCOMPARE(local.value("tunnelName").toString(), expectedTunnelName(storeKey(), local.value("id").toString()));
        QCOMPARE(heldTunnelName(), local.value("tunnelName").toString());
    }

    // The service may send the device id as a JSON number. It is compared as text: 4242 equals
    // "4242", while the text "04242" does not, though its number would be the same. The macro
    // stands after these checks because they need no helper.
    void numericDeviceIdOwnsItsProfile()
    {
        profiles->add({{"accountDeviceId", 4242}, {"serverId", "srv-1"}});
        controller->setAccount(apiUrl, account, QStringLiteral("4242"));
        QVERIFY(controller->ownsProfile(QJsonObject{{"accountDeviceId", 4242}}));
        QVERIFY(!controller->ownsProfile(QJsonObject{{"accountDeviceId", 4243}}));
        QVERIFY(!controller->ownsProfile(QJsonObject{{"accountDeviceId", "04242"}}));
        SKIP_UNLESS_THE_HELPER_RUNS();
        connectTo(QStringLiteral("srv-1"));
        QCOMPARE(service->count("POST", QStringLiteral("/vpn-profiles")), 0);
    }

    // A page with fewer than 20 entries is the last one. 19 profiles end the search after page 1;
    // 20 fill it, so page 2 is asked for and turns out empty; with 25 foreign ones the usable
    // profile is number 26 and lies on page 2.
    void listIsReadPageByPage_data()
    {
        QTest::addColumn<int>("foreignCount");
        QTest::addColumn<int>("pagesRead");
        QTest::addColumn<bool>("created");
        QTest::newRow("19 foreign: one page, then a request") << 19 << 1 << true;
        QTest::newRow("20 foreign: the next page is read") << 20 << 2 << true;
        QTest::newRow("usable on page 2") << 25 << 2 << false;
    }

    void listIsReadPageByPage()
    {
        SKIP_UNLESS_THE_HELPER_RUNS();
        QFETCH(int, foreignCount);
        QFETCH(int, pagesRead);
        QFETCH(bool, created);
        for (int i = 0; i < foreignCount; ++i)
            profiles->add({{"accountDeviceId", "someone-else"}});
        // Added after the foreign profiles so that it comes last in the list.
        if (!created)
            profiles->add({{"serverId", "srv-1"}});
        signIn();

        connectTo(QStringLiteral("srv-1"));
        QStringList expected;
        for (int page = 1; page <= pagesRead; ++page)
            expected << QStringLiteral("GET /vpn-profiles?page=%1&limit=20").arg(page);
        if (created)
            expected << QStringLiteral("POST /vpn-profiles");
        QCOMPARE(trace(), expected);
    }

    // A service that answers each page with 20 foreign entries would keep the search going for
    // ever. It stops after page 1000 and goes on as if nothing was found: 1000 list requests and
    // one create make 1001, with page 1000 at index 999.
    void searchEndsAfterPage1000()
    {
        SKIP_UNLESS_THE_HELPER_RUNS();
        service->handle("GET", QStringLiteral("/vpn-profiles"), [](const FakeRequest &) {
            QJsonArray items;
            for (int i = 0; i < 20; ++i)
                items.append(QJsonObject{{"id", QStringLiteral("x%1").arg(i)}, {"accountDeviceId", "someone-else"}});
            return FakeReply::json(200, QJsonObject{{"items", items}});
        });
        signIn();

        controller->connectVpn(QStringLiteral("srv-1"));
        // The time limit is far above that of the other tests, since a thousand requests run one
        // after another before the tunnel starts.
        QTRY_VERIFY_WITH_TIMEOUT(controller->running(), 120000);
        const QStringList calls = trace();
        QCOMPARE(calls.size(), 1001);
        QCOMPARE(calls.at(999), QStringLiteral("GET /vpn-profiles?page=1000&limit=20"));
        QCOMPARE(calls.at(1000), QStringLiteral("POST /vpn-profiles"));
    }

    // "answer" names what the service does with the held profile, "calls" the requests that
    // follow, and an empty "failure" means that the connect succeeds.
    void heldProfileIsFetchedFirst_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QStringList>("calls");
        QTest::addColumn<QString>("failure");
        const QString fetch = QStringLiteral("GET /vpn-profiles/prof-1");
        const QString list = QStringLiteral("GET /vpn-profiles?page=1&limit=20");
        const QString create = QStringLiteral("POST /vpn-profiles");
        QTest::newRow("active") << "active" << QStringList{fetch} << "";
        // A profile that is gone or revoked is dropped without a delete, while the inactive one
        // two rows below still exists on the service and is deleted before the search.
        QTest::newRow("gone") << "gone" << QStringList{fetch, list, create} << "";
        QTest::newRow("revoked") << "revoked" << QStringList{fetch, list, create} << "";
        QTest::newRow("inactive") << "inactive"
                                  << QStringList{fetch, "DELETE /vpn-profiles/prof-1", list, create} << "";
        // Here and in the next row the connect ends after the fetch. The profile is neither
        // deleted nor replaced, and the user is sent to sign in again.
        QTest::newRow("awaiting migration")
            << "migration" << QStringList{fetch}
            << "This profile is not bound to this device. Please sign in again.";
        QTest::newRow("other device") << "foreign" << QStringList{fetch}
                                      << "This profile is not bound to this device. Please sign in again.";
        QTest::newRow("500") << "500" << QStringList{fetch} << Models::apiError(500, {}, false);
        QTest::newRow("400 keeps the plain text") << "400" << QStringList{fetch} << Models::apiError(400, {}, false);
    }

    // With a profile in the record the connect begins by fetching that profile and not by
    // searching the list. The quick connect without a server leaves the choice to what is held.
    // Failed rows must not reach the helper.
    void heldProfileIsFetchedFirst()
    {
        SKIP_UNLESS_THE_HELPER_RUNS();
        QFETCH(QString, answer);
        QFETCH(QStringList, calls);
        QFETCH(QString, failure);
        holdProfile({{"serverId", "srv-1"}});
        // The service sends a "tunnelName" of its own here. The checks at the end expect the
        // derived name in the record and in the settings, and the new "name" shows that the rest
        // of the fetched profile was taken over.
        if (answer == "active")
            profiles->update("prof-1", {{"name", "renamed"}, {"tunnelName", "qelt_chosen_by_service"}});
        else if (answer == "gone")
            profiles->removeAll();
        else if (answer == "revoked")
            profiles->update("prof-1", {{"revoked", true}});
        else if (answer == "inactive")
            profiles->update("prof-1", {{"active", false}});
        else if (answer == "migration")
            profiles->update("prof-1", {{"migrationRequired", true}});
        else if (answer == "foreign")
            profiles->update("prof-1", {{"accountDeviceId", "someone-else"}});
        else
            service->enqueue("GET", QStringLiteral("/vpn-profiles/*"), FakeReply::error(answer.toInt(), "X"));
        signIn();
        QVERIFY(controller->hasProfile());

        const qsizetype mark = recorder->mark();
        connectAndSettle(QString());
        QCOMPARE(trace(), calls);
        if (!failure.isEmpty()) {
            QCOMPARE(recorder->since(mark), (QStringList{status(Connecting), status(Failed), error(failure)}));
            QVERIFY(!controller->running());
            QVERIFY(tunnels->helperRequests().isEmpty());
            return;
        }
        QVERIFY(controller->running());
        const QJsonObject record = keyringRecord().value("local").toObject();
        QCOMPARE(record.value("tunnelName").toString(),
                 expectedTunnelName(storeKey(), record.value("id").toString()));
        QCOMPARE(heldTunnelName(), record.value("tunnelName").toString());
        if (answer == "active")
            QCOMPARE(record.value("name").toString(), QStringLiteral("renamed"));
    }

    // An inactive held profile is replaced by one for the server asked for.
    void inactiveHeldProfileIsReplacedForTheAskedServer()
    {
        SKIP_UNLESS_THE_HELPER_RUNS();
        holdProfile({{"serverId", "srv-1"}, {"active", false}});
        signIn();

        // Unlike the "inactive" row above, this connect names the server. The id must survive the
        // delete and the search and stand in the create request at the end.
        connectTo(QStringLiteral("srv-1"));
        QCOMPARE(trace(), (QStringList{"GET /vpn-profiles/prof-1", "DELETE /vpn-profiles/prof-1",
                                       "GET /vpn-profiles?page=1&limit=20", "POST /vpn-profiles"}));
        QCOMPARE(service->requests("POST", QStringLiteral("/vpn-profiles")).first().json().value("serverId").toString(),
                 QStringLiteral("srv-1"));
    }

    // The dropped profile is saved before the search, so a search that fails
    // does not bring it back at the next sign-in.
    void droppedProfileIsSavedBeforeTheSearch_data()
    {
        QTest::addColumn<bool>("revoked");
        QTest::newRow("gone") << false;
        QTest::newRow("revoked") << true;
    }

    void droppedProfileIsSavedBeforeTheSearch()
    {
        QFETCH(bool, revoked);
        holdProfile({{"serverId", "srv-1"}});
        if (revoked)
            profiles->update("prof-1", {{"revoked", true}});
        else
            profiles->removeAll();
        // Queued for the list route only, so the fetch of the held profile is answered as usual
        // and just the search after it fails.
        service->enqueue("GET", QStringLiteral("/vpn-profiles"), FakeReply::error(500, QStringLiteral("OOPS")));
        signIn();

        connectAndSettle(QString());
        QCOMPARE(trace(), (QStringList{"GET /vpn-profiles/prof-1", "GET /vpn-profiles?page=1&limit=20"}));
        QCOMPARE(recorder->errors(), QStringList{Models::apiError(500, {}, false)});
        // Both members are present and empty: the old profile is out of the record, and no create
        // request was saved because the search did not get that far.
        QCOMPARE(keyringRecord(), (QJsonObject{{"local", QJsonObject()}, {"pendingProfile", QJsonObject()}}));
    }

    // The id goes into the path percent-encoded by its UTF-8 bytes: "?" becomes %3F, the space
    // %20, "ä" the two bytes %C3%A4 and "#" %23, while "~" and "." stay. Left as they are, "?"
    // would begin the query and "#" the fragment, and the request would name another profile.
    void profileIdIsPercentEncodedInPaths()
    {
        SKIP_UNLESS_THE_HELPER_RUNS();
        const QString id = QStringLiteral("p?1 \u00e4~.x#");
        holdProfile({{"id", id}, {"serverId", "srv-1"}});
        signIn();

        connectTo(QStringLiteral("srv-1"));
        controller->disconnectVpn();
        QTRY_VERIFY(!controller->running() && !controller->busy());
        // The disconnect comes first because a revoke is ignored while the tunnel runs. The delete
        // must use the same encoding as the fetch.
        controller->revokeProfile();
        QTRY_VERIFY(!controller->hasProfile());
        QCOMPARE(trace(),
                 (QStringList{"GET /vpn-profiles/p%3F1%20%C3%A4~.x%23", "DELETE /vpn-profiles/p%3F1%20%C3%A4~.x%23"}));
        QVERIFY(!profiles->contains(id));
    }

    // "members" are set and "removed" are taken out of the profile the service answers with.
    // "pendingStays" splits the rows: a reply that cannot be tied to this device or has no id
    // leaves the request pending, the others give a profile that is saved and ends the request.
    void createdProfileIsChecked_data()
    {
        QTest::addColumn<QJsonObject>("members");
        QTest::addColumn<QStringList>("removed");
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<bool>("pendingStays");
        QTest::newRow("other device") << QJsonObject{{"accountDeviceId", "someone-else"}} << QStringList()
                                      << error("The VPN profile belongs to another device. Please sign in again.")
                                      << true;
        QTest::newRow("no id") << QJsonObject() << QStringList{"id"}
                               << error("The server did not return a profile ID. Retrying will keep the same request.")
                               << true;
        QTest::newRow("inactive") << QJsonObject{{"active", false}} << QStringList()
                                  << error("The VPN profile is disabled on the server.") << false;
        QTest::newRow("revoked") << QJsonObject{{"revoked", true}} << QStringList()
                                 << error("The VPN profile is disabled on the server.") << false;
        QTest::newRow("not synchronised")
            << QJsonObject{{"syncStatus", "pending"}} << QStringList()
            << error("The server gateway is not ready yet. Your profile is saved; try connecting again shortly.")
            << false;
        QTest::newRow("invalid connection")
            << QJsonObject{{"connection", QJsonObject{{"uri", "vless://not-a-link"}}}} << QStringList()
            << startFailed("The server returned an invalid VPN profile. Your profile is saved.") << false;
    }

    // A created profile is checked before the tunnel is touched. Exactly one of the two remains
    // afterwards, the pending request or the held profile, in the controller and in the record
    // alike.
    void createdProfileIsChecked()
    {
        QFETCH(QJsonObject, members);
        QFETCH(QStringList, removed);
        QFETCH(QString, outcome);
        QFETCH(bool, pendingStays);
        // The lambda refers to the fetched test data and runs while connectAndSettle() waits, so
        // within the life of those variables.
        profiles->shapeCreated([&](QJsonObject &profile) {
            for (auto member = members.begin(); member != members.end(); ++member)
                profile.insert(member.key(), member.value());
            for (const QString &name : removed)
                profile.remove(name);
        });
        signIn();

        connectAndSettle(QStringLiteral("srv-1"));
        // The sign-in's report, then the connect's and the failure's.
        QCOMPARE(recorder->trail,
                 (QStringList{"changed", "changed", status(Connecting), "changed", status(Failed), outcome}));
        QVERIFY(tunnels->helperRequests().isEmpty());
        QCOMPARE(controller->hasPendingProfile(), pendingStays);
        QCOMPARE(controller->hasProfile(), !pendingStays);
        const QJsonObject record = keyringRecord();
        QCOMPARE(record.value("pendingProfile").toObject().isEmpty(), !pendingStays);
        QCOMPARE(record.value("local").toObject().isEmpty(), pendingStays);
    }

    // The enum goes through the data table as int, as QTest::addColumn() needs a type known to the
    // meta-type system.
    void createReplyFormsAreUnwrapped_data()
    {
        QTest::addColumn<int>("wrap");
        QTest::newRow("under data") << int(FakeProfiles::Wrap::Data);
        QTest::newRow("bare") << int(FakeProfiles::Wrap::Bare);
        QTest::newRow("profile member") << int(FakeProfiles::Wrap::Profile);
        QTest::newRow("device with the connection beside it") << int(FakeProfiles::Wrap::Device);
    }

    // The service may answer a create in four shapes, and each must lead to the same profile and
    // connection. The endpoint shows that the connection was found, the id in the record that the
    // profile was.
    void createReplyFormsAreUnwrapped()
    {
        SKIP_UNLESS_THE_HELPER_RUNS();
        QFETCH(int, wrap);
        profiles->setWrap(FakeProfiles::Wrap(wrap));
        signIn();
        connectTo(QStringLiteral("srv-6"));
        QCOMPARE(controller->activeEndpoint(), FakeProfiles::endpointFor(QStringLiteral("srv-6")));
        QCOMPARE(keyringRecord().value("local").toObject().value("id").toString(), QStringLiteral("prof-1"));
    }

    // A device object that carries its own connection keeps it.
    void deviceReplyKeepsItsOwnConnection()
    {
        // The two connections point to different servers, srv-6 inside the device object and srv-7
        // beside it, so the endpoint tells which one was used. In the "device" row above there is
        // one beside the object, and it is taken.
        SKIP_UNLESS_THE_HELPER_RUNS();
        const QJsonObject created{{"id", "prof-9"},
                                  {"accountDeviceId", device},
                                  {"serverId", "srv-6"},
                                  {"active", true},
                                  {"connection", QJsonObject{{"uri", FakeProfiles::linkFor("srv-6")}}}};
        const QJsonObject beside{{"uri", FakeProfiles::linkFor("srv-7")}};
        service->enqueue("POST", QStringLiteral("/vpn-profiles"),
                         FakeReply::json(201, QJsonObject{{"data", QJsonObject{{"device", created},
                                                                                 {"connection", beside}}}}));
        signIn();
        connectTo(QStringLiteral("srv-6"));
        QCOMPARE(controller->activeEndpoint(), FakeProfiles::endpointFor(QStringLiteral("srv-6")));
        QVERIFY(QJsonDocument(TunnelSandbox::documentOf(tunnels->helperRequests().value(0)))
                    .toJson()
                    .contains("srv-6.example.com"));
    }

    // Only members that are there can hold a start back.
    void createdProfileWithoutStatusMembersStarts_data()
    {
        QTest::addColumn<QString>("member");
        QTest::newRow("no active") << "active";
        QTest::newRow("no syncStatus") << "syncStatus";
        QTest::newRow("no revoked") << "revoked";
    }

    // "active", "syncStatus" and "revoked" are optional in the reply: one that is absent must not
    // be read as false or as not ready. The record must not gain the member either, since a value
    // made up once would be taken for the service's own later.
    void createdProfileWithoutStatusMembersStarts()
    {
        SKIP_UNLESS_THE_HELPER_RUNS();
        QFETCH(QString, member);
        profiles->shapeCreated([member](QJsonObject &profile) { profile.remove(member); });
        signIn();
        connectTo(QStringLiteral("srv-1"));
        QVERIFY(!keyringRecord().value("local").toObject().contains(member));
        QCOMPARE(tunnels->helperRequests().size(), 1);
    }

    // If the reply does not say which server the profile is for, the server from the request is
    // put into the profile and saved with it. Without it a later connect could not tell whether
    // the profile fits.
    void createdProfileWithoutServerTakesTheRequestedOne()
    {
        SKIP_UNLESS_THE_HELPER_RUNS();
        profiles->shapeCreated([](QJsonObject &profile) { profile.remove("serverId"); });
        signIn();
        connectTo(QStringLiteral("srv-3"));
        QCOMPARE(controller->profileServerId(), QStringLiteral("srv-3"));
        QCOMPARE(keyringRecord().value("local").toObject().value("serverId").toString(), QStringLiteral("srv-3"));
    }

    // The expected server is text, though the matching entry has the number 77 as its id. The
    // entry is found by the endpoint of its connection, and an entry may also lie one level down
    // under "data".
    void profileServerFallsBackToTheCatalogue_data()
    {
        QTest::addColumn<QJsonArray>("catalog");
        QTest::addColumn<QString>("server");
        const QJsonObject other{{"id", "srv-x"}, {"endpoint", "elsewhere.example.com:443"}};
        const QJsonObject match{{"id", 77}, {"endpoint", FakeProfiles::endpointFor("srv-auto")}};
        QTest::newRow("empty catalogue") << QJsonArray() << "";
        QTest::newRow("not in the catalogue") << QJsonArray{other} << "";
        QTest::newRow("found by endpoint") << QJsonArray{other, match} << "77";
        QTest::newRow("entry under data") << QJsonArray{QJsonObject{{"data", match}}} << "77";
    }

    // Neither the request nor the reply names a server here, so the profile's endpoint is all
    // there is to go by. Setting the catalogue must give one "changed" even if nothing is found,
    // as the shown server may depend on it.
    void profileServerFallsBackToTheCatalogue()
    {
        SKIP_UNLESS_THE_HELPER_RUNS();
        QFETCH(QJsonArray, catalog);
        QFETCH(QString, server);
        profiles->shapeCreated([](QJsonObject &profile) { profile.remove("serverId"); });
        signIn();
        connectTo(QString());
        QCOMPARE(service->requests("POST", QStringLiteral("/vpn-profiles")).first().json().contains("serverId"), false);
        const int changes = recorder->changes;
        controller->setServerCatalog(catalog);
        QCOMPARE(recorder->changes, changes + 1);
        QCOMPARE(controller->profileServerId(), server);
    }

    // An empty "protocol" leaves the setting unset. The default and "vless-xhttp" lead to the same
    // host, "vless-reality" to another connection of the same profile.
    void protocolSettingChoosesTheConnection_data()
    {
        QTest::addColumn<QString>("protocol");
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("failure");
        QTest::newRow("default") << "" << "srv-1.example.com" << "";
        QTest::newRow("vless-xhttp") << "vless-xhttp" << "srv-1.example.com" << "";
        QTest::newRow("offered") << "vless-reality" << "203.0.113.7" << "";
        QTest::newRow("not offered")
            << "tuic" << ""
            << "The selected protocol is unavailable on this server. Choose VLESS XHTTP TLS or another server.";
    }

    // The setting is read from the same QSettings as the controller's other values and is written
    // before the connect. A protocol that the server does not offer ends the attempt before the
    // helper is called; no other protocol is used in its place.
    void protocolSettingChoosesTheConnection()
    {
        SKIP_UNLESS_THE_HELPER_RUNS();
        QFETCH(QString, protocol);
        QFETCH(QString, host);
        QFETCH(QString, failure);
        if (!protocol.isEmpty())
            QSettings().setValue("vpnProtocol", protocol);
        signIn();
        connectAndSettle(QStringLiteral("srv-1"));
        if (!failure.isEmpty()) {
            QCOMPARE(recorder->events, (QStringList{status(Connecting), status(Failed), error(failure)}));
            QVERIFY(tunnels->helperRequests().isEmpty());
            return;
        }
        QTRY_VERIFY(controller->running());
        QVERIFY(QJsonDocument(TunnelSandbox::documentOf(tunnels->helperRequests().value(0)))
                    .toJson()
                    .contains(host.toUtf8()));
    }

    // Without an account, connecting, switching and revoking do nothing at all. An empty account
    // id counts as signed out even when the url and the device are given.
    void nothingHappensWhileSignedOut()
    {
        profiles->add({{"serverId", "srv-1"}});
        controller->connectVpn(QStringLiteral("srv-1"));
        controller->switchServer(QStringLiteral("srv-1"));
        controller->revokeProfile();
        controller->setAccount(apiUrl, QString(), device);
        controller->connectVpn(QStringLiteral("srv-1"));
        QTest::qWait(200);
        QCOMPARE(recorder->events, QStringList());
        // Only the sign-out's own report.
        QCOMPARE(recorder->trail, QStringList{"changed"});
        QVERIFY(service->requests().isEmpty());

        const int changes = recorder->changes;
        // Without account and device there is no key to save under, so save() returns false and
        // says so with a status, an error and one "changed".
        QVERIFY(!controller->save());
        QCOMPARE(recorder->events,
                 (QStringList{status(Failed), error("Could not securely save your VPN profile. Please try again.")}));
        QCOMPARE(recorder->changes, changes + 1);
    }

    // The first attempt is held up by a stalled list request. Further connects and a switch must
    // leave no trace, not even an error, and must not change the server of the attempt under way.
    void connectWhileBusyIsIgnored()
    {
        SKIP_UNLESS_THE_HELPER_RUNS();
        signIn();
        service->enqueue("GET", QStringLiteral("/vpn-profiles"), FakeReply::stall());
        controller->connectVpn(QStringLiteral("srv-1"));
        QTRY_COMPARE(service->stalledCount(), 1);
        QVERIFY(controller->busy());
        const qsizetype mark = recorder->mark();
        const int changes = recorder->changes;

        controller->connectVpn(QStringLiteral("srv-1"));
        controller->connectVpn(QStringLiteral("srv-2"));
        controller->switchServer(QStringLiteral("srv-2"));
        QTest::qWait(100);
        QCOMPARE(recorder->since(mark), QStringList());
        QCOMPARE(recorder->changes, changes);
        QCOMPARE(service->requests().size(), 1);
        // Releases the stalled list as empty, which shows that the first attempt was left intact:
        // it goes on to create a profile and start the tunnel.
        QVERIFY(service->answerStalled(QStringLiteral("/vpn-profiles"),
                                       FakeReply::json(200, QJsonObject{{"data", QJsonArray()}})));
        QTRY_VERIFY(controller->running());
    }

    // Connecting again to the current server, or to none in particular, is silent. Another server
    // leads to serverChangeRequired() and nothing more: the switch itself is up to whoever
    // listens.
    void connectWhileConnected()
    {
        SKIP_UNLESS_THE_HELPER_RUNS();
        signIn();
        connectTo(QStringLiteral("srv-1"));
        // Takes out the connection made in buildController(). With it the signal would start the
        // switch at once and hide what connectVpn() does by itself.
        QObject::disconnect(controller.get(), &VpnController::serverChangeRequired, controller.get(),
                            &VpnController::switchServer);
        const qsizetype sent = service->requests().size();
        const qsizetype mark = recorder->mark();

        controller->connectVpn(QStringLiteral("srv-1"));
        controller->connectVpn(QString());
        QCOMPARE(recorder->since(mark), QStringList());
        controller->connectVpn(QStringLiteral("srv-2"));
        QCOMPARE(recorder->since(mark), QStringList{QStringLiteral("serverChange:srv-2")});
        QTest::qWait(100);
        QCOMPARE(trace(sent), QStringList());
        QVERIFY(controller->running());
        QCOMPARE(tunnels->helperLines().size(), 1);
    }

    void accountChangeStopsTheRunningTunnel_data()
    {
        QTest::addColumn<bool>("signOut");
        QTest::newRow("sign-out") << true;
        QTest::newRow("another account") << false;
    }

    // A tunnel must not outlive the sign-in it was started for. setAccount() begins the stop
    // itself, so "Disconnecting" is the first event. The stop counts as asked for, hence no
    // message about an unexpected one.
    void accountChangeStopsTheRunningTunnel()
    {
        SKIP_UNLESS_THE_HELPER_RUNS();
        QFETCH(bool, signOut);
        signIn();
        connectTo(QStringLiteral("srv-1"));
        const QJsonObject record = keyringRecord();
        const qsizetype mark = recorder->mark();

        if (signOut)
            controller->setAccount(QString(), QString(), QString());
        else
            controller->setAccount(apiUrl, account + QStringLiteral("-other"), device);
        QCOMPARE(recorder->since(mark).value(0), status(Disconnecting));
        QTRY_VERIFY(!controller->running() && !controller->busy());
        QCOMPARE(tunnels->helperLines().last(), QStringLiteral("stop"));
        QVERIFY(!controller->hasProfile());
        QVERIFY(!controller->connectionStartedAt().isValid());
        // The first account's record stays as it was.
        QCOMPARE(keyringRecord(), record);
        QVERIFY(!recorder->errors().contains(StoppedUnexpectedly));
    }

    // The rows show how much of a damaged or foreign record is used. Unreadable content is treated
    // as an empty record and gives no error.
    void storedRecordIsReadAtSignIn_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("profile");
        QTest::addColumn<bool>("pending");
        QTest::addColumn<QString>("pendingServer");
        // "DEVICE" is a placeholder that the test replaces with the real id, as the rows are built
        // before init() has chosen it.
        const QByteArray own =
            QJsonDocument(QJsonObject{{"id", "p1"}, {"accountDeviceId", "DEVICE"}}).toJson(QJsonDocument::Compact);
        QTest::newRow("own profile") << QByteArray(R"({"local":)" + own + R"(,"pendingProfile":{}})") << true
                                     << false << "";
        // A foreign profile makes the whole record unusable: the pending request beside it is
        // ignored too, though it has a key.
        QTest::newRow("another device's profile")
            << QByteArray(R"({"local":{"id":"p1","accountDeviceId":"other"},"pendingProfile":{"requestKey":"k"}})")
            << false << false << "";
        QTest::newRow("pending with a text server")
            << QByteArray(R"({"local":{},"pendingProfile":{"name":"n","requestKey":"k","serverId":"srv-2"}})")
            << false << true << "srv-2";
        // The request is kept, as its key is what matters for the retry, but a server id that is
        // not text is reported as an empty one.
        QTest::newRow("pending with a number server")
            << QByteArray(R"({"local":{},"pendingProfile":{"name":"n","requestKey":"k","serverId":12}})") << false
            << true << "";
        QTest::newRow("members of the wrong type")
            << QByteArray(R"({"local":[1],"pendingProfile":"x"})") << false << false << "";
        QTest::newRow("not JSON") << QByteArray("{local") << false << false << "";
        QTest::newRow("an array") << QByteArray("[]") << false << false << "";
    }

    void storedRecordIsReadAtSignIn()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, profile);
        QFETCH(bool, pending);
        QFETCH(QString, pendingServer);
        bytes.replace("DEVICE", device.toUtf8());
        QVERIFY(SecureStore::write(storeKey(), bytes));

        signIn();
        QCOMPARE(controller->hasProfile(), profile);
        QCOMPARE(controller->hasPendingProfile(), pending);
        QCOMPARE(controller->pendingServerId(), pendingServer);
        // The held profile's tunnel (its name derived, the record has none) is
        // asked for its state, which a fresh tunnel answers at once.
        const QStringList expected =
            profile ? QStringList{status(NotConnected), "changed", "changed"} : QStringList{"changed"};
        QCOMPARE(recorder->trail, expected);
        // Reading must not write: the bytes are the same afterwards, also for a record that could
        // not be used.
        QCOMPARE(SecureStore::read(storeKey()), bytes);
    }

    void storeKeyNeedsAccountAndDevice_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("accountId");
        QTest::addColumn<QString>("deviceId");
        QTest::addColumn<bool>("signedIn");
        QTest::newRow("all three") << "http://127.0.0.1:9/api" << "acct" << "dev" << true;
        QTest::newRow("empty url") << "" << "acct" << "dev" << true;
        QTest::newRow("no account") << "http://127.0.0.1:9/api" << "" << "dev" << false;
        QTest::newRow("no device") << "http://127.0.0.1:9/api" << "acct" << "" << false;
    }

    // A pending request is stored under the key that would belong to the three values, so
    // hasPendingProfile() tells whether the controller formed that key and read the record. An
    // empty url is allowed; an empty account or device is not.
    void storeKeyNeedsAccountAndDevice()
    {
        QFETCH(QString, url);
        QFETCH(QString, accountId);
        QFETCH(QString, deviceId);
        QFETCH(bool, signedIn);
        const QString unique = QUuid::createUuid().toString(QUuid::WithoutBraces);
        // The unique part is added only to a non-empty account; otherwise the "no account" row
        // would have one.
        const QString accountName = accountId.isEmpty() ? QString() : accountId + unique;
        const QString key = expectedStoreKey(url, accountName, deviceId);
        // "vless_device_" has 13 characters and the hash 64, so a key has 77.
        QCOMPARE(key.size(), 13 + 64);
        const QJsonObject record{{"local", QJsonObject()},
                                 {"pendingProfile", QJsonObject{{"requestKey", "k"}, {"serverId", "srv-1"}}}};
        QVERIFY(SecureStore::write(key, QJsonDocument(record).toJson(QJsonDocument::Compact)));

        controller->setAccount(url, accountName, deviceId);
        QCOMPARE(controller->hasPendingProfile(), signedIn);
        QCOMPARE(controller->save(), signedIn);
    }

    void startTimeKeepsAnEarlierStoredOne_data()
    {
        QTest::addColumn<int>("offsetSeconds");
        QTest::addColumn<bool>("kept");
        QTest::newRow("earlier") << -3600 << true;
        QTest::newRow("in the future") << 3600 << false;
    }

    // A start time in the settings is kept if it lies before the moment the tunnel comes up, so
    // the shown duration goes on. One in the future cannot be right and is replaced by the current
    // time.
    void startTimeKeepsAnEarlierStoredOne()
    {
        SKIP_UNLESS_THE_HELPER_RUNS();
        QFETCH(int, offsetSeconds);
        QFETCH(bool, kept);
        signIn();
        const QDateTime stored = QDateTime::currentDateTimeUtc().addSecs(offsetSeconds);
        QSettings().setValue("connectionStartedAt", stored);
        const QDateTime before = QDateTime::currentDateTimeUtc();

        connectTo(QStringLiteral("srv-1"));
        const QDateTime started = controller->connectionStartedAt();
        if (kept) {
            // Compared in whole seconds, as the way through the settings file need not keep the
            // finer part.
            QCOMPARE(started.toSecsSinceEpoch(), stored.toSecsSinceEpoch());
        } else {
            QVERIFY(started >= before.addSecs(-1));
            QVERIFY(started <= QDateTime::currentDateTimeUtc());
        }
        QCOMPARE(QSettings().value("connectionStartedAt").toDateTime().toUTC(), started);
        QCOMPARE(started.timeSpec(), Qt::UTC);
    }

    // The settings still hold a start time and a tunnel name from a former run. Without a running
    // tunnel the time means nothing and is removed when the controller is built, but the name
    // stays, as a tunnel of that name might still have to be stopped.
    void restartForgetsTheStoredStartTime()
    {
        QSettings().setValue("managedVlessTunnel", "qelt_0123456789abcdef0123");
        QSettings().setValue("connectionStartedAt", QDateTime::currentDateTimeUtc().addSecs(-60));
        recorder.reset();
        controller.reset();
        buildController();
        QVERIFY(!QSettings().contains("connectionStartedAt"));
        QVERIFY(!controller->running());
        QVERIFY(!controller->connectionStartedAt().isValid());
        QCOMPARE(QSettings().value("managedVlessTunnel").toString(), QStringLiteral("qelt_0123456789abcdef0123"));
    }

    // Revoking works only while idle. With the tunnel up the call does nothing, not even a
    // request; after the disconnect it deletes the profile on the service and in the record.
    void revokeDeletesTheHeldProfileWhileIdle()
    {
        SKIP_UNLESS_THE_HELPER_RUNS();
        signIn();
        connectTo(QStringLiteral("srv-1"));
        const qsizetype sent = service->requests().size();
        controller->revokeProfile();
        QTest::qWait(100);
        QCOMPARE(trace(sent), QStringList());

        controller->disconnectVpn();
        QTRY_VERIFY(!controller->running() && !controller->busy());
        QSignalSpy statuses(controller.get(), &VpnController::status);
        controller->revokeProfile();
        QVERIFY(controller->busy());
        QTRY_VERIFY(!controller->hasProfile());
        QVERIFY(!controller->busy());
        QCOMPARE(trace(sent), QStringList{"DELETE /vpn-profiles/prof-1"});
        // Exactly one status, so the spy is set up after the disconnect has ended and its own "Not
        // connected" is past.
        QCOMPARE(statuses.size(), 1);
        QCOMPARE(statuses.first().first().toString(), NotConnected);
        QCOMPARE(keyringRecord().value("local").toObject(), QJsonObject());
        QVERIFY(profiles->all().isEmpty());
    }

    // With the tunnel already down a switch goes straight to the replacement. The events are the
    // same as for a switch while connected, and so are the requests; only the helper gets no
    // further stop.
    void switchWhileIdleReplacesWithoutStopping()
    {
        SKIP_UNLESS_THE_HELPER_RUNS();
        signIn();
        connectTo(QStringLiteral("srv-1"));
        controller->disconnectVpn();
        QTRY_VERIFY(!controller->running() && !controller->busy());
        const qsizetype sent = service->requests().size();
        const qsizetype mark = recorder->mark();

        controller->connectVpn(QStringLiteral("srv-2"));
        QTRY_VERIFY_WITH_TIMEOUT(controller->running(), 10000);
        QCOMPARE(recorder->since(mark), (QStringList{QStringLiteral("serverChange:srv-2"), status(Switching),
                                                     status(Connecting), status(connectedText("srv-2"))}));
        QCOMPARE(trace(sent), (QStringList{"DELETE /vpn-profiles/prof-1", "GET /vpn-profiles?page=1&limit=20",
                                           "POST /vpn-profiles"}));
        QCOMPARE(tunnels->helperLines().size(), 3); // start, the disconnect's stop, start
    }

    // Once deleted, the old profile and its tunnel name are gone, also from
    // the record, before the new one is looked for.
    void replacementForgetsTheOldProfileAtOnce()
    {
        SKIP_UNLESS_THE_HELPER_RUNS();
        signIn();
        connectTo(QStringLiteral("srv-1"));
        controller->disconnectVpn();
        QTRY_VERIFY(!controller->running() && !controller->busy());
        // Lets the search after the delete fail, so the state between the old profile and the new
        // one can be looked at.
        service->enqueue("GET", QStringLiteral("/vpn-profiles"), FakeReply::error(500, QStringLiteral("OOPS")));
        const qsizetype sent = service->requests().size();

        controller->connectVpn(QStringLiteral("srv-2"));
        QTRY_VERIFY(!controller->busy());
        QCOMPARE(trace(sent), (QStringList{"DELETE /vpn-profiles/prof-1", "GET /vpn-profiles?page=1&limit=20"}));
        QCOMPARE(recorder->errors().last(), Models::apiError(500, {}, false));
        QVERIFY(!controller->hasProfile());
        QCOMPARE(keyringRecord(), (QJsonObject{{"local", QJsonObject()}, {"pendingProfile", QJsonObject()}}));

        // No tunnel name is left for the poll to ask about.
        const qsizetype mark = recorder->trail.size();
        // Longer than the 3 s poll interval, so at least one poll falls into the wait. With a
        // tunnel name left it would add a status to the trail.
        QTest::qWait(3500);
        QCOMPARE(recorder->trail.mid(mark), QStringList());
    }

    void failedDeleteKeepsTheProfile_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");
        QTest::newRow("500") << 500 << Models::apiError(500, {}, false);
        QTest::newRow("400") << 400 << SetUpFailed;
    }

    // If the service does not delete the old profile, the switch ends there: the profile stays
    // held and saved, and no second one is created. The tunnel is down by then, because it is
    // stopped before the delete.
    void failedDeleteKeepsTheProfile()
    {
        SKIP_UNLESS_THE_HELPER_RUNS();
        QFETCH(int, code);
        QFETCH(QString, message);
        signIn();
        connectTo(QStringLiteral("srv-1"));
        service->enqueue("DELETE", QStringLiteral("/vpn-profiles/*"), FakeReply::error(code, QStringLiteral("NO")));
        const qsizetype mark = recorder->mark();

        controller->connectVpn(QStringLiteral("srv-2"));
        QTRY_COMPARE(recorder->since(mark),
                     (QStringList{QStringLiteral("serverChange:srv-2"), status(Switching), status(Failed),
                                  error(message)}));
        QVERIFY(!controller->busy());
        QVERIFY(!controller->running());
        QCOMPARE(controller->profileServerId(), QStringLiteral("srv-1"));
        QCOMPARE(keyringRecord().value("local").toObject().value("id").toString(), QStringLiteral("prof-1"));

        // The next connect to the old server uses the same profile again.
        const qsizetype sent = service->requests().size();
        // The kept profile is still good: a single fetch and the tunnel starts, with no search and
        // no create.
        connectTo(QStringLiteral("srv-1"));
        QCOMPARE(trace(sent), QStringList{"GET /vpn-profiles/prof-1"});
    }

    // Without the engine file LinuxTunnel turns the start down before it launches anything. This
    // arrives as startFailed(), not as error(). The exact reason is the tunnel's own text, so the
    // test asks only that there is one behind the prefix.
    void tunnelRefusingToStartIsAStartFailure()
    {
        QVERIFY(QFile::remove(tunnels->runtimeFolder() + QStringLiteral("/core/xray")));
        signIn();
        connectAndSettle(QStringLiteral("srv-1"));
        QCOMPARE(recorder->events.size(), 3);
        QCOMPARE(recorder->events.mid(0, 2), (QStringList{status(Connecting), status(Failed)}));
        QVERIFY(recorder->events.at(2).startsWith(QStringLiteral("startFailed:")));
        QVERIFY(recorder->events.at(2).size() > QStringLiteral("startFailed:").size());
        QVERIFY(!controller->running());
        QVERIFY(tunnels->launcherCalls().isEmpty());
    }

    // A start of an earlier scope is no start of this one: no start failure.
    void tunnelOfAnEarlierAccountIsStoppedWhenItComesUp_data()
    {
        // The pause of one second before READY or the exit gives the test time to change the
        // account while the start is still pending.
        QTest::addColumn<QByteArray>("scenario");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("comes up") << QByteArray(R"({"request": [[{"sleep": 1.0}, {"write": "READY\n"}]]})")
                                  << QStringList{status(connectedText("srv-1")), status(Disconnecting),
                                                 status(NotConnected)};
        QTest::newRow("never comes up") << QByteArray(R"({"request": [[{"sleep": 1.0}, {"exit": 1}]]})")
                                        << QStringList{status(NotConnected), status(Failed), error(TunnelCouldNotStay)};
    }

    // The account changes between the start request and the helper's answer. If the tunnel comes
    // up after all it is stopped at once. If it does not, the new scope sees the tunnel's error
    // but not DidNotStart, as it has started nothing.
    void tunnelOfAnEarlierAccountIsStoppedWhenItComesUp()
    {
        SKIP_UNLESS_THE_HELPER_RUNS();
        QFETCH(QByteArray, scenario);
        QFETCH(QStringList, expected);
        QVERIFY(tunnels->setScenario(scenario));
        signIn();
        controller->connectVpn(QStringLiteral("srv-1"));
        QTRY_COMPARE(tunnels->helperRequests().size(), 1);
        QVERIFY(controller->busy());

        const qsizetype mark = recorder->mark();
        controller->setAccount(apiUrl, account + QStringLiteral("-next"), device);
        QTRY_COMPARE(recorder->since(mark), expected);
        QVERIFY(!controller->running() && !controller->busy());
        if (expected.contains(status(Disconnecting)))
            QCOMPARE(tunnels->helperLines().value(1), QStringLiteral("stop"));
    }

    // A sign-out (as when the session expires) while a switch waits for the
    // tunnel to stop: the replacement belongs to the ended scope.
    void switchIsDroppedBySignOut()
    {
        SKIP_UNLESS_THE_HELPER_RUNS();
        // The helper takes a second to confirm the stop. The sign-out falls into this gap, when
        // the switch is waiting to go on with the delete.
        QVERIFY(tunnels->setScenario(R"({"stop": [[{"sleep": 1.0}, {"write": "STOPPED\n"}]]})"));
        signIn();
        connectTo(QStringLiteral("srv-1"));
        const qsizetype sent = service->requests().size();
        controller->switchServer(QStringLiteral("srv-2"));
        QTRY_COMPARE(tunnels->helperLines().value(1), QStringLiteral("stop"));
        const qsizetype mark = recorder->mark();

        controller->setAccount(QString(), QString(), QString());
        QTRY_VERIFY(!controller->running() && !controller->busy());
        // The replacement would begin after the tunnel is down, so the wait comes after that
        // point. An empty trace means that the old profile was not deleted and no list was read.
        QTest::qWait(200);
        QCOMPARE(trace(sent), QStringList());
        QCOMPARE(recorder->since(mark).value(0), status(NotConnected));
        QVERIFY(!recorder->since(mark).contains(status(Switching)));
        QVERIFY(profiles->contains(QStringLiteral("prof-1")));
    }

    // A tunnel failure ends a switch or a disconnect under way: the later
    // down report neither replaces the profile nor counts as asked for.
    void tunnelFailureEndsASwitchOrDisconnect_data()
    {
        QTest::addColumn<bool>("switching");
        QTest::newRow("switch") << true;
        QTest::newRow("disconnect") << false;
    }

    // After the failure the controller no longer waits for a stop. The "down" report that follows
    // is therefore an unexpected stop, and no delete is sent in the switch row.
    void tunnelFailureEndsASwitchOrDisconnect()
    {
        QFETCH(bool, switching);
        ScriptedTunnel scripted;
        const QString name = runScripted(scripted);
        recorder->trail.clear();
        if (switching)
            controller->switchServer(QStringLiteral("srv-2"));
        else
            controller->disconnectVpn();
        QCOMPARE(scripted.calls.last(), "stop:" + name);
        // A switch is the controller's own work; a disconnect is the tunnel's.
        QCOMPARE(recorder->trail, switching ? QStringList{"changed"} : QStringList{status(Disconnecting)});
        // ScriptedTunnel does not report itself busy, so after a plain disconnect busy() is false
        // while disconnecting() is true. In a switch it is the other way round.
        QCOMPARE(controller->busy(), switching);
        QCOMPARE(controller->disconnecting(), !switching);
        recorder->trail.clear();

        emit scripted.failed(QStringLiteral("Could not stop."));
        QVERIFY(!controller->disconnecting());
        emit scripted.stateChanged(NotConnected, false);
        QTest::qWait(100);
        QCOMPARE(recorder->trail, (QStringList{"changed", status(Failed), error("Could not stop."),
                                               status(NotConnected), "changed", error(StoppedUnexpectedly)}));
        QVERIFY(service->requests().isEmpty());
        QVERIFY(controller->hasProfile());
    }

    // A running tunnel is taken down one turn after it is reported, when it
    // still belongs to no profile of the account then in scope.
    void foreignRunningTunnelIsStoppedOnTheNextTurn_data()
    {
        QTest::addColumn<QString>("scope");
        QTest::addColumn<bool>("stopped");
        QTest::newRow("before any account") << "none" << false;
        // Only here does the check stop the tunnel. In the first row no account has been set, so
        // it is not yet known whose tunnel it is; in the last its owner has signed in before the
        // check runs.
        QTest::newRow("signed out") << "signed out" << true;
        QTest::newRow("its account signs in before the check") << "signs in" << false;
    }

    // The record holds the profile with its keys: neither the bytes read at
    // sign-in nor the bytes written by a save are left whole in freed memory.
    void recordBytesAreWipedAfterReadAndWrite()
    {
        QJsonObject local = profiles->add({{"serverId", "srv-1"}});
        local.insert("tunnelName", expectedTunnelName(storeKey(), local.value("id").toString()));
        storeRecord(local, {});
        // Must be the very bytes that storeRecord() wrote, as the watch looks for them whole. It
        // works out because QJsonObject writes its keys in sorted order.
        const QByteArray recordBytes =
            QJsonDocument(QJsonObject{{"local", local}, {"pendingProfile", QJsonObject()}}).toJson(QJsonDocument::Compact);
        QVERIFY(recordBytes.contains("dwexvpn://") || recordBytes.contains("vless://"));

        // The watch starts after the test's own writing, whose buffers would count otherwise, and
        // stops before keyringRecord() makes new copies. In between lie one read at sign-in and
        // one write by save(). recordBytes itself stays alive and so is not freed memory.
        FreedMemoryWatch watch({recordBytes});
        signIn();
        QVERIFY(controller->hasProfile());
        QVERIFY(controller->save());
        watch.stop();
        QCOMPARE(watch.hits(), 0);
        QCOMPARE(keyringRecord(), QJsonDocument::fromJson(recordBytes).object());
    }

    // A record written by another version without "tunnelName": the name is
    // derived by the record's own rule, so the tunnel can be stopped again.
    void recordWithoutTunnelNameGetsTheDerivedName()
    {
        // The record is stored without going through holdProfile(), which would add the name. The
        // query at sign-in, the start and the stop at sign-out all have to use the derived name.
        ScriptedTunnel scripted;
        useScriptedTunnel(scripted);
        const QJsonObject local = profiles->add({{"serverId", "srv-1"}});
        storeRecord(local, {});
        const QString name = expectedTunnelName(storeKey(), local.value("id").toString());
        signIn();
        QCOMPARE(scripted.calls, QStringList{"query:" + name});
        controller->connectVpn(QStringLiteral("srv-1"));
        QTRY_VERIFY(startedOn(scripted));
        QCOMPARE(scripted.calls.last(), "start:" + name);
        emit scripted.stateChanged(QStringLiteral("Connected"), true);
        QVERIFY(controller->running());

        controller->setAccount(QString(), QString(), QString());
        QCOMPARE(scripted.calls.last(), "stop:" + name);
    }

    // The tunnel name is put into the settings before the controller is built, as a former run
    // would have left it. The running report then meets a controller with no account, with a
    // signed-out one, or with one that signs in before the next turn.
    void foreignRunningTunnelIsStoppedOnTheNextTurn()
    {
        QFETCH(QString, scope);
        QFETCH(bool, stopped);
        const QString name = holdProfile({{"serverId", "srv-1"}});
        QSettings().setValue("managedVlessTunnel", name);
        ScriptedTunnel scripted;
        useScriptedTunnel(scripted);
        if (scope != QLatin1String("none"))
            controller->setAccount(QString(), QString(), QString());

        emit scripted.stateChanged(QStringLiteral("Connected"), true);
        if (scope == QLatin1String("signs in"))
            signIn();
        // Right after the emit no stop may have been asked for. The delay is what gives an owner
        // who is just signing in the chance to keep the tunnel.
        QVERIFY(!scripted.calls.contains("stop:" + name));
        QTest::qWait(100);
        QCOMPARE(scripted.calls.contains("stop:" + name), stopped);
        QCOMPARE(recorder->events.contains(status(Disconnecting)), stopped);
    }

    // The poll leaves a busy tunnel alone and asks again once it is idle.
    void pollWaitsForABusyTunnel()
    {
        const QString name = holdProfile({{"serverId", "srv-1"}});
        ScriptedTunnel scripted;
        useScriptedTunnel(scripted);
        signIn();
        emit scripted.busyChanged(true);
        // Removes the query made at sign-in, so that what follows comes from the poll.
        scripted.calls.clear();
        // A little more than the 3 s interval: at least one poll falls into it and has to hold
        // back. The 6 s below leave room for the next one.
        QTest::qWait(3300);
        QCOMPARE(scripted.calls, QStringList());
        emit scripted.busyChanged(false);
        QTRY_COMPARE_WITH_TIMEOUT(scripted.calls, QStringList{"query:" + name}, 6000);
    }

    // A disconnect is over when the tunnel reports without being busy.
    void disconnectEndsWhenTheTunnelIsIdle()
    {
        // The first "down" report comes while the tunnel is busy and must not end the disconnect;
        // the same report when idle does. If the first one counted, the user could start again
        // while the tunnel is still at work.
        ScriptedTunnel scripted;
        runScripted(scripted);
        controller->disconnectVpn();
        emit scripted.busyChanged(true);
        emit scripted.stateChanged(NotConnected, false);
        QVERIFY(controller->disconnecting());
        emit scripted.busyChanged(false);
        emit scripted.stateChanged(NotConnected, false);
        QVERIFY(!controller->disconnecting());
        QVERIFY(!recorder->errors().contains(StoppedUnexpectedly));
    }

    // A back end may report a state while it is still busy: the start is not
    // over until it reports without being busy.
    void stateReportWhileBusyKeepsTheStartPending()
    {
        ScriptedTunnel scripted;
        useScriptedTunnel(scripted);
        signIn();
        controller->connectVpn(QStringLiteral("srv-1"));
        QTRY_VERIFY(startedOn(scripted));
        emit scripted.busyChanged(true);
        recorder->trail.clear();
        scripted.calls.clear();
        // A disconnect asked for while the tunnel is busy with the start is ignored: no stop is
        // passed on.
        controller->disconnectVpn();
        QCOMPARE(scripted.calls, QStringList());

        // The report gives a status and a "changed", the end of the busy phase another "changed".
        // No startFailed() is among them, and the controller stays busy, as the start is still
        // open.
        emit scripted.stateChanged(NotConnected, false);
        emit scripted.busyChanged(false);
        QCOMPARE(recorder->trail, (QStringList{status(NotConnected), "changed", "changed"}));
        QVERIFY(controller->busy());
        emit scripted.stateChanged(QStringLiteral("Connected"), true);
        QVERIFY(controller->running());
        QVERIFY(!controller->busy());
        QCOMPARE(recorder->trail.mid(3), (QStringList{status("Connected"), "changed"}));
    }

    // The poll repeats the state even if it has not changed. The 4.5 s are one interval and a
    // half, so exactly one poll is sure to fall into each wait.
    void pollRepeatsTheState()
    {
        SKIP_UNLESS_THE_HELPER_RUNS();
        signIn();
        connectTo(QStringLiteral("srv-1"));
        QSignalSpy statuses(controller.get(), &VpnController::status);
        QSignalSpy changes(controller.get(), &VpnController::changed);
        QTRY_VERIFY_WITH_TIMEOUT(!statuses.isEmpty(), 4500);
        QCOMPARE(statuses.first().first().toString(), connectedText("srv-1"));
        QVERIFY(!changes.isEmpty());
        QVERIFY(controller->running());

        // The next poll comes one interval later (timers do not fire early
        // by more than a few per cent).
        QElapsedTimer sinceFirst;
        sinceFirst.start();
        QTRY_VERIFY_WITH_TIMEOUT(statuses.size() == 2, 4500);
        // 2700 ms are the 3 s interval less 10 per cent. Qt's coarse timers may be off by about 5
        // per cent, and the first status is noticed a little after it was sent.
        QVERIFY2(sinceFirst.elapsed() >= 2700, qPrintable(QString::number(sinceFirst.elapsed())));
        QCOMPARE(statuses.last().first().toString(), connectedText("srv-1"));
    }

    void pollIsQuietWhileWorkingOrWithoutTunnelName_data()
    {
        QTest::addColumn<bool>("held");
        QTest::newRow("request under way") << true;
        QTest::newRow("no tunnel name") << false;
    }

    // Two cases in which the poll must not ask the tunnel: while a web request is under way, and
    // when nothing is held that could have a tunnel. In the first, a "down" answer would mix into
    // an attempt that has not yet reached the tunnel.
    void pollIsQuietWhileWorkingOrWithoutTunnelName()
    {
        SKIP_UNLESS_THE_HELPER_RUNS();
        QFETCH(bool, held);
        if (held) {
            holdProfile();
            service->enqueue("GET", QStringLiteral("/vpn-profiles/*"), FakeReply::stall());
        }
        signIn();
        if (held) {
            controller->connectVpn(QString());
            QTRY_COMPARE(service->stalledCount(), 1);
        }
        const qsizetype mark = recorder->trail.size();

        // A LinuxTunnel asked now would answer "Not connected" at once.
        QTest::qWait(3500);
        QCOMPARE(recorder->trail.mid(mark), QStringList());
        QCOMPARE(controller->busy(), held);
        if (!held)
            return;
        // Releases the stalled fetch to show that the connect was only waiting and still ends with
        // a running tunnel.
        QVERIFY(service->answerStalled(service->requests().last().path(),
                                       FakeReply::json(200, QJsonObject{{"data", profiles->all().first()}})));
        QTRY_VERIFY_WITH_TIMEOUT(controller->running(), 10000);
    }

    void unsavedRequestIsNotSent()
    {
        signIn();
        // A folder where the reference file belongs makes every save fail.
        QVERIFY(QDir().mkpath(SecureStore::directory() + QLatin1Char('/') + storeKey() + QStringLiteral(".dpapi")));
        connectAndSettle(QStringLiteral("srv-1"));
        QCOMPARE(recorder->events, (QStringList{status(Connecting), status(Failed),
                                                error("Could not securely save your VPN profile. Please try again.")}));
        // The search is still made, as it changes nothing. The create is not sent: a request whose
        // key could not be saved might leave a profile behind that no retry could claim.
        QCOMPARE(trace(), QStringList{"GET /vpn-profiles?page=1&limit=20"});
    }

    // LinuxTunnel never reports an unknown state; other back ends may. A
    // scripted adapter stands in for one here.
    void unknownStateKeepsTheConnectionRecord_data()
    {
        QTest::addColumn<bool>("switching");
        QTest::newRow("connected") << false;
        QTest::newRow("switching") << true;
    }

    // "Unknown" is neither up nor down. The tunnel no longer counts as running, but its start time
    // stays in the controller and in the settings, and no error appears. During a switch the
    // replacement must not begin, since the old tunnel may still be up.
    void unknownStateKeepsTheConnectionRecord()
    {
        QFETCH(bool, switching);
        ScriptedTunnel scripted;
        const QString name = runScripted(scripted);
        QCOMPARE(scripted.calls, QStringList{"query:" + name});
        QVERIFY(controller->running());
        const QDateTime started = controller->connectionStartedAt();
        QVERIFY(started.isValid());
        if (switching) {
            controller->switchServer(QStringLiteral("srv-2"));
            QCOMPARE(scripted.calls.last(), "stop:" + name);
        }
        const qsizetype mark = recorder->mark();

        emit scripted.stateChanged(QStringLiteral("Tunnel state unknown"), false);
        QCOMPARE(recorder->since(mark), QStringList{status("VPN status unknown")});
        QVERIFY(!controller->running());
        QCOMPARE(controller->connectionStartedAt(), started);
        QCOMPARE(QSettings().value("connectionStartedAt").toDateTime().toUTC(), started);
        QTest::qWait(100);
        QVERIFY(service->requests().isEmpty());
        controller.reset();
    }

    // The window repaints on "changed" and shows the texts: each step's
    // signals come in their own order.
    void signalsComeInTheirOrder()
    {
        // Uses the trail, which has "changed" in it. The scripted tunnel makes the full order
        // predictable, as no helper adds reports of its own.
        ScriptedTunnel scripted;
        useScriptedTunnel(scripted);
        signIn();
        service->enqueue("POST", QStringLiteral("/vpn-profiles"), FakeReply::error(500, QStringLiteral("OOPS")));
        recorder->trail.clear();
        controller->connectVpn(QStringLiteral("srv-1"));
        QTRY_VERIFY(!controller->busy());
        // "changed" comes before the text both times: first the controller becomes busy and says
        // so, then it stops being busy and reports the failure.
        QCOMPARE(recorder->trail, (QStringList{"changed", status(Connecting), "changed", status(Failed),
                                               error(Models::apiError(500, {}, false))}));

        recorder->trail.clear();
        controller->connectVpn(QStringLiteral("srv-1"));
        QTRY_VERIFY(startedOn(scripted));
        emit scripted.busyChanged(true);
        emit scripted.busyChanged(false);
        emit scripted.stateChanged(QStringLiteral("Connected"), true);
        // Four "changed": one for the new attempt, one each for the tunnel becoming busy and idle,
        // and one after the state report. There the status comes first and "changed" follows it.
        QCOMPARE(recorder->trail, (QStringList{"changed", status(Connecting), "changed", "changed",
                                               status("Connected"), "changed"}));

        recorder->trail.clear();
        emit scripted.stateChanged(NotConnected, false);
        emit scripted.failed(QStringLiteral("The helper ended."));
        // The "down" report gives the status, "changed" and the message about the unexpected stop.
        // The failure behind it is a step of its own, with "changed" before its two texts.
        QCOMPARE(recorder->trail, (QStringList{status(NotConnected), "changed", error(StoppedUnexpectedly), "changed",
                                               status(Failed), error("The helper ended.")}));
    }

    void startFailureSignalsComeInTheirOrder_data()
    {
        QTest::addColumn<bool>("failedSignal");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("reported down") << false
                                       << QStringList{status(NotConnected), "changed", startFailed(DidNotStart)};
        QTest::newRow("tunnel failure") << true
                                        << QStringList{"changed", status(Failed), startFailed("Could not start.")};
    }

    // There are two ways for a start to fail: the tunnel reports "down", or it reports a failure
    // with a text. Either gives one startFailed(), with the controller's general text in the first
    // case and the tunnel's own in the second.
    void startFailureSignalsComeInTheirOrder()
    {
        QFETCH(bool, failedSignal);
        QFETCH(QStringList, expected);
        ScriptedTunnel scripted;
        useScriptedTunnel(scripted);
        signIn();
        controller->connectVpn(QStringLiteral("srv-1"));
        QTRY_VERIFY(startedOn(scripted));
        recorder->trail.clear();
        if (failedSignal)
            emit scripted.failed(QStringLiteral("Could not start."));
        else
            emit scripted.stateChanged(NotConnected, false);
        QCOMPARE(recorder->trail, expected);
        QVERIFY(!controller->busy());
    }

    void replacementAndRevokeSignalsComeInTheirOrder()
    {
        ScriptedTunnel scripted;
        useScriptedTunnel(scripted);
        holdProfile({{"serverId", "srv-1"}});
        signIn();
        recorder->trail.clear();
        controller->switchServer(QStringLiteral("srv-2"));
        QTRY_VERIFY(startedOn(scripted));
        // The tunnel is not running, so the switch needs no stop and reports "Switching" at once.
        // The second "changed" comes between the two statuses, when the old profile is gone.
        QCOMPARE(recorder->trail, (QStringList{"changed", status(Switching), "changed", status(Connecting)}));

        // Ends the pending start first, as the revoke would be ignored while it is open. The trail
        // is cleared after that to leave out the start failure.
        emit scripted.stateChanged(NotConnected, false);
        recorder->trail.clear();
        controller->revokeProfile();
        QTRY_VERIFY(!controller->hasProfile());
        QCOMPARE(recorder->trail, (QStringList{"changed", "changed", status(NotConnected)}));
        QVERIFY(profiles->all().isEmpty());
    }

    // Only a lower-case "unknown" makes a state text unknown.
    void capitalisedUnknownIsAStop()
    {
        // The counterpart of unknownStateKeepsTheConnectionRecord(): with a capital letter the
        // text is an ordinary "down" report, so the start time is removed and the unexpected stop
        // is reported.
        ScriptedTunnel scripted;
        runScripted(scripted);
        const qsizetype mark = recorder->mark();

        emit scripted.stateChanged(QStringLiteral("Unknown"), false);
        QCOMPARE(recorder->since(mark), (QStringList{status(NotConnected), error(StoppedUnexpectedly)}));
        QVERIFY(!controller->connectionStartedAt().isValid());
        QVERIFY(!QSettings().contains("connectionStartedAt"));
    }

    // The host name is set in a UTS namespace of a child run of this very
    // test; Linux host names have at most 64 bytes, so the 80-character cut
    // cannot be reached here.
    void deviceNameFollowsTheHostName_data()
    {
        QTest::addColumn<QString>("hostName");
        QTest::addColumn<QString>("expected");
        QTest::newRow("empty") << "" << "Linux PC";
        QTest::newRow("blank") << "   " << "Linux PC";
        QTest::newRow("trimmed") << "  office-pc \t" << "office-pc";
        QTest::newRow("longest") << QString(64, QLatin1Char('h')) << QString(64, QLatin1Char('h'));
    }

    // Runs in two roles. The parent starts this same program again for the one data row, inside a
    // namespace with the wanted host name; the child, told by the environment variable, does the
    // real test. The name of the machine itself is not changed.
    void deviceNameFollowsTheHostName()
    {
        QFETCH(QString, hostName);
        QFETCH(QString, expected);
        if (qEnvironmentVariableIsSet("DWEX_HOST_NAME_CHILD")) {
            // Makes sure the name was really set. Without this the rows that expect "Linux PC" or
            // the trimmed name would test the machine's own name.
            QCOMPARE(QSysInfo::machineHostName(), hostName);
            signIn();
            connectTo(QStringLiteral("srv-1"));
            QCOMPARE(service->requests("POST", QStringLiteral("/vpn-profiles")).first().json().value("name").toString(),
                     expected);
            return;
        }
        const QStringList probe{QStringLiteral("-u"), QStringLiteral("true")};
        // Tries a harmless command first, since even root may be refused a new namespace, for
        // example in a container. The test is then skipped and not failed.
        if (geteuid() != 0 || QProcess::execute(QStringLiteral("unshare"), probe) != 0)
            QSKIP("setting a host name needs root and a UTS namespace of our own");
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DWEX_HOST_NAME_CHILD"), QStringLiteral("1"));
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::MergedChannels);
        // Python sets the name inside the new namespace and then replaces itself with the test
        // program. argv[1] is the host name, argv[2] the program, and from argv[2] on everything
        // is handed over as its arguments, so "function:row" picks the single row.
        const QString script = QStringLiteral(
            "import os, socket, sys\nsocket.sethostname(sys.argv[1])\nos.execv(sys.argv[2], sys.argv[2:])\n");
        child.start(QStringLiteral("unshare"),
                    {QStringLiteral("-u"), QStringLiteral("python3"), QStringLiteral("-c"), script, hostName,
                     QCoreApplication::applicationFilePath(),
                     QStringLiteral("deviceNameFollowsTheHostName:") + QString::fromUtf8(QTest::currentDataTag())});
        QVERIFY(child.waitForFinished(60000));
        const QByteArray output = child.readAll();
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, output.constData());
        // The three are initTestCase(), the one row and cleanupTestCase(). Looking at the exit
        // code alone would not be enough: a child that skipped its row also ends with 0.
        QVERIFY2(output.contains("Totals: 3 passed, 0 failed"), output.constData());
    }

    void cancelledRequestIsReported_data()
    {
        QTest::addColumn<bool>("held");
        QTest::newRow("list") << false;
        QTest::newRow("fetch") << true;
    }

    // Cancelling the client's requests has to end the attempt and not leave the controller busy
    // for good. This happens within cancelAll() itself, so the events are compared without a wait.
    void cancelledRequestIsReported()
    {
        QFETCH(bool, held);
        if (held) {
            holdProfile();
        }
        signIn();
        service->enqueue("GET", held ? QStringLiteral("/vpn-profiles/*") : QStringLiteral("/vpn-profiles"),
                         FakeReply::stall());
        const qsizetype mark = recorder->mark();
        controller->connectVpn(QString());
        QTRY_COMPARE(service->stalledCount(), 1);

        api->cancelAll();
        // The third argument of apiError() is true for a cancelled request; for a broken
        // connection the tests above pass false with the same code 0.
        QCOMPARE(recorder->since(mark), (QStringList{status(Connecting), status(Failed),
                                                     error(Models::apiError(0, {}, true))}));
        QVERIFY(!controller->busy());
        // A held profile survives the cancelled fetch, since no answer says anything about whether
        // it still exists.
        QCOMPARE(controller->hasProfile(), held);
    }
};

ROOT_AWARE_GUILESS_MAIN(VpnControllerTest)
#include "vpncontroller_test.moc"
