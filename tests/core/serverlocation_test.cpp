/*
 * Checks how a server's place is worked out, from its name alone or from its JSON description.
 * Both tests are table driven: a row holds the input and the five expected fields, and compare()
 * checks the resulting ServerLocation against them. The rows together describe the order of
 * precedence, from the geolocation through the country code and country to the name.
 */
#include "jsonfixture.h"
#include "serverlocation.h"

#include <QTest>

namespace {

const QString other = QStringLiteral("Other locations");


// Fetches the expected values from the current data row itself. A failed comparison returns only
// from this helper, so calls to it stand last in their test functions.
void compare(const ServerLocation& location)
{
    QFETCH(QString, code);
    QFETCH(QString, country);
    QFETCH(QString, city);
    QFETCH(QPointF, coordinates);
    QFETCH(bool, located);
    QCOMPARE(location.countryCode, code);
    QCOMPARE(location.country, country);
    QCOMPARE(location.city, city);
    QCOMPARE(location.coordinates, coordinates);
    QCOMPARE(location.located, located);
}

// The order must match the values streamed by the row helpers, after the input column that each
// data function adds first.
void addColumns()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("country");
    QTest::addColumn<QString>("city");
    QTest::addColumn<QPointF>("coordinates");
    QTest::addColumn<bool>("located");
}

} // namespace

class ServerLocationTest : public QObject
{
    Q_OBJECT

private slots:
    void defaultIsNowhere()
    {
        const ServerLocation location;
        QVERIFY(location.countryCode.isEmpty());
        QVERIFY(location.country.isEmpty());
        QVERIFY(location.city.isEmpty());
        // (0, 0) is also what some located servers have, so only the flag tells whether a place is
        // known.
        QCOMPARE(location.coordinates, QPointF(0, 0));
        QVERIFY(!location.located);
    }

    void fromName_data()
    {
        QTest::addColumn<QString>("text");
        addColumns();
        // Points are written as longitude, then latitude, so that x runs east and y north:
        // Amsterdam is {4.9, 52.37}.
        const auto row = [](const char* name, const QString& text, const char* code, const char* country,
                            const char* city, QPointF at, bool located = true) {
            QTest::newRow(name) << text << QString::fromLatin1(code) << QString::fromUtf8(country)
                                << QString::fromUtf8(city) << at << located;
        };
        row("city with number", QStringLiteral("Amsterdam-1"), "NL", "Netherlands", "Amsterdam", {4.9, 52.37});
        // Both "DE" and "Berlin" would match, and the city wins because it is the more exact
        // place.
        row("city before its country", QStringLiteral("DE-Berlin"), "DE", "Germany", "Berlin", {13.4, 52.52});
        row("umlaut alias", QStringLiteral("Zürich"), "CH", "Switzerland", "Zurich", {8.54, 47.38});
        row("upper case", QStringLiteral("ZURICH"), "CH", "Switzerland", "Zurich", {8.54, 47.38});
        row("upper case umlaut", QStringLiteral("ZÜRICH 3"), "CH", "Switzerland", "Zurich", {8.54, 47.38});
        row("cyrillic with hyphen", QStringLiteral("нью-йорк"), "US", "United States", "New York", {-74.01, 40.71});
        // "fra" is not known as a city, so the code decides and the point is that of the whole
        // country, with an empty city.
        row("code between hyphens", QStringLiteral("de-fra-01"), "DE", "Germany", "", {10.45, 51.17});
        row("code before digit", QStringLiteral("nl2"), "NL", "Netherlands", "", {5.3, 52.1});
        row("space in alias", QStringLiteral("Los Angeles #4"), "US", "United States", "Los Angeles",
            {-118.24, 34.05});
        row("dot separates", QStringLiteral("srv.tokyo.example"), "JP", "Japan", "Tokyo", {139.69, 35.69});
        row("city alias sg", QStringLiteral("sg"), "SG", "Singapore", "Singapore", {103.82, 1.35});
        row("earlier row wins", QStringLiteral("Paris via London"), "FR", "France", "Paris", {2.35, 48.86});
        // The order of the table decides, not the order in the text: "ru" comes first here, yet
        // the row of Berlin is found before it.
        row("earlier row later in the text", QStringLiteral("ru-Berlin"), "DE", "Germany", "Berlin", {13.4, 52.52});
        row("earlier country row later in the text", QStringLiteral("de nl"), "NL", "Netherlands", "",
            {5.3, 52.1});
        row("first row last in the text", QStringLiteral("Sydney to Amsterdam"), "NL", "Netherlands", "Amsterdam",
            {4.9, 52.37});
        row("country name", QStringLiteral("Great Britain"), "GB", "United Kingdom", "", {-2.5, 54.0});
        row("ukrainian name", QStringLiteral("Україна"), "UA", "Ukraine", "", {31.2, 49.0});
        row("turkish name", QStringLiteral("TÜRKIYE"), "TR", "Turkey", "", {35.0, 39.0});
        // Starts with "de", but an alias counts only when no letter touches it, so this is not
        // Germany.
        row("letters glue the alias", QStringLiteral("Denmark"), "", "Other locations", "", {0, 0}, false);
        row("cyrillic letters glue", QStringLiteral("деревня"), "", "Other locations", "", {0, 0}, false);
        row("empty", QString(), "", "Other locations", "", {0, 0}, false);
        row("alias inside a word", QStringLiteral("Parisian"), "", "Other locations", "", {0, 0}, false);
    }

    void fromName()
    {
        QFETCH(QString, text);
        compare(ServerLocation::fromName(text));
    }

    void fromServer_data()
    {
        QTest::addColumn<QJsonObject>("server");
        addColumns();
        const auto row = [](const char* name, const QByteArray& server, const char* code, const char* country,
                            const char* city, QPointF at, bool located = true) {
            QTest::newRow(name) << json(server) << QString::fromLatin1(code) << QString::fromUtf8(country)
                                << QString::fromUtf8(city) << at << located;
        };
        row("name only", R"({"name":"Frankfurt 2"})", "DE", "Germany", "Frankfurt", {8.68, 50.11});
        row("unknown name", R"({"name":"Denmark 1"})", "", "Other locations", "", {0, 0}, false);
        row("no name", R"({})", "", "Other locations", "", {0, 0}, false);
        // The code alone also gives the city, unlike "fr" below, which gives just the country.
        row("code only sg", R"({"countryCode":"sg"})", "SG", "Singapore", "Singapore", {103.82, 1.35});
        row("code beats name", R"({"countryCode":"fr","name":"London 1"})", "FR", "France", "", {2.21, 46.23});
        // A code the table lacks is put in upper case and counts as located, though the point
        // stays at (0, 0).
        row("unknown country", R"({"countryCode":"it","country":"Italy"})", "IT", "Italy", "", {0, 0});
        row("unknown code alone", R"({"countryCode":"it"})", "IT", "Other locations", "", {0, 0});
        row("country only", R"({"country":"Poland","city":"Kraków"})", "PL", "Poland", "Kraków", {19.15, 51.92});
        // The code picks the table row and with it the point in Germany, while the country text is
        // shown as the server gave it.
        row("code wins over country for the row", R"({"countryCode":"de","country":"Netherlands"})", "DE",
            "Netherlands", "", {10.45, 51.17});
        // The geolocation replaces the server's own code, and its latitude becomes y: 52.38 and
        // 4.64 give {4.64, 52.38}.
        row("geolocation coordinates",
            R"({"countryCode":"DE","geoLocation":{"countryCode":"NL","country":"Netherlands","city":"Haarlem",
                "latitude":52.38,"longitude":4.64}})",
            "NL", "Netherlands", "Haarlem", {4.64, 52.38});
        // A latitude given as text is no number, so the pair is dropped, longitude included, and
        // the point of the Netherlands is used. The city is still kept.
        row("geolocation latitude as text",
            R"({"geoLocation":{"countryCode":"NL","city":"Haarlem","latitude":"52.38","longitude":4.64}})", "NL",
            "Netherlands", "Haarlem", {5.3, 52.1});
        // With coordinates of its own a place needs no table row for its point; only the country
        // name falls back.
        row("integer coordinates", R"({"geoLocation":{"countryCode":"it","latitude":41,"longitude":12}})", "IT",
            "Other locations", "", {12, 41});
        // An address's place without coordinates and unknown to the table
        // never stands at (0, 0): the server keeps the spot of its own name.
        row("geolocation outside the table without coordinates",
            R"({"name":"Tokyo 3","geoLocation":{"countryCode":"ke","country":"Kenya","city":"Nairobi"}})", "KE",
            "Kenya", "Nairobi", {139.69, 35.69});
        // A null latitude gives no point, and "srv-9" matches nothing, so the country is named but
        // the server is not located.
        row("geolocation outside the table, nothing else known",
            R"({"name":"srv-9","geoLocation":{"countryCode":"KE","country":"Kenya","latitude":null}})", "KE", "Kenya",
            "", {0, 0}, false);
        // A geolocation with empty texts counts as none, and the server's own country is used.
        row("empty geolocation country", R"({"country":"France","geoLocation":{"country":"","city":""}})", "FR",
            "France", "", {2.21, 46.23});
        row("geolocation not an object", R"({"country":"Japan","geoLocation":"Tokyo"})", "JP", "Japan", "",
            {138.25, 36.2});
        // The number and the boolean are not turned into text, so the name is left to decide.
        row("values of other types count as empty", R"({"countryCode":7,"country":true,"name":"Sydney"})", "AU",
            "Australia", "Sydney", {151.21, -33.87});
    }

    void fromServer()
    {
        QFETCH(QJsonObject, server);
        compare(ServerLocation::fromServer(server));
    }
};

QTEST_GUILESS_MAIN(ServerLocationTest)
#include "serverlocation_test.moc"
