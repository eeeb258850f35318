#pragma once

#include <QByteArray>
#include <QRegularExpression>
#include <QString>

#include <optional>

// Checks shared by the share-link and managed-profile parsers of
// Models::Connection. Every pattern must match the whole value.
namespace Models::ConnectionRules {

inline const QLatin1String managedPrefix("dwexvpn://profile/");

// A pattern that must match the whole value: "abc\n" does not match "^abc$".
QRegularExpression wholeValue(const QString &pattern);
bool matchesWhole(const QRegularExpression &pattern, const QString &value);

bool isHostName(const QString &value);

// Any character of the Unicode control category (C0, DEL, C1). Hosts and
// names end up in engine documents and on screen, where a line break could
// start a directive of its own.
bool holdsControlCharacter(const QString &value);
bool isUuid(const QString &value);

// The decoded bytes when text is exactly the canonical encoding of them under
// options (no stray padding, no spare bits, no foreign characters).
std::optional<QByteArray> decodeCanonicalBase64(const QByteArray &text, QByteArray::Base64Options options);

bool allZero(const QByteArray &bytes);

} // namespace Models::ConnectionRules
