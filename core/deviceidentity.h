#pragma once

#include <QJsonObject>
#include <QString>

// The permanent identity of this installation, sent as "device" with every
// sign-in. Created once and kept in the Secret Service.
class DeviceIdentity
{
public:
    // The device object, or an empty object with *error (when given) set.
    static QJsonObject loginDevice(QString* error);

    // The "name" member for a given host name.
    static QString deviceName(const QString& hostName);
};
