// Writes every engine document the desktop builds for the connections of the
// parsing tables, edge values included, for the helper's document check:
// one JSON object a line on standard output, {"name", "kind", "document"
// (base64), "unreadable" (the engine itself refuses the document)}. The one
// argument is the helper script's path, from which the desktop names the DNS
// hook in OpenVPN documents.

#include "connectionfixtures.h"
#include "models.h"
#include "tunneladapter.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

using namespace ConnectionFixtures;

namespace {

// One fixed password for all documents, so that it does not make the output differ from run to
// run.
const QString Password = QStringLiteral("6ba7b810-9dad-11d1-80b4-00c04fd430c8");

// Turns a named connection into one output line. The public methods differ only in how they get
// the uri, the local port and the "unreadable" mark; write() does the rest. Each call either
// prints its line or ends the program, so the checker never reads a list with silent gaps.
class Writer
{
public:
    // The parameter hides the member inside the initializer: the name outside the parentheses is
    // the member, the one inside is the argument.
    explicit Writer(QString helper) : helper(std::move(helper)) {}

    void link(const QString &name, const QString &uri) { write(name, uri, 20555, false); }

    void profile(const QString &name, const QJsonObject &profile, quint16 localPort = 20555)
    {
        write(name, ConnectionFixtures::managedUri(profile), localPort, false);
    }

    // A document that the engine itself refuses to read.
    void unreadable(const QString &name, const QJsonObject &profile)
    {
        // Only the mark differs from profile(). The desktop must still accept the connection and
        // build a document for it, or write() stops the program; the refusal is expected from the
        // engine alone.
        write(name, ConnectionFixtures::managedUri(profile), 20555, true);
    }

private:
    void write(const QString &name, const QString &uri, quint16 localPort, bool unreadable)
    {
        // Goes through the same parser as the desktop, so a case it refuses is an error in the
        // tables. qFatal() does not return, which is why the connection can be dereferenced below
        // without another check.
        const auto connection = Models::Connection::parse(QJsonObject{{QStringLiteral("uri"), uri}});
        if (!connection)
            qFatal("the desktop refuses the connection %s", qPrintable(name));
        const QByteArray document = TunnelRuntime::engineDocument(*connection, localPort, Password, helper);
        if (document.isEmpty())
            qFatal("no document for %s", qPrintable(name));
        // Base64 keeps the line breaks of a document out of the output, so one line remains one
        // object, and the checker gets the exact bytes back.
        const QJsonObject line{{QStringLiteral("name"), name},
                               {QStringLiteral("kind"), TunnelRuntime::engineKind(connection->protocol)},
                               {QStringLiteral("document"), QString::fromLatin1(document.toBase64())},
                               {QStringLiteral("unreadable"), unreadable}};
        // Compact JSON has no line breaks of its own and escapes control characters in names, so
        // the appended one is the only one. The temporary byte array lives until the end of the
        // statement, which keeps constData() valid during fputs().
        std::fputs(QJsonDocument(line).toJson(QJsonDocument::Compact).append('\n').constData(), stdout);
    }

    QString helper;
};

void shareLinks(Writer &out)
{
    // These variants match accepted rows of ConnectionTest::shareLinkRules_data() or add a few
    // more. When a rule there becomes stricter, a case here may have to go, as a refused link ends
    // the program.
    const QString x = ConnectionFixtures::xhttpLink;
    const QString r = ConnectionFixtures::realityLink;
    const QString realityKey = QStringLiteral("DhsoNUJPXGl2g5CdqrfE0d7r-AUSHyw5RlNgbXqHlKE");
    out.link("xhttp base", x);
    out.link("reality base", r);
    out.link("fragment", x + QStringLiteral("#My%20Server"));
    out.link("scheme upper-case", changed(x, "vless://", "VLESS://"));
    out.link("port 65535", changed(x, ":443?", ":65535?"));
    out.link("port 1", changed(x, ":443?", ":1?"));
    out.link("user upper-case",
             changed(x, "3f1c2d4e-5a6b-4c7d-8e9f-0a1b2c3d4e5f", "3F1C2D4E-5A6B-4C7D-8E9F-0A1B2C3D4E5F"));
    out.link("IPv4 host", changed(x, "vpn.example.com", "198.51.100.20"));
    out.link("IPv6 host", changed(x, "vpn.example.com", "[2001:db8::1]"));
    out.link("host with dash", changed(x, "vpn.example.com", "vpn-1.example-2.com"));
    out.link("host of 253", changed(x, "vpn.example.com", hostOfLength(253)));
    out.link("IPv6 zone id", changed(x, "vpn.example.com", "[fe80::1%25eth0]"));
    out.link("reality IPv6 host", changed(r, "203.0.113.7", "[2001:db8::7]"));
    out.link("unknown key once", changed(x, "?type=", "?x=1&type="));
    out.link("xhttp flow empty", changed(x, "&mode=auto", "&mode=auto&flow="));
    out.link("xhttp sni of 253", changed(x, "sni=cdn.example.com", "sni=" + hostOfLength(253)));
    out.link("xhttp path encoded slash", changed(x, "path=/api/v1_x-y", "path=%2Fapi%2Fv1"));
    out.link("xhttp path of 120", changed(x, "path=/api/v1_x-y", QStringLiteral("path=/") + QString(120, u'p')));
    for (const char *mode : {"packet-up", "stream-up", "stream-one"})
        out.link(QStringLiteral("xhttp mode ") + mode, changed(x, "mode=auto", QStringLiteral("mode=") + mode));
    for (const char *fingerprint : {"chrome", "360", "qq", "randomized"})
        out.link(QStringLiteral("reality fp ") + fingerprint,
                 changed(r, "fp=firefox", QStringLiteral("fp=") + fingerprint));
    out.link("reality sid of 2", changed(r, "sid=0123abcd", "sid=0f"));
    out.link("reality sid of 16", changed(r, "sid=0123abcd", "sid=0123456789ABCDEF"));
    // The key already contains "-", and its single "D" becomes "_", so both characters that set
    // base64url apart from plain base64 are present. replace() edits in place, hence the copy of
    // the const key.
    out.link("reality key with dash and underscore", changed(r, realityKey, QString(realityKey).replace(u'D', u'_')));
}

void everyProtocol(Writer &out)
{
    // A protocol added to the fixture list gets all these cases without a change here, provided
    // managedProfile() knows it. with() returns a changed copy, so base stays the same for the
    // next case.
    for (const QString &protocol : protocols) {
        const QJsonObject base = managedProfile(protocol);
        out.profile(protocol, base);
        out.profile(protocol + " port 65535", with(base, "port", 65535));
        out.profile(protocol + " port 1", with(base, "port", 1));
        out.profile(protocol + " host IPv4", with(base, "host", "192.0.2.44"));
        // OpenVPN refuses a line longer than 255 bytes; 232 is the longest host
        // whose "verify-x509-name" line fits.
        const bool openvpn = protocol == QLatin1String("openvpn");
        out.profile(protocol + " longest host", with(base, "host", hostOfLength(openvpn ? 232 : 253)));
        if (openvpn) {
            // 232 leaves 23 of the 255 bytes for the rest of the line, so 233 is the first host
            // that no longer fits. 253 is the longest host the desktop takes, and so the longest
            // line it can produce here.
            for (const int length : {233, 253})
                out.unreadable(protocol + QStringLiteral(" host of %1").arg(length),
                               with(base, "host", hostOfLength(length)));
        }
        // This is the port on the local side, passed beside the profile; the "port" cases above
        // change the server's port inside it.
        out.profile(protocol + " local port 1", base, 1);
        out.profile(protocol + " local port 65535", base, 65535);
    }
}

void protocolEdges(Writer &out)
{
    const auto base = [](const char *protocol) { return managedProfile(QString::fromLatin1(protocol)); };
    const QString P = QStringLiteral("password");
    out.profile("vmess uuid upper-case", with(base("vmess"), "uuid", "6BA7B810-9DAD-11D1-80B4-00C04FD430C8"));
    // The password lengths are edge values the desktop must accept; a length outside its rules
    // would stop the program in write().
    out.profile("hysteria2 password of 20", with(base("hysteria2"), P, QString(20, u'a')));
    out.profile("hysteria2 password of 256", with(base("hysteria2"), P, QString(256, u'a')));
    out.profile("hysteria2 with a uuid", with(base("hysteria2"), "uuid", "6ba7b810-9dad-11d1-80b4-00c04fd430c8"));
    out.profile("tuic password of 256", with(base("tuic"), P, QString(256, u'a')));
    out.profile("trojan password of 128", with(base("trojan"), P, QString(128, u'a')));
    out.profile("shadowsocks without serverName", without(base("shadowsocks"), "serverName"));

    for (const char *protocol : {"wireguard", "amneziawg"}) {
        const QJsonObject profile = base(protocol);
        const QString name = QString::fromLatin1(protocol);
        out.profile(name + " empty preSharedKey", with(profile, "preSharedKey", ""));
        out.profile(name + " no preSharedKey", without(profile, "preSharedKey"));
        out.profile(name + " without serverName", without(profile, "serverName"));
        // One address of a single family, in each direction, so a document must not depend on both
        // IPv4 and IPv6 being present.
        out.profile(name + " one IPv4 address", with(profile, "address", QJsonArray{"10.66.0.7/24"}));
        out.profile(name + " one IPv6 address", with(profile, "address", QJsonArray{"fd66::2/64"}));
    }
    out.profile("amneziawg serverName free text", with(base("amneziawg"), "serverName", "any text_here"));
    for (const char *name : {"S1", "S2", "H1", "H2", "H3", "H4"}) {
        // 4294967295 is 2^32 - 1, the largest unsigned 32-bit number. It is written as a double,
        // which holds it exactly, while a 32-bit signed int could not.
        out.profile(QStringLiteral("amneziawg %1 4294967295").arg(name), withParameter(name, 4294967295.0));
        out.profile(QStringLiteral("amneziawg %1 0").arg(name), withParameter(name, 0));
    }
    out.profile("amneziawg Jc 32", withParameter("Jc", 32));
    out.profile("amneziawg Jc 0", withParameter("Jc", 0));
    // 70 makes the two limits equal only as long as the fixture profile has a Jmax of 70; change
    // both together.
    out.profile("amneziawg Jmin equal to Jmax", withParameter("Jmin", 70));
    out.profile("amneziawg Jmax 1280", withParameter("Jmax", 1280));

    const QJsonObject openvpn = base("openvpn");
    const QString ca = ConnectionFixtures::openVpnCa();
    const QString tlsCrypt = ConnectionFixtures::openVpnTlsCrypt();
    out.profile("openvpn ca trailing line breaks", with(openvpn, "ca", ca + QStringLiteral("\r\n\n")));
    out.profile("openvpn ca without final line break", with(openvpn, "ca", ca.trimmed()));
    // The copy is needed because replace() edits in place and ca is used again. The text must have
    // bare "\n" line ends, or a "\r" would be doubled.
    out.profile("openvpn ca with CRLF line ends",
                with(openvpn, "ca", QString(ca).replace(u'\n', QStringLiteral("\r\n"))));
    out.profile("openvpn ca of RSA-4096", with(openvpn, "ca", dataFile("openvpn-ca-rsa4096.pem")));
    // The same line-end variants as for the ca, because the two texts are separate members of the
    // profile and either may arrive with other line ends.
    out.profile("openvpn tlsCrypt trailing line breaks", with(openvpn, "tlsCrypt", tlsCrypt + QStringLiteral("\n\n")));
    out.profile("openvpn tlsCrypt without final line break", with(openvpn, "tlsCrypt", tlsCrypt.trimmed()));
    out.profile("openvpn tlsCrypt with CRLF line ends",
                with(openvpn, "tlsCrypt", QString(tlsCrypt).replace(u'\n', QStringLiteral("\r\n"))));
    out.profile("openvpn without serverName", without(openvpn, "serverName"));
    out.profile("openvpn password upper-case", with(openvpn, P, "6BA7B810-9DAD-11D1-80B4-00C04FD430C8"));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    // Checked after QCoreApplication is built, because it takes argc by reference and may remove
    // options it handles itself. Status 2 tells a wrong call from a case that failed, which ends
    // in qFatal().
    if (argc != 2) {
        std::fputs("usage: desktopdocuments HELPER-SCRIPT-PATH\n", stderr);
        return 2;
    }
    // The path arrives in the system's local encoding, so it is decoded as such and not as
    // Latin-1. No event loop is started: the three calls write everything in a fixed order and
    // return.
    Writer out(QString::fromLocal8Bit(argv[1]));
    shareLinks(out);
    everyProtocol(out);
    protocolEdges(out);
    return 0;
}
