/*
 * Takes a profile from lookup to a running tunnel. connectVpn chooses between checking the stored
 * profile, searching the service's list and repeating a stored creation request; the replies lead
 * to launch, which hands a connection to the adapter. The adapter's signals then settle the flags
 * that decide whether a new operation may begin. setAccount has to come first, because connecting
 * and switching do nothing while the store key is empty, and it also cuts off replies still on
 * their way for the previous account.
 */
#include "vpncontroller.h"

#include "apiclient.h"
#include "deviceidentity.h"
#include "models.h"
#include "secretbytes.h"
#include "securestore.h"
#include "tunneladapter.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QPointer>
#include <QSettings>
#include <QSysInfo>
#include <QTimer>
#include <QUrl>

namespace {

const QString TunnelSettingKey = QStringLiteral("managedVlessTunnel");
const QString StartedAtSettingKey = QStringLiteral("connectionStartedAt");
const QString ProtocolSettingKey = QStringLiteral("vpnProtocol");
const QString DefaultProtocol = QStringLiteral("vless-xhttp");
const QString ProfilesPath = QStringLiteral("/vpn-profiles");

constexpr int PollIntervalMs = 3000;
// Doubles as the test for more pages: a page with fewer items ends the search.
constexpr int PageSize = 20;
// Bounds the search at 1000 pages of 20 items, should the service keep returning full pages.
constexpr int LastPage = 1000;

const QString Connecting = QStringLiteral("Connecting\u2026");
const QString SwitchingServers = QStringLiteral("Switching servers\u2026");
const QString Disconnecting = QStringLiteral("Disconnecting\u2026");
const QString ConnectionFailed = QStringLiteral("Connection failed");
const QString NotConnected = QStringLiteral("Not connected");
const QString StatusUnknown = QStringLiteral("VPN status unknown");

const QString PendingElsewhere =
    QStringLiteral("A profile request is still pending. Use Quick connect to retry the same request.");
const QString SetUpFailed =
    QStringLiteral("Could not set up this VPN connection. Try another server or contact support.");
const QString CreatedForOtherDevice =
    QStringLiteral("The VPN profile belongs to another device. Please sign in again.");
const QString CreatedWithoutId =
    QStringLiteral("The server did not return a profile ID. Retrying will keep the same request.");
const QString FetchedForOtherDevice =
    QStringLiteral("This profile is not bound to this device. Please sign in again.");
const QString NotThisDevice = QStringLiteral("The VPN profile is not bound to this device.");
const QString Disabled = QStringLiteral("The VPN profile is disabled on the server.");
const QString GatewayNotReady =
    QStringLiteral("The server gateway is not ready yet. Your profile is saved; try connecting again shortly.");
const QString ProtocolUnavailable = QStringLiteral(
    "The selected protocol is unavailable on this server. Choose VLESS XHTTP TLS or another server.");
const QString SaveFailed = QStringLiteral("Could not securely save your VPN profile. Please try again.");
const QString InvalidProfile = QStringLiteral("The server returned an invalid VPN profile. Your profile is saved.");
const QString DidNotStart = QStringLiteral("The VPN service did not start. Try connecting again.");
const QString StoppedUnexpectedly =
    QStringLiteral("The VPN tunnel stopped unexpectedly. Reconnect or choose another server.");

QString sha256Hex(const QString &text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// A change in address, account or device selects another record, while the same three values find
// the same record after a restart.
QString storeKeyFor(const QString &apiUrl, const QString &accountId, const QString &deviceId)
{
    return QStringLiteral("vless_device_") + sha256Hex(apiUrl + QLatin1Char('|') + accountId + QLatin1Char('|')
                                                        + deviceId);
}

// The prefix and 20 of the 64 hex digits make 25 characters. The name follows from the store key
// and the profile ID alone, so it can be worked out again for a record that lacks it.
QString tunnelNameFor(const QString &storeKey, const QString &profileId)
{
    return QStringLiteral("qelt_") + sha256Hex(storeKey + profileId).left(20);
}

QString profileId(const QJsonObject &profile)
{
    return Models::id(profile.value(QStringLiteral("id")));
}

// A missing member, or one that is not a JSON boolean, counts as false. launch therefore asks
// whether "active" is present before it treats false as disabled.
bool isTrue(const QJsonObject &object, const char *member)
{
    return object.value(QLatin1String(member)).toBool(false);
}

// The match is case-sensitive and runs on the adapter's status text. Such a report means the state
// could not be determined, so it must not be handled as a stop.
bool isUnknownText(const QString &text)
{
    return text.contains(QLatin1String("unknown"));
}

// The record holds the profile with its keys: its bytes are wiped once parsed.
QJsonObject readRecord(const QString &storeKey)
{
    const SecretBytes bytes(SecureStore::read(storeKey));
    // Bytes that do not parse, empty ones included, give an empty object, which setAccount reads
    // as no profile.
    return QJsonDocument::fromJson(bytes.borrowed()).object();
}

// The profile object that a single-profile reply carries.
QJsonObject profileData(const QJsonObject &reply)
{
    const QJsonObject body = Models::object(reply);
    if (body.value(QStringLiteral("profile")).isObject())
        return Models::object(body.value(QStringLiteral("profile")).toObject());
    if (body.value(QStringLiteral("device")).isObject()) {
        // In this shape the connection sits beside the device, but launch looks for it inside the
        // profile. When the body has none either, inserting the undefined value adds no member.
        QJsonObject device = Models::object(body.value(QStringLiteral("device")).toObject());
        if (!device.contains(QStringLiteral("connection")))
            device.insert(QStringLiteral("connection"), body.value(QStringLiteral("connection")));
        return device;
    }
    return body;
}

} // namespace

// Starts from the tunnel name stored by the last launch, so a tunnel still up from an earlier run
// is found before an account is set.
VpnController::VpnController(ApiClient &api, TunnelAdapter &tunnel, QObject *parent)
    : QObject(parent)
    , api(api)
    , tunnel(tunnel)
    , tunnelName(QSettings().value(TunnelSettingKey).toString())
{
    // Connected ahead of the query below, so that an adapter answering at once is heard.
    connect(&tunnel, &TunnelAdapter::busyChanged, this, &VpnController::onBusyChanged);
    connect(&tunnel, &TunnelAdapter::stateChanged, this, &VpnController::onStateChanged);
    connect(&tunnel, &TunnelAdapter::failed, this, &VpnController::onFailed);

    auto *pollTimer = new QTimer(this);
    pollTimer->setInterval(PollIntervalMs);
    connect(pollTimer, &QTimer::timeout, this, &VpnController::poll);
    pollTimer->start();

    if (!tunnelName.isEmpty())
        tunnel.query(tunnelName);
}

VpnController::~VpnController() = default;

// ---- account scope -------------------------------------------------------------

void VpnController::setAccount(const QString &apiUrl, const QString &accountId, const QString &deviceId)
{
    // Until the first call nobody knows whose tunnel is running, so stopForeignTunnelLater leaves
    // it alone.
    accountApplied = true;
    // Replies to earlier requests now carry an old number and are dropped; otherwise they could
    // store the previous account's profile under the new key.
    ++generation;
    // The dropped replies can no longer clear these flags, and busy would stay true if they were
    // left set.
    starting = false;
    launchPending = false;
    replaceAfterStop = false;
    storeKey.clear();
    profile = QJsonObject();
    pendingProfile = QJsonObject();
    this->deviceId = deviceId;

    if (accountId.isEmpty() || deviceId.isEmpty()) {
        if (runningFlag)
            disconnectVpn();
        emit changed();
        return;
    }

    storeKey = storeKeyFor(apiUrl, accountId, deviceId);
    const QJsonObject record = readRecord(storeKey);
    profile = record.value(QStringLiteral("local")).toObject();
    pendingProfile = record.value(QStringLiteral("pendingProfile")).toObject();
    // A record bound to another device is put aside in memory only; the stored copy stays until
    // the next save.
    if (!profile.isEmpty() && !ownsProfile(profile)) {
        profile = QJsonObject();
        pendingProfile = QJsonObject();
    }
    // A record written by another version may lack the name; without it the
    // tunnel would be started as "" and could never be stopped.
    if (!profile.isEmpty() && profile.value(QStringLiteral("tunnelName")).toString().isEmpty())
        profile.insert(QStringLiteral("tunnelName"), tunnelNameFor(storeKey, profileId(profile)));

    const QString profileTunnel = profile.value(QStringLiteral("tunnelName")).toString();
    // The stop goes out under the old tunnelName, so the name may be exchanged below only when
    // nothing runs and the adapter is idle.
    if (runningFlag && profileTunnel != tunnelName)
        disconnectVpn();
    if (!runningFlag && !tunnelBusy) {
        tunnelName = profileTunnel;
        if (!tunnelName.isEmpty())
            tunnel.query(tunnelName);
    }
    emit changed();
}

void VpnController::setServerCatalog(const QJsonArray &servers)
{
    serverCatalog = servers;
    emit changed();
}

// Writes the profile and the pending request as one record, so they change together. On failure
// fail has already ended the start and told the user, and a caller in the connect sequence just
// returns; the members keep their new values.
bool VpnController::save()
{
    const QJsonObject record{{QStringLiteral("local"), profile}, {QStringLiteral("pendingProfile"), pendingProfile}};
    const SecretBytes bytes(QJsonDocument(record).toJson(QJsonDocument::Compact));
    if (storeKey.isEmpty() || !SecureStore::write(storeKey, bytes.borrowed())) {
        fail(SaveFailed);
        return false;
    }
    return true;
}

// ---- accessors -----------------------------------------------------------------

bool VpnController::busy() const
{
    return starting || tunnelBusy;
}

bool VpnController::running() const
{
    return runningFlag;
}

bool VpnController::disconnecting() const
{
    return disconnectingFlag;
}

QDateTime VpnController::connectionStartedAt() const
{
    return startedAt;
}

bool VpnController::hasProfile() const
{
    return !profile.isEmpty();
}

bool VpnController::hasPendingProfile() const
{
    return !pendingProfile.isEmpty();
}

QString VpnController::pendingServerId() const
{
    return pendingProfile.value(QStringLiteral("serverId")).toString();
}

// Prefers the server ID in the profile, then the catalogue entry with the same endpoint. If
// neither is found the result is empty, and connectVpn asked for a named server sees that as a
// different one.
QString VpnController::profileServerId() const
{
    const QString bound = Models::id(profile.value(QStringLiteral("serverId")));
    if (!bound.isEmpty())
        return bound;
    const QString endpoint = activeEndpoint();
    if (endpoint.isEmpty())
        return QString();
    for (const QJsonValue &entry : serverCatalog) {
        const QJsonObject server = Models::object(entry.toObject());
        if (server.value(QStringLiteral("endpoint")).toString() == endpoint)
            return Models::id(server.value(QStringLiteral("id")));
    }
    return QString();
}

QString VpnController::activeEndpoint() const
{
    const std::optional<Models::Connection> connection =
        Models::Connection::parse(profile.value(QStringLiteral("connection")).toObject());
    return connection ? connection->endpoint : QString();
}

// The test for an empty device ID keeps a profile without "accountDeviceId" from matching because
// both are empty.
bool VpnController::ownsProfile(const QJsonObject &object) const
{
    return !deviceId.isEmpty() && Models::id(object.value(QStringLiteral("accountDeviceId"))) == deviceId;
}

// ---- life cycle ----------------------------------------------------------------

void VpnController::connectVpn(const QString &serverId)
{
    if (busy() || storeKey.isEmpty())
        return;
    // An empty serverId means any server and passes this test and the next. A request stored
    // without a server differs from every named one, so it too has to be repeated through an
    // unnamed connect.
    if (!serverId.isEmpty() && hasPendingProfile() && pendingServerId() != serverId) {
        emit error(PendingElsewhere);
        return;
    }
    // Nothing is deleted here: the receiver of the signal decides, and switchServer is the call
    // that replaces the profile.
    if (!serverId.isEmpty() && hasProfile() && profileServerId() != serverId) {
        emit serverChangeRequired(serverId);
        return;
    }
    if (runningFlag)
        return;

    // Kept for the replies that arrive later: takeUsableProfile compares against it and
    // createPendingRequest sends it.
    requestedServerId = serverId;
    starting = true;
    emit changed();
    emit status(Connecting);
    if (hasProfile())
        fetchExisting();
    else if (!hasPendingProfile())
        discoverProfile(1);
    else
        submit();
}

// The flags are cleared before the signals go out, so a slot that connects again at once is not
// turned away because of them.
void VpnController::fail(QString message)
{
    starting = false;
    launchPending = false;
    emit changed();
    emit status(ConnectionFailed);
    emit error(message);
}

void VpnController::request(QByteArray method, QString path, QJsonObject body,
                            std::function<void(QJsonObject)> onSuccess)
{
    // The reply may come after the controller is gone, when this pointer reads as null. onSuccess
    // holds a plain this, so it may run only behind the test in the callback.
    QPointer<VpnController> self(this);
    const quint64 sent = generation;
    api.request(method, path, std::move(body), true,
                [self, sent, path, onSuccess = std::move(onSuccess)](ApiResult result) {
                    if (!self || self->generation != sent)
                        return;
                    if (result.ok())
                        onSuccess(result.body);
                    else if (result.status == 400 && path.startsWith(ProfilesPath))
                        self->fail(SetUpFailed);
                    else
                        self->fail(Models::apiError(result.status, result.body, result.cancelled));
                });
}

// Encoding keeps the ID within one path segment: "a/b" becomes "a%2Fb". The path is built from the
// current profile, so it has to be taken before forgetProfile.
QString VpnController::profilePath() const
{
    return ProfilesPath + QLatin1Char('/') + QString::fromLatin1(QUrl::toPercentEncoding(profileId(profile)));
}

void VpnController::discoverProfile(int page)
{
    request("GET", ProfilesPath + QStringLiteral("?page=%1&limit=%2").arg(page).arg(PageSize), QJsonObject(),
            [this, page](const QJsonObject &body) {
                const QJsonArray items = Models::items(body);
                if (takeUsableProfile(items))
                    return;
                // With 20 items on page 3, page 4 is asked for; with 19, a new profile is
                // requested. A list of exactly 20 costs one more request, whose empty page ends
                // the search.
                if (items.size() == PageSize && page < LastPage)
                    discoverProfile(page + 1);
                else
                    createPendingRequest();
            });
}

// Takes the first usable profile of this device from one list page and goes
// on with it; false when the page holds none.
bool VpnController::takeUsableProfile(const QJsonArray &items)
{
    for (const QJsonValue &item : items) {
        const QJsonObject candidate = Models::object(item.toObject());
        if (!ownsProfile(candidate) || isTrue(candidate, "revoked") || isTrue(candidate, "migrationRequired"))
            continue;
        profile = candidate;
        // Without an ID neither a tunnel name nor a delete path can be formed, so the next item is
        // tried.
        if (profileId(profile).isEmpty()) {
            profile = QJsonObject();
            continue;
        }
        profile.insert(QStringLiteral("tunnelName"), tunnelNameFor(storeKey, profileId(profile)));
        // True although saving failed: fail has ended the start, and false would send the caller
        // on to the next page or to a new profile.
        if (!save())
            return true;
        // An inactive profile, or one on another server than asked for, is deleted and the connect
        // begins anew. With no server asked for, only the active flag counts.
        if ((!requestedServerId.isEmpty() && profileServerId() != requestedServerId) || !isTrue(candidate, "active")) {
            targetServerId = requestedServerId;
            replaceProfile();
        } else {
            launch();
        }
        return true;
    }
    return false;
}

void VpnController::createPendingRequest()
{
    // The name is fixed along with the key, so a retry after the host name has changed still sends
    // the first name.
    pendingProfile = QJsonObject{{QStringLiteral("name"), DeviceIdentity::deviceName(QSysInfo::machineHostName())},
                                 {QStringLiteral("requestKey"), Models::requestKey()}};
    if (!requestedServerId.isEmpty())
        pendingProfile.insert(QStringLiteral("serverId"), requestedServerId);
    submit();
}

void VpnController::submit()
{
    // The key is stored before it is sent, so every retry, also after a
    // restart, repeats the same request.
    if (!save())
        return;
    QJsonObject body{{QStringLiteral("name"), pendingProfile.value(QStringLiteral("name"))},
                     {QStringLiteral("requestKey"), pendingProfile.value(QStringLiteral("requestKey"))}};
    if (pendingProfile.contains(QStringLiteral("serverId")))
        body.insert(QStringLiteral("serverId"), pendingProfile.value(QStringLiteral("serverId")));
    request("POST", ProfilesPath, body, [this](const QJsonObject &reply) { acceptCreated(profileData(reply)); });
}

// The pending request is given up only when the reply is for this device and carries an ID. Either
// failure keeps it, and the next connect repeats the same key.
void VpnController::acceptCreated(const QJsonObject &data)
{
    if (!ownsProfile(data)) {
        fail(CreatedForOtherDevice);
        return;
    }
    if (profileId(data).isEmpty()) {
        fail(CreatedWithoutId);
        return;
    }
    profile = data;
    // The server asked for stands in for one the reply leaves out, so profileServerId need not
    // search by endpoint.
    if (!profile.contains(QStringLiteral("serverId")) && pendingProfile.contains(QStringLiteral("serverId")))
        profile.insert(QStringLiteral("serverId"), pendingProfile.value(QStringLiteral("serverId")));
    profile.insert(QStringLiteral("tunnelName"), tunnelNameFor(storeKey, profileId(profile)));
    pendingProfile = QJsonObject();
    if (save())
        launch();
}

// Calls the API itself rather than through request, because a 404 is no error here: the profile is
// gone from the service and the search starts over.
void VpnController::fetchExisting()
{
    QPointer<VpnController> self(this);
    const quint64 sent = generation;
    api.request("GET", profilePath(), QJsonObject(), true, [self, sent](ApiResult result) {
        if (!self || self->generation != sent)
            return;
        // A cancelled call does not prove that the profile is gone, whatever its status.
        if (result.status == 404 && !result.cancelled) {
            self->profile = QJsonObject();
            if (self->save())
                self->discoverProfile(1);
        } else if (result.ok()) {
            self->acceptFetched(profileData(result.body));
        } else {
            self->fail(Models::apiError(result.status, result.body, result.cancelled));
        }
    });
}

void VpnController::acceptFetched(const QJsonObject &data)
{
    if (!ownsProfile(data) || isTrue(data, "migrationRequired")) {
        fail(FetchedForOtherDevice);
        return;
    }
    // The search cannot pick the same profile again, since takeUsableProfile passes over revoked
    // ones.
    if (isTrue(data, "revoked")) {
        profile = QJsonObject();
        if (save())
            discoverProfile(1);
        return;
    }
    if (!isTrue(data, "active")) {
        targetServerId = requestedServerId;
        replaceProfile();
        return;
    }
    // The tunnel name is the client's own member: a reply cannot rename it.
    const QJsonValue ownTunnelName = profile.value(QStringLiteral("tunnelName"));
    // Merged member by member, so what the reply leaves out keeps its stored value, such as a
    // serverId filled in by acceptCreated.
    for (auto member = data.begin(); member != data.end(); ++member)
        profile.insert(member.key(), member.value());
    profile.insert(QStringLiteral("tunnelName"), ownTunnelName);
    if (save())
        launch();
}

// On success starting stays true when this returns; onStateChanged or onFailed clears it once the
// adapter has reported.
void VpnController::launch()
{
    if (!ownsProfile(profile)) {
        fail(NotThisDevice);
        return;
    }
    // A profile without "active" passes, and so does one without "syncStatus" below; once present,
    // they must be true and "synced".
    if (isTrue(profile, "revoked")
        || (profile.contains(QStringLiteral("active")) && !isTrue(profile, "active"))) {
        fail(Disabled);
        return;
    }
    if (profile.contains(QStringLiteral("syncStatus"))
        && profile.value(QStringLiteral("syncStatus")).toString() != QLatin1String("synced")) {
        fail(GatewayNotReady);
        return;
    }

    QJsonObject connectionObject = profile.value(QStringLiteral("connection")).toObject();
    // Read at each launch, so a new choice counts from the next connect. The default uses
    // "connection", while another protocol is looked up by its ID in "connections".
    const QString protocol = QSettings().value(ProtocolSettingKey, DefaultProtocol).toString();
    if (protocol != DefaultProtocol) {
        connectionObject = QJsonObject();
        for (const QJsonValue &entry : profile.value(QStringLiteral("connections")).toArray()) {
            if (entry.isObject() && entry.toObject().value(QStringLiteral("id")).toString() == protocol) {
                connectionObject = entry.toObject();
                break;
            }
        }
        if (connectionObject.isEmpty()) {
            fail(ProtocolUnavailable);
            return;
        }
    }

    const std::optional<Models::Connection> connection = Models::Connection::parse(connectionObject);
    // Like fail, but with startFailed in place of error, because the profile is already saved and
    // only the start did not work.
    if (!connection) {
        starting = false;
        emit changed();
        emit status(ConnectionFailed);
        emit startFailed(InvalidProfile);
        return;
    }
    tunnelName = profile.value(QStringLiteral("tunnelName")).toString();
    // Stored ahead of the start, so the constructor can find the tunnel even if the program ends
    // in between.
    QSettings().setValue(TunnelSettingKey, tunnelName);
    // Set before the call, so a report sent from inside it already counts as part of the launch.
    launchPending = true;
    tunnel.startTunnel(tunnelName, *connection);
}

void VpnController::disconnectVpn()
{
    if (tunnelBusy || tunnelName.isEmpty())
        return;
    // Marks the stop as wanted, which keeps onStateChanged from reporting it as unexpected.
    disconnectingFlag = true;
    emit status(Disconnecting);
    tunnel.stopTunnel(tunnelName);
}

void VpnController::switchServer(const QString &serverId)
{
    if (busy() || storeKey.isEmpty() || serverId.isEmpty())
        return;
    if (!hasProfile()) {
        connectVpn(serverId);
        return;
    }
    targetServerId = serverId;
    // The old profile is deleted only after the tunnel is down: onStateChanged calls
    // replaceProfile when the stop is reported. Until then starting turns other operations away.
    if (runningFlag) {
        replaceAfterStop = true;
        starting = true;
        emit changed();
        tunnel.stopTunnel(tunnelName);
        return;
    }
    replaceProfile();
}

void VpnController::forgetProfile()
{
    profile = QJsonObject();
    pendingProfile = QJsonObject();
    // Without a name poll sends no queries and disconnectVpn returns at once.
    tunnelName.clear();
}

// The profile is forgotten only after the service has deleted it, so a failed delete leaves it in
// place for another try.
void VpnController::replaceProfile()
{
    starting = true;
    emit changed();
    emit status(SwitchingServers);
    request("DELETE", profilePath(), QJsonObject(), [this](const QJsonObject &) {
        forgetProfile();
        if (!save())
            return;
        // connectVpn returns at once while busy. With no profile and no pending request left, it
        // goes on to the list search.
        starting = false;
        connectVpn(targetServerId);
    });
}

void VpnController::revokeProfile()
{
    if (busy() || runningFlag || !hasProfile())
        return;
    starting = true;
    emit changed();
    request("DELETE", profilePath(), QJsonObject(), [this](const QJsonObject &) {
        forgetProfile();
        starting = false;
        save();
        emit changed();
        emit status(NotConnected);
    });
}

// ---- tunnel signals ------------------------------------------------------------

void VpnController::onBusyChanged(bool busy)
{
    // Other flags wait for a state report that arrives while this one is false.
    tunnelBusy = busy;
    emit changed();
}

void VpnController::onStateChanged(const QString &text, bool running)
{
    const bool unknown = isUnknownText(text);
    // Worked out before runningFlag takes the new value. A stop is unexpected only when no
    // disconnect, switch, launch or adapter work explains it.
    const bool unexpectedStop = runningFlag && !running && !disconnectingFlag && !replaceAfterStop && !launchPending
                                && !tunnelBusy && !unknown;
    // Has to run before the assignment below, since it compares the new state with the old one.
    recordStartTime(text, running);
    runningFlag = running;
    stopForeignTunnelLater(running);
    if (!tunnelBusy)
        disconnectingFlag = false;
    // An unknown state does not prove the tunnel is down, so replaceAfterStop stays set and a
    // later report decides. starting is cleared below in that case, which lets poll ask again.
    if (replaceAfterStop && !running && !tunnelBusy && !unknown) {
        replaceAfterStop = false;
        replaceProfile();
        return;
    }
    const bool startFail = launchPending && !running && !tunnelBusy;
    if (!tunnelBusy) {
        starting = false;
        launchPending = false;
    }
    emit status(running ? text : unknown ? StatusUnknown : NotConnected);
    emit changed();
    // Sent last, when the flags are settled, so a slot may connect again straight away.
    if (startFail)
        emit startFailed(DidNotStart);
    else if (unexpectedStop)
        emit error(StoppedUnexpectedly);
}

void VpnController::recordStartTime(const QString &text, bool running)
{
    QSettings settings;
    if (running && !runningFlag) {
        const QDateTime now = QDateTime::currentDateTimeUtc();
        const QDateTime stored = settings.value(StartedAtSettingKey).toDateTime().toUTC();
        // With 10:00 stored and 10:30 now, the start is 10:00, which carries the time over a
        // restart of the program; a stored 11:00 lies in the future and gives 10:30.
        startedAt = stored.isValid() && stored <= now ? stored : now;
        settings.setValue(StartedAtSettingKey, startedAt);
    } else if (!running && !isUnknownText(text)) {
        // The test spares the settings a write at each report of a stopped tunnel.
        if (startedAt.isValid() || settings.contains(StartedAtSettingKey)) {
            startedAt = QDateTime();
            settings.remove(StartedAtSettingKey);
        }
    }
}

bool VpnController::tunnelIsForeign() const
{
    return storeKey.isEmpty() || profile.value(QStringLiteral("tunnelName")).toString() != tunnelName;
}

// A running tunnel that belongs to no profile of the current account is taken
// down, one event-loop turn later so the report that revealed it ends first.
void VpnController::stopForeignTunnelLater(bool running)
{
    if (!running || !accountApplied || !tunnelIsForeign())
        return;
    QTimer::singleShot(0, this, [this] {
        // Asked again because an owner may have been set, or the tunnel stopped, since the timer
        // was started.
        if (runningFlag && accountApplied && tunnelIsForeign())
            disconnectVpn();
    });
}

void VpnController::onFailed(const QString &message)
{
    // Read before it is cleared, as it decides between a failed start and a plain error.
    const bool wasLaunching = launchPending;
    disconnectingFlag = false;
    replaceAfterStop = false;
    launchPending = false;
    starting = false;
    emit changed();
    emit status(ConnectionFailed);
    if (wasLaunching && hasProfile())
        emit startFailed(message);
    else
        emit error(message);
}

void VpnController::poll()
{
    // Notices a tunnel that stops by itself; during an operation the adapter's own reports do this
    // work.
    if (!tunnelBusy && !starting && !tunnelName.isEmpty())
        tunnel.query(tunnelName);
}
