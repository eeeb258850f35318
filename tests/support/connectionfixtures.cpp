/*
 * Supplies valid share links and managed profiles, and derives altered ones from them for tests. A
 * profile starts from the members common to the protocols, gains those of its own protocol, and
 * can then be changed one member at a time and encoded as a URI. The helpers edit copies, so the
 * shared constants stay as they are. A text to replace, a member to remove or a data file that is
 * missing ends the program through qFatal, because a test run on an unaltered fixture would prove
 * nothing.
 */
#include "connectionfixtures.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

namespace ConnectionFixtures {

// FakeProfiles::linkFor replaces the host between "@" and the port in this link, and endpointFor
// repeats the port, so a change to either has to be made there too.
const QString xhttpLink = QStringLiteral(
    "vless://3f1c2d4e-5a6b-4c7d-8e9f-0a1b2c3d4e5f@vpn.example.com:443"
    "?type=xhttp&security=tls&encryption=none&sni=cdn.example.com&fp=chrome&path=/api/v1_x-y&mode=auto");

// Differs from the link above in more than its security: the host is a literal address, and the
// UUID mixes upper and lower case hex digits.
const QString realityLink = QStringLiteral(
    "vless://0A1B2C3D-4E5F-4a6b-8c7d-9e0f1a2b3c4d@203.0.113.7:8443"
    "?type=tcp&security=reality&encryption=none&sni=www.example.org&fp=firefox&flow=xtls-rprx-vision"
    "&pbk=DhsoNUJPXGl2g5CdqrfE0d7r-AUSHyw5RlNgbXqHlKE&sid=0123abcd");

QString key(int which)
{
    // Byte i is which * 7 + i * 13, cut to eight bits: key(1) starts 7, 20, 33 and key(2) starts
    // 14, 27, 40. As 7 is odd, the first byte differs for each which from 0 to 255, and key(256)
    // equals key(0). The 32 bytes become 44 characters, the last one "=".
    QByteArray bytes(32, 0);
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char((which * 7 + i * 13) & 0xff);
    return QString::fromLatin1(bytes.toBase64());
}

// Each name has a branch in managedProfile; a name added here without one would get only the
// common members.
const QStringList protocols{QStringLiteral("vmess"),     QStringLiteral("hysteria2"), QStringLiteral("tuic"),
                            QStringLiteral("trojan"),    QStringLiteral("shadowsocks"), QStringLiteral("wireguard"),
                            QStringLiteral("amneziawg"), QStringLiteral("openvpn")};

QString dataFile(const char *name)
{
    QFile file(QStringLiteral(DWEX_SOURCE_DIR "/tests/core/data/") + QLatin1String(name));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing test data %s", name);
    // Latin-1 turns each byte into one character, so reading can't fail on the file's encoding.
    return QString::fromLatin1(file.readAll());
}

QString openVpnCa()
{
    return dataFile("openvpn-ca.pem");
}

QString openVpnTlsCrypt()
{
    return dataFile("openvpn-tls-crypt.key");
}

QJsonObject managedProfile(const QString &protocol)
{
    QJsonObject profile{{QStringLiteral("protocol"), protocol},
                        {QStringLiteral("host"), QStringLiteral("node1.example.net")},
                        {QStringLiteral("port"), 8443},
                        {QStringLiteral("serverName"), QStringLiteral("tls.example.net")}};
    const QString uuid = QStringLiteral("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
    // Holds "+", "/" and "=", which URL or form decoding may alter, so a parser that decodes once
    // too often yields a different password.
    const QString password = QStringLiteral("pA55-word_with+slash/and=equals");
    if (protocol == QLatin1String("vmess")) {
        profile.insert(QStringLiteral("uuid"), uuid);
    } else if (protocol == QLatin1String("hysteria2") || protocol == QLatin1String("trojan")) {
        profile.insert(QStringLiteral("password"), password);
    } else if (protocol == QLatin1String("tuic")) {
        profile.insert(QStringLiteral("password"), password);
        profile.insert(QStringLiteral("uuid"), uuid);
    } else if (protocol == QLatin1String("shadowsocks")) {
        profile.insert(QStringLiteral("method"), QStringLiteral("2022-blake3-aes-256-gcm"));
        // This method takes 32-byte keys in base64, which is what key() makes; the two halves
        // differ, so swapping them shows.
        profile.insert(QStringLiteral("password"), key(1) + u':' + key(2));
    } else if (protocol == QLatin1String("wireguard") || protocol == QLatin1String("amneziawg")) {
        profile.insert(QStringLiteral("privateKey"), key(3));
        profile.insert(QStringLiteral("publicKey"), key(4));
        profile.insert(QStringLiteral("preSharedKey"), key(5));
        profile.insert(QStringLiteral("address"),
                       QJsonArray{QStringLiteral("10.66.0.2/32"), QStringLiteral("fd66::2/128")});
        // The members above are shared with WireGuard. The nested object exists for this protocol
        // alone, which is why withParameter and withoutParameter start from it.
        if (protocol == QLatin1String("amneziawg")) {
            profile.insert(QStringLiteral("parameters"),
                           QJsonObject{{QStringLiteral("Jc"), 4},
                                       {QStringLiteral("Jmin"), 40},
                                       {QStringLiteral("Jmax"), 70},
                                       {QStringLiteral("S1"), 15},
                                       {QStringLiteral("S2"), 68},
                                       {QStringLiteral("H1"), 1106457265},
                                       {QStringLiteral("H2"), 249455488},
                                       {QStringLiteral("H3"), 1209847463},
                                       {QStringLiteral("H4"), 1646644382}});
        }
    } else if (protocol == QLatin1String("openvpn")) {
        profile.insert(QStringLiteral("username"), QStringLiteral("0123456789abcdef01234567"));
        profile.insert(QStringLiteral("password"), uuid);
        profile.insert(QStringLiteral("ca"), openVpnCa());
        profile.insert(QStringLiteral("tlsCrypt"), openVpnTlsCrypt());
    }
    return profile;
}

QString managedUri(const QJsonObject &profile)
{
    // QJsonObject keeps its keys sorted, so the URI depends on the members and not on the order
    // they were inserted.
    const QByteArray json = QJsonDocument(profile).toJson(QJsonDocument::Compact);
    return QStringLiteral("dwexvpn://profile/")
        + QString::fromLatin1(json.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QString changed(const QString &text, const QString &from, const QString &to)
{
    if (!text.contains(from))
        qFatal("fixture text %s not found", qPrintable(from));
    // Replaces every occurrence of from, so pass enough surrounding text to hit a single place.
    return QString(text).replace(from, to);
}

QString hostOfLength(qsizetype length)
{
    QString host;
    // Adds 64 characters a round and cuts the surplus afterwards. A length of 253 takes four
    // rounds, 256 characters, and the cut leaves three labels of 63 and one of 61.
    while (host.size() < length)
        host += QString(63, u'a') + u'.';
    host.truncate(length);
    if (host.endsWith(u'.'))
        host.back() = u'a';
    return host;
}

QJsonObject with(QJsonObject object, const QString &member, const QJsonValue &value)
{
    // Overwrites a member that is already there.
    object.insert(member, value);
    return object;
}

QJsonObject without(QJsonObject object, const QString &member)
{
    if (!object.contains(member))
        qFatal("fixture has no member %s", qPrintable(member));
    object.remove(member);
    return object;
}

QJsonObject withParameter(const QString &name, const QJsonValue &value)
{
    // value().toObject() gives a copy of the nested object, so the edited copy has to be put back
    // into the profile to take effect.
    const QJsonObject profile = managedProfile(QStringLiteral("amneziawg"));
    return with(profile, QStringLiteral("parameters"),
                with(profile.value(QStringLiteral("parameters")).toObject(), name, value));
}

QJsonObject withoutParameter(const QString &name)
{
    const QJsonObject profile = managedProfile(QStringLiteral("amneziawg"));
    return with(profile, QStringLiteral("parameters"),
                without(profile.value(QStringLiteral("parameters")).toObject(), name));
}

} // namespace ConnectionFixtures
