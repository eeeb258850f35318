/*
 * Judges text values by anchored patterns, a character scan or a decode and re-encode comparison.
 * The pattern checks build their expression through wholeValue once, in a function-local static,
 * and apply it through matchesWhole.
 */
#include "connectionrules.h"

#include <algorithm>

namespace Models::ConnectionRules {

QRegularExpression wholeValue(const QString &pattern)
{
    QRegularExpression expression(QRegularExpression::anchoredPattern(pattern));
    expression.optimize();
    return expression;
}

bool matchesWhole(const QRegularExpression &pattern, const QString &value)
{
    return pattern.match(value).hasMatch();
}

bool isHostName(const QString &value)
{
    // The lookahead limits the length to 1 to 253 characters. IPv4 addresses pass as well, but a
    // colon does not, so IPv6 literals are refused.
    static const QRegularExpression pattern =
        wholeValue(QString::fromLatin1(R"(^(?=.{1,253}$)[A-Za-z0-9](?:[A-Za-z0-9.-]*[A-Za-z0-9])?$)"));
    return matchesWhole(pattern, value);
}

bool holdsControlCharacter(const QString &value)
{
    return std::any_of(value.cbegin(), value.cend(),
                       [](QChar character) { return character.category() == QChar::Other_Control; });
}

bool isUuid(const QString &value)
{
    static const QRegularExpression pattern =
        wholeValue(QString::fromLatin1(R"(^[A-Fa-f0-9]{8}-(?:[A-Fa-f0-9]{4}-){3}[A-Fa-f0-9]{12}$)"));
    return matchesWhole(pattern, value);
}

std::optional<QByteArray> decodeCanonicalBase64(const QByteArray &text, QByteArray::Base64Options options)
{
    const auto decoded =
        QByteArray::fromBase64Encoding(text, options | QByteArray::AbortOnBase64DecodingErrors);
    // Both "QQ==" and "QR==" stand for the byte "A", but re-encoding gives "QQ==", so the second
    // is refused.
    if (!decoded || decoded.decoded.toBase64(options) != text)
        return std::nullopt;
    return decoded.decoded;
}

// An empty array counts as all zero, so callers check the size first.
bool allZero(const QByteArray &bytes)
{
    return std::all_of(bytes.cbegin(), bytes.cend(), [](char byte) { return byte == 0; });
}

} // namespace Models::ConnectionRules
