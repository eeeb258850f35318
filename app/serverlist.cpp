#include "serverlist.h"

ServerTree::ServerTree(QWidget* parent)
    : QTreeWidget(parent)
{
}

void ServerTree::setAppearance(bool, QColor) {}
void ServerTree::setConnectedServer(const QString&) {}
bool ServerTree::groupExpanded(QTreeWidgetItem* row) const { return row && row->isExpanded(); }
void ServerTree::setGroupExpanded(QTreeWidgetItem* row, bool expand, bool) { if (row) row->setExpanded(expand); }
void ServerTree::applyExpansion(const QPersistentModelIndex&, double) {}
void ServerTree::cancelExpansions() {}
