#pragma once

#include <QJsonObject>
#include <QPointF>
#include <QString>

// Where a server or the user is: country, city and map coordinates.
struct ServerLocation
{
    QString countryCode;
    QString country;
    QString city;
    QPointF coordinates; // x longitude, y latitude, degrees
    bool located = false;

    static ServerLocation fromName(const QString& text);
    static ServerLocation fromServer(const QJsonObject& server);
};
