#pragma once

#include <QString>

// Where this build of the program finds the service and its website.
namespace Deployment {

inline const QString ProductionApiUrl = QStringLiteral("https://api.dwexvpn.com");
// Development servers whose stored address gives way to production.
inline const QString LocalDevelopmentApiUrl = QStringLiteral("http://127.0.0.1:3000");
inline const QString NumericDevelopmentApiUrl = QStringLiteral("http://10.0.2.2:3000");
inline const QString WebsiteUrl = QStringLiteral("https://dwexvpn.com");
inline const QString WebsiteDomain = QStringLiteral("dwexvpn.com");

} // namespace Deployment
