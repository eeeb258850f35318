#include "mainwindow.h"

#include "serverdisplay.h"
#include "serverlist.h"
#include "serverlocation.h"

#include <QLabel>
#include <QMap>

namespace {

// Decided by the first server of a country.
QString countryToolTip(const QJsonObject& server, const ServerLocation& location)
{
    if (server.value(QLatin1String("geoLocation")).isObject())
        return QStringLiteral("Country detected from the server IP; city is approximate");
    if (location.located)
        return QStringLiteral("Country inferred from the server name; location is approximate");
    return QStringLiteral("The API does not provide a location for these servers");
}

QTreeWidgetItem* countryRow(const QJsonObject& server, const ServerLocation& location)
{
    auto* row = new QTreeWidgetItem;
    row->setText(0, location.country);
    row->setData(0, RowKindRole, 1);
    row->setData(0, CountryCodeRole, location.countryCode);
    row->setToolTip(0, countryToolTip(server, location));
    return row;
}

QTreeWidgetItem* serverRow(const QJsonObject& server, const QString& id)
{
    const QString endpoint = server.value(QLatin1String("endpoint")).toString();
    auto* row = new QTreeWidgetItem;
    row->setText(0, serverDisplayAddress(server));
    row->setData(0, ServerIdRole, id);
    row->setData(0, RowKindRole, 2);
    row->setData(0, EndpointRole, endpoint);
    row->setToolTip(0, endpoint);
    return row;
}

} // namespace

void MainWindow::rebuildServerTree()
{
    if (!serverTree)
        return;
    serverTree->clear();

    // Rows are filled before they join the tree: one insertion instead of one
    // per server keeps a large catalogue cheap.
    QMap<QString, QTreeWidgetItem*> countries;
    QList<QTreeWidgetItem*> countryOrder;
    QTreeWidgetItem* selectedRow = nullptr;
    for (const QJsonValue& value : std::as_const(servers)) {
        const QJsonObject server = value.toObject();
        const ServerLocation location = ServerLocation::fromServer(server);
        QTreeWidgetItem*& country = countries[location.country];
        if (!country) {
            country = countryRow(server, location);
            countryOrder.append(country);
        }
        const QString id = Models::id(server.value(QLatin1String("id")));
        QTreeWidgetItem* row = serverRow(server, id);
        country->addChild(row);
        if (id == selectedServerId)
            selectedRow = row;
    }
    for (QTreeWidgetItem* country : std::as_const(countryOrder))
        country->setData(0, ServerCountRole, QString::number(country->childCount()));
    serverTree->addTopLevelItems(countryOrder);
    if (selectedRow) {
        serverTree->setGroupExpanded(selectedRow->parent(), true, false);
        serverTree->setCurrentItem(selectedRow);
    }

    serverTree->sortItems(0, Qt::AscendingOrder);
    if (locationCount)
        locationCount->setText(QString::number(countries.size()));
    filterServers();
    selectServer(selectedServerId);

    if (servers.isEmpty()) {
        auto* empty = new QTreeWidgetItem(serverTree, QStringList(QStringLiteral("No servers available")));
        empty->setFlags(Qt::NoItemFlags);
    }
    updateLatencyRows();
}
