#include "mainwindow.h"

#include "serverdisplay.h"
#include "serverlist.h"
#include "serverlocation.h"
#include "tooltiptext.h"

#include <QHash>
#include <QHeaderView>
#include <QLabel>

#include <algorithm>
#include <vector>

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
    row->setToolTip(0, toolTipText(endpoint));
    return row;
}

} // namespace

namespace {

// A row with its sort text, so ordering reads no item data.
struct SortedRow
{
    QString text;
    QTreeWidgetItem* row;
};

// Same order as sorting the finished tree: stable, by text, code unit order.
QList<QTreeWidgetItem*> inTextOrder(std::vector<SortedRow>& rows)
{
    std::stable_sort(rows.begin(), rows.end(),
                     [](const SortedRow& a, const SortedRow& b) { return a.text < b.text; });
    QList<QTreeWidgetItem*> ordered;
    ordered.reserve(qsizetype(rows.size()));
    for (const SortedRow& entry : rows)
        ordered.append(entry.row);
    return ordered;
}

} // namespace

void MainWindow::rebuildServerTree()
{
    if (!serverTree)
        return;
    serverTree->clear();

    // Rows are filled and put in order before they join the tree: one
    // insertion and no sort of the live tree keep a large catalogue cheap.
    QHash<QString, std::size_t> countryIndex;
    std::vector<SortedRow> countries;
    std::vector<std::vector<SortedRow>> children;
    QTreeWidgetItem* selectedRow = nullptr;
    for (const QJsonValue& value : std::as_const(servers)) {
        const QJsonObject server = value.toObject();
        const ServerLocation location = ServerLocation::fromServer(server);
        auto known = countryIndex.constFind(location.country);
        if (known == countryIndex.cend()) {
            known = countryIndex.insert(location.country, countries.size());
            countries.push_back({location.country, countryRow(server, location)});
            children.emplace_back();
        }
        const QString id = Models::id(server.value(QLatin1String("id")));
        QTreeWidgetItem* row = serverRow(server, id);
        children[*known].push_back({row->text(0), row});
        if (id == selectedServerId)
            selectedRow = row;
    }
    for (std::size_t country = 0; country < countries.size(); ++country) {
        QTreeWidgetItem* parent = countries[country].row;
        parent->setData(0, ServerCountRole, QString::number(children[country].size()));
        parent->addChildren(inTextOrder(children[country]));
    }
    serverTree->header()->setSortIndicator(0, Qt::AscendingOrder);
    serverTree->addTopLevelItems(inTextOrder(countries));
    if (selectedRow) {
        serverTree->setGroupExpanded(selectedRow->parent(), true, false);
        serverTree->setCurrentItem(selectedRow);
    }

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
