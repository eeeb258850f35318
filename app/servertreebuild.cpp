#include "mainwindow.h"

#include "serverlist.h"
#include "serverrows.h"

#include <QHash>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>

#include <algorithm>
#include <vector>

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

// The top-level rows are in text order, and a country has one row.
QTreeWidgetItem* countryRowNamed(QTreeWidget* tree, const QString& country, int* insertAt)
{
    int low = 0;
    int high = tree->topLevelItemCount();
    while (low < high) {
        const int middle = (low + high) / 2;
        if (tree->topLevelItem(middle)->text(0) < country)
            low = middle + 1;
        else
            high = middle;
    }
    *insertAt = low;
    QTreeWidgetItem* found = low < tree->topLevelItemCount() ? tree->topLevelItem(low) : nullptr;
    return found && found->text(0) == country ? found : nullptr;
}

} // namespace

void MainWindow::rebuildServerTree()
{
    if (!serverTree)
        return;
    ServerTree::LayoutBatch batch(serverTree);
    serverTree->clear();

    // Rows are filled and put in order before they join the tree: one
    // insertion and no sort of the live tree keep a large catalogue cheap.
    QHash<QString, std::size_t> countryIndex;
    std::vector<SortedRow> countries;
    std::vector<std::vector<SortedRow>> children;
    QTreeWidgetItem* selectedRow = nullptr;
    for (qsizetype position = 0; position < servers.size(); ++position) {
        const ServerCatalogue::Record& record = servers.record(position);
        auto known = countryIndex.constFind(record.location.country);
        if (known == countryIndex.cend()) {
            known = countryIndex.insert(record.location.country, countries.size());
            countries.push_back({record.location.country, makeCountryRow(record)});
            children.emplace_back();
        }
        QTreeWidgetItem* row = makeServerRow(record, latencyMs.value(record.id, latencyNotMeasured));
        children[*known].push_back({record.address, row});
        if (record.id == selectedServerId)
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
    // The rows were made with their latency values and tool tips.
}

// Only the rows of these servers change: they leave their country rows and
// join the rows of their present country, in the tree's order, with the
// country texts, counts, filter and selection brought up to date.
void MainWindow::updateServerRows(const QSet<QString>& ids)
{
    if (!serverTree || servers.isEmpty() || ids.isEmpty())
        return;
    ServerTree::LayoutBatch batch(serverTree);
    QList<QTreeWidgetItem*> leaving;
    for (const QString& id : ids)
        leaving.append(serverTree->serverRows(id));
    QSet<QTreeWidgetItem*> changedCountries;
    for (QTreeWidgetItem* row : std::as_const(leaving)) {
        changedCountries.insert(row->parent());
        delete row;
    }
    for (const QString& id : ids) {
        for (qsizetype position : servers.positions(id))
            changedCountries.insert(insertServerRow(position));
    }

    bool countriesChanged = false;
    for (QTreeWidgetItem* country : std::as_const(changedCountries)) {
        if (country->childCount() == 0) {
            delete country;
            countriesChanged = true;
            continue;
        }
        countriesChanged |= country->data(0, ServerCountRole).isNull();
        country->setData(0, ServerCountRole, QString::number(country->childCount()));
        qsizetype first = servers.size();
        for (int child = 0; child < country->childCount(); ++child)
            first = std::min(first, servers.first(country->child(child)->data(0, ServerIdRole).toString()));
        describeCountryRow(country, servers.record(first));
        filterCountryRow(country, searchText());
    }
    if (countriesChanged && locationCount)
        locationCount->setText(QString::number(serverTree->topLevelItemCount()));
    if (ids.contains(selectedServerId))
        selectServer(selectedServerId);
    const QString connected = connectedServerId();
    if (!connected.isEmpty() && ids.contains(connected))
        serverTree->setConnectedServer(connected);
}

// Within a country, rows with equal texts keep catalogue order.
QTreeWidgetItem* MainWindow::insertServerRow(qsizetype position)
{
    const ServerCatalogue::Record& record = servers.record(position);
    int countryAt = 0;
    QTreeWidgetItem* country = countryRowNamed(serverTree, record.location.country, &countryAt);
    if (!country) {
        country = makeCountryRow(record);
        serverTree->insertTopLevelItem(countryAt, country);
    }
    int low = 0;
    int high = country->childCount();
    while (low < high) {
        const int middle = (low + high) / 2;
        const QTreeWidgetItem* other = country->child(middle);
        const QString otherText = other->text(0);
        const bool before = otherText < record.address
            || (otherText == record.address && servers.first(other->data(0, ServerIdRole).toString()) <= position);
        if (before)
            low = middle + 1;
        else
            high = middle;
    }
    country->insertChild(low, makeServerRow(record, latencyMs.value(record.id, latencyNotMeasured)));
    return country;
}
