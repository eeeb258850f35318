/*
 * Keeps the raw server objects, the parsed records and the id index in step. Objects enter through
 * append(), which fills all three at the same position; later results go through setValue(), which
 * rewrites one object and parses its record anew. Positions stay valid until clear() or an
 * assignment, since nothing here removes a single server.
 */
#include "servercatalogue.h"

#include "models.h"
#include "serverdisplay.h"

namespace {

const QString resolvedIpKey = QStringLiteral("resolvedIp");
const QString geoLocationKey = QStringLiteral("geoLocation");

} // namespace

ServerCatalogue::ServerCatalogue(const QJsonArray& servers)
{
    *this = servers;
}

ServerCatalogue& ServerCatalogue::operator=(const QJsonArray& objects)
{
    const QJsonArray catalogue = objects; // it may be this catalogue's own
    clear();
    records.reserve(catalogue.size());
    for (const QJsonValue& value : catalogue)
        append(value.toObject());
    return *this;
}

void ServerCatalogue::append(const QJsonObject& server)
{
    // The index entry must come first: servers.size() is the new server's position only before the
    // append below.
    index[Models::id(server.value(QLatin1String("id")))].append(servers.size());
    servers.append(server);
    records.append(recordOf(server));
}

void ServerCatalogue::clear()
{
    servers = QJsonArray();
    records.clear();
    index.clear();
}

qsizetype ServerCatalogue::first(const QString& id) const
{
    const auto found = index.constFind(id);
    // An empty id gives -1 even when servers without an id are indexed. A found list has at least
    // one entry, because append() creates it and fills it at once.
    return id.isEmpty() || found == index.cend() ? -1 : found->first();
}

bool ServerCatalogue::setResolvedIp(qsizetype position, const QString& ip)
{
    return setValue(position, resolvedIpKey, ip);
}

QList<qsizetype> ServerCatalogue::setPlace(const QSet<qsizetype>& positions, const QJsonObject& geo)
{
    QList<qsizetype> changed;
    for (qsizetype position : positions) {
        if (setValue(position, geoLocationKey, geo))
            changed.append(position);
    }
    // A QSet iterates in no fixed order, so the positions are sorted into catalogue order.
    std::sort(changed.begin(), changed.end());
    return changed;
}

bool ServerCatalogue::setValue(qsizetype position, const QString& key, const QJsonValue& value)
{
    if (position < 0 || position >= servers.size())
        return false;
    QJsonObject server = object(position);
    // An equal value counts as no change, which spares the copy and the new record.
    if (server.value(key) == value)
        return false;
    server.insert(key, value);
    replace(position, server);
    return true;
}

ServerCatalogue::Record ServerCatalogue::recordOf(const QJsonObject& server)
{
    return {Models::id(server.value(QLatin1String("id"))), server.value(QLatin1String("name")).toString(),
            server.value(QLatin1String("endpoint")).toString(),
            serverDisplayAddress(server), ServerLocation::fromServer(server),
            server.value(geoLocationKey).isObject()};
}

void ServerCatalogue::replace(qsizetype position, const QJsonObject& server)
{
    servers.replace(position, server);
    // The index is left alone, which holds only while callers keep the "id" unchanged; setValue()
    // is given just the two result keys.
    records[position] = recordOf(server);
}
