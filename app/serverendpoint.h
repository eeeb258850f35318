#pragma once

#include <QString>

// The host part of a server's "endpoint" text ("host:port", "[v6]:port",
// optionally after "udp://"): the one rule for row texts, the connection
// card's address line and name resolution.
QString endpointHost(const QString& endpoint);
