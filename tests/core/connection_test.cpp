// Share-link parsing of Models::Connection and the xray documents of VLESS
// connections.

#include "connectionfixtures.h"
#include "models.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

using ConnectionFixtures::changed;
using ConnectionFixtures::hostOfLength;

namespace {

// Both base links are const. The tests derive their variants from them with changed(), so each
// variant starts from the same accepted link and differs only in the piece that was replaced.
const QString &xhttpBase = ConnectionFixtures::xhttpLink;
const QString &realityBase = ConnectionFixtures::realityLink;
// The pbk value of realityBase, repeated here because the key rows find it in the link by its
// text. If the fixture link gets another key, this constant must change with it. It has 43
// base64url characters, which carry 32 bytes, and one "-", which the plus and slash rows replace.
const QString realityKey = QStringLiteral("DhsoNUJPXGl2g5CdqrfE0d7r-AUSHyw5RlNgbXqHlKE");

// Wraps the link in the smallest object that Connection::parse() reads, one with "uri" alone. A
// refused link comes back as an empty optional, so callers check the result before they read a
// member.
std::optional<Models::Connection> parseLink(const QString &link)
{
    return Models::Connection::parse(QJsonObject{{QStringLiteral("uri"), link}});
}

QJsonObject parsedJson(const QByteArray &document)
{
    QJsonParseError error;
    const QJsonDocument parsed = QJsonDocument::fromJson(document, &error);
    // A document that does not parse, or whose top level is not an object, is printed and then
    // returned as an empty object. The comparison in the calling test then fails with the text
    // already in the log.
    if (error.error != QJsonParseError::NoError || !parsed.isObject())
        qWarning("not a JSON object: %s", document.constData());
    return parsed.object();
}

// For literals written in this file. Nothing is reported when the text is malformed: the caller
// just gets an empty object, so check the literal first when a comparison fails on every member.
QJsonObject jsonText(const char *text)
{
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

// The frame every xray document shares, with "%OUTBOUND%" standing for the
// connection's own outbound ("\/" keeps moc from reading "//" as a comment).
const char *const xrayFrame = R"({
  "log": {"loglevel": "warning", "access": "none"},
  "dns": {"tag": "dns-query", "servers": ["https:\/\/1.1.1.1\/dns-query"]},
  "routing": {"domainStrategy": "AsIs", "rules": [
    {"type": "field", "inboundTag": ["dns-query"], "outboundTag": "proxy"},
    {"type": "field", "inboundTag": ["tun-in"], "port": "53", "outboundTag": "dns-out"}]},
  "inbounds": [
    {"tag": "tun-in", "protocol": "tun", "settings": {
      "name": "DwexVPN", "mtu": 1400, "gateway": ["172.29.255.1/30", "fdfe:dcba:9876::1/126"],
      "dns": ["1.1.1.1", "1.0.0.1"], "autoSystemRoutingTable": ["0.0.0.0/0", "::/0"],
      "autoOutboundsInterface": "auto", "autoSystemDnsToGateway": true}},
    {"tag": "probe", "listen": "127.0.0.1", "port": 20555, "protocol": "socks",
     "settings": {"auth": "password", "accounts": [{"user": "dwexvpn", "pass": "secret-pass"}], "udp": true}}],
  "outbounds": ["%OUTBOUND%", {"tag": "dns-out", "protocol": "dns"}]
})";

QJsonObject expectedXray(const QJsonObject &outbound)
{
    QJsonObject frame = jsonText(xrayFrame);
    // toArray() returns a copy, so changing the element does not touch the frame; the array has to
    // be inserted again. Index 0 is the "%OUTBOUND%" placeholder, and "dns-out" stays behind it at
    // index 1.
    QJsonArray outbounds = frame.value(QStringLiteral("outbounds")).toArray();
    outbounds[0] = outbound;
    frame.insert(QStringLiteral("outbounds"), outbounds);
    return frame;
}

} // namespace

// Qt Test runs each private slot as a test. A slot with the suffix _data is not a test itself: it
// fills the table for the slot of the same name, which then runs once for each row. A new table
// therefore needs both slots, with matching names.
class ConnectionTest : public QObject
{
    Q_OBJECT

private slots:
    void defaultsOfANewConnection();
    void xhttpLinkFillsItsMembers();
    void realityLinkFillsItsMembers();
    void connectionObjectWithoutTextUri_data();
    void connectionObjectWithoutTextUri();
    void shareLinkRules_data();
    void shareLinkRules();
    void endpointForms_data();
    void endpointForms();
    void managedPrefixSkipsShareLinkRules();
    void moveKeepsEveryMember();
    void xhttpDocument();
    void xhttpDocumentWithoutTun();
    void xrayFrameKeepsOutboundFirst();
    void realityConfigIsLeftToTheTunnel();
};

void ConnectionTest::defaultsOfANewConnection()
{
    const Models::Connection connection;
    QCOMPARE(connection.network, QStringLiteral("tcp"));
    QCOMPARE(connection.protocol, QStringLiteral("vless"));
    // Port 0 is a value no share link can give, since the "port 0" row is refused, so it marks a
    // connection that was not filled by parsing.
    QCOMPARE(connection.port, 0);
    QVERIFY(connection.uri.isEmpty() && connection.endpoint.isEmpty() && connection.managed.isEmpty());
}

void ConnectionTest::xhttpLinkFillsItsMembers()
{
    // The fragment stays in uri exactly as written, "%20" included, and must not leak into the
    // path or any other member.
    const QString link = xhttpBase + QStringLiteral("#Home%20server");
    const auto connection = parseLink(link);
    QVERIFY(connection);
    QCOMPARE(connection->uri, link);
    QCOMPARE(connection->endpoint, QStringLiteral("vpn.example.com:443"));
    QCOMPARE(connection->address, QStringLiteral("vpn.example.com"));
    QCOMPARE(connection->port, 443);
    QCOMPARE(connection->userId, QStringLiteral("3f1c2d4e-5a6b-4c7d-8e9f-0a1b2c3d4e5f"));
    QCOMPARE(connection->serverName, QStringLiteral("cdn.example.com"));
    QCOMPARE(connection->fingerprint, QStringLiteral("chrome"));
    QCOMPARE(connection->network, QStringLiteral("xhttp"));
    QCOMPARE(connection->path, QStringLiteral("/api/v1_x-y"));
    QCOMPARE(connection->mode, QStringLiteral("auto"));
    QCOMPARE(connection->protocol, QStringLiteral("vless"));
    // Key, short id and flow belong to the REALITY form. They stay empty here, so code that reads
    // them must not expect a value for an XHTTP connection.
    QVERIFY(connection->publicKey.isEmpty());
    QVERIFY(connection->shortId.isEmpty());
    QVERIFY(connection->flow.isEmpty());
    QVERIFY(connection->managed.isEmpty());
}

void ConnectionTest::realityLinkFillsItsMembers()
{
    const auto connection = parseLink(realityBase);
    QVERIFY(connection);
    QCOMPARE(connection->uri, realityBase);
    QCOMPARE(connection->endpoint, QStringLiteral("203.0.113.7:8443"));
    QCOMPARE(connection->address, QStringLiteral("203.0.113.7"));
    QCOMPARE(connection->port, 8443);
    // The id mixes upper and lower case on purpose: it has to come out as written, not folded to
    // one case.
    QCOMPARE(connection->userId, QStringLiteral("0A1B2C3D-4E5F-4a6b-8c7d-9e0f1a2b3c4d"));
    QCOMPARE(connection->serverName, QStringLiteral("www.example.org"));
    QCOMPARE(connection->publicKey, realityKey);
    QCOMPARE(connection->shortId, QStringLiteral("0123abcd"));
    QCOMPARE(connection->fingerprint, QStringLiteral("firefox"));
    QCOMPARE(connection->flow, QStringLiteral("xtls-rprx-vision"));
    QCOMPARE(connection->network, QStringLiteral("tcp"));
    QCOMPARE(connection->protocol, QStringLiteral("vless"));
    // The reverse of the XHTTP test: path and mode have no value in a REALITY connection.
    QVERIFY(connection->path.isEmpty());
    QVERIFY(connection->mode.isEmpty());
    QVERIFY(connection->managed.isEmpty());
}

void ConnectionTest::connectionObjectWithoutTextUri_data()
{
    // Each row fails for a different reason: the member is absent, it has the wrong type twice, or
    // it is text with nothing in it. The array row holds a valid link, which shows that parse()
    // does not look inside a container.
    QTest::addColumn<QJsonObject>("object");
    QTest::newRow("no uri") << QJsonObject{{QStringLiteral("link"), xhttpBase}};
    QTest::newRow("number") << QJsonObject{{QStringLiteral("uri"), 443}};
    QTest::newRow("array") << QJsonObject{{QStringLiteral("uri"), QJsonArray{xhttpBase}}};
    QTest::newRow("empty text") << QJsonObject{{QStringLiteral("uri"), QString()}};
}

void ConnectionTest::connectionObjectWithoutTextUri()
{
    QFETCH(QJsonObject, object);
    // Calls parse() directly, because parseLink() writes a text "uri" into every object it builds
    // and could not express these cases.
    QVERIFY(!Models::Connection::parse(object));
}

void ConnectionTest::shareLinkRules_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<bool>("accepted");

    const QString x = xhttpBase;
    const QString r = realityBase;
    // Streams the values in the order of the columns above, link first and then the verdict. Qt
    // Test checks the types of a row against the columns at run time, so a swapped pair is not
    // found by the compiler.
    const auto row = [](const char *name, const QString &link, bool accepted) {
        QTest::newRow(name) << link << accepted;
    };

    row("xhttp base", x, true);
    row("reality base", r, true);

    // Length: the whole link counts, the fragment included.
    const qsizetype room = 8192 - x.size() - 1;
    // The 1 taken off in room is for the "#". With a base of 200 code units, room would be 7991,
    // and 200 + 1 + 7991 gives exactly 8192; the next row adds one more "a" and passes the limit.
    row("8192 code units", x + u'#' + QString(room, u'a'), true);
    row("8193 code units", x + u'#' + QString(room + 1, u'a'), false);

    // Characters that may not stand anywhere in the link.
    row("space in query", changed(x, "mode=auto", "mode=auto&x=a b"), false);
    // These rows hold the raw characters. Their percent-encoded forms are a separate matter: "%20"
    // in a fragment is accepted further down, while an encoded line break is refused by the member
    // it ends up in.
    row("tab in fragment", x + QStringLiteral("#a\tb"), false);
    row("line break at end", x + u'\n', false);
    row("DEL in fragment", x + QStringLiteral("#a") + QChar(0x7f), false);
    row("NUL in fragment", x + QStringLiteral("#a") + QChar(0), false);
    row("fragment ignored", x + QStringLiteral("#My%20Server"), true);

    // URL shape.
    row("other scheme", changed(x, "vless://", "vmess://"), false);
    // The scheme compares without regard to case, unlike the managed prefix in
    // managedPrefixSkipsShareLinkRules(). The accepted link is still kept with its upper-case
    // letters, as shareLinkRules() compares uri with the input.
    row("scheme upper-case", changed(x, "vless://", "VLESS://"), true);
    row("password present", changed(x, "4e5f@", "4e5f:pw@"), false);
    row("slash before query", changed(x, ":443?", ":443/?"), false);
    row("path before query", changed(x, ":443?", ":443/x?"), false);
    // The port has to be stated, with no default filled in, and lies between 1 and 65535. The rows
    // test both ends and the first value outside each.
    row("no port", changed(x, ":443?", "?"), false);
    row("port 0", changed(x, ":443?", ":0?"), false);
    row("port 65536", changed(x, ":443?", ":65536?"), false);
    row("port 65535", changed(x, ":443?", ":65535?"), true);
    row("port 1", changed(x, ":443?", ":1?"), true);

    // User id.
    row("user in braces", changed(x, "3f1c2d4e-5a6b-4c7d-8e9f-0a1b2c3d4e5f", "{3f1c2d4e-5a6b-4c7d-8e9f-0a1b2c3d4e5f}"),
        false);
    // The "@" in the search text pins the replacement to the end of the user id. One digit less
    // gives 31 and one more gives 33, where 32 are required.
    row("user of 31 digits", changed(x, "3d4e5f@", "3d4e5@"), false);
    row("user of 33 digits", changed(x, "3d4e5f@", "3d4e5f0@"), false);
    // Still 32 digits and four dashes, but the first two groups are now 7 and 5 long instead of 8
    // and 4. Counting digits is not enough; the dashes must stand in their places.
    row("user dashes moved", changed(x, "3f1c2d4e-5a6b", "3f1c2d4-e5a6b"), false);
    row("user upper-case", changed(x, "3f1c2d4e-5a6b-4c7d-8e9f-0a1b2c3d4e5f", "3F1C2D4E-5A6B-4C7D-8E9F-0A1B2C3D4E5F"),
        true);
    row("user not hexadecimal", changed(x, "3f1c2d4e-", "3g1c2d4e-"), false);
    // The link itself has no raw line break, so the check on the whole link lets it through and
    // the decoded id has to be checked. A pattern that ends in "$" would accept it, because "$"
    // also matches before a final line break.
    row("user decoded ends in line break", changed(x, "4e5f@", "4e5f%0A@"), false);
    row("no user", changed(x, "3f1c2d4e-5a6b-4c7d-8e9f-0a1b2c3d4e5f@", ""), false);

    // Host.
    row("IPv4 host", changed(x, "vpn.example.com", "198.51.100.20"), true);
    row("IPv6 host", changed(x, "vpn.example.com", "[2001:db8::1]"), true);
    row("host with dash", changed(x, "vpn.example.com", "vpn-1.example-2.com"), true);
    row("host begins with dash", changed(x, "vpn.example.com", "-vpn.example.com"), false);
    row("host ends with dash", changed(x, "vpn.example.com", "vpn.example.com-"), false);
    row("host begins with dot", changed(x, "vpn.example.com", ".vpn.example.com"), false);
    row("host ends with dot", changed(x, "vpn.example.com", "vpn.example.com."), false);
    row("host with underscore", changed(x, "vpn.example.com", "vpn_1.example.com"), false);
    // 253 characters is the longest host name DNS allows in text form, so this pair tests the
    // limit from both sides.
    row("host of 253", changed(x, "vpn.example.com", hostOfLength(253)), true);
    row("host of 254", changed(x, "vpn.example.com", hostOfLength(254)), false);
    // "%25" is an encoded percent sign, so the host decodes to "fe80::1%eth0". A zone id is
    // allowed, but control characters in it are not: "%25a%0Ab" decodes to "%a", a line break and
    // "b". One of the rows uses the REALITY link, so the rule is tested in that form as well.
    row("IPv6 zone id", changed(x, "vpn.example.com", "[fe80::1%25eth0]"), true);
    row("IPv6 zone id with line break", changed(x, "vpn.example.com", "[fe80::1%25a%0Ab]"), false);
    row("IPv6 zone id with carriage return", changed(r, "203.0.113.7", "[fe80::1%25a%0D]"), false);
    row("IPv6 zone id with DEL", changed(x, "vpn.example.com", "[fe80::1%25a%7F]"), false);

    // Query keys.
    row("type twice", changed(x, "?type=xhttp", "?type=xhttp&type=xhttp"), false);
    row("unknown key twice", changed(x, "?type=", "?x=1&x=1&type="), false);
    row("unknown key once", changed(x, "?type=", "?x=1&type="), true);
    // "%73" is an encoded "s", so "%73ni" is "sni" again. Key names have to be decoded before they
    // are compared, or this duplicate would go unnoticed.
    row("key repeated once encoded", changed(x, "&sni=cdn.example.com", "&sni=cdn.example.com&%73ni=cdn.example.com"),
        false);

    // XHTTP branch.
    row("xhttp security reality", changed(x, "security=tls", "security=reality"), false);
    row("xhttp no security", changed(x, "&security=tls", ""), false);
    row("xhttp encryption other", changed(x, "encryption=none", "encryption=aes"), false);
    row("xhttp fp firefox", changed(x, "fp=chrome", "fp=firefox"), false);
    row("xhttp no fp", changed(x, "&fp=chrome", ""), false);
    row("xhttp flow vision", changed(x, "&mode=auto", "&mode=auto&flow=xtls-rprx-vision"), false);
    // An empty flow counts as no flow. Only a flow with a value is refused here.
    row("xhttp flow empty", changed(x, "&mode=auto", "&mode=auto&flow="), true);
    row("xhttp no sni", changed(x, "&sni=cdn.example.com", ""), false);
    row("xhttp sni with underscore", changed(x, "sni=cdn.example.com", "sni=cdn_x.example.com"), false);
    row("xhttp sni of 253", changed(x, "sni=cdn.example.com", "sni=" + hostOfLength(253)), true);
    row("xhttp sni of 254", changed(x, "sni=cdn.example.com", "sni=" + hostOfLength(254)), false);
    // As with the user id, the line break appears only after decoding, so the decoded server name
    // is what must be checked.
    row("xhttp sni ends in line break", changed(x, "sni=cdn.example.com", "sni=cdn.example.com%0A"), false);
    row("xhttp no path", changed(x, "&path=/api/v1_x-y", ""), false);
    row("xhttp path with space", changed(x, "path=/api/v1_x-y", "path=/api%20v1"), false);
    row("xhttp path ends in line break", changed(x, "path=/api/v1_x-y", "path=/api%0A"), false);
    // The path is decoded before its form is checked: "%2Fapi%2Fv1" becomes "/api/v1" and starts
    // with the required slash.
    row("xhttp path encoded slash", changed(x, "path=/api/v1_x-y", "path=%2Fapi%2Fv1"), true);
    row("xhttp path without slash", changed(x, "path=/api/v1_x-y", "path=api"), false);
    row("xhttp path slash only", changed(x, "path=/api/v1_x-y", "path=/"), false);
    // The limit counts the characters after the leading slash: 120 of them make a path of 121
    // characters in all. At least one is needed, which is why the slash alone is refused above.
    row("xhttp path of 120", changed(x, "path=/api/v1_x-y", QStringLiteral("path=/") + QString(120, u'p')), true);
    row("xhttp path of 121", changed(x, "path=/api/v1_x-y", QStringLiteral("path=/") + QString(121, u'p')), false);
    row("xhttp mode packet-up", changed(x, "mode=auto", "mode=packet-up"), true);
    row("xhttp mode stream-up", changed(x, "mode=auto", "mode=stream-up"), true);
    row("xhttp mode stream-one", changed(x, "mode=auto", "mode=stream-one"), true);
    // "stream" is the beginning of two valid modes, so this row fails if the comparison accepts a
    // prefix.
    row("xhttp mode other", changed(x, "mode=auto", "mode=stream"), false);
    row("xhttp mode upper-case", changed(x, "mode=auto", "mode=AUTO"), false);
    row("xhttp no mode", changed(x, "&mode=auto", ""), false);

    // REALITY branch.
    row("reality no type", changed(r, "?type=tcp&", "?"), false);
    row("reality type raw", changed(r, "type=tcp", "type=raw"), false);
    row("reality security tls", changed(r, "security=reality", "security=tls"), false);
    row("reality encryption other", changed(r, "encryption=none", "encryption=zero"), false);
    row("reality no flow", changed(r, "&flow=xtls-rprx-vision", ""), false);
    row("reality flow other", changed(r, "flow=xtls-rprx-vision", "flow=xtls-rprx-direct"), false);
    row("reality fp chrome", changed(r, "fp=firefox", "fp=chrome"), true);
    row("reality fp 360", changed(r, "fp=firefox", "fp=360"), true);
    row("reality fp qq", changed(r, "fp=firefox", "fp=qq"), true);
    row("reality fp randomized", changed(r, "fp=firefox", "fp=randomized"), true);
    // Fingerprints compare case-sensitively, so "Firefox" is refused although "firefox" is the
    // value in the base link.
    row("reality fp upper-case", changed(r, "fp=firefox", "fp=Firefox"), false);
    row("reality fp unknown", changed(r, "fp=firefox", "fp=opera"), false);
    row("reality no sni", changed(r, "&sni=www.example.org", ""), false);
    row("reality pbk of zeros", changed(r, realityKey, QString(43, u'A')), false);
    // The same key in the standard base64 alphabet, where "+" takes the place of "-". Only the
    // base64url form without padding is accepted, so the slash and "=" rows below are refused too.
    row("reality pbk with plus", changed(r, realityKey, changed(realityKey, "-", "+")), false);
    row("reality pbk with slash", changed(r, realityKey, changed(realityKey, "-", "/")), false);
    row("reality pbk padded", changed(r, realityKey, realityKey + u'='), false);
    // 43 characters carry 43 * 6 = 258 bits and the key needs 256, so the last two bits are spare
    // and must be zero. "E" is 000100 and "F" is 000101: the 32 key bytes are the same, but a
    // spare bit is set. Accepting it would allow several spellings of one key.
    row("reality pbk spare bits", changed(r, realityKey, changed(realityKey, "lKE", "lKF")), false);
    // 42 characters carry 252 bits, which is only 31 whole bytes, one short of a key.
    row("reality pbk of 42", changed(r, realityKey, realityKey.left(42)), false);
    row("reality no pbk", changed(r, "&pbk=" + realityKey, ""), false);
    row("reality sid of 1", changed(r, "sid=0123abcd", "sid=0"), false);
    // The short id is whole bytes in hexadecimal: an even number of digits from 2 to 16, in either
    // case. So 1 and 7 digits fail for being odd, and 18 digits, or 9 bytes, for being too long.
    row("reality sid of 2", changed(r, "sid=0123abcd", "sid=0f"), true);
    row("reality sid of 16", changed(r, "sid=0123abcd", "sid=0123456789ABCDEF"), true);
    row("reality sid of 18", changed(r, "sid=0123abcd", "sid=0123456789abcdef01"), false);
    row("reality sid odd", changed(r, "sid=0123abcd", "sid=0123abc"), false);
    row("reality sid empty", changed(r, "sid=0123abcd", "sid="), false);
    row("reality sid not hexadecimal", changed(r, "sid=0123abcd", "sid=0123abcg"), false);
    row("reality sid ends in line break", changed(r, "sid=0123abcd", "sid=0123abcd%0A"), false);
}

void ConnectionTest::shareLinkRules()
{
    QFETCH(QString, link);
    QFETCH(bool, accepted);
    const auto connection = parseLink(link);
    // The verdict is compared first. QCOMPARE leaves the function when it fails, so the
    // dereference below is reached only when there is a connection.
    QCOMPARE(connection.has_value(), accepted);
    if (accepted)
        QCOMPARE(connection->uri, link);
}

void ConnectionTest::endpointForms_data()
{
    // The port column is text because it is pasted into the link; the test converts it to a number
    // for the comparison. Brackets belong to the written form of an IPv6 host: address loses them,
    // and endpoint has them again so that the port can be told from the last group.
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("endpoint");
    QTest::newRow("IPv6") << "[2001:db8::1]" << "443" << "2001:db8::1" << "[2001:db8::1]:443";
    QTest::newRow("IPv4") << "192.0.2.1" << "8443" << "192.0.2.1" << "192.0.2.1:8443";
    QTest::newRow("host name") << "edge.example.net" << "65535" << "edge.example.net" << "edge.example.net:65535";
}

void ConnectionTest::endpointForms()
{
    QFETCH(QString, host);
    QFETCH(QString, port);
    QFETCH(QString, address);
    QFETCH(QString, endpoint);
    const auto connection = parseLink(changed(realityBase, "203.0.113.7:8443", host + u':' + port));
    QVERIFY(connection);
    QCOMPARE(connection->address, address);
    QCOMPARE(connection->port, port.toInt());
    QCOMPARE(connection->endpoint, endpoint);
}

void ConnectionTest::managedPrefixSkipsShareLinkRules()
{
    // Longer than any share link may be, yet a valid managed profile.
    const QJsonObject profile{{QStringLiteral("protocol"), QStringLiteral("vmess")},
                              {QStringLiteral("host"), QStringLiteral("vm.example.com")},
                              {QStringLiteral("port"), 443},
                              {QStringLiteral("serverName"), QStringLiteral("vm.example.com")},
                              {QStringLiteral("uuid"), QStringLiteral("3f1c2d4e-5a6b-4c7d-8e9f-0a1b2c3d4e5f")},
                              {QStringLiteral("note"), QString(9000, u'n')}};
    const QString uri = ConnectionFixtures::managedUri(profile);
    // Makes sure the test proves something: if the fixture ever encoded the profile in fewer than
    // 8193 code units, the share-link limit would no longer be exceeded. The long "note" member
    // gives the length, and an unknown member does not make the profile invalid.
    QVERIFY(uri.size() > 8192);
    const auto connection = parseLink(uri);
    QVERIFY(connection);
    // "vmess" can only come from the payload, since a new Connection starts out with "vless".
    QCOMPARE(connection->protocol, QStringLiteral("vmess"));

    // A share link behind the prefix is not a managed payload.
    QVERIFY(!parseLink(QStringLiteral("dwexvpn://profile/") + xhttpBase));
    // The prefix compares case-sensitively: otherwise it is an invalid share link.
    QVERIFY(!parseLink(changed(uri, "dwexvpn://profile/", "DWEXVPN://profile/")));
}

void ConnectionTest::moveKeepsEveryMember()
{
    // Not const on purpose: std::move() on a const value would select the copy constructor, and
    // the test would pass without moving anything.
    auto parsed = parseLink(realityBase);
    QVERIFY(parsed);
    const Models::Connection moved(std::move(*parsed));
    // Compares with the known values and not with parsed, whose members are unspecified once they
    // have been moved from.
    QCOMPARE(moved.uri, realityBase);
    QCOMPARE(moved.endpoint, QStringLiteral("203.0.113.7:8443"));
    QCOMPARE(moved.publicKey, realityKey);
    QCOMPARE(moved.shortId, QStringLiteral("0123abcd"));
    QCOMPARE(moved.flow, QStringLiteral("xtls-rprx-vision"));
    QCOMPARE(moved.port, 8443);
}

void ConnectionTest::xhttpDocument()
{
    // A mode other than the base link's "auto" shows that the document takes it from the link and
    // not from a constant.
    const auto connection = parseLink(changed(xhttpBase, "mode=auto", "mode=stream-one"));
    QVERIFY(connection);
    const QByteArray document =
        connection->config(20555, QStringLiteral("dwexvpn"), QStringLiteral("secret-pass"), true);
    // No value in this document contains a space, so a space or line break could only come from
    // indented output. The document must be compact JSON.
    QVERIFY(!document.contains(' '));
    QVERIFY(!document.contains('\n'));
    const QJsonObject outbound = jsonText(R"({
      "tag": "proxy", "protocol": "vless",
      "settings": {"vnext": [{"address": "vpn.example.com", "port": 443,
                              "users": [{"id": "3f1c2d4e-5a6b-4c7d-8e9f-0a1b2c3d4e5f", "encryption": "none"}]}]},
      "streamSettings": {"network": "xhttp", "security": "tls",
                         "tlsSettings": {"serverName": "cdn.example.com", "fingerprint": "chrome",
                                         "allowInsecure": false},
                         "xhttpSettings": {"path": "/api/v1_x-y", "mode": "stream-one"}}})");
    // Objects compare without regard to the order of their members, but arrays compare in order,
    // so the rules, inbounds and outbounds must stand as they do in the frame.
    QCOMPARE(parsedJson(document), expectedXray(outbound));
}

void ConnectionTest::xhttpDocumentWithoutTun()
{
    const auto connection = parseLink(xhttpBase);
    QVERIFY(connection);
    const QJsonObject document =
        parsedJson(connection->config(1080, QStringLiteral("u"), QStringLiteral("p"), false));
    const QJsonArray inbounds = document.value(QStringLiteral("inbounds")).toArray();
    // Without the tunnel only the local SOCKS inbound is left, with the port passed to config().
    // The comparison with a QJsonValue also requires a JSON number; the text "1080" would fail.
    QCOMPARE(inbounds.size(), 1);
    QCOMPARE(inbounds[0].toObject().value(QStringLiteral("tag")).toString(), QStringLiteral("probe"));
    QCOMPARE(inbounds[0].toObject().value(QStringLiteral("port")), QJsonValue(1080));
}

void ConnectionTest::xrayFrameKeepsOutboundFirst()
{
    // An outbound that config() would not build, with a made-up member of mixed types:
    // xrayConfig() has to place it in the frame as it is, without reading or filtering it. It must
    // come first because xray sends traffic that matches no rule to the first outbound.
    const QJsonObject outbound{{QStringLiteral("tag"), QStringLiteral("proxy")},
                               {QStringLiteral("protocol"), QStringLiteral("freedom")},
                               {QStringLiteral("extra"), QJsonArray{1, QStringLiteral("two"), true}}};
    const QByteArray document = Models::Connection::xrayConfig(
        20555, QStringLiteral("dwexvpn"), QStringLiteral("secret-pass"), true, outbound);
    // Compares bytes, not objects as xhttpDocument() does. This works because QJsonObject keeps
    // its members sorted by key, so equal objects give equal text whatever the order of insertion.
    QCOMPARE(document, QJsonDocument(expectedXray(outbound)).toJson(QJsonDocument::Compact));
}

void ConnectionTest::realityConfigIsLeftToTheTunnel()
{
    const auto connection = parseLink(realityBase);
    QVERIFY(connection);
    // An empty document here does not mean a bad link, since the connection was parsed. Callers of
    // config() must allow for a valid connection that gets no document from it.
    QVERIFY(connection->config(20555, QStringLiteral("dwexvpn"), QStringLiteral("p"), true).isEmpty());
}

// Builds a main() with a QCoreApplication and no GUI, so the tests run without a display. The moc
// include below is needed because the class with Q_OBJECT is declared in this .cpp file and not in
// a header.
QTEST_GUILESS_MAIN(ConnectionTest)
#include "connection_test.moc"
