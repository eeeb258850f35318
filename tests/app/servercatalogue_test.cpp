/*
 * Builds small server catalogues from JSON and checks how objects turn into records, how ids map
 * to positions, and how later changes go by position, since two servers may share an id. Positions
 * count from 0 in input order. Each test makes its own catalogue, so no state passes between them.
 */
#include "servercatalogue.h"

#include <QtTest>

namespace {

QJsonObject server(const QString& id, const QString& endpoint, const QString& name = QString())
{
    return {{QStringLiteral("id"), id}, {QStringLiteral("name"), name}, {QStringLiteral("endpoint"), endpoint}};
}

QJsonObject place(const QString& code, const QString& country, const QString& city)
{
    return {{QStringLiteral("countryCode"), code}, {QStringLiteral("country"), country},
            {QStringLiteral("city"), city},        {QStringLiteral("latitude"), 60.2},
            {QStringLiteral("longitude"), 24.9}};
}

} // namespace

class ServerCatalogueTest : public QObject
{
    Q_OBJECT

private slots:
    void recordsAndIndex()
    {
        ServerCatalogue catalogue(QJsonArray{server("a", "udp://vpn.example.com:443", "Tokyo 1"),
                                             server("b", "[2001:db8::1]:443"), server("a", "5.1.1.1:443")});
        QCOMPARE(catalogue.size(), 3);
        // A repeated id keeps both positions in ascending order and first() gives the lower one;
        // an unknown or null id gives -1.
        QCOMPARE(catalogue.positions("a"), (QList<qsizetype>{0, 2}));
        QCOMPARE(catalogue.first("a"), 0);
        QCOMPARE(catalogue.first("missing"), -1);
        QCOMPARE(catalogue.first(QString()), -1);
        QCOMPARE(catalogue.record(0).address, QStringLiteral("vpn.example.com"));
        // The JSON holds no country, so it is worked out from the name "Tokyo 1". Server b has an
        // empty name and stays unlocated.
        QCOMPARE(catalogue.record(0).location.country, QStringLiteral("Japan"));
        QCOMPARE(catalogue.record(1).address, QStringLiteral("2001:db8::1"));
        QVERIFY(!catalogue.record(1).location.located);
        QCOMPARE(catalogue.objects().at(2).toObject(), server("a", "5.1.1.1:443"));

        // An append has to extend the id index too: three records are there already, so the new
        // one gets position 3.
        catalogue.append(server("c", "5.1.1.2"));
        QCOMPARE(catalogue.first("c"), 3);
        catalogue.clear();
        QVERIFY(catalogue.isEmpty());
        QVERIFY(!catalogue.contains("a"));
    }

    // Servers that share an id each take their own address; one that has
    // it already is left as it is.
    void resolvedAddressGoesByPosition()
    {
        ServerCatalogue catalogue(QJsonArray{server("a", "one.example:443", "Alpha"), server("a", "two.example:443", "Bravo")});
        QVERIFY(catalogue.setResolvedIp(0, "5.2.2.1"));
        QVERIFY(catalogue.setResolvedIp(1, "5.2.2.2"));
        QCOMPARE(catalogue.record(0).address, QStringLiteral("5.2.2.1"));
        QCOMPARE(catalogue.object(0).value("resolvedIp").toString(), QStringLiteral("5.2.2.1"));
        QCOMPARE(catalogue.record(0).name, QStringLiteral("Alpha"));
        QCOMPARE(catalogue.record(1).address, QStringLiteral("5.2.2.2"));
        QCOMPARE(catalogue.record(1).name, QStringLiteral("Bravo"));
        // False means nothing changed: position 1 holds this address already, and 2 and -1 lie
        // outside the two records.
        QVERIFY(!catalogue.setResolvedIp(1, "5.2.2.2"));
        QVERIFY(!catalogue.setResolvedIp(2, "5.2.2.2"));
        QVERIFY(!catalogue.setResolvedIp(-1, "5.2.2.2"));
        QCOMPARE(catalogue.positions("a"), (QList<qsizetype>{0, 1}));
        QCOMPARE(catalogue.first("a"), 0);
    }

    void placeGoesByPosition()
    {
        ServerCatalogue catalogue(QJsonArray{server("a", "5.3.3.3", "Tokyo 1"), server("b", "5.3.3.3"),
                                             server("c", "5.3.3.4"), server("a", "5.3.3.5")});
        const QJsonObject helsinki = place("FI", "Finland", "Helsinki");
        // Position 7 is past the four records and is dropped. The result lists only positions that
        // changed, so the repeat below gives an empty list.
        QCOMPARE(catalogue.setPlace({0, 1, 7}, helsinki), (QList<qsizetype>{0, 1}));
        for (qsizetype position : {0, 1}) {
            QCOMPARE(catalogue.record(position).location.country, QStringLiteral("Finland"));
            // The point has longitude as x and latitude as y.
            QCOMPARE(catalogue.record(position).location.coordinates, QPointF(24.9, 60.2));
            QVERIFY(catalogue.record(position).placedByAddress);
            QCOMPARE(catalogue.object(position).value("geoLocation").toObject(), helsinki);
        }
        QVERIFY(!catalogue.record(2).placedByAddress);
        QVERIFY(!catalogue.record(3).placedByAddress); // same id, another address
        QVERIFY(catalogue.setPlace({0, 1}, helsinki).isEmpty()); // nothing new
    }

    void assignedItsOwnObjects()
    {
        ServerCatalogue catalogue(QJsonArray{server("a", "5.4.4.4"), server("b", "5.4.4.5")});
        // The source comes from the catalogue being overwritten, so its objects must still be
        // readable while the new records are built.
        catalogue = catalogue.objects();
        QCOMPARE(catalogue.size(), 2);
        QCOMPARE(catalogue.positions("b"), (QList<qsizetype>{1}));
    }
};

QTEST_GUILESS_MAIN(ServerCatalogueTest)
#include "servercatalogue_test.moc"
