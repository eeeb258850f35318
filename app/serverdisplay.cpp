/*
 * A "resolvedIp" that is missing or not a string, such as null, falls back to the parsed endpoint.
 */
#include "serverdisplay.h"

#include "serverendpoint.h"

#include <QJsonValue>

QString serverDisplayAddress(const QJsonObject& server)
{
    const QJsonValue resolved = server.value(QLatin1String("resolvedIp"));
    if (resolved.isString())
        return resolved.toString();
    return endpointHost(server.value(QLatin1String("endpoint")).toString());
}
