/*
 * Tests how the main window turns server endpoints into addresses, asks a geolocation service
 * where they are, and shows the answers in the server tree, on the map and in the connection
 * labels. A fixture signs a real window in against local fake services; a test then sets the
 * catalogue, starts the lookups and watches the queue, the request counts, the settings cache and
 * the views. Two table tests cover the endpoint parser and the public-address filter by
 * themselves. Some fake answers are held back and released later, which fixes the order of events
 * without relying on timing. Settings are cleared before each test, and cache entries a test needs
 * are written before its window opens.
 */
#include "fakegeolocation.h"
#include "fakenameserver.h"
#include "privatenetwork.h"
#include "refreshbutton.h"
#include "roottests.h"
#include "serveraddresses.h"
#include "serverendpoint.h"
#include "serverlist.h"
#include "windowrig.h"
#include "worldmap.h"

#include <QApplication>
#include <QDateTime>
#include <QFile>
#include <QNetworkReply>
#include <QSettings>
#include <QLabel>
#include <QLineEdit>
#include <QTcpServer>
#include <QTimer>
#include <QElapsedTimer>
#include <QtTest>

#include <memory>

// Lets a reply be stored in a test data column and fetched again by the table of unusable replies.
// It has to stand outside the unnamed namespace, at global scope.
Q_DECLARE_METATYPE(FakeReply)

class WorldMapProbe
{
public:
    // Keeps a reference, not a copy, so each question sees the map as it is now. A probe must not
    // be used after its window is gone, so tests that open the window again make a new one.
    explicit WorldMapProbe(WorldMap* map)
        : m(*map)
    {
    }

    bool hasUserLocation() const { return m.hasUserLocation; }
    const ServerLocation& userLocation() const { return m.userLocation; }
    int nodeCount() const { return int(m.nodes.size()); }
    QString nodeCity(const QString& id) const
    {
        // Returns the first node with the id; where two servers share an id, node() tells them
        // apart by position.
        for (const auto& node : m.nodes) {
            if (node.id == id)
                return node.location.city;
        }
        return {};
    }
    // A node's server and city, as "name@endpoint city".
    QString node(int position) const
    {
        // A position past the end gives an empty text, so a test can poll for a node that has not
        // been added yet.
        if (position >= m.nodes.size())
            return {};
        const auto& node = m.nodes.at(position);
        return node.name + QLatin1Char('@') + node.endpoint + QLatin1Char(' ') + node.location.city;
    }
    bool flyingTo(const QPointF& coordinates) const
    {
        // Both halves are needed: the end value stays set after a flight is over, and a running
        // flight may be heading elsewhere. The point holds longitude as x and latitude as y.
        return m.centerAnimation.state() == QAbstractAnimation::Running
            && m.centerAnimation.endValue().toPointF() == coordinates;
    }

private:
    WorldMap& m;
};

namespace {

// Upper limit in milliseconds for the polling checks. They return as soon as their condition
// holds, so a generous limit costs time only when a test fails.
constexpr int patience = 15000;

QJsonObject server(const QString& id, const QString& endpoint)
{
    // No country is given, so whatever place such a server gets in a test comes from a cache entry
    // or a fake answer.
    return {{QStringLiteral("id"), id},
            {QStringLiteral("name"), QStringLiteral("Server ") + id},
            {QStringLiteral("endpoint"), endpoint}};
}

// A signed-in window whose catalogue the test sets; its own catalogue load
// finds no servers, so only the test's servers are ever resolved. open()
// again is a restart with the same settings.
struct Rig
{
    // Members are destroyed from the last to the first: the probe, then the window it looks into,
    // then the store and the fake services. The window thus ends while the services it talks to
    // still exist.
    FakeService service;
    FakeGeolocation geolocation;
    StoreSandbox store;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<MainWindowProbe> probe;
    int requestsAtStart = 0; // own-place requests the window made on its own

    Rig()
    {
        // The device id here is the same as the one in the session that open() accepts, so the
        // profile describes the device that signed in.
        service.always("GET", QStringLiteral("/me"),
                       FakeReply::json(200, QJsonObject{{QStringLiteral("id"), QStringLiteral("user-1")},
                                                        {QStringLiteral("currentDeviceId"), QStringLiteral("device-1")}}));
        service.always("GET", QStringLiteral("/servers"),
                       FakeReply::json(200, QJsonObject{{QStringLiteral("data"), QJsonArray()}}));
    }

    void open()
    {
        // The probe refers to the old window and must go first. The old window itself is destroyed
        // only when the assignment replaces it, after the new one has been built. Anything it
        // saves at its end comes too late for the new constructor, so tests wait until a value is
        // in the settings before they open again.
        probe.reset();
        window = std::make_unique<MainWindow>();
        probe = std::make_unique<MainWindowProbe>(*window);
        // Read before the event loop runs again, so a request started by the constructor cannot
        // have finished and is still counted.
        requestsAtStart = probe->runningGeoRequests();
        probe->api().setBaseUrl(service.url(), false);
        // A failed check leaves open() but not the test that called it; the test goes on and
        // reports further failures, of which the first is the one to read.
        QVERIFY(probe->session().accept({{QStringLiteral("accessToken"), QStringLiteral("access")},
                                         {QStringLiteral("refreshToken"), QStringLiteral("refresh")},
                                         {QStringLiteral("deviceId"), QStringLiteral("device-1")}}));
        probe->session().checkProfile();
        QTRY_VERIFY_WITH_TIMEOUT(probe->session().active(), patience);
        // The window loads its own catalogue after sign-in. Waiting for the end of that load keeps
        // its result from replacing the servers a test sets next.
        QTRY_VERIFY_WITH_TIMEOUT(!probe->serverRefreshButton()->isRefreshing(), patience);
    }

    void resolve(const QJsonArray& catalogue)
    {
        // Replaces the catalogue directly, without a request to the service. For endpoints that
        // are plain addresses the result is there when this returns; host names and place requests
        // need the event loop.
        probe->servers() = catalogue;
        window->resolveServerLocations();
    }

    QJsonObject serverById(const QString& id) const
    {
        // Builds the object anew from the catalogue at each call, so a polling check sees changes.
        // The first entry with the id is returned, or an empty object if there is none.
        for (const QJsonValue& value : probe->servers()) {
            if (value.toObject().value(QLatin1String("id")).toString() == id)
                return value.toObject();
        }
        return {};
    }

    QString resolvedIp(const QString& id) const
    {
        return serverById(id).value(QLatin1String("resolvedIp")).toString();
    }

    QJsonObject geo(const QString& id) const { return serverById(id).value(QLatin1String("geoLocation")).toObject(); }

    // Also true before anything was asked. Tests therefore call it after resolve() has started
    // requests, or first wait until the service has seen one.
    bool lookupsDone() const { return probe->geoInFlight().isEmpty() && probe->geoQueue().isEmpty(); }
};

void writeCache(const QString& ip, const QDateTime& checked, const QString& code)
{
    // The place is the same for each address, so a test can tell a cached answer (Berlin) from one
    // of the fake service by the city. The entry must be written before the catalogue is resolved,
    // as the cache is consulted then.
    QSettings settings;
    settings.beginGroup(QStringLiteral("geoIpCache/") + ip);
    settings.setValue(QStringLiteral("checkedAt"), checked.toMSecsSinceEpoch());
    settings.setValue(QStringLiteral("country"), QStringLiteral("Germany"));
    settings.setValue(QStringLiteral("countryCode"), code);
    settings.setValue(QStringLiteral("city"), QStringLiteral("Berlin"));
    settings.setValue(QStringLiteral("latitude"), 52.52);
    settings.setValue(QStringLiteral("longitude"), 13.4);
}

QByteArray settingsFileText()
{
    // Reads the file and not a QSettings object: such objects in one process share values in
    // memory, so they would show an entry that has not reached the disk yet.
    QFile file(QSettings().fileName());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// What the tree shows, row by row, in order.
QStringList treeText(ServerTree* tree)
{
    QStringList lines;
    for (int top = 0; top < tree->topLevelItemCount(); ++top) {
        const QTreeWidgetItem* country = tree->topLevelItem(top);
        // Text, roles, tooltip, hidden and open state all go into the line, so comparing two lists
        // finds a row that differs in any of them, and the order of the lines finds a row that
        // moved.
        lines.append(QStringLiteral("%1 | %2 | %3 | %4 | hidden %5 | open %6")
                         .arg(country->text(0), country->data(0, CountryCodeRole).toString(),
                              country->data(0, ServerCountRole).toString(), country->toolTip(0))
                         .arg(country->isHidden())
                         .arg(country->isExpanded()));
        for (int child = 0; child < country->childCount(); ++child) {
            const QTreeWidgetItem* row = country->child(child);
            // The current row is marked too, so an update that loses the selection makes the lists
            // differ.
            lines.append(QStringLiteral("  %1 | %2 | %3 | %4 | hidden %5 | current %6")
                             .arg(row->text(0), row->data(0, ServerIdRole).toString(),
                                  row->data(0, LatencyRole).toString(), row->toolTip(0))
                             .arg(row->isHidden())
                             .arg(tree->currentItem() == row));
        }
    }
    return lines;
}

// An answer that starts and then sends one byte a second, for ever.
struct TricklingService
{
    QTcpServer server;
    // The sockets belong to the server that accepted them; the list just says where to drip and
    // lets a test see that a connection came.
    QList<QTcpSocket*> clients;
    QTimer drip;

    TricklingService()
    {
        // No port is given, so the system picks a free one and url() reports it afterwards.
        server.listen(QHostAddress::LocalHost);
        QObject::connect(&server, &QTcpServer::newConnection, [this] {
            // One signal can stand for several waiting connections, so all of them are taken.
            while (QTcpSocket* client = server.nextPendingConnection()) {
                // Announces 1000 bytes and sends one. At one more byte a second the body would
                // take over a quarter of an hour, while steady traffic keeps a limit on idle time
                // from acting.
                client->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{");
                clients.append(client);
            }
        });
        QObject::connect(&drip, &QTimer::timeout, [this] {
            for (QTcpSocket* client : std::as_const(clients))
                client->write(" ");
        });
        drip.start(1000);
    }
    QByteArray url() const { return QStringLiteral("http://127.0.0.1:%1/").arg(server.serverPort()).toUtf8(); }
};

} // namespace

class ServerAddressesTest : public QObject
{
    Q_OBJECT

private slots:
    // Runs before each test function and each row of a table, so a cached place left by one row
    // cannot answer for the next.
    void init() { QSettings().clear(); }

    void endpointHostTable_data();
    void endpointHostTable();
    void publicAddressTable_data();
    void publicAddressTable();

    void twoServersOnOneAddressMakeOneRequest();
    void nonPublicAddressesAreNeverLookedUp_data();
    void nonPublicAddressesAreNeverLookedUp();
    void cacheAge_data();
    void cacheAge();
    void ownPlaceAge_data();
    void ownPlaceAge();
    void atMostFourRequestsInFlight();
    void redirectIsNotFollowed();
    void unusableRepliesAreNeitherCachedNorApplied_data();
    void unusableRepliesAreNeitherCachedNorApplied();
    void replyWithoutCoordinatesSurvivesRestart();
    void cacheIsWrittenInBatchesAndAtTheEnd();
    void resultsOfOneTurnRefreshTheViewsOnce();
    void ownPlaceWithoutCoordinatesIsNotDrawn();
    void oldGenerationAndSignedOutResultsAreIgnored();
    void hostNamesResolveThroughHostsFile();
    void failedRefreshKeepsPlacesComing();
    void placeResultChangesOnlyTheRowsOfItsAddress();
    void lateReplyDuringReloadKeepsTheChoice();
    void serversSharingAnIdKeepTheirOwnAddressesAndPlaces();
    void oversizedReplyIsRefused();
    void tricklingReplyEndsAtTheTimeLimit();
};

void ServerAddressesTest::endpointHostTable_data()
{
    // The rule behind the rows: a scheme and surrounding blanks are dropped, brackets give what is
    // between them, and a port is cut off only behind a single colon with a host before it. Text
    // that does not fit is returned whole instead of being refused.
    QTest::addColumn<QString>("endpoint");
    QTest::addColumn<QString>("host");
    QTest::newRow("name and port") << "vpn.example.com:443" << "vpn.example.com";
    QTest::newRow("udp scheme in capitals, blanks") << "  UDP://vpn.example.com:443 " << "vpn.example.com";
    QTest::newRow("bracketed v6 with port") << "[2001:db8::1]:443" << "2001:db8::1";
    QTest::newRow("bracketed v6 after udp") << "udp://[2a00:1450::5]:51820" << "2a00:1450::5";
    // A bracket form that is empty or not closed gives an empty host, unlike the malformed ports
    // below, which leave the text as it was.
    QTest::newRow("empty brackets") << "[]:443" << "";
    QTest::newRow("unclosed bracket") << "[x" << "";
    QTest::newRow("bracket closed at 1") << "[]" << "";
    // Several colons without brackets mean an IPv6 address, so the last group must not be taken
    // for a port.
    QTest::newRow("bare v6") << "2001:db8::1" << "2001:db8::1";
    QTest::newRow("bare v4") << "1.2.3.4" << "1.2.3.4";
    QTest::newRow("v4 and port") << "1.2.3.4:51820" << "1.2.3.4";
    // A port counts only as a number above zero. With 0, abc or -5 the text after the colon stays
    // part of the host, which then cannot pass as an address.
    QTest::newRow("port 0") << "host:0" << "host:0";
    QTest::newRow("port not a number") << "host:abc" << "host:abc";
    QTest::newRow("negative port") << "host:-5" << "host:-5";
    QTest::newRow("colon first") << ":443" << ":443";
    // Not an IPv6 address, but it has two colons, so the 443 is kept as well.
    QTest::newRow("two colons") << "a:b:443" << "a:b:443";
    QTest::newRow("no port") << "vpn.example.com" << "vpn.example.com";
    QTest::newRow("empty") << "" << "";
}

void ServerAddressesTest::endpointHostTable()
{
    QFETCH(QString, endpoint);
    QFETCH(QString, host);
    QCOMPARE(endpointHost(endpoint), host);
}

void ServerAddressesTest::publicAddressTable_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("isPublic");
    QTest::newRow("plain public") << "1.2.3.4" << true;
    // Every reserved IPv4 range at both of its edges, and its neighbours.
    const struct
    {
        const char* first;
        const char* last;
        const char* before;
        const char* after;
    } ranges[] = {
        {"0.0.0.0", "0.255.255.255", nullptr, "1.0.0.0"},
        {"10.0.0.0", "10.255.255.255", "9.255.255.255", "11.0.0.0"},
        {"100.64.0.0", "100.127.255.255", "100.63.255.255", "100.128.0.0"},
        {"172.16.0.0", "172.31.255.255", "172.15.255.255", "172.32.0.0"},
        {"192.0.0.0", "192.0.0.255", "191.255.255.255", "192.0.1.0"},
        {"192.0.2.0", "192.0.2.255", "192.0.1.255", "192.0.3.0"},
        {"192.168.0.0", "192.168.255.255", "192.167.255.255", "192.169.0.0"},
        {"198.18.0.0", "198.19.255.255", "198.17.255.255", "198.20.0.0"},
        {"198.51.100.0", "198.51.100.255", "198.51.99.255", "198.51.101.0"},
        {"203.0.113.0", "203.0.113.255", "203.0.112.255", "203.0.114.0"},
        {"224.0.0.0", "239.255.255.255", "223.255.255.255", nullptr},
        {"240.0.0.0", "255.255.255.255", nullptr, nullptr},
    };
    for (const auto& range : ranges) {
        // The address is also the row name, so a failure says at once which edge of which range is
        // wrong.
        QTest::addRow("%s", range.first) << QString::fromLatin1(range.first) << false;
        QTest::addRow("%s", range.last) << QString::fromLatin1(range.last) << false;
        if (range.before)
            QTest::addRow("%s", range.before) << QString::fromLatin1(range.before) << true;
        if (range.after)
            QTest::addRow("%s", range.after) << QString::fromLatin1(range.after) << true;
    }
    QTest::newRow("loopback v4") << "127.0.0.1" << false;
    QTest::newRow("loopback v4 end") << "127.255.255.254" << false;
    QTest::newRow("link-local v4") << "169.254.1.1" << false;
    QTest::newRow("public v6") << "2a00:1450:4001::1" << true;
    // The range fc00::/7 covers all addresses that begin with fc or fd. The rows take both halves,
    // the very last address and the neighbours on either side, fbff:... and fe00::, which are
    // outside it.
    QTest::newRow("unique local fc00::") << "fc00::" << false;
    QTest::newRow("unique local fd00::1") << "fd00::1" << false;
    QTest::newRow("unique local end") << "fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff" << false;
    QTest::newRow("below unique local") << "fbff:ffff:ffff:ffff:ffff:ffff:ffff:ffff" << true;
    QTest::newRow("after unique local") << "fe00::" << true;
    QTest::newRow("documentation v6") << "2001:db8::5" << false;
    QTest::newRow("documentation v6 end") << "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff" << false;
    QTest::newRow("after documentation v6") << "2001:db9::" << true;
    QTest::newRow("link-local v6") << "fe80::1" << false;
    QTest::newRow("loopback v6") << "::1" << false;
    QTest::newRow("multicast v6") << "ff02::1" << false;
    // Forms that carry an IPv4 address count by that address.
    QTest::newRow("mapped private") << "::ffff:192.168.1.10" << false;
    QTest::newRow("mapped shared") << "::ffff:100.64.0.1" << false;
    QTest::newRow("mapped loopback") << "::ffff:127.0.0.1" << false;
    QTest::newRow("mapped documentation") << "::ffff:203.0.113.9" << false;
    QTest::newRow("mapped public") << "::ffff:1.2.3.4" << true;
    QTest::newRow("NAT64 private") << "64:ff9b::a00:1" << false;
    QTest::newRow("NAT64 link-local") << "64:ff9b::a9fe:101" << false;
    QTest::newRow("NAT64 public") << "64:ff9b::102:304" << true;
    QTest::newRow("unspecified v6") << "::" << false;
    // The filter takes a bare address and nothing else, so an endpoint has to pass through
    // endpointHost() and, for a name, a lookup before it is asked about.
    QTest::newRow("host name") << "vpn.example.com" << false;
    QTest::newRow("bracketed v6") << "[2a00:1450::1]" << false;
    QTest::newRow("with port") << "1.2.3.4:443" << false;
    QTest::newRow("empty") << "" << false;
}

void ServerAddressesTest::publicAddressTable()
{
    QFETCH(QString, address);
    QFETCH(bool, isPublic);
    QCOMPARE(isPublicServerIp(address), isPublic);
}

void ServerAddressesTest::twoServersOnOneAddressMakeOneRequest()
{
    Rig rig;
    rig.geolocation.answer(QStringLiteral("5.1.1.1"),
                           FakeGeolocation::place(QStringLiteral("NL"), QStringLiteral("Netherlands"),
                                                  QStringLiteral("Haarlem"), 52.38, 4.64));
    rig.geolocation.answer(QStringLiteral("2a05:1::7"),
                           FakeGeolocation::place(QStringLiteral("FR"), QStringLiteral("France"),
                                                  QStringLiteral("Paris"), 48.85, 2.35));
    rig.open();
    rig.resolve({server(QStringLiteral("a"), QStringLiteral("5.1.1.1")),
                 server(QStringLiteral("b"), QStringLiteral("udp://5.1.1.1")),
                 server(QStringLiteral("c"), QStringLiteral("[2A05:1:0::7]"))});

    // Checked without waiting: an address needs no name lookup, so it is in the catalogue as soon
    // as resolve() returns. The place arrives later and is polled for below.
    QCOMPARE(rig.resolvedIp(QStringLiteral("a")), QStringLiteral("5.1.1.1"));
    QCOMPARE(rig.resolvedIp(QStringLiteral("b")), QStringLiteral("5.1.1.1"));
    QCOMPARE(rig.resolvedIp(QStringLiteral("c")), QStringLiteral("2a05:1::7")); // normal form
    QTRY_VERIFY_WITH_TIMEOUT(!rig.geo(QStringLiteral("c")).isEmpty(), patience);
    QTRY_VERIFY_WITH_TIMEOUT(!rig.geo(QStringLiteral("b")).isEmpty(), patience);
    QTRY_VERIFY_WITH_TIMEOUT(rig.lookupsDone(), patience);

    // Servers a and b wait for the same address, so the single answer has to be handed to both of
    // them.
    QCOMPARE(rig.geolocation.requestsFor(QStringLiteral("5.1.1.1")), 1);
    QCOMPARE(rig.geolocation.requestsFor(QStringLiteral("2a05:1::7")), 1);
    // The whole object is compared, so an extra field copied from the reply would fail as well as
    // a missing one.
    const QJsonObject expected{{QStringLiteral("country"), QStringLiteral("Netherlands")},
                               {QStringLiteral("countryCode"), QStringLiteral("NL")},
                               {QStringLiteral("city"), QStringLiteral("Haarlem")},
                               {QStringLiteral("latitude"), 52.38},
                               {QStringLiteral("longitude"), 4.64}};
    QCOMPARE(rig.geo(QStringLiteral("a")), expected);
    QCOMPARE(rig.geo(QStringLiteral("b")), expected);
    QCOMPARE(rig.geo(QStringLiteral("c")).value(QLatin1String("city")).toString(), QStringLiteral("Paris"));

    // Cached for the next round, which asks nobody.
    QTRY_COMPARE_WITH_TIMEOUT(QSettings().value(QStringLiteral("geoIpCache/5.1.1.1/city")).toString(),
                              QStringLiteral("Haarlem"), patience);
    const qint64 checked = QSettings().value(QStringLiteral("geoIpCache/5.1.1.1/checkedAt")).toLongLong();
    // A tolerance of ten minutes: enough for a slow machine, yet it tells milliseconds from
    // seconds and the current time from an old one.
    QVERIFY(qAbs(checked - QDateTime::currentMSecsSinceEpoch()) < 600000);
    QCOMPARE(QSettings().value(QStringLiteral("geoIpCache/5.1.1.1/latitude")).toDouble(), 52.38);
    const int before = rig.geolocation.requestCount();
    rig.resolve({server(QStringLiteral("a"), QStringLiteral("5.1.1.1"))});
    // Asked right after resolve(), before the event loop turns, so a request that was started
    // would still be running. The request count below confirms that none arrived.
    QCOMPARE(rig.probe->runningGeoRequests(), 0);
    QCOMPARE(rig.geo(QStringLiteral("a")), expected);
    QCOMPARE(rig.geolocation.requestCount(), before);
}

void ServerAddressesTest::nonPublicAddressesAreNeverLookedUp_data()
{
    QTest::addColumn<QString>("endpoint");
    QTest::newRow("private v4") << "10.0.0.1";
    QTest::newRow("loopback") << "127.0.0.1";
    QTest::newRow("shared") << "100.64.1.1";
    QTest::newRow("unique local v6") << "[fd00::1]";
    QTest::newRow("link-local v6") << "[fe80::1]";
    QTest::newRow("not a host name") << "bad_host!";
}

void ServerAddressesTest::nonPublicAddressesAreNeverLookedUp()
{
    QFETCH(QString, endpoint);
    Rig rig;
    rig.open();
    // The second server is public and serves as a marker: once its request has been seen and the
    // queue is empty, the first server has had its chance too, and the absence of a request means
    // something.
    rig.resolve({server(QStringLiteral("a"), endpoint), server(QStringLiteral("b"), QStringLiteral("5.1.1.9"))});
    QTRY_COMPARE_WITH_TIMEOUT(rig.geolocation.requestsFor(QStringLiteral("5.1.1.9")), 1, patience);
    QTRY_VERIFY_WITH_TIMEOUT(rig.lookupsDone(), patience);
    QVERIFY(!rig.serverById(QStringLiteral("a")).contains(QLatin1String("resolvedIp")));
    QVERIFY(!rig.serverById(QStringLiteral("a")).contains(QLatin1String("geoLocation")));
    // The bare path is the window asking for its own place as it starts; it is allowed here
    // because the settings hold no own place.
    for (const FakeRequest& request : rig.geolocation.service.requests())
        QVERIFY2(request.path() == QLatin1String("/5.1.1.9") || request.path() == QLatin1String("/"),
                 qPrintable(request.target));
    // The non-public address must not be remembered as waiting for a place either, so the table of
    // addresses holds just the public one.
    QCOMPARE(rig.probe->ipToIds().keys(), QList<QString>{QStringLiteral("5.1.1.9")});
}

void ServerAddressesTest::cacheAge_data()
{
    QTest::addColumn<int>("daysAgo");
    QTest::addColumn<QString>("code");
    QTest::addColumn<bool>("requested");
    QTest::addColumn<bool>("placedFromCache");
    // The columns give the age in days, the stored country code, whether the service is asked, and
    // whether the cached place is shown at once.
    QTest::newRow("today") << 0 << "DE" << false << true;
    QTest::newRow("29 days") << 29 << "DE" << false << true;
    // The age is counted from a moment before the window exists, so it is at least 30 days when
    // the cache is read. A place that old is not shown while the new one is fetched.
    QTest::newRow("30 days") << 30 << "DE" << true << false;
    // An entry without a country code is a remembered lack of an answer: while fresh it stops a
    // new request but gives no place.
    QTest::newRow("fresh without a code") << 3 << "" << false << false;
    QTest::newRow("stale without a code") << 31 << "" << true << false;
}

void ServerAddressesTest::cacheAge()
{
    QFETCH(int, daysAgo);
    QFETCH(QString, code);
    QFETCH(bool, requested);
    QFETCH(bool, placedFromCache);
    writeCache(QStringLiteral("5.2.2.2"), QDateTime::currentDateTimeUtc().addDays(-daysAgo), code);
    Rig rig;
    rig.geolocation.answer(QStringLiteral("5.2.2.2"),
                           FakeGeolocation::place(QStringLiteral("AT"), QStringLiteral("Austria"),
                                                  QStringLiteral("Vienna"), 48.2, 16.37));
    rig.open();
    rig.resolve({server(QStringLiteral("a"), QStringLiteral("5.2.2.2:443"))});
    // Nothing has turned the event loop since resolve(), so a city found here can only come from
    // the cache, even in the rows where a request is already on its way.
    QCOMPARE(rig.geo(QStringLiteral("a")).value(QLatin1String("city")).toString(),
             placedFromCache ? QStringLiteral("Berlin") : QString());
    if (placedFromCache)
        QCOMPARE(rig.geo(QStringLiteral("a")).value(QLatin1String("latitude")).toDouble(), 52.52);
    // Checked before the reply can arrive; afterwards the address would have left the set.
    QCOMPARE(rig.probe->geoInFlight().contains(QStringLiteral("5.2.2.2")), requested);
    if (requested) {
        QTRY_COMPARE_WITH_TIMEOUT(rig.geo(QStringLiteral("a")).value(QLatin1String("city")).toString(),
                                  QStringLiteral("Vienna"), patience);
        QCOMPARE(rig.geolocation.requestsFor(QStringLiteral("5.2.2.2")), 1);
    }
}

void ServerAddressesTest::ownPlaceAge_data()
{
    QTest::addColumn<int>("secondsAgo");
    QTest::addColumn<bool>("requested");
    // One second under a day. Building the window must take less than that second, or the entry
    // reaches the limit of 86400 and is asked for again.
    QTest::newRow("86399 s") << 86399 << false;
    QTest::newRow("86400 s") << 86400 << true;
    // A negative age writes no entry at all, as on a first start.
    QTest::newRow("never") << -1 << true;
}

void ServerAddressesTest::ownPlaceAge()
{
    QFETCH(int, secondsAgo);
    QFETCH(bool, requested);
    if (secondsAgo >= 0) {
        QSettings settings;
        settings.beginGroup(QStringLiteral("myGeoLocation"));
        settings.setValue(QStringLiteral("checkedAt"),
                          QDateTime::currentMSecsSinceEpoch() - qint64(secondsAgo) * 1000);
        // Stored in small letters on purpose: the maps have to show SE, so the code is brought to
        // capitals when it is read.
        settings.setValue(QStringLiteral("countryCode"), QStringLiteral("se"));
        settings.setValue(QStringLiteral("country"), QStringLiteral("Sweden"));
        settings.setValue(QStringLiteral("city"), QStringLiteral("Stockholm"));
        settings.setValue(QStringLiteral("latitude"), 59.33);
        settings.setValue(QStringLiteral("longitude"), 18.07);
    }
    Rig rig;
    rig.geolocation.answerCaller(FakeGeolocation::place(QStringLiteral("PL"), QStringLiteral("Poland"),
                                                        QStringLiteral("Warsaw"), 52.23, 21.01));
    rig.open(); // the window asks once, as it starts
    // The count was taken as the window was built, so a request made later, for instance after
    // sign-in, would not be hidden in it.
    QCOMPARE(rig.requestsAtStart, requested ? 1 : 0);
    if (requested) {
        QTRY_COMPARE_WITH_TIMEOUT(QSettings().value(QStringLiteral("myGeoLocation/city")).toString(),
                                  QStringLiteral("Warsaw"), patience);
        QSettings settings;
        settings.beginGroup(QStringLiteral("myGeoLocation"));
        QCOMPARE(settings.value(QStringLiteral("countryCode")).toString(), QStringLiteral("PL"));
        QCOMPARE(settings.value(QStringLiteral("latitude")).toDouble(), 52.23);
        QCOMPARE(settings.value(QStringLiteral("longitude")).toDouble(), 21.01);
        QVERIFY(qAbs(settings.value(QStringLiteral("checkedAt")).toLongLong() - QDateTime::currentMSecsSinceEpoch())
                < 600000);
        // An empty address stands for the request about the caller. Exactly one shows that signing
        // in did not ask a second time.
        QCOMPARE(rig.geolocation.requestsFor(QString()), 1);
    } else {
        QCOMPARE(rig.geolocation.requestsFor(QString()), 0);
        QCOMPARE(QSettings().value(QStringLiteral("myGeoLocation/city")).toString(), QStringLiteral("Stockholm"));
    }
    // Both maps show the place, its code in capitals.
    for (WorldMap* map : {rig.probe->locationsMap(), rig.probe->signInMap()}) {
        // The map on the sign-in page gets the place as well as the one in the locations view,
        // though the window has already signed in.
        const WorldMapProbe view(map);
        QVERIFY(view.hasUserLocation());
        QCOMPARE(view.userLocation().countryCode, requested ? QStringLiteral("PL") : QStringLiteral("SE"));
        QCOMPARE(view.userLocation().city, requested ? QStringLiteral("Warsaw") : QStringLiteral("Stockholm"));
        QCOMPARE(view.userLocation().coordinates, requested ? QPointF(21.01, 52.23) : QPointF(18.07, 59.33));
    }
}

void ServerAddressesTest::atMostFourRequestsInFlight()
{
    Rig rig;
    // Held replies keep their requests open, so the number in flight stays at the limit until the
    // test releases one.
    for (int i = 1; i <= 6; ++i)
        rig.geolocation.service.enqueue("GET", QStringLiteral("/5.3.0.%1").arg(i), FakeReply::stall());
    rig.open();
    QJsonArray catalogue;
    for (int i = 1; i <= 6; ++i)
        catalogue.append(server(QString::number(i), QStringLiteral("5.3.0.%1").arg(i)));
    rig.resolve(catalogue);
    QTRY_COMPARE_WITH_TIMEOUT(rig.geolocation.service.stalledCount(), 4, patience);
    QCOMPARE(rig.probe->geoInFlight().size(), 4);
    // Addresses 1 to 4 went out in catalogue order, so 5 and 6 wait in that order. The next free
    // slot must go to 5.
    QCOMPARE(rig.probe->geoQueue(), (QQueue<QString>{} << QStringLiteral("5.3.0.5") << QStringLiteral("5.3.0.6")));

    // A failed reply frees a place as well as a good one.
    QVERIFY(rig.geolocation.service.answerStalled(QStringLiteral("/5.3.0.2"), FakeReply::text(500, "down")));
    QTRY_COMPARE_WITH_TIMEOUT(rig.geolocation.requestsFor(QStringLiteral("5.3.0.5")), 1, patience);
    // Four again, made up of 1, 3, 4 and 5: the failed request left and one from the queue took
    // its slot.
    QTRY_COMPARE_WITH_TIMEOUT(rig.geolocation.service.stalledCount(), 4, patience);
    QCOMPARE(rig.probe->geoInFlight().size(), 4);
    // One finished request lets in one new request, not the rest of the queue.
    QCOMPARE(rig.geolocation.requestsFor(QStringLiteral("5.3.0.6")), 0);
    QVERIFY(rig.geolocation.service.answerStalled(
        QStringLiteral("/5.3.0.1"),
        FakeReply::json(200, FakeGeolocation::place(QStringLiteral("NO"), QStringLiteral("Norway"),
                                                    QStringLiteral("Oslo"), 59.9, 10.75))));
    QTRY_COMPARE_WITH_TIMEOUT(rig.geolocation.requestsFor(QStringLiteral("5.3.0.6")), 1, patience);
    QTRY_COMPARE_WITH_TIMEOUT(rig.geo(QStringLiteral("1")).value(QLatin1String("city")).toString(),
                              QStringLiteral("Oslo"), patience);
    QVERIFY(rig.probe->geoQueue().isEmpty());
    QCOMPARE(rig.geolocation.requestsFor(QStringLiteral("5.3.0.2")), 1); // not retried
}

void ServerAddressesTest::redirectIsNotFollowed()
{
    Rig rig;
    rig.geolocation.service.enqueue("GET", QStringLiteral("/5.4.4.4"),
                                    FakeReply::redirect(rig.geolocation.baseUrl().toString() + "5.4.4.5"));
    rig.geolocation.answer(QStringLiteral("5.4.4.5"),
                           FakeGeolocation::place(QStringLiteral("IT"), QStringLiteral("Italy"),
                                                  QStringLiteral("Rome"), 41.9, 12.5));
    rig.open();
    rig.resolve({server(QStringLiteral("a"), QStringLiteral("5.4.4.4"))});
    QTRY_COMPARE_WITH_TIMEOUT(rig.geolocation.requestsFor(QStringLiteral("5.4.4.4")), 1, patience);
    QTRY_VERIFY_WITH_TIMEOUT(rig.lookupsDone(), patience);
    // Waits until the reply itself is finished, so the checks for nothing cached and nothing
    // applied are not made too early.
    QTRY_COMPARE_WITH_TIMEOUT(rig.probe->runningGeoRequests(), 0, patience);
    QCOMPARE(rig.geolocation.requestsFor(QStringLiteral("5.4.4.5")), 0);
    QVERIFY(rig.geo(QStringLiteral("a")).isEmpty());
    QVERIFY(!QSettings().contains(QStringLiteral("geoIpCache/5.4.4.4/checkedAt")));
}

void ServerAddressesTest::unusableRepliesAreNeitherCachedNorApplied_data()
{
    QTest::addColumn<FakeReply>("reply");
    // Each row starts from a reply that would be usable and spoils one thing, so a row fails for
    // the reason its name gives.
    QJsonObject emptyCode = FakeGeolocation::place(QString(), QStringLiteral("Nowhere"), QString(), 1, 2);
    QJsonObject failed = FakeGeolocation::place(QStringLiteral("DE"), QStringLiteral("Germany"), QString(), 1, 2);
    failed.insert(QStringLiteral("success"), false);
    QJsonObject numericCode = emptyCode;
    numericCode.insert(QStringLiteral("country_code"), 49);
    QJsonObject stringSuccess = FakeGeolocation::place(QStringLiteral("DE"), QStringLiteral("Germany"), QString(), 1, 2);
    // The text "true" is not the boolean true; a loose conversion would let it through.
    stringSuccess.insert(QStringLiteral("success"), QStringLiteral("true"));
    QTest::newRow("empty country_code") << FakeReply::json(200, emptyCode);
    QTest::newRow("numeric country_code") << FakeReply::json(200, numericCode);
    QTest::newRow("success false") << FakeReply::json(200, failed);
    QTest::newRow("success as text") << FakeReply::json(200, stringSuccess);
    QTest::newRow("not JSON") << FakeReply::text(200, "<html>busy</html>");
    // The body is a perfectly good place, so only the status code can have it refused.
    QTest::newRow("server error") << FakeReply::json(503, FakeGeolocation::place(QStringLiteral("DE"),
                                                                                  QStringLiteral("Germany"),
                                                                                  QString(), 1, 2));
}

void ServerAddressesTest::unusableRepliesAreNeitherCachedNorApplied()
{
    QFETCH(FakeReply, reply);
    Rig rig;
    rig.geolocation.service.enqueue("GET", QStringLiteral("/5.5.5.5"), reply);
    rig.open();
    rig.resolve({server(QStringLiteral("a"), QStringLiteral("5.5.5.5"))});
    QTRY_COMPARE_WITH_TIMEOUT(rig.geolocation.requestsFor(QStringLiteral("5.5.5.5")), 1, patience);
    QTRY_VERIFY_WITH_TIMEOUT(rig.lookupsDone(), patience);
    // Gives queued work one more turn, so a place applied slightly after the request ended would
    // still be caught.
    QCoreApplication::processEvents();
    QVERIFY(rig.geo(QStringLiteral("a")).isEmpty());
    // A failed place lookup takes nothing else away: the server keeps its address.
    QCOMPARE(rig.resolvedIp(QStringLiteral("a")), QStringLiteral("5.5.5.5"));
    QVERIFY(!QSettings().childGroups().contains(QStringLiteral("geoIpCache")));
    // Not retried in this round.
    rig.window->resolveServerIp(0, QStringLiteral("5.5.5.5"), rig.probe->catalogueGeneration());
    // The same address was just offered again under the current generation. A request would be
    // started at once and be in flight here, so this shows that the failure is remembered.
    QVERIFY(rig.lookupsDone());
}

void ServerAddressesTest::replyWithoutCoordinatesSurvivesRestart()
{
    Rig rig;
    QJsonObject noCoordinates = FakeGeolocation::place(QStringLiteral("NL"), QStringLiteral("Netherlands"),
                                                       QStringLiteral("Delft"), 0, 0);
    // A number written as text and a null: neither is a JSON number, so both count as missing.
    // Reading them with a plain conversion would give 0 and put the server in the sea at (0, 0).
    noCoordinates.insert(QStringLiteral("latitude"), QStringLiteral("52.0"));
    noCoordinates.insert(QStringLiteral("longitude"), QJsonValue::Null);
    rig.geolocation.answer(QStringLiteral("5.6.6.6"), noCoordinates);
    rig.open();
    rig.resolve({server(QStringLiteral("a"), QStringLiteral("5.6.6.6"))});
    QTRY_COMPARE_WITH_TIMEOUT(rig.geo(QStringLiteral("a")).value(QLatin1String("city")).toString(),
                              QStringLiteral("Delft"), patience);
    QVERIFY(!rig.geo(QStringLiteral("a")).value(QLatin1String("latitude")).isDouble());
    QVERIFY(!rig.geo(QStringLiteral("a")).value(QLatin1String("longitude")).isDouble());
    QTRY_COMPARE_WITH_TIMEOUT(QSettings().value(QStringLiteral("geoIpCache/5.6.6.6/city")).toString(),
                              QStringLiteral("Delft"), patience);
    // The keys must be absent from the cache, not stored as 0, because a stored 0 would be taken
    // for a real coordinate after a restart.
    QVERIFY(!QSettings().contains(QStringLiteral("geoIpCache/5.6.6.6/latitude")));
    QVERIFY(!QSettings().contains(QStringLiteral("geoIpCache/5.6.6.6/longitude")));

    // A new window (a restart) takes the place from the cache, still without coordinates.
    rig.open();
    // Counted after the restart and before resolving, so the comparison below covers just what the
    // new window asks.
    const int requests = rig.geolocation.requestsFor(QStringLiteral("5.6.6.6"));
    rig.resolve({server(QStringLiteral("a"), QStringLiteral("5.6.6.6"))});
    const QJsonObject geo = rig.geo(QStringLiteral("a"));
    QCOMPARE(geo.value(QLatin1String("countryCode")).toString(), QStringLiteral("NL"));
    QCOMPARE(geo.value(QLatin1String("city")).toString(), QStringLiteral("Delft"));
    QVERIFY(!geo.contains(QLatin1String("latitude")));
    QVERIFY(!geo.contains(QLatin1String("longitude")));
    QCOMPARE(rig.geolocation.requestsFor(QStringLiteral("5.6.6.6")), requests);
    const ServerLocation place = ServerLocation::fromServer(rig.serverById(QStringLiteral("a")));
    QCOMPARE(place.city, QStringLiteral("Delft"));
    // Without coordinates of its own the place falls back to those of its country, which the next
    // check confirms against the entry for NL.
    QVERIFY(place.coordinates != QPointF(0, 0));
    QCOMPARE(place.coordinates, ServerLocation::fromName(QStringLiteral("NL")).coordinates);
}

void ServerAddressesTest::cacheIsWrittenInBatchesAndAtTheEnd()
{
    Rig rig;
    rig.open();
    QJsonArray catalogue;
    for (int i = 1; i <= 20; ++i)
        catalogue.append(server(QString::number(i), QStringLiteral("5.7.0.%1").arg(i)));
    // The requests are held open, so the answers given by hand below are the only ones to reach
    // the cache.
    rig.geolocation.service.always("GET", QStringLiteral("/5.7.*"), FakeReply::stall());
    rig.resolve(catalogue);
    QCoreApplication::processEvents();
    // The state of the file with the servers resolved but no place known, against which the delay
    // of the writing is measured.
    const QByteArray before = settingsFileText();

    for (int i = 1; i <= 20; ++i)
        rig.window->applyServerGeo(QStringLiteral("5.7.0.%1").arg(i),
                                   FakeGeolocation::place(QStringLiteral("CH"), QStringLiteral("Switzerland"),
                                                          QStringLiteral("Zurich %1").arg(i), 47.37, 8.54),
                                   true);
    // Twenty results have been applied in this turn and the file is untouched; they wait in
    // memory.
    QCOMPARE(settingsFileText(), before);
    QVERIFY(!before.contains("5.7.0."));
    QTest::qWait(300); // many event-loop turns: none writes the file
    QCOMPARE(settingsFileText(), before);
    QTRY_VERIFY_WITH_TIMEOUT(settingsFileText().contains("Zurich 20"), patience);
    // Read once and searched for all twenty: when the last city is in the file the others must be
    // there too, so they were written together and not one after another.
    const QByteArray after = settingsFileText();
    // The line end is part of the search, since "Zurich 1" alone would also be found in "Zurich
    // 10".
    for (int i = 1; i <= 20; ++i)
        QVERIFY(after.contains(QStringLiteral("Zurich %1\n").arg(i).toUtf8()));
    QCOMPARE(rig.geo(QStringLiteral("7")).value(QLatin1String("city")).toString(), QStringLiteral("Zurich 7"));

    // What is still waiting is written when the window ends.
    rig.window->applyServerGeo(QStringLiteral("5.7.0.1"),
                               FakeGeolocation::place(QStringLiteral("CH"), QStringLiteral("Switzerland"),
                                                      QStringLiteral("Basel"), 47.56, 7.59),
                               true);
    QVERIFY(!settingsFileText().contains("Basel"));
    // The probe goes before the window it refers to. Ending the window has to write the waiting
    // entry at once, as its delayed write will not come any more.
    rig.probe.reset();
    rig.window.reset();
    QVERIFY(settingsFileText().contains("Basel"));
}

void ServerAddressesTest::resultsOfOneTurnRefreshTheViewsOnce()
{
    // One day old, so well within the cache age: all twenty places are known without a single
    // request.
    const QDateTime yesterday = QDateTime::currentDateTimeUtc().addDays(-1);
    QJsonArray catalogue;
    for (int i = 1; i <= 20; ++i) {
        writeCache(QStringLiteral("5.11.0.%1").arg(i), yesterday, QStringLiteral("DE"));
        catalogue.append(server(QString::number(i), QStringLiteral("5.11.0.%1:443").arg(i)));
    }
    Rig rig;
    rig.open();
    // Set before the servers have places, so the map has to move to the selection once it can be
    // placed.
    rig.probe->selectedServerId() = QStringLiteral("7");
    QSignalSpy rebuilds(rig.probe->serverTree()->model(), &QAbstractItemModel::modelReset);
    const WorldMapProbe map(rig.probe->locationsMap());
    rig.resolve(catalogue); // 20 addresses and 20 places, all in this turn
    // The catalogue is complete right after the call, while the tree and the map still show the
    // old state. Both views are refreshed later, in one go.
    QCOMPARE(rig.geo(QStringLiteral("20")).value(QLatin1String("city")).toString(), QStringLiteral("Berlin"));
    QCOMPARE(rebuilds.count(), 0);
    QCOMPARE(map.nodeCount(), 0);

    QTRY_COMPARE_WITH_TIMEOUT(map.nodeCount(), 20, patience);
    // One reset for forty changes. A rebuild per result would make a long catalogue slow and the
    // tree flicker.
    QCOMPARE(rebuilds.count(), 1);
    QCOMPARE(map.nodeCity(QStringLiteral("20")), QStringLiteral("Berlin"));
    // Polling ended with the nodes just placed, so the flight to the selected server is still
    // running here.
    QVERIFY(map.flyingTo(QPointF(13.4, 52.52))); // the selection was placed
    QTreeWidgetItem* country = rig.probe->serverTree()->topLevelItem(0);
    QVERIFY(country);
    QCOMPARE(country->text(0), QStringLiteral("Germany"));
    QCOMPARE(country->childCount(), 20);
    QCOMPARE(country->child(0)->text(0), QStringLiteral("5.11.0.1"));
    // One more turn of the event loop, to catch a second rebuild that was merely queued.
    QCoreApplication::processEvents();
    QCOMPARE(rebuilds.count(), 1);
}

void ServerAddressesTest::ownPlaceWithoutCoordinatesIsNotDrawn()
{
    Rig rig;
    QJsonObject noCoordinates = FakeGeolocation::place(QStringLiteral("PT"), QStringLiteral("Portugal"),
                                                       QStringLiteral("Lisbon"), 0, 0);
    // One coordinate is missing and the other is text, so the two ways of having no number are
    // both covered.
    noCoordinates.remove(QStringLiteral("latitude"));
    noCoordinates.insert(QStringLiteral("longitude"), QStringLiteral("-9.1"));
    rig.geolocation.answerCaller(noCoordinates);
    rig.open();
    // The city in the settings marks that the answer was handled; only then do the missing
    // coordinates and the empty maps prove anything.
    QTRY_COMPARE_WITH_TIMEOUT(QSettings().value(QStringLiteral("myGeoLocation/city")).toString(),
                              QStringLiteral("Lisbon"), patience);
    QVERIFY(!QSettings().contains(QStringLiteral("myGeoLocation/latitude")));
    QVERIFY(!QSettings().contains(QStringLiteral("myGeoLocation/longitude")));
    QVERIFY(!WorldMapProbe(rig.probe->locationsMap()).hasUserLocation());
    QVERIFY(!WorldMapProbe(rig.probe->signInMap()).hasUserLocation());
    rig.open(); // from the cache after a restart: still not drawn at (0, 0)
    // Still the one request of the first window: the second took the place from the settings,
    // although it lacks coordinates.
    QCOMPARE(rig.geolocation.requestsFor(QString()), 1);
    QVERIFY(!WorldMapProbe(rig.probe->locationsMap()).hasUserLocation());
}

void ServerAddressesTest::oldGenerationAndSignedOutResultsAreIgnored()
{
    Rig rig;
    rig.open();
    // The catalogue is set without resolving it, so the calls below are the only results that
    // arrive.
    rig.probe->servers() = {server(QStringLiteral("a"), QStringLiteral("5.8.8.8"))};
    const quint64 generation = rig.probe->catalogueGeneration();
    // Differs from the generation in force, as a lookup started for another catalogue would;
    // position 0 might then mean a different server, so nothing may be written.
    rig.window->resolveServerIp(0, QStringLiteral("5.8.8.8"), generation + 1);
    QVERIFY(rig.resolvedIp(QStringLiteral("a")).isEmpty());
    QVERIFY(rig.probe->ipToIds().isEmpty());
    // The generation is right this time, so it is the private address that stops it. The filter
    // therefore also applies to results, not just to endpoints.
    rig.window->resolveServerIp(0, QStringLiteral("10.8.8.8"), generation);
    QVERIFY(rig.resolvedIp(QStringLiteral("a")).isEmpty());
    // Signing out comes last because the first two cases need a live session. The call after it
    // uses a public address and the valid generation, so just the missing session can stop it.
    rig.probe->session().clear();
    rig.window->resolveServerIp(0, QStringLiteral("5.8.8.8"), generation);
    QVERIFY(rig.resolvedIp(QStringLiteral("a")).isEmpty());
    QVERIFY(rig.lookupsDone());
    QCOMPARE(rig.geolocation.requestsFor(QStringLiteral("5.8.8.8")), 0);
}

void ServerAddressesTest::hostNamesResolveThroughHostsFile()
{
    if (!PrivateNetwork::inside()) {
        // Noted before QSKIP, which leaves the function; main() passes the test result through the
        // same helper.
        RootTests::noteSkip();
        QSKIP("name lookups need a private hosts file (root only)");
    }
    // The names exist nowhere but in this file: one leads to a public address, one to a private
    // and one to a loopback address. The fifth name used below is left out, so its lookup fails.
    QVERIFY(PrivateNetwork::setHosts("5.9.9.9 public.dwex.test\n"
                                     "10.9.9.9 private.dwex.test\n"
                                     "127.0.0.9 loop.dwex.test\n"));
    Rig rig;
    rig.geolocation.answer(QStringLiteral("5.9.9.9"),
                           FakeGeolocation::place(QStringLiteral("FI"), QStringLiteral("Finland"),
                                                  QStringLiteral("Helsinki"), 60.17, 24.94));
    rig.open();
    // Servers a and b share a name but differ in scheme and port, so their two endpoints end at
    // one address and one request.
    rig.resolve({server(QStringLiteral("a"), QStringLiteral("public.dwex.test:443")),
                 server(QStringLiteral("b"), QStringLiteral("udp://public.dwex.test:51820")),
                 server(QStringLiteral("c"), QStringLiteral("private.dwex.test:443")),
                 server(QStringLiteral("d"), QStringLiteral("loop.dwex.test:443")),
                 server(QStringLiteral("e"), QStringLiteral("missing.dwex.test:443"))});
    QTRY_COMPARE_WITH_TIMEOUT(rig.geo(QStringLiteral("a")).value(QLatin1String("city")).toString(),
                              QStringLiteral("Helsinki"), patience);
    QTRY_COMPARE_WITH_TIMEOUT(rig.geo(QStringLiteral("b")).value(QLatin1String("city")).toString(),
                              QStringLiteral("Helsinki"), patience);
    QCOMPARE(rig.resolvedIp(QStringLiteral("a")), QStringLiteral("5.9.9.9"));
    QCOMPARE(rig.geolocation.requestsFor(QStringLiteral("5.9.9.9")), 1);
    // The other names were looked up alongside; none is placed.
    for (const char* id : {"c", "d", "e"}) {
        // Private, loopback and unknown names end alike: no address and no place in the catalogue.
        QVERIFY(rig.resolvedIp(QLatin1String(id)).isEmpty());
        QVERIFY(rig.geo(QLatin1String(id)).isEmpty());
    }
    QCOMPARE(rig.probe->ipToIds().keys(), QList<QString>{QStringLiteral("5.9.9.9")});
}

// A host name still being looked up when a refresh starts: the refresh
// fails, and the answer still gives the server of the catalogue in force its
// address and place.
void ServerAddressesTest::failedRefreshKeepsPlacesComing()
{
    if (!PrivateNetwork::inside()) {
        RootTests::noteSkip();
        QSKIP("holding a name lookup needs a private network and name server (root only)");
    }
    // Listening before the resolver file points to it, so that no query goes to a closed port.
    FakeNameServer names;
    QVERIFY(names.listening());
    const QByteArray resolver = PrivateNetwork::privateResolverFile();
    QVERIFY(!resolver.isEmpty());
    const auto writeResolver = [](const QByteArray& text) {
        QFile file(QStringLiteral("/etc/resolv.conf"));
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
    };
    // Set up before the first write, so the old text comes back on each way out, including a
    // failed check. The window is declared later and is therefore gone by then, while the name
    // server still runs.
    const auto restore = qScopeGuard([&] { writeResolver(resolver); });
    // One attempt of 30 seconds is longer than the patience of the checks, so the system resolver
    // does not give the held query up while the test is still waiting.
    QVERIFY(writeResolver("nameserver 127.0.0.1\noptions timeout:30 attempts:1\n"));

    Rig rig;
    rig.geolocation.answer(QStringLiteral("5.9.9.10"),
                           FakeGeolocation::place(QStringLiteral("FI"), QStringLiteral("Finland"),
                                                  QStringLiteral("Helsinki"), 60.17, 24.94));
    // Queued ahead of the empty catalogue the fixture serves, so the window's own first load
    // brings this one server.
    rig.service.enqueue("GET", QStringLiteral("/servers"),
                        FakeReply::json(200, QJsonObject{{QStringLiteral("data"),
                                                          QJsonArray{server(QStringLiteral("a"),
                                                                            QStringLiteral("held.dwex.test:443"))}}}));
    rig.open();
    QCOMPARE(rig.probe->servers().size(), 1);
    // At least one, because a resolver may ask for IPv4 and IPv6 addresses separately.
    QTRY_VERIFY_WITH_TIMEOUT(names.heldCount(QStringLiteral("held.dwex.test")) >= 1, patience);

    rig.service.enqueue("GET", QStringLiteral("/servers"), FakeReply::error(500, QStringLiteral("unavailable")));
    rig.window->loadServers(1, 0);
    QTRY_VERIFY_WITH_TIMEOUT(!rig.probe->serverRefreshButton()->isRefreshing(), patience);
    // The reload has really failed at this point, while the name is still held. The old catalogue
    // stays in force, and so does its generation, or the answer below would be dropped as
    // outdated.
    QCOMPARE(rig.probe->locationCount()->text(), QStringLiteral("Error"));

    names.answer(QStringLiteral("held.dwex.test"), QHostAddress(QStringLiteral("5.9.9.10")));
    QTRY_COMPARE_WITH_TIMEOUT(rig.geo(QStringLiteral("a")).value(QLatin1String("city")).toString(),
                              QStringLiteral("Helsinki"), patience);
    QCOMPARE(rig.resolvedIp(QStringLiteral("a")), QStringLiteral("5.9.9.10"));
    // Selecting after the answer shows that the labels are filled from the updated catalogue
    // entry: country as title, address below it, city in the hint.
    rig.window->selectServer(QStringLiteral("a"));
    QCOMPARE(rig.probe->connectionTitle()->text(), QStringLiteral("Finland"));
    QCOMPARE(rig.probe->connectionSubtitle()->text(), QStringLiteral("5.9.9.10"));
    QCOMPARE(rig.probe->connectionHint()->text(), QStringLiteral("Helsinki \u00b7 approximate location"));
}

void ServerAddressesTest::placeResultChangesOnlyTheRowsOfItsAddress()
{
    Rig rig;
    // Held until the tree has been built without this place, so its arrival is a separate, later
    // change.
    rig.geolocation.service.enqueue("GET", QStringLiteral("/5.13.0.3"), FakeReply::stall());
    rig.open();
    QJsonArray catalogue;
    for (int i = 1; i <= 12; ++i)
        catalogue.append(server(QString::number(i), QStringLiteral("5.13.0.%1:443").arg(i)));
    // Same address, other port: this server and the next have to move together with server 3 when
    // the answer comes.
    catalogue.append(server(QStringLiteral("3b"), QStringLiteral("5.13.0.3:444")));
    catalogue.append(QJsonObject{{QStringLiteral("id"), QStringLiteral("berlin")},
                                 {QStringLiteral("name"), QStringLiteral("Berlin 1")},
                                 {QStringLiteral("endpoint"), QStringLiteral("5.13.0.3:445")}});
    rig.resolve(catalogue);
    ServerTree* tree = rig.probe->serverTree();
    // The entry named Berlin 1 stands under Germany before any reply about its address, and the
    // other thirteen servers share the second group.
    QTRY_COMPARE_WITH_TIMEOUT(tree->topLevelItemCount(), 2, patience);
    QCOMPARE(tree->topLevelItem(0)->text(0), QStringLiteral("Germany"));
    QTRY_COMPARE_WITH_TIMEOUT(rig.geolocation.service.stalledCount(), 1, patience);
    rig.window->selectServer(QStringLiteral("3"));
    // A filter that the coming country matches. The new rows are added while it is active, so they
    // have to pass through it.
    rig.probe->searchEdit()->setText(QStringLiteral("fin"));
    QCOMPARE(rig.probe->connectionTitle()->text(), QStringLiteral("5.13.0.3"));
    // Both spies start after the first build, so they count what the single answer causes and
    // nothing else.
    QSignalSpy resets(tree->model(), &QAbstractItemModel::modelReset);
    QSignalSpy inserted(tree->model(), &QAbstractItemModel::rowsInserted);

    // The three servers of the address move to Finland; Germany, left
    // empty, goes.
    QVERIFY(rig.geolocation.service.answerStalled(
        QStringLiteral("/5.13.0.3"),
        FakeReply::json(200, FakeGeolocation::place(QStringLiteral("FI"), QStringLiteral("Finland"),
                                                    QStringLiteral("Espoo"), 60.2, 24.66))));
    QTRY_COMPARE_WITH_TIMEOUT(tree->topLevelItem(0)->text(0), QStringLiteral("Finland"), patience);
    QCoreApplication::processEvents();
    QCOMPARE(resets.count(), 0);
    QCOMPARE(inserted.count(), 4); // the country row and the three server rows
    QCOMPARE(tree->topLevelItemCount(), 2);
    const QTreeWidgetItem* finland = tree->topLevelItem(0);
    QCOMPARE(finland->text(0), QStringLiteral("Finland"));
    QCOMPARE(finland->childCount(), 3);
    QVERIFY(!finland->isHidden()); // the filter ran over it
    QCOMPARE(tree->currentItem()->data(0, ServerIdRole).toString(), QStringLiteral("3"));
    QCOMPARE(rig.probe->connectionTitle()->text(), QStringLiteral("Finland"));
    QCOMPARE(rig.probe->connectionHint()->text(), QStringLiteral("Espoo \u00b7 approximate location"));
    QCOMPARE(rig.probe->locationCount()->text(), QStringLiteral("2"));
    // Thirteen unplaced servers less 3 and 3b leave eleven; the Berlin entry came out of Germany
    // instead.
    QCOMPARE(tree->topLevelItem(1)->childCount(), 11);
    const WorldMapProbe map(rig.probe->locationsMap());
    QCOMPARE(map.nodeCity(QStringLiteral("3b")), QStringLiteral("Espoo"));

    // The same tree as a whole rebuild gives.
    const QStringList updated = treeText(tree);
    // The partial update is held against a full rebuild from the same catalogue, which guards
    // against the two ways of building the tree drifting apart in order, texts or state.
    rig.window->rebuildServerTree();
    QCOMPARE(updated, treeText(tree));
}

// A late answer while a reload waits for its second page places the server
// of the catalogue in force and keeps the choice; the completed load shows
// the chosen server still chosen and the place from the cache.
void ServerAddressesTest::lateReplyDuringReloadKeepsTheChoice()
{
    Rig rig;
    QJsonArray catalogue;
    for (int i = 0; i < 25; ++i) {
        QJsonObject entry = server(QStringLiteral("s%1").arg(i), QStringLiteral("5.12.0.%1:443").arg(i + 1));
        // The pages hold 20 entries, so s0 to s19 in Germany fill the first page and s20 to s24 in
        // Sweden the second. The chosen s22 thus lies on the page that will be held back.
        entry.insert(QStringLiteral("countryCode"), i < 20 ? QStringLiteral("DE") : QStringLiteral("SE"));
        catalogue.append(entry);
    }
    rig.service.servePages(QStringLiteral("/servers"), catalogue);
    rig.geolocation.service.enqueue("GET", QStringLiteral("/5.12.0.1"), FakeReply::stall());
    rig.open();
    QCOMPARE(rig.probe->servers().size(), 25);
    rig.window->selectServer(QStringLiteral("s22"));
    QCOMPARE(rig.probe->connectionTitle()->text(), QStringLiteral("Sweden"));
    QTRY_COMPARE_WITH_TIMEOUT(rig.geolocation.service.stalledCount(), 1, patience);

    // The reload gets its first page as usual and then hangs on the second, so the window is
    // caught between two catalogues.
    rig.service.enqueue("GET", QStringLiteral("/servers?page=2&limit=20"), FakeReply::stall());
    rig.window->loadServers(1, 0);
    QTRY_COMPARE_WITH_TIMEOUT(rig.service.stalledCount(), 1, patience);
    // Still all 25: a half-loaded catalogue is not put in place, as s22 would be missing from it
    // and the choice would be lost.
    QCOMPARE(rig.probe->servers().size(), 25);
    QVERIFY(rig.geolocation.service.answerStalled(
        QStringLiteral("/5.12.0.1"),
        FakeReply::json(200, FakeGeolocation::place(QStringLiteral("AT"), QStringLiteral("Austria"),
                                                    QStringLiteral("Graz"), 47.07, 15.44))));
    QTRY_VERIFY_WITH_TIMEOUT(rig.probe->geoInFlight().isEmpty(), patience);
    QCoreApplication::processEvents();
    QCOMPARE(rig.probe->selectedServerId(), QStringLiteral("s22"));
    QCOMPARE(rig.probe->connectionTitle()->text(), QStringLiteral("Sweden"));
    // The late answer moves s0 to Austria in the old catalogue, which is seen in the tree before
    // the reload completes.
    QTRY_COMPARE_WITH_TIMEOUT(rig.probe->serverTree()->topLevelItem(0)->text(0), QStringLiteral("Austria"), patience);
    QCOMPARE(rig.probe->serverTree()->currentItem()->data(0, ServerIdRole).toString(), QStringLiteral("s22"));

    QJsonArray secondPage;
    for (int i = 20; i < 25; ++i)
        secondPage.append(catalogue.at(i));
    // The held request is found by its path without the query part. Its reply has just the five
    // entries that belong on the second page.
    QVERIFY(rig.service.answerStalled(QStringLiteral("/servers"),
                                      FakeReply::json(200, QJsonObject{{QStringLiteral("data"), secondPage}})));
    QTRY_VERIFY_WITH_TIMEOUT(!rig.probe->serverRefreshButton()->isRefreshing(), patience);
    QCOMPARE(rig.probe->selectedServerId(), QStringLiteral("s22"));
    QCOMPARE(rig.probe->connectionTitle()->text(), QStringLiteral("Sweden"));
    // The new catalogue rebuilds the rows, so the current row must be found again by its id.
    QCOMPARE(rig.probe->serverTree()->currentItem()->data(0, ServerIdRole).toString(), QStringLiteral("s22"));
    // The late answer was kept, and the completed load placed its server.
    QTRY_COMPARE_WITH_TIMEOUT(rig.geo(QStringLiteral("s0")).value(QLatin1String("city")).toString(),
                              QStringLiteral("Graz"), patience);
}

// Two entries of one id on two addresses: each keeps its own name, address
// and place in the catalogue, the tree and on the map; a selection shows the
// first.
void ServerAddressesTest::serversSharingAnIdKeepTheirOwnAddressesAndPlaces()
{
    Rig rig;
    // The first entry is held and the second answered, so the answers come in the opposite order
    // to the catalogue. An update that took the first entry with the id would put Malmo on Alpha.
    rig.geolocation.service.enqueue("GET", QStringLiteral("/5.16.0.1"), FakeReply::stall());
    rig.geolocation.answer(QStringLiteral("5.16.0.2"),
                           FakeGeolocation::place(QStringLiteral("SE"), QStringLiteral("Sweden"),
                                                  QStringLiteral("Malmo"), 55.6, 13.0));
    rig.open();
    QJsonObject alpha = server(QStringLiteral("dup"), QStringLiteral("5.16.0.1:443"));
    alpha.insert(QStringLiteral("name"), QStringLiteral("Alpha"));
    QJsonObject bravo = server(QStringLiteral("dup"), QStringLiteral("5.16.0.2:443"));
    bravo.insert(QStringLiteral("name"), QStringLiteral("Bravo"));
    QJsonArray catalogue{alpha, bravo};
    for (int i = 3; i <= 6; ++i) // enough others that one place changes only its own nodes and rows
        catalogue.append(server(QString::number(i), QStringLiteral("5.16.0.%1:443").arg(i)));
    rig.resolve(catalogue);
    const WorldMapProbe map(rig.probe->locationsMap());
    // Checked by position, since the id is the same for both nodes. Bravo is placed while Alpha
    // still waits.
    QTRY_COMPARE_WITH_TIMEOUT(map.node(1), QStringLiteral("Bravo@5.16.0.2:443 Malmo"), patience);
    QTRY_COMPARE_WITH_TIMEOUT(rig.geolocation.service.stalledCount(), 1, patience);
    QVERIFY(rig.geolocation.service.answerStalled(
        QStringLiteral("/5.16.0.1"),
        FakeReply::json(200, FakeGeolocation::place(QStringLiteral("NL"), QStringLiteral("Netherlands"),
                                                    QStringLiteral("Haarlem"), 52.38, 4.64))));
    QTRY_COMPARE_WITH_TIMEOUT(map.node(0), QStringLiteral("Alpha@5.16.0.1:443 Haarlem"), patience);
    // The second answer must leave the other entry's node alone.
    QCOMPARE(map.node(1), QStringLiteral("Bravo@5.16.0.2:443 Malmo"));

    const ServerCatalogue& servers = rig.probe->servers();
    // One id leads to both positions, in catalogue order, and the first of them is what a
    // selection shows.
    QCOMPARE(servers.positions(QStringLiteral("dup")), (QList<qsizetype>{0, 1}));
    QCOMPARE(servers.record(0).name, QStringLiteral("Alpha"));
    QCOMPARE(servers.record(0).address, QStringLiteral("5.16.0.1"));
    QCOMPARE(servers.record(0).location.city, QStringLiteral("Haarlem"));
    QCOMPARE(servers.record(1).name, QStringLiteral("Bravo"));
    QCOMPARE(servers.record(1).address, QStringLiteral("5.16.0.2"));
    QCOMPARE(servers.record(1).location.city, QStringLiteral("Malmo"));

    QStringList rows;
    for (const QTreeWidgetItem* row : rig.probe->serverTree()->serverRows(QStringLiteral("dup")))
        rows.append(row->parent()->text(0) + QLatin1Char(' ') + row->text(0));
    // Sorted, so the check does not depend on the order in which the tree returns its rows.
    rows.sort();
    QCOMPARE(rows, (QStringList{QStringLiteral("Netherlands 5.16.0.1"), QStringLiteral("Sweden 5.16.0.2")}));

    rig.window->selectServer(QStringLiteral("dup"));
    QCOMPARE(rig.probe->connectionTitle()->text(), QStringLiteral("Netherlands"));
    QCOMPARE(rig.probe->connectionSubtitle()->text(), QStringLiteral("5.16.0.1"));
}

void ServerAddressesTest::oversizedReplyIsRefused()
{
    Rig rig;
    QJsonObject padded = FakeGeolocation::place(QStringLiteral("NO"), QStringLiteral("Norway"),
                                                QStringLiteral("Bergen"), 60.39, 5.32);
    // Adds 70 * 1024 = 71680 characters to a reply that is otherwise a usable place, so its size
    // is the only ground for refusing it.
    padded.insert(QStringLiteral("padding"), QString(70 * 1024, QLatin1Char('x')));
    rig.geolocation.answer(QStringLiteral("5.14.0.1"), padded);
    // A second server with a normal answer shows that the refusal concerns one reply and does not
    // hold up the others.
    rig.geolocation.answer(QStringLiteral("5.14.0.2"),
                           FakeGeolocation::place(QStringLiteral("NO"), QStringLiteral("Norway"),
                                                  QStringLiteral("Oslo"), 59.9, 10.75));
    rig.open();
    rig.resolve({server(QStringLiteral("big"), QStringLiteral("5.14.0.1")),
                 server(QStringLiteral("small"), QStringLiteral("5.14.0.2"))});
    QTRY_VERIFY_WITH_TIMEOUT(rig.lookupsDone(), patience);
    QTRY_COMPARE_WITH_TIMEOUT(rig.geo(QStringLiteral("small")).value(QLatin1String("city")).toString(),
                              QStringLiteral("Oslo"), patience);
    QVERIFY(rig.geo(QStringLiteral("big")).isEmpty());
}

void ServerAddressesTest::tricklingReplyEndsAtTheTimeLimit()
{
    Rig rig;
    TricklingService trickling;
    rig.open();
    const QByteArray fake = qgetenv("DWEX_TEST_GEOLOCATION_URL");
    // Place requests start inside resolve(), so the address of the service has to be changed
    // before it and can be put back straight after. The window's own-place request was already
    // made in open() and went to the usual fake.
    qputenv("DWEX_TEST_GEOLOCATION_URL", trickling.url());
    rig.resolve({server(QStringLiteral("a"), QStringLiteral("5.15.0.1"))});
    qputenv("DWEX_TEST_GEOLOCATION_URL", fake);
    // The connection is awaited before the clock starts, so the time measured is slightly shorter
    // than the life of the request.
    QTRY_COMPARE_WITH_TIMEOUT(trickling.clients.size(), 1, patience);
    QElapsedTimer clock;
    clock.start();
    // Bytes keep coming, yet the 8 s limit ends the request and frees its slot.
    QTRY_VERIFY_WITH_TIMEOUT(rig.lookupsDone(), 12000);
    // A lower bound as well: a request that failed at once would also leave nothing in flight. Six
    // seconds leaves room for the late start of the clock before the limit of eight.
    QVERIFY(clock.elapsed() > 6000);
    QVERIFY(rig.geo(QStringLiteral("a")).isEmpty());
}

int main(int argc, char** argv)
{
    // Comes before the application object, so whatever Qt starts or opens already belongs to the
    // private network where one is available.
    PrivateNetwork::enter();
    QApplication app(argc, argv);
    // The two names decide which file QSettings() opens. They must stay different from those of
    // the real program, because init() clears that file before each test.
    app.setOrganizationName(QStringLiteral("DwexVPNTests"));
    app.setApplicationName(QStringLiteral("serveraddresses"));
    ServerAddressesTest test;
    // The main function is written out instead of using QTEST_MAIN so that it can enter the
    // network first and turn the result into the exit code through the shared helper.
    return RootTests::exitCode(QTest::qExec(&test, argc, argv));
}

#include "serveraddresses_test.moc"
