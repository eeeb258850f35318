// Parse plus engine document, per link form and managed protocol.

#include "connectionfixtures.h"
#include "models.h"

#include <QJsonArray>

#include <benchmark/benchmark.h>

namespace {

QJsonObject connectionObject(const QString &uri)
{
    return QJsonObject{{QStringLiteral("uri"), uri}};
}

// The document the tunnel makes for a REALITY link: its own outbound around
// the parsed members, framed by xrayConfig.
QByteArray realityDocument(const Models::Connection &connection)
{
    const QJsonObject user{{QStringLiteral("id"), connection.userId},
                           {QStringLiteral("encryption"), QStringLiteral("none")},
                           {QStringLiteral("flow"), connection.flow}};
    const QJsonObject server{{QStringLiteral("address"), connection.address},
                             {QStringLiteral("port"), connection.port},
                             {QStringLiteral("users"), QJsonArray{user}}};
    const QJsonObject reality{{QStringLiteral("serverName"), connection.serverName},
                              {QStringLiteral("fingerprint"), connection.fingerprint},
                              {QStringLiteral("publicKey"), connection.publicKey},
                              {QStringLiteral("shortId"), connection.shortId}};
    const QJsonObject outbound{
        {QStringLiteral("tag"), QStringLiteral("proxy")},
        {QStringLiteral("protocol"), QStringLiteral("vless")},
        {QStringLiteral("settings"), QJsonObject{{QStringLiteral("vnext"), QJsonArray{server}}}},
        {QStringLiteral("streamSettings"), QJsonObject{{QStringLiteral("network"), QStringLiteral("raw")},
                                                       {QStringLiteral("security"), QStringLiteral("reality")},
                                                       {QStringLiteral("realitySettings"), reality}}}};
    return Models::Connection::xrayConfig(20555, QStringLiteral("dwexvpn"), QStringLiteral("password"), true,
                                          outbound);
}

void parseAndWrite(benchmark::State &state, const QString &uri, bool reality)
{
    const QJsonObject object = connectionObject(uri);
    for (auto _ : state) {
        const auto connection = Models::Connection::parse(object);
        if (!connection) {
            state.SkipWithError("fixture refused");
            return;
        }
        const QByteArray document = reality
            ? realityDocument(*connection)
            : connection->config(20555, QStringLiteral("dwexvpn"), QStringLiteral("password"), true);
        benchmark::DoNotOptimize(document.constData());
    }
}

void shareLink(benchmark::State &state, const char *form)
{
    const bool reality = QLatin1String(form) == QLatin1String("reality");
    parseAndWrite(state, reality ? ConnectionFixtures::realityLink : ConnectionFixtures::xhttpLink, reality);
}

void managed(benchmark::State &state, const char *protocol)
{
    parseAndWrite(state,
                  ConnectionFixtures::managedUri(ConnectionFixtures::managedProfile(QString::fromLatin1(protocol))),
                  false);
}

} // namespace

BENCHMARK_CAPTURE(shareLink, vless_xhttp, "xhttp")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(shareLink, vless_reality, "reality")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(managed, vmess, "vmess")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(managed, hysteria2, "hysteria2")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(managed, tuic, "tuic")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(managed, trojan, "trojan")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(managed, shadowsocks, "shadowsocks")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(managed, wireguard, "wireguard")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(managed, amneziawg, "amneziawg")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(managed, openvpn, "openvpn")->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
