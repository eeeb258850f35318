#include "serveraddresses.h"

#include "mainwindow.h"
#include "models.h"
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

namespace {

// The public service that answers for an address appended to this URL, and
// for the caller's own address at the URL itself.
const QString geolocationService = QStringLiteral("https://ipwho.is/");
// Lets tests point the lookups at a loopback fake.
const char* geolocationOverride = "DWEX_TEST_GEOLOCATION_URL";
constexpr int geolocationTimeoutMs = 8000;
constexpr int geolocationParallel = 4;
constexpr qint64 serverCacheDays = 29;
constexpr qint64 ownPlaceCacheSeconds = 86399;

const QString cacheGroupPrefix = QStringLiteral("geoIpCache/");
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
    QNetworkRequest request(QUrl(geolocationBase() + QString::fromLatin1(QUrl::toPercentEncoding(address, ":"))));
    request.setTransferTimeout(geolocationTimeoutMs);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    return request;
}

// The reply's JSON object when it counts as a place, else nothing.
std::optional<QJsonObject> placeFromReply(QNetworkReply* reply)
{
    if (reply->error() != QNetworkReply::NoError)
        return std::nullopt;
    const QJsonObject body = QJsonDocument::fromJson(reply->readAll()).object();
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

bool hasCoordinates(const QJsonObject& place)
{
    return place.value(QLatin1String("latitude")).isDouble() && place.value(QLatin1String("longitude")).isDouble();
}

// Coordinates are stored only when they were numbers, so that a place
// without them never comes back from the cache as (0, 0).
void writePlace(QSettings& settings, const QJsonObject& place)
{
    for (const char* key : {"country", "countryCode", "city"})
        settings.setValue(QLatin1String(key), place.value(QLatin1String(key)).toString());
    if (hasCoordinates(place)) {
        settings.setValue(QStringLiteral("latitude"), place.value(QLatin1String("latitude")).toDouble());
        settings.setValue(QStringLiteral("longitude"), place.value(QLatin1String("longitude")).toDouble());
    } else {
        settings.remove(QStringLiteral("latitude"));
        settings.remove(QStringLiteral("longitude"));
    }
}

QJsonObject readPlace(const QSettings& settings)
{
    QJsonObject place;
    for (const char* key : {"country", "countryCode", "city"})
        place.insert(QLatin1String(key), settings.value(QLatin1String(key)).toString());
    bool latitudeRead = false;
    bool longitudeRead = false;
    const double latitude = settings.value(QStringLiteral("latitude")).toDouble(&latitudeRead);
    const double longitude = settings.value(QStringLiteral("longitude")).toDouble(&longitudeRead);
    if (latitudeRead && longitudeRead) {
        place.insert(QStringLiteral("latitude"), latitude);
        place.insert(QStringLiteral("longitude"), longitude);
    }
    return place;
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

bool isPublicServerIp(const QString& text)
{
    QHostAddress address;
    if (!address.setAddress(text) || address.isNull() || address.isLoopback() || address.isLinkLocal()
        || address.isMulticast())
        return false;
    if (address.protocol() == QAbstractSocket::IPv6Protocol)
        return !address.isInSubnet(QHostAddress(QStringLiteral("fc00::")), 7)
            && !address.isInSubnet(QHostAddress(QStringLiteral("2001:db8::")), 32);
    struct Range
    {
        quint32 network;
        int prefix;
    };
    static constexpr Range reserved[] = {
        {0x00000000, 8},  {0x0a000000, 8},  {0x64400000, 10}, {0xac100000, 12}, {0xc0000000, 24}, {0xc0000200, 24},
        {0xc0a80000, 16}, {0xc6120000, 15}, {0xc6336400, 24}, {0xcb007100, 24}, {0xe0000000, 4},  {0xf0000000, 4},
    };
    const quint32 value = address.toIPv4Address();
    for (const Range& range : reserved) {
        const quint32 mask = ~quint32(0) << (32 - range.prefix);
        if ((value & mask) == range.network)
            return false;
    }
    return true;
}

void MainWindow::resolveServerLocations()
{
    ipToIds.clear();
    geoRequested.clear();
    geoQueued.clear();
    geoQueue.clear();
    if (smokeTestRun())
        return;
    const QJsonArray catalogue = servers;
    for (const QJsonValue& value : catalogue) {
        const QJsonObject server = value.toObject();
        const QString id = Models::id(server.value(QLatin1String("id")));
        const QString host = endpointHost(server.value(QLatin1String("endpoint")).toString());
        if (!id.isEmpty() && !host.isEmpty())
            resolveServerHost(id, host, serverGeneration);
    }
}

void MainWindow::resolveServerHost(const QString& id, const QString& host, quint64 generation)
{
    QHostAddress literal;
    if (literal.setAddress(host)) {
        resolveServerIp(id, literal.toString(), generation);
        return;
    }
    if (!hostnamePattern().match(host).hasMatch())
        return;
    QHostInfo::lookupHost(host, this, [this, id, generation](const QHostInfo& info) {
        if (generation != serverGeneration || !session.active() || info.error() != QHostInfo::NoError)
            return;
        for (const QHostAddress& address : info.addresses()) {
            const QString text = address.toString();
            if (isPublicServerIp(text)) {
                resolveServerIp(id, text, generation);
                return;
            }
        }
    });
}

void MainWindow::resolveServerIp(const QString& id, const QString& ip, quint64 generation)
{
    if (generation != serverGeneration || !session.active() || !isPublicServerIp(ip))
        return;
    for (qsizetype i = 0; i < servers.size(); ++i) {
        QJsonObject server = servers.at(i).toObject();
        if (Models::id(server.value(QLatin1String("id"))) != id)
            continue;
        if (server.value(QLatin1String("resolvedIp")).toString() != ip) {
            server.insert(QStringLiteral("resolvedIp"), ip);
            servers.replace(i, server);
            markServerViewsStale(true, false, false);
        }
        break;
    }
    ipToIds[ip].insert(id);

    const auto pending = geoCachePending.constFind(ip);
    QJsonObject cached;
    qint64 cachedAt = 0;
    if (pending != geoCachePending.constEnd()) {
        cached = pending.value();
        cachedAt = cached.value(QLatin1String("checkedAt")).toInteger();
    } else {
        QSettings settings;
        settings.beginGroup(cacheGroupPrefix + ip);
        cached = readPlace(settings);
        cachedAt = checkedAt(settings);
    }
    const bool fresh = cachedAt >= 1
        && checkedMoment(cachedAt).date().daysTo(QDateTime::currentDateTimeUtc().date()) <= serverCacheDays;
    if (fresh) {
        cached.remove(QStringLiteral("checkedAt"));
        if (!cached.value(QLatin1String("countryCode")).toString().isEmpty())
            applyServerGeo(ip, cached, false);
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
    while (geoInFlight.size() < geolocationParallel && !geoQueue.isEmpty()) {
        const QString ip = geoQueue.dequeue();
        geoQueued.remove(ip);
        if (geoRequested.contains(ip))
            continue;
        geoRequested.insert(ip);
        geoInFlight.insert(ip);
        QNetworkReply* reply = geoNetwork.get(geolocationRequest(ip));
        connect(reply, &QNetworkReply::finished, this, [this, reply, ip] {
            geoInFlight.remove(ip);
            if (const auto place = placeFromReply(reply))
                applyServerGeo(ip, *place, true);
            reply->deleteLater();
            startGeoLookups();
        });
    }
}

void MainWindow::applyServerGeo(const QString& ip, const QJsonObject& geo, bool persist)
{
    if (persist) {
        QJsonObject entry = geo;
        entry.insert(QStringLiteral("checkedAt"), QDateTime::currentMSecsSinceEpoch());
        geoCachePending.insert(ip, entry);
        markServerViewsStale(false, false, false);
    }
    const QSet<QString> ids = ipToIds.value(ip);
    bool changed = false;
    for (qsizetype i = 0; i < servers.size(); ++i) {
        QJsonObject server = servers.at(i).toObject();
        if (!ids.contains(Models::id(server.value(QLatin1String("id"))))
            || server.value(QLatin1String("geoLocation")) == geo)
            continue;
        server.insert(QStringLiteral("geoLocation"), geo);
        servers.replace(i, server);
        changed = true;
    }
    if (changed)
        markServerViewsStale(true, true, ids.contains(selectedServerId));
}

// Results arrive one by one; the tree, the map and the cache file are
// redone once per event-loop turn however many arrived in it.
void MainWindow::markServerViewsStale(bool tree, bool map, bool focusSelection)
{
    serverTreeStale = serverTreeStale || tree;
    serverMapStale = serverMapStale || map;
    focusSelectionStale = focusSelectionStale || focusSelection;
    if (serverViewsRefreshQueued)
        return;
    serverViewsRefreshQueued = true;
    QMetaObject::invokeMethod(this, [this] { refreshServerViews(); }, Qt::QueuedConnection);
}

void MainWindow::refreshServerViews()
{
    serverViewsRefreshQueued = false;
    flushGeoCache();
    const bool map = std::exchange(serverMapStale, false);
    const bool tree = std::exchange(serverTreeStale, false);
    const bool focus = std::exchange(focusSelectionStale, false);
    if (map && locationsMap)
        locationsMap->setServers(servers);
    if (tree)
        rebuildServerTree();
    if (focus && locationsMap)
        locationsMap->focusServer(selectedServerId);
}

void MainWindow::flushGeoCache()
{
    if (geoCachePending.isEmpty())
        return;
    QSettings settings;
    for (auto entry = geoCachePending.constBegin(); entry != geoCachePending.constEnd(); ++entry) {
        settings.beginGroup(cacheGroupPrefix + entry.key());
        settings.setValue(QStringLiteral("checkedAt"), entry.value().value(QLatin1String("checkedAt")).toInteger());
        writePlace(settings, entry.value());
        settings.endGroup();
    }
    geoCachePending.clear();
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
            applyMyLocation(readPlace(settings));
            return;
        }
    }
    QNetworkReply* reply = geoNetwork.get(geolocationRequest(QString()));
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        if (const auto place = placeFromReply(reply)) {
            QSettings settings;
            settings.beginGroup(ownPlaceGroup);
            settings.setValue(QStringLiteral("checkedAt"), QDateTime::currentMSecsSinceEpoch());
            writePlace(settings, *place);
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
    location.located = hasCoordinates(place);
    if (location.located)
        location.coordinates = QPointF(place.value(QLatin1String("longitude")).toDouble(),
                                       place.value(QLatin1String("latitude")).toDouble());
    locationsMap->setUserLocation(location);
    signInMap->setUserLocation(location);
}
