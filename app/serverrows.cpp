/*
 * Turns catalogue records into country and server rows and keeps their tool tips and latency
 * current. The two row makers set the fixed fields and hand the rest to describeCountryRow and
 * showLatency, which also work on a row that is already in the tree.
 */
#include "serverrows.h"

#include "serverlist.h"
#include "tooltiptext.h"

#include <QTreeWidgetItem>

namespace {

QString countryToolTip(const ServerCatalogue::Record& first)
{
    // Tested first, so a record that is also located by name still gets the IP text.
    if (first.placedByAddress)
        return QStringLiteral("Country detected from the server IP; city is approximate");
    if (first.location.located)
        return QStringLiteral("Country inferred from the server name; location is approximate");
    return QStringLiteral("The API does not provide a location for these servers");
}

QString latencyLine(int value)
{
    // 0 and up is a measured time and -1 a failed probe; any other value, such as -2, reads as
    // still measuring.
    if (value >= 0)
        return QStringLiteral("TCP latency: %1 ms \u00b7 measured using the current network route").arg(value);
    if (value == latencyProbeFailed)
        return QStringLiteral("Latency probe timed out or was refused; this does not verify VPN authentication");
    return QStringLiteral("Measuring TCP latency\u2026");
}

// Written only on change: each write is a change signal to the view.
void setDataIfChanged(QTreeWidgetItem* row, int role, const QVariant& value)
{
    if (row->data(0, role) != value)
        row->setData(0, role, value);
}

} // namespace

QTreeWidgetItem* makeCountryRow(const ServerCatalogue::Record& first)
{
    // ServerCountRole stays unset here: updateServerRows takes a null count as the sign of a new
    // country row.
    auto* row = new QTreeWidgetItem;
    row->setText(0, first.location.country);
    row->setData(0, RowKindRole, 1);
    describeCountryRow(row, first);
    return row;
}

void describeCountryRow(QTreeWidgetItem* row, const ServerCatalogue::Record& first)
{
    setDataIfChanged(row, CountryCodeRole, first.location.countryCode);
    setDataIfChanged(row, Qt::ToolTipRole, countryToolTip(first));
}

QTreeWidgetItem* makeServerRow(const ServerCatalogue::Record& record, int latency)
{
    auto* row = new QTreeWidgetItem;
    row->setText(0, record.address);
    row->setData(0, ServerIdRole, record.id);
    row->setData(0, RowKindRole, 2);
    row->setData(0, EndpointRole, record.endpoint);
    // Comes after EndpointRole is set, because showLatency reads it back for the tool tip's first
    // line.
    showLatency(row, latency);
    return row;
}

void showLatency(QTreeWidgetItem* row, int latency)
{
    setDataIfChanged(row, LatencyRole, latency);
    setDataIfChanged(row, Qt::ToolTipRole,
                     toolTipText(row->data(0, EndpointRole).toString() + QLatin1Char('\n') + latencyLine(latency)));
}
