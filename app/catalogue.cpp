/*
 * Loads the server catalogue page by page and drives what depends on it: map, tree, selection,
 * search and quick connect. loadServers collects into loadingServers while servers stays in use;
 * completeServerLoad swaps the two and refreshes the views. Selection goes through selectServer,
 * which brings texts, tree and map to the same selectedServerId. The widgets are tested before
 * use, since these methods may run without them.
 */
#include "mainwindow.h"

#include "refreshbutton.h"
#include "serverlist.h"
#include "serverlocation.h"
#include "worldmap.h"

#include <QLabel>
#include <QLineEdit>
#include <QRandomGenerator>

namespace {

// A page with 20 items means that another may follow; the page limit caps a load at 2000 items.
constexpr int ServersPerPage = 20;
constexpr int LastServerPage = 100;

QString serverId(const QJsonObject& server)
{
    return Models::id(server.value(QLatin1String("id")));
}

// Disabled servers, other protocols and servers without an id are dropped.
bool usableServer(const QJsonObject& server)
{
    // Only an explicit false disables a server: a missing value, or one that is not a boolean,
    // lets it through.
    const QJsonValue enabled = server.value(QLatin1String("enabled"));
    if (enabled.isBool() && !enabled.toBool())
        return false;
    // A server that names no protocol is kept. One whose protocol is not a string reads as empty
    // and is dropped.
    if (server.contains(QLatin1String("protocol"))
        && server.value(QLatin1String("protocol")).toString() != QLatin1String("vless-reality"))
        return false;
    return !serverId(server).isEmpty();
}

WorldMap::Node mapNode(const ServerCatalogue::Record& record)
{
    return {record.id, record.name, record.endpoint, record.location};
}

} // namespace

// Page 1 starts a new load under a new generation, whatever was passed in; later pages are
// requested from the reply and carry the generation of their load.
void MainWindow::loadServers(int page, quint64 generation)
{
    if (!session.active())
        return;
    if (page == 1) {
        if (serverRefreshButton) {
            // While the button shows a refresh, a further request for page 1 is ignored, so
            // repeated clicks do not pile up loads.
            if (serverRefreshButton->isRefreshing())
                return;
            serverRefreshButton->setRefreshing(true);
        }
        generation = ++serverGeneration;
        loadingServers.clear();
        if (locationCount)
            locationCount->setText(QStringLiteral("\u2026"));
        refreshProtocolCatalog();
    }

    const quint64 epoch = sessionEpoch;
    api.request("GET", QStringLiteral("/servers?page=%1&limit=%2").arg(page).arg(ServersPerPage), QJsonObject(), true,
                [this, page, generation, epoch](ApiResult result) {
                    // A reply from an earlier session or an earlier load must not add its servers
                    // to the present one.
                    if (epoch != sessionEpoch || generation != serverGeneration)
                        return;
                    if (!result.ok()) {
                        // The pages collected so far are thrown away; servers is untouched, so the
                        // previous catalogue stays usable.
                        loadingServers.clear();
                        if (serverRefreshButton)
                            serverRefreshButton->setRefreshing(false);
                        if (locationCount)
                            locationCount->setText(QStringLiteral("Error"));
                        showError(Models::apiError(result.status, result.body, result.cancelled));
                        return;
                    }
                    const QJsonArray items = Models::items(result.body);
                    for (const QJsonValue& item : items) {
                        const QJsonObject server = Models::object(item.toObject());
                        if (usableServer(server))
                            loadingServers.append(server);
                    }
                    // Counts what the service sent, not what was kept: a page of 20 with 5
                    // disabled servers adds 15 and still leads to the next page.
                    if (items.size() == ServersPerPage && page < LastServerPage) {
                        loadServers(page + 1, generation);
                        return;
                    }
                    completeServerLoad();
                });
}

// Catalogue: the steps after the last page, in their order. Only now does
// the new catalogue replace the one in force.
void MainWindow::completeServerLoad()
{
    // Leaves loadingServers empty for the next load.
    servers = std::exchange(loadingServers, ServerCatalogue());
    ++catalogueGeneration;
    if (serverRefreshButton)
        serverRefreshButton->setRefreshing(false);
    vpn.setServerCatalog(servers);
    // Literal addresses and cached places are known at once: resolved
    // first, the map and the tree are made once, already showing them.
    resolveServerLocations();
    showServersOnMap();
    rebuildServerTree();
    // The map and the tree have just been made from the whole catalogue, so single servers noted
    // as changed need no update of their own.
    changedServerIds.clear();
    measureServerLatencies();
    // The selected server may be missing from the new catalogue; an empty id goes back to
    // automatic selection.
    if (!selectedServerId.isEmpty() && !servers.contains(selectedServerId))
        selectServer(QString());
}

// The map takes the places the catalogue has worked out already.
void MainWindow::showServersOnMap()
{
    if (!locationsMap)
        return;
    QList<WorldMap::Node> nodes;
    nodes.reserve(servers.size());
    // Nodes keep the order of the catalogue, because updateServerNodes later addresses them by
    // position.
    for (qsizetype position = 0; position < servers.size(); ++position)
        nodes.append(mapNode(servers.record(position)));
    locationsMap->setServerNodes(std::move(nodes));
}

// Only the nodes of these servers change.
void MainWindow::showServersOnMap(const QSet<QString>& ids)
{
    if (!locationsMap)
        return;
    QList<WorldMap::NodeUpdate> nodes;
    for (const QString& id : ids) {
        // An id can stand at several positions, and each has its own node.
        for (qsizetype position : servers.positions(id))
            nodes.append({position, mapNode(servers.record(position))});
    }
    locationsMap->updateServerNodes(nodes);
}

// An empty id, or one the catalogue does not hold, selects nothing and shows the quick connect
// texts. Title and hint otherwise depend on what is known of the place.
void MainWindow::selectServer(const QString& id)
{
    selectedServerId = id;
    const qsizetype position = servers.first(id);
    if (position < 0) {
        selectedServerId.clear();
        showSelectionTexts(QStringLiteral("Quick connect"), QStringLiteral("Automatic server selection"),
                           QStringLiteral("Choose a location or let us pick a server"));
        if (serverTree)
            serverTree->clearSelection();
    } else {
        const ServerLocation& location = servers.record(position).location;
        const QString& address = servers.record(position).address;
        QString hint = QStringLiteral("Location not provided");
        // With the city "Oslo" the hint is "Oslo · approximate location"; with only the country
        // known it is "Approximate location". Without a place the address serves as the title too.
        if (location.located)
            hint = location.city.isEmpty() ? QStringLiteral("Approximate location")
                                           : location.city + QStringLiteral(" \u00b7 approximate location");
        showSelectionTexts(location.located ? location.country : address, address, hint);
        showSelectedRows(id);
    }
    if (locationsMap)
        locationsMap->selectServer(selectedServerId);
    updateConnection();
}

void MainWindow::showSelectionTexts(const QString& title, const QString& subtitle, const QString& hint)
{
    if (connectionTitle)
        connectionTitle->setText(title);
    if (connectionSubtitle)
        connectionSubtitle->setText(subtitle);
    if (connectionHint)
        connectionHint->setText(hint);
}

// Every row of the server, not just the first: its country opens at once.
void MainWindow::showSelectedRows(const QString& id)
{
    if (!serverTree)
        return;
    // With several rows, each becomes the current item in turn and the last one stays so.
    for (QTreeWidgetItem* row : serverTree->serverRows(id)) {
        serverTree->setGroupExpanded(row->parent(), true, false);
        serverTree->setCurrentItem(row);
    }
}

// However many rows there are, the tree is laid out once.
void MainWindow::filterServers()
{
    if (!serverTree)
        return;
    ServerTree::LayoutBatch batch(serverTree);
    const QString text = searchText();
    for (int top = 0; top < serverTree->topLevelItemCount(); ++top)
        filterCountryRow(serverTree->topLevelItem(top), text);
}

QString MainWindow::searchText() const
{
    return searchEdit ? searchEdit->text().trimmed() : QString();
}

// A match in the country's name shows all its rows; otherwise only matching rows stay, and a
// country left with none is hidden. "ger" shows everything under "Germany", "berl" only its Berlin
// rows. An empty text is contained in every name and so shows all.
void MainWindow::filterCountryRow(QTreeWidgetItem* country, const QString& text)
{
    const bool countryMatches = country->text(0).contains(text, Qt::CaseInsensitive);
    bool anyShown = false;
    for (int child = 0; child < country->childCount(); ++child) {
        QTreeWidgetItem* row = country->child(child);
        const bool shown = countryMatches || row->text(0).contains(text, Qt::CaseInsensitive);
        // Equal values mean that the row is in the wrong state; rows already right are left alone.
        if (row->isHidden() == shown)
            row->setHidden(!shown);
        anyShown |= shown;
    }
    if (country->isHidden() == anyShown)
        country->setHidden(!anyShown);
    // Matches are opened to view only during a search; clearing it does not fold the countries
    // again.
    if (!text.isEmpty())
        serverTree->setGroupExpanded(country, true, false);
}

void MainWindow::quickConnect()
{
    if (!session.active() || vpn.busy())
        return;
    if (servers.isEmpty()) {
        showInlineError(connectionError, QStringLiteral("No servers available. Refresh the server list."));
        return;
    }
    // A pending profile goes before a random pick: its server is selected, and connectVpn gets no
    // id.
    if (vpn.hasPendingProfile()) {
        selectServer(vpn.pendingServerId());
        showInlineError(connectionError, QString());
        vpn.connectVpn(QString());
        return;
    }
    // bounded(n) gives 0 to n - 1, so five servers give 0 to 4. The test for an empty catalogue
    // above must come first, as there would be no record to take.
    const QString id = servers.record(QRandomGenerator::global()->bounded(int(servers.size()))).id;
    selectServer(id);
    showInlineError(connectionError, QString());
    // A profile for another server has to be switched; with none, or one for this server already,
    // connecting is enough.
    if (vpn.hasProfile() && vpn.profileServerId() != id)
        vpn.switchServer(id);
    else
        vpn.connectVpn(id);
}
