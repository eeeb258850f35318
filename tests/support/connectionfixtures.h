#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

// Valid connection fixtures: one share link per VLESS form and one managed
// profile per protocol, for tests that need a connection to parse.
namespace ConnectionFixtures {

extern const QString xhttpLink;
extern const QString realityLink;
// Every protocol a managed profile can name.
extern const QStringList protocols;


// Distinct valid 32-byte keys in standard padded base64.
QString key(int which);

// A file under tests/core/data.
QString dataFile(const char *name);

// The CA certificate and tls-crypt key blocks under tests/core/data.
QString openVpnCa();
QString openVpnTlsCrypt();

// A profile of the given protocol that passes every rule.
QJsonObject managedProfile(const QString &protocol);

// The text with one piece replaced; a replacement that does not apply is a
// broken fixture, not a refusal.
QString changed(const QString &text, const QString &from, const QString &to);

// A host name of the given length in labels of at most 63 characters, the
// longest the URL parser takes.
QString hostOfLength(qsizetype length);

// The object with one member set, or without one it must have.
QJsonObject with(QJsonObject object, const QString &member, const QJsonValue &value);
QJsonObject without(QJsonObject object, const QString &member);

// The AmneziaWG profile with one of its parameters set, or without it.
QJsonObject withParameter(const QString &name, const QJsonValue &value);
QJsonObject withoutParameter(const QString &name);

// "dwexvpn://profile/" followed by the object in unpadded base64url.
QString managedUri(const QJsonObject &profile);

} // namespace ConnectionFixtures
