#pragma once

#include "serverlocation.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>

// The catalogue's server objects as the service sent them, each parsed once
// as it arrives: its id, endpoint, shown address and place, and an index from
// id to its places in the catalogue. Look-ups and results cost no scan of
// the catalogue, and what a server shows is worked out when it changes, not
// each time it is shown.
class ServerCatalogue
{
public:
    struct Record
    {
        QString id;
        QString name;
        QString endpoint;
        QString address; // its resolved public address once known, else its endpoint's host
        ServerLocation location;
        bool placedByAddress = false; // it has a "geoLocation" object
    };

    // A catalogue converts from and to its objects, so that the code and the
    // tests that hand whole catalogues around keep reading as before.
    ServerCatalogue() = default;
    ServerCatalogue(const QJsonArray& servers);

    ServerCatalogue& operator=(const QJsonArray& servers);
    void append(const QJsonObject& server);
    void clear();

    const QJsonArray& objects() const { return servers; }
    operator const QJsonArray&() const { return servers; }
    qsizetype size() const { return servers.size(); }
    bool isEmpty() const { return servers.isEmpty(); }
    QJsonObject object(qsizetype position) const { return servers.at(position).toObject(); }
    const Record& record(qsizetype position) const { return records.at(position); }
    QJsonArray::const_iterator begin() const { return servers.begin(); }
    QJsonArray::const_iterator end() const { return servers.end(); }

    // The places of a server id in catalogue order; the first one is "the" server.
    QList<qsizetype> positions(const QString& id) const { return index.value(id); }
    bool contains(const QString& id) const { return index.contains(id); }
    qsizetype first(const QString& id) const;

    // Results go by position: servers that share an id each keep their own
    // address and place. Whether the server changed.
    bool setResolvedIp(qsizetype position, const QString& ip);
    // The servers at these positions take the place; the positions that changed.
    QList<qsizetype> setPlace(const QSet<qsizetype>& positions, const QJsonObject& geo);

private:
    static Record recordOf(const QJsonObject& server);
    bool setValue(qsizetype position, const QString& key, const QJsonValue& value);
    void replace(qsizetype position, const QJsonObject& server);

    QJsonArray servers;
    QList<Record> records;
    QHash<QString, QList<qsizetype>> index;
};
