// Managed-profile parsing and the engine documents of Models::Connection.

#include "models.h"

#include "connectionrules.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QRegularExpression>
#include <QStringList>

#include <cmath>

namespace Models {

namespace {

using namespace ConnectionRules;

constexpr qsizetype maxManagedUriLength = 24000;
// The largest 32-bit unsigned value. A double holds it exactly, so the comparison at the limit is
// exact.
constexpr double maxParameter = 4294967295.0;

const QString tunName = QStringLiteral("DwexVPN");
const QString primaryResolver = QStringLiteral("1.1.1.1");
const QString secondaryResolver = QStringLiteral("1.0.0.1");
// One address for each IP family, so the tunnel interface can carry IPv4 and IPv6. The xray and
// sing-box documents share this list.
const QStringList tunGateway{QStringLiteral("172.29.255.1/30"), QStringLiteral("fdfe:dcba:9876::1/126")};
// The order matters: hasAmneziaParameters reads Jc, Jmin and Jmax by their positions 0, 1 and 2,
// and amneziaWgText writes the lines in this order.
const QStringList amneziaParameterNames{QStringLiteral("Jc"), QStringLiteral("Jmin"), QStringLiteral("Jmax"),
                                        QStringLiteral("S1"), QStringLiteral("S2"),   QStringLiteral("H1"),
                                        QStringLiteral("H2"), QStringLiteral("H3"),   QStringLiteral("H4")};

// A whole JSON number within 0..max, or nothing. Checked as a double so that
// values past the int range are not silently turned into 0.
std::optional<quint64> wholeNumber(const QJsonValue &value, double max)
{
    // A missing member or a number written as a string, such as "443", is refused rather than
    // converted.
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    // The negated form also refuses NaN, for which both comparisons are false. With a maximum of
    // 65535, 443 passes, while 443.5, -1 and 65536 do not.
    if (!(number >= 0 && number <= max) || std::trunc(number) != number)
        return std::nullopt;
    return static_cast<quint64>(number);
}

// Accepts the canonical padded Base64 text of exactly 32 bytes, which is 44 characters long. An
// empty key decodes without error to no bytes and is refused by the size test.
bool validKey(const QString &key)
{
    const auto bytes = decodeCanonicalBase64(key.toLatin1(), QByteArray::Base64Encoding);
    return bytes && bytes->size() == 32 && !allZero(*bytes);
}

bool isPasswordText(const QString &value, qsizetype maxLength)
{
    static const QRegularExpression pattern = wholeValue(QString::fromLatin1(R"(^[A-Za-z0-9_+/=-]+$)"));
    // The pattern admits ASCII characters alone, so the length limits count bytes as well as
    // characters.
    return value.size() >= 20 && value.size() <= maxLength && matchesWhole(pattern, value);
}

bool isOpenVpnUserName(const QString &value)
{
    static const QRegularExpression pattern = wholeValue(QString::fromLatin1(R"(^[a-f0-9]{24}$)"));
    return matchesWhole(pattern, value);
}

bool isCertificateBlock(const QString &value)
{
    // The body may not contain a hyphen or an angle bracket. A second certificate in the same
    // value is therefore refused, and the text cannot close the <ca> section that openVpnText
    // places it in.
    static const QRegularExpression pattern = wholeValue(QString::fromLatin1(
        R"(\A-----BEGIN CERTIFICATE-----[A-Za-z0-9+/=\r\n]+-----END CERTIFICATE-----\s*\z)"));
    return matchesWhole(pattern, value);
}

bool isStaticKeyBlock(const QString &value)
{
    // As with the certificate, the narrow body keeps the value inside its <tls-crypt> section.
    // Upper-case hexadecimal digits are refused.
    static const QRegularExpression pattern = wholeValue(QString::fromLatin1(
        R"(\A-----BEGIN OpenVPN Static key V1-----[a-f0-9\r\n]+-----END OpenVPN Static key V1-----\s*\z)"));
    return matchesWhole(pattern, value);
}

// The address text is copied into a document that a root-run engine reads,
// so besides parsing as a subnet it may hold nothing but an address and a
// prefix length: no white space, line breaks or other characters.
bool isInterfaceSubnet(const QString &value)
{
    static const QRegularExpression pattern = wholeValue(QString::fromLatin1(
        R"((?:[0-9]{1,3}(?:\.[0-9]{1,3}){3}|[0-9A-Fa-f:.]*:[0-9A-Fa-f:.]*)/[0-9]{1,3})"));
    if (!matchesWhole(pattern, value))
        return false;
    const auto subnet = QHostAddress::parseSubnet(value);
    return subnet.second > 0 && !subnet.first.isNull();
}

bool hasInterfaceAddresses(const QJsonObject &profile)
{
    // A missing member or a plain string gives an empty array and is refused. Entries that are not
    // strings read as empty text and fail the subnet check.
    const QJsonArray addresses = profile.value(QLatin1String("address")).toArray();
    if (addresses.isEmpty() || addresses.size() > 2)
        return false;
    for (const QJsonValue &address : addresses) {
        if (!isInterfaceSubnet(address.toString()))
            return false;
    }
    return true;
}

bool hasAmneziaParameters(const QJsonObject &profile)
{
    const QJsonObject parameters = profile.value(QLatin1String("parameters")).toObject();
    QList<quint64> values;
    for (const QString &name : amneziaParameterNames) {
        // All nine names must be present. A missing one reads as an undefined value, for which
        // wholeNumber returns nothing.
        const auto value = wholeNumber(parameters.value(name), maxParameter);
        if (!value)
            return false;
        values.append(*value);
    }
    // Jc 4, Jmin 40 and Jmax 70 pass, while Jmin 70 with Jmax 40 does not. The six other values
    // have no limit beyond the 32-bit range checked in the loop.
    const quint64 jc = values[0], jmin = values[1], jmax = values[2];
    return jc <= 32 && jmin <= jmax && jmax <= 1280;
}

// Gives empty text for a missing member and for one that is not a string, so the validators need
// to handle just the empty case.
QString text(const QJsonObject &profile, QLatin1String key)
{
    return profile.value(key).toString();
}

bool hasWireGuardKeys(const QJsonObject &profile)
{
    // The pre-shared key is optional, but one that is given must be a valid key. The document
    // builders test it through the same text() call, so a value treated as absent here is also
    // left out there.
    const QString preSharedKey = text(profile, QLatin1String("preSharedKey"));
    return validKey(text(profile, QLatin1String("privateKey"))) && validKey(text(profile, QLatin1String("publicKey")))
        && (preSharedKey.isEmpty() || validKey(preSharedKey));
}

bool hasShadowsocksKeys(const QJsonObject &profile, const QString &password)
{
    // The password is two keys joined by a colon, a character that Base64 does not use. Keeping
    // empty parts makes "key:" two parts, the second of which fails validKey, and a third part
    // fails the count.
    const QStringList keys = password.split(QLatin1Char(':'), Qt::KeepEmptyParts);
    return text(profile, QLatin1String("method")) == QLatin1String("2022-blake3-aes-256-gcm") && keys.size() == 2
        && validKey(keys[0]) && validKey(keys[1]);
}

// Checks the members that the protocol's document builder will use, so the builders can copy them
// without checking again. An unknown protocol is refused at the end. A new protocol needs a branch
// here and one in managedConfig, or an entry in isXrayProtocol together with its outbound
// settings.
bool hasValidProtocolMembers(const Connection &connection, const QString &password)
{
    const QJsonObject &profile = connection.managed;
    const QString &protocol = connection.protocol;
    const bool tlsServerName = isHostName(connection.serverName);
    const bool uuid = isUuid(text(profile, QLatin1String("uuid")));
    if (protocol == QLatin1String("vmess"))
        return uuid && tlsServerName;
    if (protocol == QLatin1String("hysteria2"))
        return isPasswordText(password, 256) && tlsServerName;
    if (protocol == QLatin1String("tuic"))
        return isPasswordText(password, 256) && tlsServerName && uuid;
    if (protocol == QLatin1String("trojan"))
        return isPasswordText(password, 128) && tlsServerName;
    if (protocol == QLatin1String("shadowsocks"))
        return hasShadowsocksKeys(profile, password);
    if (protocol == QLatin1String("wireguard"))
        return hasWireGuardKeys(profile) && hasInterfaceAddresses(profile);
    if (protocol == QLatin1String("amneziawg"))
        return hasWireGuardKeys(profile) && hasAmneziaParameters(profile) && hasInterfaceAddresses(profile);
    // These values go into a line-based text document. The user name and the UUID password cannot
    // contain a line break, so neither can add a directive.
    if (protocol == QLatin1String("openvpn"))
        return isOpenVpnUserName(text(profile, QLatin1String("username"))) && isUuid(password)
            && isCertificateBlock(text(profile, QLatin1String("ca")))
            && isStaticKeyBlock(text(profile, QLatin1String("tlsCrypt")));
    return false;
}

QByteArray compact(const QJsonObject &root)
{
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

QJsonArray jsonArray(const QStringList &values)
{
    return QJsonArray::fromStringList(values);
}

// ---- xray frame ----

QJsonObject xrayTunInbound()
{
    // The two routes cover all IPv4 and IPv6 destinations, so system traffic enters the tunnel.
    // With the outbound interface on auto, xray's own connections to the server leave by the
    // physical interface and do not loop back into it.
    const QJsonObject settings{
        {QStringLiteral("name"), tunName},
        {QStringLiteral("mtu"), 1400},
        {QStringLiteral("gateway"), jsonArray(tunGateway)},
        {QStringLiteral("dns"), QJsonArray{primaryResolver, secondaryResolver}},
        {QStringLiteral("autoSystemRoutingTable"), QJsonArray{QStringLiteral("0.0.0.0/0"), QStringLiteral("::/0")}},
        {QStringLiteral("autoOutboundsInterface"), QStringLiteral("auto")},
        {QStringLiteral("autoSystemDnsToGateway"), true}};
    return {{QStringLiteral("tag"), QStringLiteral("tun-in")},
            {QStringLiteral("protocol"), QStringLiteral("tun")},
            {QStringLiteral("settings"), settings}};
}

// A SOCKS entry on the loopback address that demands the caller's user name and password, so other
// local programs cannot use it without them. No routing rule names its tag, so its traffic takes
// the first outbound of the document.
QJsonObject probeInbound(quint16 localPort, const QString &user, const QString &password)
{
    const QJsonObject account{{QStringLiteral("user"), user}, {QStringLiteral("pass"), password}};
    const QJsonObject settings{{QStringLiteral("auth"), QStringLiteral("password")},
                               {QStringLiteral("accounts"), QJsonArray{account}},
                               {QStringLiteral("udp"), true}};
    return {{QStringLiteral("tag"), QStringLiteral("probe")},
            {QStringLiteral("listen"), QStringLiteral("127.0.0.1")},
            {QStringLiteral("port"), localPort},
            {QStringLiteral("protocol"), QStringLiteral("socks")},
            {QStringLiteral("settings"), settings}};
}

// Ties the document together by tags, which must match those set in xrayFrame, xrayTunInbound,
// xrayConfig and managedOutbound. A DNS packet from the tunnel to port 53 goes to dns-out, which
// hands it to xray's own DNS module. That module's query to the resolver carries the tag
// dns-query, and the first rule sends it through the proxy.
QJsonObject xrayRouting()
{
    const QJsonObject dnsQueries{{QStringLiteral("type"), QStringLiteral("field")},
                                 {QStringLiteral("inboundTag"), QJsonArray{QStringLiteral("dns-query")}},
                                 {QStringLiteral("outboundTag"), QStringLiteral("proxy")}};
    const QJsonObject tunDns{{QStringLiteral("type"), QStringLiteral("field")},
                             {QStringLiteral("inboundTag"), QJsonArray{QStringLiteral("tun-in")}},
                             {QStringLiteral("port"), QStringLiteral("53")},
                             {QStringLiteral("outboundTag"), QStringLiteral("dns-out")}};
    return {{QStringLiteral("domainStrategy"), QStringLiteral("AsIs")},
            {QStringLiteral("rules"), QJsonArray{dnsQueries, tunDns}}};
}

// log, dns and routing: the members of every xray document that never change.
QJsonObject xrayFrame()
{
    const QJsonObject log{{QStringLiteral("loglevel"), QStringLiteral("warning")},
                          {QStringLiteral("access"), QStringLiteral("none")}};
    // The resolver is given by address, so no name has to be resolved before DNS works.
    const QJsonObject dns{{QStringLiteral("tag"), QStringLiteral("dns-query")},
                          {QStringLiteral("servers"),
                           QJsonArray{QStringLiteral("https://") + primaryResolver + QStringLiteral("/dns-query")}}};
    return {{QStringLiteral("log"), log}, {QStringLiteral("dns"), dns}, {QStringLiteral("routing"), xrayRouting()}};
}

// ---- managed xray outbounds ----

QJsonObject serverEntry(const Connection &connection)
{
    return {{QStringLiteral("address"), connection.address}, {QStringLiteral("port"), connection.port}};
}

// A key present in both takes its value from extra. The object arrives by value, so the caller's
// copy stays as it was.
QJsonObject withMembers(QJsonObject object, const QJsonObject &extra)
{
    for (auto it = extra.begin(); it != extra.end(); ++it)
        object.insert(it.key(), it.value());
    return object;
}

QJsonObject wireGuardSettings(const Connection &connection)
{
    const QJsonObject &profile = connection.managed;
    // WireGuard takes host and port as one endpoint string, unlike the separate members of
    // serverEntry.
    QJsonObject peer{{QStringLiteral("endpoint"), connection.endpoint},
                     {QStringLiteral("publicKey"), profile.value(QLatin1String("publicKey"))},
                     {QStringLiteral("allowedIPs"), QJsonArray{QStringLiteral("0.0.0.0/0"), QStringLiteral("::/0")}},
                     {QStringLiteral("keepAlive"), 25}};
    // Left out when absent, because an empty string would not be a valid key.
    if (!text(profile, QLatin1String("preSharedKey")).isEmpty())
        peer.insert(QStringLiteral("preSharedKey"), profile.value(QLatin1String("preSharedKey")));
    return {{QStringLiteral("secretKey"), profile.value(QLatin1String("privateKey"))},
            {QStringLiteral("address"), profile.value(QLatin1String("address"))},
            {QStringLiteral("peers"), QJsonArray{peer}},
            {QStringLiteral("kernelMode"), false},
            {QStringLiteral("mtu"), 1280}};
}

QJsonObject outboundSettings(const Connection &connection)
{
    const QJsonObject &profile = connection.managed;
    const QString &protocol = connection.protocol;
    // The password is missing here on purpose: hysteria2 carries it as "auth" in the stream
    // settings that outboundStream builds.
    if (protocol == QLatin1String("hysteria2"))
        return withMembers(serverEntry(connection), {{QStringLiteral("version"), 2}});
    if (protocol == QLatin1String("vmess")) {
        const QJsonObject user{{QStringLiteral("id"), profile.value(QLatin1String("uuid"))},
                               {QStringLiteral("security"), QStringLiteral("auto")},
                               {QStringLiteral("alterId"), 0}};
        // vmess nests its credentials in a users list inside the server entry, whereas trojan and
        // shadowsocks put the password directly in the entry.
        const QJsonObject server =
            withMembers(serverEntry(connection), {{QStringLiteral("users"), QJsonArray{user}}});
        return {{QStringLiteral("vnext"), QJsonArray{server}}};
    }
    if (protocol == QLatin1String("trojan") || protocol == QLatin1String("shadowsocks")) {
        QJsonObject server = withMembers(serverEntry(connection),
                                         {{QStringLiteral("password"), profile.value(QLatin1String("password"))}});
        if (protocol == QLatin1String("shadowsocks"))
            server.insert(QStringLiteral("method"), profile.value(QLatin1String("method")));
        return {{QStringLiteral("servers"), QJsonArray{server}}};
    }
    // Anything not handled above is treated as wireguard. The function must therefore be called
    // for xray protocols alone, which managedConfig ensures through isXrayProtocol.
    return wireGuardSettings(connection);
}

// TLS stream settings of vmess and trojan, the hysteria stream of hysteria2;
// shadowsocks and wireguard have none.
std::optional<QJsonObject> outboundStream(const Connection &connection)
{
    const QString &protocol = connection.protocol;
    if (protocol == QLatin1String("hysteria2")) {
        const QJsonObject hysteria{{QStringLiteral("version"), 2},
                                   {QStringLiteral("auth"), connection.managed.value(QLatin1String("password"))}};
        // HTTP/3 is the protocol offered in the TLS handshake because hysteria2 runs over QUIC.
        // The certificate is checked against the server name.
        const QJsonObject tls{{QStringLiteral("serverName"), connection.serverName},
                              {QStringLiteral("allowInsecure"), false},
                              {QStringLiteral("alpn"), QJsonArray{QStringLiteral("h3")}}};
        return QJsonObject{{QStringLiteral("network"), QStringLiteral("hysteria")},
                           {QStringLiteral("security"), QStringLiteral("tls")},
                           {QStringLiteral("hysteriaSettings"), hysteria},
                           {QStringLiteral("tlsSettings"), tls}};
    }
    if (protocol == QLatin1String("vmess") || protocol == QLatin1String("trojan")) {
        const QJsonObject tls{{QStringLiteral("serverName"), connection.serverName},
                              {QStringLiteral("fingerprint"), QStringLiteral("chrome")},
                              {QStringLiteral("allowInsecure"), false}};
        return QJsonObject{{QStringLiteral("network"), QStringLiteral("raw")},
                           {QStringLiteral("security"), QStringLiteral("tls")},
                           {QStringLiteral("tlsSettings"), tls}};
    }
    return std::nullopt;
}

QJsonObject managedOutbound(const Connection &connection)
{
    const bool hysteria = connection.protocol == QLatin1String("hysteria2");
    // xray calls the protocol "hysteria" and tells the generation by the version member; the other
    // names are the same in profile and document. The tag must stay "proxy", since xrayRouting
    // sends the DNS queries to it.
    QJsonObject outbound{{QStringLiteral("tag"), QStringLiteral("proxy")},
                         {QStringLiteral("protocol"), hysteria ? QStringLiteral("hysteria") : connection.protocol},
                         {QStringLiteral("settings"), outboundSettings(connection)}};
    if (const auto stream = outboundStream(connection))
        outbound.insert(QStringLiteral("streamSettings"), *stream);
    return outbound;
}

bool isXrayProtocol(const QString &protocol)
{
    // Must agree with the branches of outboundSettings, whose last case is wireguard. tuic,
    // amneziawg and openvpn are absent because managedConfig handles them with other document
    // formats.
    static const QStringList protocols{QStringLiteral("hysteria2"), QStringLiteral("vmess"), QStringLiteral("trojan"),
                                       QStringLiteral("shadowsocks"), QStringLiteral("wireguard")};
    return protocols.contains(protocol);
}

// ---- sing-box document of tuic ----

QJsonObject singBoxTunInbound()
{
    // Takes over the system routes and DNS of both address families. With strict_route, sing-box
    // also stops traffic from going around the tunnel.
    return {{QStringLiteral("type"), QStringLiteral("tun")},
            {QStringLiteral("tag"), QStringLiteral("tun-in")},
            {QStringLiteral("interface_name"), tunName},
            {QStringLiteral("address"), jsonArray(tunGateway)},
            {QStringLiteral("mtu"), 1280},
            {QStringLiteral("auto_route"), true},
            {QStringLiteral("strict_route"), true},
            {QStringLiteral("dns_mode"), QStringLiteral("hijack")}};
}

// log, dns and route: the members of the sing-box document that never change.
QJsonObject singBoxFrame()
{
    // The detour must equal the tag set in tuicOutbound, so lookups travel through the tunnel. The
    // tag "dns" is in turn what the final member of the dns section refers to.
    const QJsonObject dnsServer{{QStringLiteral("type"), QStringLiteral("https")},
                                {QStringLiteral("tag"), QStringLiteral("dns")},
                                {QStringLiteral("server"), primaryResolver},
                                {QStringLiteral("detour"), QStringLiteral("proxy")}};
    // Hands DNS packets to sing-box's own DNS module, which asks the server above, and does not
    // forward them to the address they were sent to.
    const QJsonObject hijackDns{{QStringLiteral("protocol"), QStringLiteral("dns")},
                                {QStringLiteral("action"), QStringLiteral("hijack-dns")}};
    return {{QStringLiteral("log"), QJsonObject{{QStringLiteral("level"), QStringLiteral("error")}}},
            {QStringLiteral("dns"),
             QJsonObject{{QStringLiteral("servers"), QJsonArray{dnsServer}}, {QStringLiteral("final"), QStringLiteral("dns")}}},
            {QStringLiteral("route"),
             QJsonObject{{QStringLiteral("auto_detect_interface"), true},
                         {QStringLiteral("final"), QStringLiteral("proxy")},
                         {QStringLiteral("rules"), QJsonArray{hijackDns}}}}};
}

QJsonObject tuicOutbound(const Connection &connection)
{
    // tuic also runs over QUIC, hence the h3 protocol name. The certificate must match the server
    // name, which hasValidProtocolMembers requires for this protocol.
    const QJsonObject tls{{QStringLiteral("enabled"), true},
                          {QStringLiteral("server_name"), connection.serverName},
                          {QStringLiteral("insecure"), false},
                          {QStringLiteral("alpn"), QJsonArray{QStringLiteral("h3")}}};
    return {{QStringLiteral("type"), QStringLiteral("tuic")},
            {QStringLiteral("tag"), QStringLiteral("proxy")},
            {QStringLiteral("server"), connection.address},
            {QStringLiteral("server_port"), connection.port},
            {QStringLiteral("uuid"), connection.managed.value(QLatin1String("uuid"))},
            {QStringLiteral("password"), connection.managed.value(QLatin1String("password"))},
            {QStringLiteral("congestion_control"), QStringLiteral("bbr")},
            {QStringLiteral("tls"), tls}};
}

QByteArray singBoxDocument(const Connection &connection, quint16 localPort, const QString &user,
                           const QString &password, bool tun)
{
    static const QJsonObject frame = singBoxFrame();
    static const QJsonObject tunInbound = singBoxTunInbound();
    QJsonArray inbounds;
    // Without the tunnel the document has just the local SOCKS entry, so the connection can be
    // used through that port while the system routes stay unchanged.
    if (tun)
        inbounds.append(tunInbound);
    // sing-box names these members username and password, where xray's probe inbound uses user and
    // pass.
    const QJsonObject socksUser{{QStringLiteral("username"), user}, {QStringLiteral("password"), password}};
    inbounds.append(QJsonObject{{QStringLiteral("type"), QStringLiteral("socks")},
                                {QStringLiteral("listen"), QStringLiteral("127.0.0.1")},
                                {QStringLiteral("listen_port"), localPort},
                                {QStringLiteral("users"), QJsonArray{socksUser}}});
    // The copy shares its data until the first insert, which detaches it, so the static frame
    // stays unchanged for later calls.
    QJsonObject root = frame;
    root.insert(QStringLiteral("inbounds"), inbounds);
    root.insert(QStringLiteral("outbounds"), QJsonArray{tuicOutbound(connection)});
    return compact(root);
}

// ---- plain-text documents ----

QByteArray amneziaWgText(const Connection &connection)
{
    // Builds an INI-like text in which a line belongs to the last section header above it. The
    // parameter lines must therefore come before [Peer], and the pre-shared key after it.
    const QJsonObject &profile = connection.managed;
    QStringList addresses;
    for (const QJsonValue &address : profile.value(QLatin1String("address")).toArray())
        addresses.append(address.toString());

    QStringList lines{QStringLiteral("[Interface]"),
                      QStringLiteral("PrivateKey = ") + text(profile, QLatin1String("privateKey")),
                      QStringLiteral("Address = ") + addresses.join(QStringLiteral(", ")),
                      QStringLiteral("DNS = ") + primaryResolver, QStringLiteral("MTU = 1280")};
    const QJsonObject parameters = profile.value(QLatin1String("parameters")).toObject();
    for (const QString &name : amneziaParameterNames) {
        // The integer type matters for the output: 4294967295 is written in full, whereas a double
        // would become 4.29497e+09. The fallback of 0 does not occur for a profile that passed
        // parseManaged.
        const quint64 value = wholeNumber(parameters.value(name), maxParameter).value_or(0);
        lines.append(name + QStringLiteral(" = ") + QString::number(value));
    }
    lines << QStringLiteral("[Peer]") << QStringLiteral("PublicKey = ") + text(profile, QLatin1String("publicKey"))
          << QStringLiteral("Endpoint = ") + connection.endpoint << QStringLiteral("AllowedIPs = 0.0.0.0/0, ::/0")
          << QStringLiteral("PersistentKeepalive = 25");
    const QString preSharedKey = text(profile, QLatin1String("preSharedKey"));
    // An empty value would make the line invalid, so an absent key leaves no line at all.
    if (!preSharedKey.isEmpty())
        lines.append(QStringLiteral("PresharedKey = ") + preSharedKey);
    return (lines.join(u'\n') + u'\n').toUtf8();
}

QByteArray openVpnText(const Connection &connection)
{
    // %1 stands for the address twice: as the server to contact and as the name its certificate
    // must carry. The pull filters ignore the server's pushed values so that the local
    // redirect-gateway and ping-restart lines apply. script-security 2 is needed for the up and
    // down scripts to run, and down-pre runs the latter before the interface closes. IPv6 is
    // routed into the tunnel and rejected there by block-ipv6, so it does not leave by another
    // route.
    static const QString clientTemplate = QStringLiteral(
        "client\n"
        "proto udp\n"
        "remote %1 %2\n"
        "nobind\n"
        "remote-cert-tls server\n"
        "verify-x509-name %1 name\n"
        "dev-type tun\n"
        "dev DwexVPN\n"
        "disable-dco\n"
        "auth-nocache\n"
        "data-ciphers AES-256-GCM:AES-128-GCM\n"
        "reneg-sec 30\n"
        "pull-filter ignore \"redirect-gateway\"\n"
        "pull-filter ignore \"ping-restart\"\n"
        "ping 5\n"
        "ping-restart 15\n"
        "script-security 2\n"
        "up /usr/lib/dwexvpn/openvpn-dns\n"
        "down /usr/lib/dwexvpn/openvpn-dns\n"
        "down-pre\n"
        "ifconfig-ipv6 fdfe:dcba:9876::2/64 fdfe:dcba:9876::1\n"
        "redirect-gateway def1 ipv6\n"
        "block-ipv6\n"
        "verb 3\n"
        "<ca>\n"
        "%3\n"
        "</ca>\n"
        "<tls-crypt>\n"
        "%4\n"
        "</tls-crypt>\n"
        "<auth-user-pass>\n"
        "%5\n"
        "%6\n"
        "</auth-user-pass>\n");
    const QJsonObject &profile = connection.managed;
    // Address and port go in first, so "vpn.example.com" and 1194 give "remote vpn.example.com
    // 1194". The last call fills %3 to %6 in one pass, so text inserted for one of them is not
    // searched for further placeholders.
    return clientTemplate.arg(connection.address)
        .arg(connection.port)
        .arg(text(profile, QLatin1String("ca")), text(profile, QLatin1String("tlsCrypt")),
             text(profile, QLatin1String("username")), text(profile, QLatin1String("password")))
        .toUtf8();
}

} // namespace

// Turns a managed-profile URI into a connection whose members have passed the checks for its
// protocol, or returns nothing. It expects a URI that begins with managedPrefix, since it cuts off
// that many characters without comparing them.
std::optional<Connection> Connection::parseManaged(const QString &uri)
{
    // Tested before decoding, so an oversized value costs no decoding or parsing.
    if (uri.size() > maxManagedUriLength)
        return std::nullopt;
    const auto payload = decodeCanonicalBase64(uri.mid(managedPrefix.size()).toLatin1(),
                                               QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    if (!payload)
        return std::nullopt;
    const QJsonDocument document = QJsonDocument::fromJson(*payload);
    // Also catches an empty payload, which decodes without error but is not a JSON document, and a
    // JSON array.
    if (!document.isObject())
        return std::nullopt;

    Connection connection;
    connection.uri = uri;
    connection.managed = document.object();
    connection.protocol = text(connection.managed, QLatin1String("protocol"));
    connection.address = text(connection.managed, QLatin1String("host"));
    // A missing, fractional or too large port becomes 0, which the check below refuses. For
    // example, 70000 exceeds 65535 and ends as 0.
    connection.port = static_cast<int>(wholeNumber(connection.managed.value(QLatin1String("port")), 65535).value_or(0));
    connection.serverName = text(connection.managed, QLatin1String("serverName"));
    const QString password = text(connection.managed, QLatin1String("password"));
    // The server name is stored for every protocol, though only the TLS ones
    // examine it.
    if (!isHostName(connection.address) || holdsControlCharacter(connection.serverName) || connection.port < 1
        || !hasValidProtocolMembers(connection, password))
        return std::nullopt;
    // isHostName admits no colon, so the host needs no brackets, and the last colon divides it
    // from the port.
    connection.endpoint = connection.address + u':' + QString::number(connection.port);
    return connection;
}

// Joins the fixed frame, the inbounds and the given outbound into one compact JSON document. The
// outbound must carry the tag "proxy", because the DNS rule in xrayRouting refers to it.
QByteArray Connection::xrayConfig(quint16 localPort, const QString &user, const QString &password, bool tun,
                                  const QJsonObject &outbound)
{
    // The fixed parts are built once; only the probe inbound and the
    // outbound differ from call to call.
    static const QJsonObject frame = xrayFrame();
    static const QJsonObject tunInbound = xrayTunInbound();
    static const QJsonObject dnsOutbound{{QStringLiteral("tag"), QStringLiteral("dns-out")},
                                         {QStringLiteral("protocol"), QStringLiteral("dns")}};
    QJsonArray inbounds;
    // With tun false the probe inbound is the sole entry, so xray creates no interface and changes
    // no routes.
    if (tun)
        inbounds.append(tunInbound);
    inbounds.append(probeInbound(localPort, user, password));
    QJsonObject root = frame;
    root.insert(QStringLiteral("inbounds"), inbounds);
    // The order matters: xray sends traffic that matches no rule to the first outbound. With
    // dns-out first, ordinary traffic would end up in the DNS handler.
    root.insert(QStringLiteral("outbounds"), QJsonArray{outbound, dnsOutbound});
    return compact(root);
}

// Picks the document format by protocol: text for amneziawg and openvpn, JSON for the others. The
// text formats have no local SOCKS entry and ignore all four arguments, so they describe a full
// tunnel even when tun is false.
QByteArray Connection::managedConfig(quint16 localPort, const QString &user, const QString &password,
                                     bool tun) const
{
    if (protocol == QLatin1String("amneziawg"))
        return amneziaWgText(*this);
    if (protocol == QLatin1String("tuic"))
        return singBoxDocument(*this, localPort, user, password, tun);
    if (protocol == QLatin1String("openvpn"))
        return openVpnText(*this);
    if (isXrayProtocol(protocol))
        return xrayConfig(localPort, user, password, tun, managedOutbound(*this));
    // Reached when the protocol is none of the eight known ones, which cannot happen after
    // parseManaged. Callers can recognise it by the empty result.
    return {};
}

} // namespace Models
