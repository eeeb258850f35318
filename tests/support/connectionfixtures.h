#pragma once

#include <QJsonObject>
#include <QString>

// Valid connection fixtures: one share link per VLESS form and one managed
// profile per protocol, for tests that need a connection to parse.
namespace ConnectionFixtures {

extern const QString xhttpLink;
extern const QString realityLink;

// Distinct valid 32-byte keys in standard padded base64.
QString key(int which);

// The CA certificate and tls-crypt key blocks under tests/core/data.
QString openVpnCa();
QString openVpnTlsCrypt();

// A profile of the given protocol that passes every rule.
QJsonObject managedProfile(const QString &protocol);

// "dwexvpn://profile/" followed by the object in unpadded base64url.
QString managedUri(const QJsonObject &profile);

} // namespace ConnectionFixtures
