#pragma once

#include <QString>

// Whether an address text is a public unicast address: only those are
// shown as a server's address and sent to the geolocation service.
bool isPublicServerIp(const QString& text);
