/*
 * Finds where each VPN server and the user are, and puts the answers on the maps and in the server
 * list. resolveServerLocations() starts a round: a host name becomes a public address, the address
 * becomes a place from the cache or the geolocation service, and applyServerGeo() writes the place
 * to the servers on it. Host lookups carry the catalogue generation and outdated ones are dropped,
 * while changed ids gather until refreshServerViews() redraws them together. resolveMyLocation()
 * follows a shorter path with its own one-day cache. Under --smoke-test neither entry point looks
 * anything up.
 */
#include "serveraddresses.h"

#include "mainwindow.h"
#include "models.h"
#include "placecache.h"
#include "serverendpoint.h"
#include "serverlocation.h"
#include "worldmap.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QHostAddress>
#include <QHostInfo>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSettings>
#include <QTimer>

#include <algorithm>
#include <cstring>
#include <optional>

namespace {

// The public service that answers for an address appended to this URL, and
// for the caller's own address at the URL itself.
const QString geolocationService = QStringLiteral("https://ipwho.is/");
// Lets tests point the lookups at a loopback fake.
const char* geolocationOverride = "DWEX_TEST_GEOLOCATION_URL";
constexpr int geolocationTimeoutMs = 8000;
constexpr qint64 geolocationBodyLimit = 64 * 1024;
constexpr int geolocationParallel = 4;
// Compared with whole seconds, so a stored place serves for just under 24 hours.
constexpr qint64 ownPlaceCacheSeconds = 86399;

const QString ownPlaceGroup = QStringLiteral("myGeoLocation");

bool smokeTestRun()
{
    return QCoreApplication::arguments().contains(QStringLiteral("--smoke-test"));
}

// A whole-value match: "$" alone would also accept a trailing line break.
const QRegularExpression& hostnamePattern()
{
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral(R"([A-Za-z0-9.-]+)")));
    return pattern;
}

QString geolocationBase()
{
    const QString custom = qEnvironmentVariable(geolocationOverride);
    return custom.isEmpty() ? geolocationService : custom;
}

QNetworkRequest geolocationRequest(const QString& address)
{
    // Colons stay unescaped so that an IPv6 address keeps its form. An empty address leaves the
    // bare base URL, the form resolveMyLocation() needs.
    QNetworkRequest request(QUrl(geolocationBase() + QString::fromLatin1(QUrl::toPercentEncoding(address, ":"))));
    request.setTransferTimeout(geolocationTimeoutMs);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    return request;
}

// The time limit covers the whole transfer, not only a silence, and a body
// beyond the limit ends the request: a reply that trickles in or never ends
// would hold one of the few request slots for good.
QNetworkReply* sendGeolocationRequest(QNetworkAccessManager& network, const QString& address)
{
    QNetworkReply* reply = network.get(geolocationRequest(address));
    // reply is the timer's context, so a reply deleted earlier takes the callback with it. abort()
    // still leads to finished, so the slot is freed on this path too.
    QTimer::singleShot(geolocationTimeoutMs, reply, [reply] { reply->abort(); });
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64 total) {
        // total is -1 while the length is unknown, hence the separate test of what has arrived.
        if (received > geolocationBodyLimit || total > geolocationBodyLimit)
            reply->abort();
    });
    return reply;
}

// The reply's JSON object when it counts as a place, else nothing.
std::optional<QJsonObject> placeFromReply(QNetworkReply* reply)
{
    if (reply->error() != QNetworkReply::NoError)
        return std::nullopt;
    // Text that is no JSON object gives an empty object, which the success test then refuses.
    const QJsonObject body = QJsonDocument::fromJson(reply->read(geolocationBodyLimit)).object();
    const QJsonValue code = body.value(QLatin1String("country_code"));
    if (body.value(QLatin1String("success")).toBool() != true || !code.isString() || code.toString().isEmpty())
        return std::nullopt;
    return QJsonObject{
        {QStringLiteral("country"), body.value(QLatin1String("country")).toString()},
        {QStringLiteral("countryCode"), code.toString()},
        {QStringLiteral("city"), body.value(QLatin1String("city")).toString()},
        {QStringLiteral("latitude"), body.value(QLatin1String("latitude"))},
        {QStringLiteral("longitude"), body.value(QLatin1String("longitude"))},
    };
}

qint64 checkedAt(const QSettings& settings)
{
    return settings.value(QStringLiteral("checkedAt")).toLongLong();
}

QDateTime checkedMoment(qint64 milliseconds)
{
    return QDateTime::fromMSecsSinceEpoch(milliseconds, Qt::UTC);
}

} // namespace

namespace {

bool isPublicIpv4(quint32 value)
{
    struct Range
    {
        quint32 network;
        int prefix;
    };
    static constexpr Range reserved[] = {
        {0x00000000, 8},  {0x0a000000, 8},  {0x64400000, 10}, {0x7f000000, 8},  {0xa9fe0000, 16},
        {0xac100000, 12}, {0xc0000000, 24}, {0xc0000200, 24}, {0xc0a80000, 16}, {0xc6120000, 15},
        {0xc6336400, 24}, {0xcb007100, 24}, {0xe0000000, 4},  {0xf0000000, 4},
    };
    for (const Range& range : reserved) {
        const quint32 mask = ~quint32(0) << (32 - range.prefix);
        if ((value & mask) == range.network)
            return false;
    }
    return true;
}

// The IPv4 address inside an IPv4-mapped (::ffff:0:0/96) or NAT64
// (64:ff9b::/96) address: such an address reaches that IPv4 host.
std::optional<quint32> embeddedIpv4(const Q_IPV6ADDR& bytes)
{
    static constexpr quint8 mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    static constexpr quint8 nat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
    if (std::memcmp(bytes.c, mapped, 12) != 0 && std::memcmp(bytes.c, nat64, 12) != 0)
        return std::nullopt;
    return quint32(bytes[12]) << 24 | quint32(bytes[13]) << 16 | quint32(bytes[14]) << 8 | quint32(bytes[15]);
}

} // namespace

bool isPublicServerIp(const QString& text)
{
    QHostAddress address;
    if (!address.setAddress(text) || address.isNull() || address.isLoopback() || address.isLinkLocal()
        || address.isMulticast())
        return false;
    if (address.protocol() != QAbstractSocket::IPv6Protocol)
        return isPublicIpv4(address.toIPv4Address());
    const Q_IPV6ADDR bytes = address.toIPv6Address();
    if (const auto ipv4 = embeddedIpv4(bytes))
        return isPublicIpv4(*ipv4);
    return address != QHostAddress(QHostAddress::AnyIPv6)
        && !address.isInSubnet(QHostAddress(QStringLiteral("fc00::")), 7)
        && !address.isInSubnet(QHostAddress(QStringLiteral("2001:db8::")), 32);
}

void MainWindow::resolveServerLocations()
{
    // geoInFlight is kept: those requests still run and count towards the limit. Their replies
    // look up ipToIds on arrival, so they serve the new round as well.
    ipToIds.clear();
    geoRequested.clear();
    geoQueued.clear();
    geoQueue.clear();
    hostLookups.clear();
    if (smokeTestRun())
        return;
    // A copy, because a literal address is resolved inside the loop and changes servers while
    // record still refers to an entry.
    const ServerCatalogue catalogue = servers;
    for (qsizetype position = 0; position < catalogue.size(); ++position) {
        const ServerCatalogue::Record& record = catalogue.record(position);
        const QString host = endpointHost(record.endpoint);
        if (!record.id.isEmpty() && !host.isEmpty())
            resolveServerHost(position, host, catalogueGeneration);
    }
}

// Servers that share a host name share one lookup of it per catalogue round.
void MainWindow::resolveServerHost(qsizetype position, const QString& host, quint64 generation)
{
    QHostAddress literal;
    if (literal.setAddress(host)) {
        // toString() gives one spelling per address, so that the sets and the cache see equal
        // addresses as equal keys.
        resolveServerIp(position, literal.toString(), generation);
        return;
    }
    if (!hostnamePattern().match(host).hasMatch())
        return;
    HostLookup& lookup = hostLookups[host];
    // An entry of an older generation counts as not running and is replaced, so its positions,
    // which belong to an older catalogue, are not reused. Three servers on one host in one round
    // thus give one lookup and three waiting positions.
    const bool running = lookup.generation == generation && !lookup.positions.isEmpty();
    if (!running)
        lookup = {generation, {}};
    lookup.positions.append(position);
    if (running)
        return;
    QHostInfo::lookupHost(host, this, [this, host, generation](const QHostInfo& info) {
        // A result of an earlier round must not take the positions that wait for the present one.
        const auto waiting = hostLookups.constFind(host);
        if (waiting == hostLookups.cend() || waiting->generation != generation)
            return;
        // Taken out before the checks below, so that a failed lookup does not block a later one
        // for the host.
        const QList<qsizetype> positions = hostLookups.take(host).positions;
        if (generation != catalogueGeneration || !session.active() || info.error() != QHostInfo::NoError)
            return;
        // The first public address is used for all waiting servers; with none, they stay
        // unresolved.
        for (const QHostAddress& address : info.addresses()) {
            const QString text = address.toString();
            if (isPublicServerIp(text)) {
                for (qsizetype position : positions)
                    resolveServerIp(position, text, generation);
                return;
            }
        }
    });
}

void MainWindow::resolveServerIp(qsizetype position, const QString& ip, quint64 generation)
{
    // Host results come back later, when the catalogue or session may have changed, so the
    // preconditions are tested again here.
    if (generation != catalogueGeneration || !session.active() || !isPublicServerIp(ip) || position < 0
        || position >= servers.size())
        return;
    if (servers.setResolvedIp(position, ip))
        markServersChanged({servers.record(position).id}, false);
    // Recorded before the cache is asked, because applyServerGeo() finds the servers through
    // ipToIds.
    ipToIds[ip].insert(position);

    if (const std::optional<PlaceCache::Entry> cached = placeCache.entry(ip)) {
        // A cached entry without a country code shows nothing but still spares the request.
        if (!cached->place.value(QLatin1String("countryCode")).toString().isEmpty())
            applyServerGeo(ip, cached->place, false);
        return;
    }
    if (geoRequested.contains(ip) || geoQueued.contains(ip) || geoInFlight.contains(ip))
        return;
    geoQueued.insert(ip);
    geoQueue.enqueue(ip);
    startGeoLookups();
}

void MainWindow::startGeoLookups()
{
    // With ten addresses queued, four requests start and six wait; each finished one calls this
    // method again to start the next.
    while (geoInFlight.size() < geolocationParallel && !geoQueue.isEmpty()) {
        const QString ip = geoQueue.dequeue();
        geoQueued.remove(ip);
        if (geoRequested.contains(ip))
            continue;
        // Stays set after the reply, so an address that failed is not asked for again until
        // resolveServerLocations() clears the set.
        geoRequested.insert(ip);
        geoInFlight.insert(ip);
        QNetworkReply* reply = sendGeolocationRequest(geoNetwork, ip);
        connect(reply, &QNetworkReply::finished, this, [this, reply, ip] {
            // Removed first, since startGeoLookups() below counts what is in flight.
            geoInFlight.remove(ip);
            if (const auto place = placeFromReply(reply))
                applyServerGeo(ip, *place, true);
            reply->deleteLater();
            startGeoLookups();
        });
    }
}

// A load under way does not hold the answer up: it places the catalogue in
// force, and the completed load finds it in the cache.
void MainWindow::applyServerGeo(const QString& ip, const QJsonObject& geo, bool persist)
{
    // A place read from the cache is not stored again, which would renew its time without a new
    // check.
    if (persist)
        placeCache.store(ip, {QDateTime::currentMSecsSinceEpoch(), geo});
    QSet<QString> changed;
    for (qsizetype position : servers.setPlace(ipToIds.value(ip), geo))
        changed.insert(servers.record(position).id);
    if (!changed.isEmpty())
        markServersChanged(changed, onAddress(ip, selectedServerId));
}

// Whether a server of this id is on the address.
bool MainWindow::onAddress(const QString& ip, const QString& id) const
{
    const QSet<qsizetype> positions = ipToIds.value(ip);
    return std::any_of(positions.cbegin(), positions.cend(),
                       [this, &id](qsizetype position) {
                           return position < servers.size() && servers.record(position).id == id;
                       });
}

// Results arrive one by one; the rows and map nodes of the servers they
// changed are redone once per event-loop turn however many arrived in it.
void MainWindow::markServersChanged(const QSet<QString>& ids, bool focusSelection)
{
    changedServerIds.unite(ids);
    focusSelectionStale = focusSelectionStale || focusSelection;
    if (serverViewsRefreshQueued)
        return;
    serverViewsRefreshQueued = true;
    QMetaObject::invokeMethod(this, [this] { refreshServerViews(); }, Qt::QueuedConnection);
}

void MainWindow::refreshServerViews()
{
    // Cleared before the work, so that a change marked during it queues another refresh.
    serverViewsRefreshQueued = false;
    const QSet<QString> ids = std::exchange(changedServerIds, {});
    const bool focus = std::exchange(focusSelectionStale, false);
    if (ids.isEmpty())
        return;
    // With 40 servers, ten changed ids are updated singly and eleven rebuild all; below four
    // servers the quotient is 0 and one id is enough.
    if (ids.size() > servers.size() / 4) { // then redoing everything costs less
        showServersOnMap();
        rebuildServerTree();
    } else {
        updateServerViews(ids);
    }
    // Comes after the views are updated, so that the map focuses on the server's new place.
    if (focus && locationsMap)
        locationsMap->focusServer(selectedServerId);
}

void MainWindow::updateServerViews(const QSet<QString>& ids)
{
    showServersOnMap(ids);
    updateServerRows(ids);
}

void MainWindow::resolveMyLocation()
{
    if (smokeTestRun())
        return;
    {
        QSettings settings;
        settings.beginGroup(ownPlaceGroup);
        const qint64 at = checkedAt(settings);
        if (at >= 1 && checkedMoment(at).secsTo(QDateTime::currentDateTimeUtc()) <= ownPlaceCacheSeconds) {
            applyMyLocation(PlaceCache::readPlace(settings));
            return;
        }
    }
    // Not counted in geoInFlight, so it can run beside the four server lookups.
    QNetworkReply* reply = sendGeolocationRequest(geoNetwork, QString());
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        if (const auto place = placeFromReply(reply)) {
            QSettings settings;
            settings.beginGroup(ownPlaceGroup);
            settings.setValue(QStringLiteral("checkedAt"), QDateTime::currentMSecsSinceEpoch());
            PlaceCache::writePlace(settings, *place);
            applyMyLocation(*place);
        }
        reply->deleteLater();
    });
}

// Without numeric coordinates the user's place is not drawn rather than
// drawn at (0, 0).
void MainWindow::applyMyLocation(const QJsonObject& place)
{
    const QString code = place.value(QLatin1String("countryCode")).toString();
    if (code.isEmpty() || !locationsMap || !signInMap)
        return;
    ServerLocation location;
    location.countryCode = code.toUpper();
    location.country = place.value(QLatin1String("country")).toString();
    location.city = place.value(QLatin1String("city")).toString();
    location.located = PlaceCache::hasCoordinates(place);
    // In the point, x is the longitude and y the latitude.
    if (location.located)
        location.coordinates = QPointF(place.value(QLatin1String("longitude")).toDouble(),
                                       place.value(QLatin1String("latitude")).toDouble());
    locationsMap->setUserLocation(location);
    signInMap->setUserLocation(location);
}
