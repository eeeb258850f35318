#pragma once

#include <QJsonObject>
#include <QString>

// The address a server is shown by: its resolved public address once known,
// else the host of its endpoint. The tree's rows and the connection card
// both show it.
QString serverDisplayAddress(const QJsonObject& server);
