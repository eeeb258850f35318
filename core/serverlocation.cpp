#include "serverlocation.h"

ServerLocation ServerLocation::fromName(const QString&)
{
    return {};
}

ServerLocation ServerLocation::fromServer(const QJsonObject&)
{
    return {};
}
