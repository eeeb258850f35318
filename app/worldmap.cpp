#include "worldmap.h"

WorldMap::WorldMap(QWidget* parent)
    : QWidget(parent)
{
}

void WorldMap::setServers(const QJsonArray&) {}
void WorldMap::selectServer(const QString&) {}
void WorldMap::focusServer(const QString&) {}
void WorldMap::setConnection(bool, bool, const QString&) {}
void WorldMap::setUserLocation(const ServerLocation&) {}
void WorldMap::setAppearance(bool, const QColor&) {}
void WorldMap::addGlassPanel(QWidget*) {}
