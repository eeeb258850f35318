#pragma once

#include <QColor>
#include <QPersistentModelIndex>
#include <QString>
#include <QTreeWidget>

enum ServerTreeRole {
    ServerIdRole = Qt::UserRole,     // 256
    RowKindRole,                     // 257: 1 country row, 2 server row
    CountryCodeRole,                 // 258
    ServerCountRole,                 // 259
    ExpansionRole,                   // 260
    ConnectedRole,                   // 261
    LatencyRole,                     // 262: -1 failed, -2 not measured
    EndpointRole,                    // 263
};

// The servers grouped by country, with animated expansion.
class ServerTree : public QTreeWidget
{
public:
    explicit ServerTree(QWidget* parent = nullptr);

    void setAppearance(bool light, QColor accent);
    void setConnectedServer(const QString& id);
    bool groupExpanded(QTreeWidgetItem* row) const;
    void setGroupExpanded(QTreeWidgetItem* row, bool expand, bool animated);
    void applyExpansion(const QPersistentModelIndex& row, double progress);
    void cancelExpansions();
};
