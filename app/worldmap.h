#pragma once

#include "serverlocation.h"

#include <QColor>
#include <QJsonArray>
#include <QString>
#include <QWidget>

// The world map with the servers, the selection, the user's place and the
// connection arc.
class WorldMap : public QWidget
{
    Q_OBJECT
public:
    explicit WorldMap(QWidget* parent = nullptr);

    void setServers(const QJsonArray& servers);
    void selectServer(const QString& id);
    void focusServer(const QString& id);
    void setConnection(bool connecting, bool connected, const QString& endpoint);
    void setUserLocation(const ServerLocation& location);
    void setAppearance(bool light, const QColor& accent);
    void addGlassPanel(QWidget* overlay);

signals:
    void serverClicked(QString id);
};
