// Parse plus engine document, per link form and managed protocol.

#include "connectionfixtures.h"
#include "models.h"
#include "tunneladapter.h"

#include <benchmark/benchmark.h>

namespace {

QJsonObject connectionObject(const QString &uri)
{
    return QJsonObject{{QStringLiteral("uri"), uri}};
}

// The document as the tunnel makes it (for a REALITY link its own outbound
// framed by xrayConfig, for the others the connection's config).
void parseAndWrite(benchmark::State &state, const QString &uri)
{
    // Built before the loop, so the timing covers parsing and writing but not the making of the
    // input.
    const QJsonObject object = connectionObject(uri);
    for (auto _ : state) {
        const auto connection = Models::Connection::parse(object);
        if (!connection) {
            // SkipWithError() does not leave the function by itself; without the return the empty
            // connection would be dereferenced below.
            state.SkipWithError("fixture refused");
            return;
        }
        const QByteArray document = TunnelRuntime::engineDocument(*connection, 20555, QStringLiteral("password"),
                                                                  QStringLiteral("/usr/lib/dwexvpn/tunnel-helper.py"));
        // Makes the result count as used, so the compiler cannot drop the work being measured.
        benchmark::DoNotOptimize(document.constData());
    }
}

void shareLink(benchmark::State &state, const char *form)
{
    // Wrapped to compare the text; a bare == on two char pointers would compare addresses. Any
    // form other than "reality" gets the xhttp link.
    const bool reality = QLatin1String(form) == QLatin1String("reality");
    parseAndWrite(state, reality ? ConnectionFixtures::realityLink : ConnectionFixtures::xhttpLink);
}

void managed(benchmark::State &state, const char *protocol)
{
    // The profile and its URI are made while the argument is evaluated, ahead of the timed loop.
    parseAndWrite(state,
                  ConnectionFixtures::managedUri(ConnectionFixtures::managedProfile(QString::fromLatin1(protocol))));
}

} // namespace

// The second argument is only the label in the report, as in "shareLink/vless_xhttp"; the string
// after it is what the function receives.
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
