// Managed-profile parsing of Models::Connection and the engine documents of
// managed connections.

#include "connectionfixtures.h"
#include "models.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

#include <functional>

using ConnectionFixtures::key;
using ConnectionFixtures::managedProfile;
using ConnectionFixtures::managedUri;
using ConnectionFixtures::protocols;
using ConnectionFixtures::with;
using ConnectionFixtures::without;
using ConnectionFixtures::withParameter;
using ConnectionFixtures::withoutParameter;

namespace {

// The text each managed URI starts with. It holds neither '-' nor '_', so rows that swap those
// characters for '+' or '/' alter the payload alone.
QString prefix()
{
    return QStringLiteral("dwexvpn://profile/");
}

// Cuts by length and does not look at what it cuts, so the URI has to start with prefix(). A URI
// that is just the prefix gives an empty string.
QString payloadOf(const QString &uri)
{
    return uri.mid(prefix().size());
}

// A vmess profile whose "note" member is grown until its URI has the wanted
// property; rows about the payload's form need such shapes.
QString vmessUriWhere(const std::function<bool(const QString &)> &wanted, qsizetype firstLength = 0)
{
    // Each try starts again from this profile, so a candidate differs from it in the "note" member
    // only and stays acceptable as far as the profile rules go.
    const QJsonObject profile = managedProfile(QStringLiteral("vmess"));
    // One more '?' makes the JSON one byte longer, so three tries in a row pass through all three
    // payload remainders, 0, 2 and 3 modulo 4. The 400 tries also have to cover the distance left
    // by an estimated firstLength.
    for (qsizetype length = firstLength; length < firstLength + 400; ++length) {
        // In base64 the third byte of a group gives its low six bits to one character. '>' (0x3E)
        // gives 62, '-' in the URL alphabet, and '?' (0x3F) gives 63, '_'. Of three '>' in a row
        // one is a third byte, so a '-' is there at every length, while '_' comes once a '?' falls
        // on that place.
        const QString uri = managedUri(with(profile, QStringLiteral("note"), QString(length, u'?') + QStringLiteral(">>>")));
        if (wanted(uri))
            return uri;
    }
    // Ends the process, which is why no return follows. Without a fixture of the wanted shape the
    // rows built on it would test nothing.
    qFatal("no fixture URI has the wanted shape");
}

// Finds a URI of exactly this length. Not every length exists, since unpadded base64 never leaves
// remainder 1 modulo 4. With the 18 characters of the prefix taken off, 24000 leaves 23982
// (remainder 2) and 24001 leaves 23983 (remainder 3), so both can be met; a length with remainder
// 1 would end in qFatal.
QString uriOfLength(qsizetype length)
{
    // Four payload characters carry three bytes of JSON; start a little short.
    const qsizetype baseLength = managedUri(managedProfile(QStringLiteral("vmess"))).size();
    // With a base of 400, for example, a length of 24000 gives 23600 * 3 / 4 - 50 = 17650. The 50
    // bytes make room for the "note" member itself, which baseLength does not count. The lower
    // bound of 0 keeps the repeat count from going negative for short targets.
    const qsizetype firstLength = std::max<qsizetype>(0, (length - baseLength) * 3 / 4 - 50);
    return vmessUriWhere([length](const QString &uri) { return uri.size() == length; }, firstLength);
}

// The last payload character with a spare bit set: same bytes, other text.
QString withSpareBit(const QString &uri)
{
    // The position of a character here is its six-bit value in URL-safe base64, so the order of
    // the letters matters.
    static const QString alphabet =
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_");
    QString changed = uri;
    // Flips the lowest of the six bits, for example 'Q' (16) to 'R' (17). A payload of remainder 2
    // has four unused bits at its end and one of remainder 3 has two, so the flip touches no data.
    // With remainder 0 it would change a real byte, so callers pass the first two kinds only.
    changed.back() = alphabet.at(alphabet.indexOf(uri.back()) ^ 1);
    return changed;
}

// Goes through the general entry, with an object that has no member but the URI, so everything in
// the connection must come from the payload. The result is empty when the profile is refused.
std::optional<Models::Connection> parseUri(const QString &uri)
{
    return Models::Connection::parse(QJsonObject{{QStringLiteral("uri"), uri}});
}

QJsonObject parsedJson(const QByteArray &document)
{
    const QJsonDocument parsed = QJsonDocument::fromJson(document);
    // Only a warning: the caller goes on with an empty object, its comparison fails, and the log
    // shows the text that was not JSON.
    if (!parsed.isObject())
        qWarning("not a JSON object: %s", document.constData());
    return parsed.object();
}

// For expected values written in the tests. A typing error in one stops the run here instead of
// showing up as a difference in the product's document.
QJsonObject jsonText(const char *text)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray(text), &error);
    if (error.error != QJsonParseError::NoError)
        qFatal("bad expected JSON: %s", qPrintable(error.errorString()));
    return document.object();
}

// Takes a profile through the whole path, from URI to parsed connection to engine document. The
// port 20555, the name and the password given here come back in the expected documents, so they
// have to be changed together. With tun false the document has the local proxy inbound alone.
QByteArray documentOf(const QJsonObject &profile, bool tun = true)
{
    const auto connection = parseUri(managedUri(profile));
    if (!connection)
        qFatal("fixture profile refused");
    return connection->config(20555, QStringLiteral("dwexvpn"), QStringLiteral("secret-pass"), tun);
}

// Relies on the connection's own outbound being the first. If the member is missing or the list is
// empty, the result is an empty object, which then fails the comparison.
QJsonObject proxyOutbound(const QByteArray &document)
{
    return parsedJson(document).value(QStringLiteral("outbounds")).toArray().at(0).toObject();
}

// What every xray document holds besides the connection's own outbound;
// the frame itself is compared whole in the share-link tests.
void verifyXrayFrame(const QJsonObject &document)
{
    const QJsonArray inbounds = document.value(QStringLiteral("inbounds")).toArray();
    // Holds only for documents made with tun on. A failed QCOMPARE in this helper returns from the
    // helper, not from the test that called it; the test is still marked as failed.
    QCOMPARE(inbounds.size(), 2);
    QCOMPARE(inbounds[0].toObject().value(QStringLiteral("tag")), QJsonValue(QStringLiteral("tun-in")));
    QCOMPARE(inbounds[1].toObject().value(QStringLiteral("port")), QJsonValue(20555));
    const QJsonArray outbounds = document.value(QStringLiteral("outbounds")).toArray();
    QCOMPARE(outbounds.size(), 2);
    // Compares the whole object, so an additional member in the DNS outbound fails as well.
    QCOMPARE(outbounds[1].toObject(), jsonText(R"({"tag": "dns-out", "protocol": "dns"})"));
}

} // namespace

// Qt Test calls each slot without "_data" as a test, once for every row its "_data" partner added,
// or once if it has none. The first three tests cover which profiles are accepted and what a
// connection then holds; the others compare the documents made from accepted profiles. The tests
// share no state, as every one builds its profile from the fixtures.
class ManagedConnectionTest : public QObject
{
    Q_OBJECT

private slots:
    void everyProtocolFillsItsMembers_data();
    void everyProtocolFillsItsMembers();
    void payloadForm_data();
    void payloadForm();
    void profileRules_data();
    void profileRules();
    void xrayOutbounds_data();
    void xrayOutbounds();
    void wireGuardPreSharedKeyOnlyWhenGiven_data();
    void wireGuardPreSharedKeyOnlyWhenGiven();
    void tuicDocument();
    void tuicDocumentWithoutTun();
    void amneziaWgText();
    void amneziaWgTextVariants_data();
    void amneziaWgTextVariants();
    void openVpnText();
};

void ManagedConnectionTest::everyProtocolFillsItsMembers_data()
{
    QTest::addColumn<QString>("protocol");
    // The rows follow the fixtures' list, so a protocol added there is tested here without a
    // change.
    for (const QString &protocol : protocols)
        QTest::newRow(qPrintable(protocol)) << protocol;
}

void ManagedConnectionTest::everyProtocolFillsItsMembers()
{
    QFETCH(QString, protocol);
    // A member no protocol knows must neither cause a refusal nor get lost: the comparison with
    // "managed" below includes it.
    const QJsonObject profile = with(managedProfile(protocol), QStringLiteral("extra"), QStringLiteral("kept"));
    const QString uri = managedUri(profile);
    const auto connection = parseUri(uri);
    QVERIFY(connection);
    QCOMPARE(connection->uri, uri);
    QCOMPARE(connection->managed, profile);
    QCOMPARE(connection->protocol, protocol);
    QCOMPARE(connection->address, QStringLiteral("node1.example.net"));
    QCOMPARE(connection->port, 8443);
    QCOMPARE(connection->serverName, QStringLiteral("tls.example.net"));
    // Host and port joined, the form that the WireGuard and AmneziaWG documents use for the peer.
    QCOMPARE(connection->endpoint, QStringLiteral("node1.example.net:8443"));
    // The same value for every protocol, whatever transport its engine document names; the vmess
    // outbound, for instance, says "raw".
    QCOMPARE(connection->network, QStringLiteral("tcp"));
    // These members stay empty even where the profile has something alike: a vmess profile holds a
    // uuid, yet userId is not filled from it. The values are found in "managed" instead.
    QVERIFY(connection->userId.isEmpty() && connection->publicKey.isEmpty() && connection->shortId.isEmpty());
    QVERIFY(connection->fingerprint.isEmpty() && connection->flow.isEmpty() && connection->path.isEmpty());
    QVERIFY(connection->mode.isEmpty());
    // parseManaged is reached directly as well as through parse.
    QVERIFY(Models::Connection::parseManaged(uri));
}

// A profile may be spelled in one way only: URL-safe base64 without padding, unused bits zero and
// nothing foreign in between. Most rows change the text of an accepted URI, so a decoder that
// tolerates the change would still find a valid profile and the row would fail.
void ManagedConnectionTest::payloadForm_data()
{
    QTest::addColumn<QString>("uri");
    QTest::addColumn<bool>("accepted");

    const QString base = managedUri(managedProfile(QStringLiteral("vmess")));
    QTest::newRow("canonical") << base << true;
    // The limit counts the whole URI with its prefix, and 24000 itself is still within it.
    QTest::newRow("24000 code units") << uriOfLength(24000) << true;
    QTest::newRow("24001 code units") << uriOfLength(24001) << false;

    const QString unpadded = vmessUriWhere([](const QString &uri) { return payloadOf(uri).size() % 4 == 2; });
    // Shows that the untouched URI is accepted, so the refusals in the next two rows come from the
    // padding and the spare bit alone. The same check stands before the other altered URIs.
    QVERIFY(parseUri(unpadded));
    // Two characters left over are what standard base64 fills up with "==", so this is correct
    // padding, refused for being there at all. The remainder of three gets its single '=' below.
    QTest::newRow("padded") << unpadded + QStringLiteral("==") << false;
    QTest::newRow("spare bits") << withSpareBit(unpadded) << false;
    const QString threeShort = vmessUriWhere([](const QString &uri) { return payloadOf(uri).size() % 4 == 3; });
    QVERIFY(parseUri(threeShort));
    QTest::newRow("padded by one") << threeShort + u'=' << false;
    QTest::newRow("spare bits of three") << withSpareBit(threeShort) << false;

    const QString dashes = vmessUriWhere([](const QString &uri) { return payloadOf(uri).contains(u'-'); });
    const QString underscores = vmessUriWhere([](const QString &uri) { return payloadOf(uri).contains(u'_'); });
    QVERIFY(parseUri(dashes) && parseUri(underscores));
    QTest::newRow("plus") << QString(dashes).replace(u'-', u'+') << false;
    QTest::newRow("slash") << prefix() + payloadOf(underscores).replace(u'_', u'/') << false;

    // Position 40 lies behind the 18 characters of the prefix, so the break falls into the
    // payload. By default QByteArray's base64 decoding skips characters outside the alphabet, and
    // would read the same profile from this text.
    QTest::newRow("line break inside") << base.left(40) + u'\n' + base.mid(40) << false;
    QTest::newRow("line break at end") << base + u'\n' << false;
    QTest::newRow("bare prefix") << prefix() << false;

    // Encodes in the accepted form, so the rows below can be refused only for what the bytes say:
    // JSON that is no object, or no JSON.
    const auto encoded = [](const QByteArray &bytes) {
        return prefix()
            + QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    };
    QTest::newRow("array") << encoded(R"([{"protocol":"vmess"}])") << false;
    QTest::newRow("string") << encoded(R"("vmess")") << false;
    QTest::newRow("invalid JSON") << encoded(R"({"protocol":"vmess",)") << false;
}

void ManagedConnectionTest::payloadForm()
{
    QFETCH(QString, uri);
    QFETCH(bool, accepted);
    QCOMPARE(parseUri(uri).has_value(), accepted);
}

// Each row changes one member of a profile that is otherwise accepted, so a refusal points to that
// member. Limits come in pairs, the last accepted value and the first refused one. The rows that
// end in a line break matter because '$' in a regular expression also matches just before a final
// line break.
void ManagedConnectionTest::profileRules_data()
{
    QTest::addColumn<QJsonObject>("profile");
    QTest::addColumn<bool>("accepted");
    const auto row = [](const QString &name, const QJsonObject &profile, bool accepted) {
        QTest::newRow(qPrintable(name)) << profile << accepted;
    };
    const auto base = [](const char *protocol) { return managedProfile(QString::fromLatin1(protocol)); };
    const QJsonObject vmess = base("vmess");
    const QJsonObject hysteria = base("hysteria2");
    const QJsonObject tuic = base("tuic");
    const QJsonObject trojan = base("trojan");
    const QJsonObject shadowsocks = base("shadowsocks");
    const QJsonObject wireguard = base("wireguard");
    const QJsonObject amnezia = base("amneziawg");
    const QJsonObject openvpn = base("openvpn");
    const QString P = QStringLiteral("password");

    // Members every protocol has.
    row("port as text", with(vmess, "port", "443"), false);
    row("port 0", with(vmess, "port", 0), false);
    row("port 65536", with(vmess, "port", 65536), false);
    // JSON has one number type and Qt hands out doubles, so being a whole number is a check of its
    // own beside the range 1 to 65535.
    row("port fractional", with(vmess, "port", 443.5), false);
    row("port negative", with(vmess, "port", -443), false);
    row("port 65535", with(vmess, "port", 65535), true);
    row("port 1", with(vmess, "port", 1), true);
    row("no port", without(vmess, "port"), false);
    row("host IPv6", with(vmess, "host", "2001:db8::1"), false);
    row("host IPv4", with(vmess, "host", "192.0.2.44"), true);
    row("host ends in line break", with(vmess, "host", "node1.example.net\n"), false);
    row("host with underscore", with(vmess, "host", "node_1.example.net"), false);
    row("host as number", with(vmess, "host", 1234), false);
    row("no host", without(vmess, "host"), false);
    row("protocol vless", with(vmess, "protocol", "vless"), false);
    row("protocol upper-case", with(vmess, "protocol", "VMESS"), false);
    row("no protocol", without(vmess, "protocol"), false);
    // The server name is not examined for these, but may hold no control character.
    row("wireguard serverName with line break", with(wireguard, "serverName", "a\nb"), false);
    // The NUL is appended as a QChar so that it is plainly part of the string and reaches the
    // profile as its last character.
    row("openvpn serverName with NUL", with(openvpn, "serverName", QStringLiteral("a") + QChar(0)), false);
    // DEL (0x7F) lies above the printable characters, so a test for values below 0x20 alone would
    // let it through.
    row("shadowsocks serverName with DEL", with(shadowsocks, "serverName", QStringLiteral("a\x7f")), false);
    row("amneziawg serverName free text", with(amnezia, "serverName", "any text_here"), true);

    // vmess.
    row("vmess no uuid", without(vmess, "uuid"), false);
    row("vmess uuid ends in line break", with(vmess, "uuid", "6ba7b810-9dad-11d1-80b4-00c04fd430c8\n"), false);
    // Upper-case hex digits are fine in a uuid, unlike in the protocol name above and the OpenVPN
    // user name below.
    row("vmess uuid upper-case", with(vmess, "uuid", "6BA7B810-9DAD-11D1-80B4-00C04FD430C8"), true);
    row("vmess serverName ends in line break", with(vmess, "serverName", "tls.example.net\n"), false);
    row("vmess no serverName", without(vmess, "serverName"), false);

    // hysteria2 and tuic passwords.
    row("hysteria2 password of 19", with(hysteria, P, QString(19, u'a')), false);
    row("hysteria2 password of 20", with(hysteria, P, QString(20, u'a')), true);
    row("hysteria2 password of 256", with(hysteria, P, QString(256, u'a')), true);
    row("hysteria2 password of 257", with(hysteria, P, QString(257, u'a')), false);
    // With 21 characters the length is within 20 to 256, so only the space can cause the refusal.
    // The tilde, the line break and trojan's colon are tested at the same length.
    row("hysteria2 password with space", with(hysteria, P, QStringLiteral("abcdefghij klmnopqrst")), false);
    row("hysteria2 password with tilde", with(hysteria, P, QStringLiteral("abcdefghij~klmnopqrst")), false);
    row("hysteria2 password ends in line break", with(hysteria, P, QString(20, u'a') + u'\n'), false);
    row("hysteria2 no password", without(hysteria, P), false);
    row("hysteria2 serverName with underscore", with(hysteria, "serverName", "tls_x.example.net"), false);
    // A member that belongs to other protocols is not held against the profile.
    row("hysteria2 with a uuid", with(hysteria, "uuid", "6ba7b810-9dad-11d1-80b4-00c04fd430c8"), true);
    row("tuic no uuid", without(tuic, "uuid"), false);
    row("tuic bad uuid", with(tuic, "uuid", "6ba7b810-9dad-11d1-80b4-00c04fd430c"), false);
    row("tuic password of 257", with(tuic, P, QString(257, u'a')), false);
    row("tuic no serverName", without(tuic, "serverName"), false);

    // trojan.
    row("trojan password of 19", with(trojan, P, QString(19, u'a')), false);
    // The upper limit for trojan is 128, half of that for hysteria2 and tuic.
    row("trojan password of 128", with(trojan, P, QString(128, u'a')), true);
    row("trojan password of 129", with(trojan, P, QString(129, u'a')), false);
    row("trojan password with colon", with(trojan, P, QStringLiteral("abcdefghij:klmnopqrst")), false);
    row("trojan no serverName", without(trojan, "serverName"), false);

    // shadowsocks.
    row("shadowsocks one key", with(shadowsocks, P, key(1)), false);
    // The password is exactly two base64 keys with a colon between them, so one key, three keys
    // and an empty second half are all refused.
    row("shadowsocks three keys", with(shadowsocks, P, key(1) + u':' + key(2) + u':' + key(3)), false);
    row("shadowsocks empty user key", with(shadowsocks, P, key(1) + u':'), false);
    // 31, 32 and 33 bytes all become 44 base64 characters and differ only in their padding. The
    // length of the text therefore says nothing; the decoded size must be 32.
    row("shadowsocks key of 31 bytes",
        with(shadowsocks, P, key(1) + u':' + QString::fromLatin1(QByteArray(31, 'k').toBase64())), false);
    row("shadowsocks method other", with(shadowsocks, "method", "2022-blake3-aes-128-gcm"), false);
    row("shadowsocks no method", without(shadowsocks, "method"), false);
    row("shadowsocks without serverName", without(shadowsocks, "serverName"), true);

    // WireGuard keys.
    const QString unpaddedKey = key(3).chopped(1);
    row("wireguard key without padding", with(wireguard, "privateKey", unpaddedKey), false);
    row("wireguard zero key", with(wireguard, "publicKey", QString::fromLatin1(QByteArray(32, 0).toBase64())), false);
    row("wireguard key of 33 bytes", with(wireguard, "publicKey", QString::fromLatin1(QByteArray(33, 'k').toBase64())),
        false);
    // The byte 0xFB repeated gives "-_v7" in the URL alphabet and "+/v7" in the standard one. The
    // padding is kept, so the alphabet is all that is wrong. Keys need the standard form with
    // padding, the reverse of the rule for the URI's payload.
    row("wireguard url-safe key", with(wireguard, "publicKey", QString::fromLatin1(QByteArray(32, char(0xfb)).toBase64(
                                                                    QByteArray::Base64UrlEncoding))),
        false);
    row("wireguard no privateKey", without(wireguard, "privateKey"), false);
    row("wireguard no publicKey", without(wireguard, "publicKey"), false);
    // Empty counts as not given, the same as a missing member. Any other text has to be a proper
    // key.
    row("wireguard empty preSharedKey", with(wireguard, "preSharedKey", ""), true);
    row("wireguard no preSharedKey", without(wireguard, "preSharedKey"), true);
    row("wireguard preSharedKey other text", with(wireguard, "preSharedKey", "none"), false);
    row("wireguard without serverName", without(wireguard, "serverName"), true);

    // Interface addresses.
    const auto addresses = [&](const QJsonObject &profile, const QJsonValue &value) {
        return with(profile, QStringLiteral("address"), value);
    };
    // One or two addresses are accepted, of either family and with host bits set; none or three
    // are refused.
    row("address one IPv4", addresses(wireguard, QJsonArray{"10.66.0.2/32"}), true);
    row("address one IPv6", addresses(wireguard, QJsonArray{"fd66::2/64"}), true);
    row("address three", addresses(wireguard, QJsonArray{"10.66.0.2/32", "fd66::2/128", "10.66.0.3/32"}), false);
    row("address none", addresses(wireguard, QJsonArray{}), false);
    row("address missing", without(wireguard, "address"), false);
    row("address as text", addresses(wireguard, "10.66.0.2/32"), false);
    row("address prefix 0", addresses(wireguard, QJsonArray{"0.0.0.0/0"}), false);
    row("address prefix 33", addresses(wireguard, QJsonArray{"10.66.0.2/33"}), false);
    row("address not an address", addresses(wireguard, QJsonArray{"node1.example.net/32"}), false);
    row("address number", addresses(wireguard, QJsonArray{10}), false);
    row("address without prefix", addresses(wireguard, QJsonArray{"10.66.0.2"}), false);
    // QHostAddress::parseSubnet reads a shortened address, and also the dotted netmask of the next
    // row, so accepting whatever it can read would be too lenient here.
    row("address short IPv4", addresses(wireguard, QJsonArray{"10/8"}), false);
    row("address netmask", addresses(wireguard, QJsonArray{"10.66.0.0/255.255.0.0"}), false);
    row("address leading space", addresses(wireguard, QJsonArray{" 10.66.0.2/32"}), false);
    row("address ends in line break", addresses(wireguard, QJsonArray{"10.66.0.2/32\n"}), false);
    // The address is copied into a text of "name = value" lines, where a line break inside it
    // would start a setting of its own.
    row("address with injected line", addresses(amnezia, QJsonArray{"10.66.0.2/32\nPostUp = true"}), false);
    row("address two in one", addresses(wireguard, QJsonArray{"10.66.0.2/32, 10.66.0.3/32"}), false);

    // AmneziaWG parameters.
    const QStringList names{"Jc", "Jmin", "Jmax", "S1", "S2", "H1", "H2", "H3", "H4"};
    // These rules hold for all nine parameters: present, a number, whole, not negative and within
    // 32 bits. 4294967296 is 2^32, the first value that no longer fits.
    for (const QString &name : names) {
        row(name + " missing", withoutParameter(name), false);
        row(name + " as text", withParameter(name, "5"), false);
        row(name + " negative", withParameter(name, -1), false);
        row(name + " fractional", withParameter(name, 0.5), false);
        row(name + " 4294967296", withParameter(name, 4294967296.0), false);
    }
    // S1, S2 and the H values may use the whole 32-bit range, zero included. Jc, Jmin and Jmax are
    // left out because they have tighter limits, tested next.
    for (const QString &name : QStringList{"S1", "S2", "H1", "H2", "H3", "H4"}) {
        row(name + " 4294967295", withParameter(name, 4294967295.0), true);
        row(name + " 0", withParameter(name, 0), true);
    }
    row("Jc 32", withParameter("Jc", 32), true);
    row("Jc 33", withParameter("Jc", 33), false);
    // The fixture's Jmax is 70, so 71 is the first Jmin above it, and the 70 in the next row is
    // the equal case, which is allowed.
    row("Jmin above Jmax", withParameter("Jmin", 71), false);
    row("Jmin equal to Jmax", withParameter("Jmin", 70), true);
    row("Jmax 1280", withParameter("Jmax", 1280), true);
    row("Jmax 1281", withParameter("Jmax", 1281), false);
    // The numbers alone are not enough, since the parameters are looked up by name.
    row("parameters not an object", with(amnezia, "parameters", QJsonArray{4, 40, 70}), false);
    row("amneziawg zero key", with(amnezia, "privateKey", QString::fromLatin1(QByteArray(32, 0).toBase64())), false);
    row("amneziawg address three", addresses(amnezia, QJsonArray{"10.66.0.2/32", "fd66::2/128", "10.66.0.3/32"}),
        false);

    // OpenVPN.
    const QString ca = ConnectionFixtures::openVpnCa();
    const QString tlsCrypt = ConnectionFixtures::openVpnTlsCrypt();
    row("openvpn username upper-case", with(openvpn, "username", "0123456789ABCDEF01234567"), false);
    row("openvpn username of 23", with(openvpn, "username", "0123456789abcdef0123456"), false);
    row("openvpn username of 25", with(openvpn, "username", "0123456789abcdef012345678"), false);
    row("openvpn username ends in line break", with(openvpn, "username", "0123456789abcdef01234567\n"), false);
    // A different rule from the other protocols: the password must have the form of a uuid, and
    // this text has the form of the user name, 24 lower-case hex digits.
    row("openvpn password no uuid", with(openvpn, P, "0123456789abcdef01234567"), false);
    row("openvpn password ends in line break", with(openvpn, P, "6ba7b810-9dad-11d1-80b4-00c04fd430c8\n"), false);
    row("openvpn ca text before", with(openvpn, "ca", "subject=CN\n" + ca), false);
    // Line breaks after the block may be there in either style or be missing altogether, but any
    // other text before or after it is refused, and so is a second certificate.
    row("openvpn ca trailing line breaks", with(openvpn, "ca", ca + QStringLiteral("\r\n\n")), true);
    row("openvpn ca without final line break", with(openvpn, "ca", ca.trimmed()), true);
    row("openvpn ca two certificates", with(openvpn, "ca", ca + ca), false);
    row("openvpn ca text after", with(openvpn, "ca", ca + QStringLiteral("x")), false);
    // Replaces the label in both the BEGIN and the END line, so the block still matches itself and
    // only its kind is wrong.
    row("openvpn ca other label",
        with(openvpn, "ca", QString(ca).replace(QStringLiteral("CERTIFICATE"), QStringLiteral("PRIVATE KEY"))), false);
    row("openvpn ca missing", without(openvpn, "ca"), false);
    row("openvpn tlsCrypt upper-case", with(openvpn, "tlsCrypt", QString(tlsCrypt).replace(u'a', u'A')), false);
    // OpenVPN writes such comment lines above a key it generates, so a key file has to be stripped
    // of them before it goes into a profile.
    row("openvpn tlsCrypt comment lines",
        with(openvpn, "tlsCrypt", QStringLiteral("#\n# 2048 bit OpenVPN static key\n#\n") + tlsCrypt), false);
    row("openvpn tlsCrypt trailing line breaks", with(openvpn, "tlsCrypt", tlsCrypt + QStringLiteral("\n\n")), true);
    row("openvpn tlsCrypt version 2",
        with(openvpn, "tlsCrypt", QString(tlsCrypt).replace(QStringLiteral("key V1"), QStringLiteral("key V2"))),
        false);
    row("openvpn tlsCrypt missing", without(openvpn, "tlsCrypt"), false);
    row("openvpn without serverName", without(openvpn, "serverName"), true);
}

// The profile makes the trip through JSON and base64 first, so the rules see the values as they
// arrive from a real URI.
void ManagedConnectionTest::profileRules()
{
    QFETCH(QJsonObject, profile);
    QFETCH(bool, accepted);
    QCOMPARE(parseUri(managedUri(profile)).has_value(), accepted);
}

// The expected value is the connection's outbound alone; the rest of the document goes through
// verifyXrayFrame. tuic, amneziawg and openvpn have no row because their documents take other
// forms and are compared whole further down.
void ManagedConnectionTest::xrayOutbounds_data()
{
    QTest::addColumn<QString>("protocol");
    QTest::addColumn<QJsonObject>("outbound");

    // The profile says "hysteria2", but the engine's name is "hysteria" with version 2, stated in
    // both the settings and the stream settings.
    QTest::newRow("hysteria2") << "hysteria2" << jsonText(R"({
      "tag": "proxy", "protocol": "hysteria",
      "settings": {"version": 2, "address": "node1.example.net", "port": 8443},
      "streamSettings": {"network": "hysteria", "security": "tls",
        "hysteriaSettings": {"version": 2, "auth": "pA55-word_with+slash/and=equals"},
        "tlsSettings": {"serverName": "tls.example.net", "allowInsecure": false, "alpn": ["h3"]}}})");
    QTest::newRow("vmess") << "vmess" << jsonText(R"({
      "tag": "proxy", "protocol": "vmess",
      "settings": {"vnext": [{"address": "node1.example.net", "port": 8443,
        "users": [{"id": "6ba7b810-9dad-11d1-80b4-00c04fd430c8", "security": "auto", "alterId": 0}]}]},
      "streamSettings": {"network": "raw", "security": "tls",
        "tlsSettings": {"serverName": "tls.example.net", "fingerprint": "chrome", "allowInsecure": false}}})");
    QTest::newRow("trojan") << "trojan" << jsonText(R"({
      "tag": "proxy", "protocol": "trojan",
      "settings": {"servers": [{"address": "node1.example.net", "port": 8443,
        "password": "pA55-word_with+slash/and=equals"}]},
      "streamSettings": {"network": "raw", "security": "tls",
        "tlsSettings": {"serverName": "tls.example.net", "fingerprint": "chrome", "allowInsecure": false}}})");

    // The words between percent signs hold places for keys from the fixtures and are replaced
    // before the row is added. There are no stream settings, as this protocol runs without TLS
    // here.
    QJsonObject shadowsocks = jsonText(R"({
      "tag": "proxy", "protocol": "shadowsocks",
      "settings": {"servers": [{"address": "node1.example.net", "port": 8443,
        "password": "%KEYS%", "method": "2022-blake3-aes-256-gcm"}]}})");
    // toObject and toArray give copies, so changing the server does not change the document. It
    // has to be put back, which the next two lines do by building "settings" anew.
    QJsonObject server = shadowsocks["settings"].toObject()["servers"].toArray()[0].toObject();
    server["password"] = key(1) + u':' + key(2);
    shadowsocks["settings"] = QJsonObject{{QStringLiteral("servers"), QJsonArray{server}}};
    QTest::newRow("shadowsocks") << "shadowsocks" << shadowsocks;

    QJsonObject wireguard = jsonText(R"({
      "tag": "proxy", "protocol": "wireguard",
      "settings": {"secretKey": "%PRIVATE%", "address": ["10.66.0.2/32", "fd66::2/128"],
        "peers": [{"endpoint": "node1.example.net:8443", "publicKey": "%PUBLIC%",
                   "allowedIPs": ["0.0.0.0/0", "::/0"], "keepAlive": 25, "preSharedKey": "%PSK%"}],
        "kernelMode": false, "mtu": 1280}})");
    // Again copies: the peer goes back into the settings, then the settings into the outbound. In
    // the other order the keys of the peer would be lost.
    QJsonObject settings = wireguard["settings"].toObject();
    QJsonObject peer = settings["peers"].toArray()[0].toObject();
    settings["secretKey"] = key(3);
    peer["publicKey"] = key(4);
    peer["preSharedKey"] = key(5);
    settings["peers"] = QJsonArray{peer};
    wireguard["settings"] = settings;
    QTest::newRow("wireguard") << "wireguard" << wireguard;
}

void ManagedConnectionTest::xrayOutbounds()
{
    QFETCH(QString, protocol);
    QFETCH(QJsonObject, outbound);
    const QByteArray document = documentOf(managedProfile(protocol));
    // The document must be compact JSON on a single line; the comparisons below parse it and would
    // not notice a line break.
    QVERIFY(!document.contains('\n'));
    QCOMPARE(proxyOutbound(document), outbound);
    verifyXrayFrame(parsedJson(document));
    // Without tun only the local proxy inbound is left.
    QCOMPARE(parsedJson(documentOf(managedProfile(protocol), false)).value("inbounds").toArray().size(), 1);
}

void ManagedConnectionTest::wireGuardPreSharedKeyOnlyWhenGiven_data()
{
    QTest::addColumn<QJsonObject>("profile");
    QTest::addColumn<QJsonArray>("address");
    const QJsonObject wireguard = managedProfile(QStringLiteral("wireguard"));
    QTest::newRow("missing") << without(wireguard, "preSharedKey") << QJsonArray{"10.66.0.2/32", "fd66::2/128"};
    // Changes the address too, so that a list of one is seen to reach the document as it is,
    // prefix 120 included.
    QTest::newRow("empty, one address") << with(with(wireguard, "preSharedKey", ""), "address", QJsonArray{"fd66::9/120"})
                                        << QJsonArray{"fd66::9/120"};
}

void ManagedConnectionTest::wireGuardPreSharedKeyOnlyWhenGiven()
{
    QFETCH(QJsonObject, profile);
    QFETCH(QJsonArray, address);
    const QJsonObject settings = proxyOutbound(documentOf(profile)).value("settings").toObject();
    QCOMPARE(settings.value("address").toArray(), address);
    const QJsonObject peer = settings.value("peers").toArray().at(0).toObject();
    // keys() is sorted by name, hence the order here. The list shows that "preSharedKey" is left
    // out, not written as an empty string. The outer parentheses keep the macro from splitting its
    // arguments at the commas in the braces.
    QCOMPARE(peer.keys(), (QStringList{"allowedIPs", "endpoint", "keepAlive", "publicKey"}));
}

void ManagedConnectionTest::tuicDocument()
{
    const QByteArray document = documentOf(managedProfile(QStringLiteral("tuic")));
    QVERIFY(!document.contains('\n'));
    // Compared as parsed objects, so the order of members is free, while the order within arrays,
    // such as tun before socks, counts. The document names its parts differently from the xray one
    // ("type", "listen_port"), so verifyXrayFrame does not fit it.
    QCOMPARE(parsedJson(document), jsonText(R"({
      "log": {"level": "error"},
      "inbounds": [
        {"type": "tun", "tag": "tun-in", "interface_name": "DwexVPN",
         "address": ["172.29.255.1/30", "fdfe:dcba:9876::1/126"], "mtu": 1280,
         "auto_route": true, "strict_route": true, "dns_mode": "hijack"},
        {"type": "socks", "listen": "127.0.0.1", "listen_port": 20555,
         "users": [{"username": "dwexvpn", "password": "secret-pass"}]}],
      "outbounds": [
        {"type": "tuic", "tag": "proxy", "server": "node1.example.net", "server_port": 8443,
         "uuid": "6ba7b810-9dad-11d1-80b4-00c04fd430c8", "password": "pA55-word_with+slash/and=equals",
         "congestion_control": "bbr",
         "tls": {"enabled": true, "server_name": "tls.example.net", "insecure": false, "alpn": ["h3"]}}],
      "dns": {"servers": [{"type": "https", "tag": "dns", "server": "1.1.1.1", "detour": "proxy"}], "final": "dns"},
      "route": {"auto_detect_interface": true, "final": "proxy",
                "rules": [{"protocol": "dns", "action": "hijack-dns"}]}})"));
}

void ManagedConnectionTest::tuicDocumentWithoutTun()
{
    const QJsonArray inbounds =
        parsedJson(documentOf(managedProfile(QStringLiteral("tuic")), false)).value("inbounds").toArray();
    // Counting comes with a look at the type, because one inbound left over could also be the
    // wrong one.
    QCOMPARE(inbounds.size(), 1);
    QCOMPARE(inbounds[0].toObject().value("type"), QJsonValue("socks"));
}

void ManagedConnectionTest::amneziaWgText()
{
    // Compared byte for byte, so the order of the lines, the spaces and the final line break
    // count. PresharedKey stands last, which lets the variants without it be recognised by how the
    // text ends. The keys 3, 4 and 5 are the private, public and preshared ones.
    const QByteArray expected = "[Interface]\n"
                                "PrivateKey = " + key(3).toLatin1() + "\n"
                                "Address = 10.66.0.2/32, fd66::2/128\n"
                                "DNS = 1.1.1.1\n"
                                "MTU = 1280\n"
                                "Jc = 4\n"
                                "Jmin = 40\n"
                                "Jmax = 70\n"
                                "S1 = 15\n"
                                "S2 = 68\n"
                                "H1 = 1106457265\n"
                                "H2 = 249455488\n"
                                "H3 = 1209847463\n"
                                "H4 = 1646644382\n"
                                "[Peer]\n"
                                "PublicKey = " + key(4).toLatin1() + "\n"
                                "Endpoint = node1.example.net:8443\n"
                                "AllowedIPs = 0.0.0.0/0, ::/0\n"
                                "PersistentKeepalive = 25\n"
                                "PresharedKey = " + key(5).toLatin1() + "\n";
    QCOMPARE(documentOf(managedProfile(QStringLiteral("amneziawg"))), expected);
}

// A row fills either "line", text that must occur, or "ending", text that must come last; the
// empty one is not checked. "ending" marks the rows without a preshared key.
void ManagedConnectionTest::amneziaWgTextVariants_data()
{
    QTest::addColumn<QJsonObject>("profile");
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("ending");
    const QJsonObject amnezia = managedProfile(QStringLiteral("amneziawg"));
    const QByteArray keepalive = "PersistentKeepalive = 25\n";
    // The line break in front ties the match to the start of a line, and the one behind shows that
    // nothing follows the value.
    QTest::newRow("one address") << with(amnezia, "address", QJsonArray{"10.66.0.7/24"})
                                 << QByteArray("\nAddress = 10.66.0.7/24\n") << QByteArray();
    // Must be written out in full: as a signed 32-bit number it would turn into -1, and Qt's
    // default format for doubles would give 4.29497e+09.
    QTest::newRow("largest H1") << withParameter("H1", 4294967295.0) << QByteArray("\nH1 = 4294967295\n")
                                << QByteArray();
    // Zero is a value like any other and is written, not taken for a missing parameter.
    QTest::newRow("zero S2") << withParameter("S2", 0) << QByteArray("\nS2 = 0\n") << QByteArray();
    QTest::newRow("no preSharedKey") << without(amnezia, "preSharedKey") << QByteArray() << keepalive;
    QTest::newRow("empty preSharedKey") << with(amnezia, "preSharedKey", "") << QByteArray() << keepalive;
}

void ManagedConnectionTest::amneziaWgTextVariants()
{
    QFETCH(QJsonObject, profile);
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, ending);
    const QByteArray text = documentOf(profile);
    // The full text has 20 lines, 14 up to H4 and 6 from [Peer] on. Without a preshared key its
    // line disappears completely, which leaves 19.
    QCOMPARE(text.count('\n'), ending.isEmpty() ? 20 : 19);
    QVERIFY(!text.contains('\r'));
    if (!line.isEmpty())
        QVERIFY2(text.contains(line), text.constData());
    if (!ending.isEmpty())
        QVERIFY2(text.endsWith(ending), text.constData());
}

// The whole text byte for byte, kept as a file beside the CA and key it holds.
void ManagedConnectionTest::openVpnText()
{
    const QString ca = ConnectionFixtures::openVpnCa();
    const QString tlsCrypt = ConnectionFixtures::openVpnTlsCrypt();
    // DWEX_SOURCE_DIR is joined to the literal when compiling, so the file is found in the source
    // tree and not relative to the working directory.
    QFile expectedFile(QStringLiteral(DWEX_SOURCE_DIR "/tests/core/data/openvpn-client.ovpn"));
    // Opened without QIODevice::Text, so line ends are not translated and a carriage return would
    // show as a difference.
    QVERIFY(expectedFile.open(QIODevice::ReadOnly));
    const QByteArray expected = expectedFile.readAll();
    const QByteArray text = documentOf(managedProfile(QStringLiteral("openvpn")));
    QCOMPARE(text, expected);
    // Holds the expected file to this as well: a place marker such as %1 left in both texts would
    // pass the comparison above.
    QVERIFY(!text.contains('%'));
    // 34 line breaks belong to the text itself, and the two blocks bring as many as they have in
    // the fixtures. One lost or added where a block is inserted changes the sum.
    QCOMPARE(text.count('\n'), 34 + ca.count(u'\n') + tlsCrypt.count(u'\n'));
}

// Runs the tests under a QCoreApplication, so no display is needed. The moc output is included
// after it because the class with Q_OBJECT is declared in this source and must be known first.
QTEST_GUILESS_MAIN(ManagedConnectionTest)
#include "managedconnection_test.moc"
