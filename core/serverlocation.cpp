#include "serverlocation.h"

#include <QJsonValue>
#include <QRegularExpression>
#include <QStringList>

#include <array>

namespace {

struct Place
{
    const char* aliases; // UTF-8, alternatives separated by "|"
    const char* code;    // Latin-1
    const char* country; // UTF-8
    const char* city;    // UTF-8, empty on country rows
    double longitude;
    double latitude;
};

// Cities first, so a city wins over its country; earlier rows over later ones.
constexpr std::array<Place, 30> places{{
    {"amsterdam|амстердам", "NL", "Netherlands", "Amsterdam", 4.9, 52.37},
    {"frankfurt|франкфурт", "DE", "Germany", "Frankfurt", 8.68, 50.11},
    {"berlin|берлин", "DE", "Germany", "Berlin", 13.4, 52.52},
    {"helsinki|хельсинки", "FI", "Finland", "Helsinki", 24.94, 60.17},
    {"warsaw|warszawa|варшава", "PL", "Poland", "Warsaw", 21.01, 52.23},
    {"paris|париж", "FR", "France", "Paris", 2.35, 48.86},
    {"london|лондон", "GB", "United Kingdom", "London", -0.12, 51.51},
    {"stockholm|стокгольм", "SE", "Sweden", "Stockholm", 18.07, 59.33},
    {"zurich|zürich|цюрих", "CH", "Switzerland", "Zurich", 8.54, 47.38},
    {"new york|new-york|нью-йорк", "US", "United States", "New York", -74.01, 40.71},
    {"los angeles|los-angeles|лос-анджелес", "US", "United States", "Los Angeles", -118.24, 34.05},
    {"toronto|торонто", "CA", "Canada", "Toronto", -79.38, 43.65},
    {"tokyo|токио", "JP", "Japan", "Tokyo", 139.69, 35.69},
    {"singapore|сингапур|sg", "SG", "Singapore", "Singapore", 103.82, 1.35},
    {"sydney|сидней", "AU", "Australia", "Sydney", 151.21, -33.87},
    {"netherlands|holland|нидерланды|голландия|nl", "NL", "Netherlands", "", 5.3, 52.1},
    {"germany|германия|de", "DE", "Germany", "", 10.45, 51.17},
    {"finland|финляндия|fi", "FI", "Finland", "", 25.75, 61.92},
    {"poland|польша|pl", "PL", "Poland", "", 19.15, 51.92},
    {"france|франция|fr", "FR", "France", "", 2.21, 46.23},
    {"united kingdom|britain|великобритания|uk|gb", "GB", "United Kingdom", "", -2.5, 54.0},
    {"sweden|швеция|se", "SE", "Sweden", "", 15.0, 62.0},
    {"switzerland|швейцария|ch", "CH", "Switzerland", "", 8.23, 46.82},
    {"united states|usa|сша|us", "US", "United States", "", -98.0, 39.0},
    {"canada|канада|ca", "CA", "Canada", "", -106.0, 56.0},
    {"japan|япония|jp", "JP", "Japan", "", 138.25, 36.2},
    {"australia|австралия|au", "AU", "Australia", "", 134.0, -25.0},
    {"ukraine|украина|україна|ua", "UA", "Ukraine", "", 31.2, 49.0},
    {"turkey|türkiye|турция|tr", "TR", "Turkey", "", 35.0, 39.0},
    {"russia|россия|ru", "RU", "Russia", "", 37.62, 55.75},
}};

// An alias counts only as a whole word: no Unicode letter may touch it.
QString wordPattern(const QString& alternatives)
{
    return QStringLiteral(R"((?:^|[^\p{L}])(?:%1)(?:$|[^\p{L}]))").arg(alternatives);
}

// One pattern per prefix of the table: entry m matches exactly where one of
// rows 0..m would, and an empty group after each row's aliases tells which
// row did. Each match costs far more in set-up than in scanning, so this
// finds the first matching row in a match or two instead of up to 30.
using PrefixPatterns = std::array<QRegularExpression, places.size()>;

const PrefixPatterns& prefixPatterns()
{
    static const PrefixPatterns compiled = [] {
        PrefixPatterns patterns;
        QStringList rows;
        for (std::size_t row = 0; row < places.size(); ++row) {
            rows.append(QStringLiteral("(?:%1)()").arg(QString::fromUtf8(places[row].aliases)));
            patterns[row] = QRegularExpression(wordPattern(rows.join(QLatin1Char('|'))),
                                               QRegularExpression::CaseInsensitiveOption
                                                   | QRegularExpression::UseUnicodePropertiesOption);
            patterns[row].optimize();
        }
        return patterns;
    }();
    return compiled;
}

// The first row of the table whose aliases occur in the text as a word, or
// -1. A match names a row that matches (the one marker group it set, the
// highest captured); only earlier rows can still win.
int firstMatchingRow(const QString& text)
{
    int found = -1;
    for (int limit = int(places.size()); limit > 0; limit = found) {
        const QRegularExpressionMatch match = prefixPatterns()[limit - 1].match(text);
        if (!match.hasMatch())
            break;
        found = match.lastCapturedIndex() - 1;
    }
    return found;
}

ServerLocation placeLocation(const Place& place)
{
    ServerLocation location;
    location.countryCode = QString::fromLatin1(place.code);
    location.country = QString::fromUtf8(place.country);
    location.city = QString::fromUtf8(place.city);
    location.coordinates = QPointF(place.longitude, place.latitude);
    location.located = true;
    return location;
}

QString stringMember(const QJsonObject& object, QLatin1String key)
{
    return object.value(key).toString();
}

QString firstNonEmpty(const QString& preferred, const QString& fallback)
{
    return preferred.isEmpty() ? fallback : preferred;
}

} // namespace

ServerLocation ServerLocation::fromName(const QString& text)
{
    const int row = firstMatchingRow(text);
    if (row >= 0)
        return placeLocation(places[row]);
    ServerLocation unknown;
    unknown.country = QStringLiteral("Other locations");
    return unknown;
}

ServerLocation ServerLocation::fromServer(const QJsonObject& server)
{
    const QJsonObject geo = server.value(QLatin1String("geoLocation")).toObject();
    const auto stated = [&](QLatin1String key) {
        return firstNonEmpty(stringMember(geo, key), stringMember(server, key));
    };
    const QString code = stated(QLatin1String("countryCode"));
    const QString country = stated(QLatin1String("country"));
    const QString city = stated(QLatin1String("city"));
    if (code.isEmpty() && country.isEmpty())
        return fromName(stringMember(server, QLatin1String("name")));

    ServerLocation location = fromName(firstNonEmpty(code, country));
    const bool known = location.located;
    if (!country.isEmpty())
        location.country = country;
    if (!code.isEmpty())
        location.countryCode = code.toUpper();
    if (!city.isEmpty())
        location.city = city;
    const QJsonValue latitude = geo.value(QLatin1String("latitude"));
    const QJsonValue longitude = geo.value(QLatin1String("longitude"));
    if (latitude.isDouble() && longitude.isDouble()) {
        location.coordinates = QPointF(longitude.toDouble(), latitude.toDouble());
    } else if (!known && !geo.isEmpty()) {
        // A place from the address alone, without coordinates and unknown to
        // the table, would stand at (0, 0): the server keeps the spot it has
        // from its own data or name, if any.
        QJsonObject own = server;
        own.remove(QLatin1String("geoLocation"));
        const ServerLocation stated = fromServer(own);
        location.coordinates = stated.coordinates;
        location.located = stated.located;
        return location;
    }
    location.located = true;
    return location;
}
