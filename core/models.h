#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QUrl>

// The outcome of one service request, handed by value to every request
// callback.
struct ApiResult
{
    int status = 0;         // HTTP status; 0 without a reply or when cancelled
    QJsonObject body;       // parsed reply; a top-level array sits under "data"
    bool cancelled = false; // ended by ApiClient::cancelAll, not answered

    bool ok() const { return !cancelled && status >= 200 && status <= 299; }
};

// Reply readers, keys and failure texts shared by everything that talks to
// the service. Stateless.
namespace Models {

QJsonObject object(const QJsonObject &reply);
QJsonArray items(const QJsonObject &reply);
QString id(const QJsonValue &value);
QString requestKey();
bool validApiUrl(const QUrl &url, bool production);
QString apiError(int status, const QJsonObject &body, bool cancelled);
QString loginError(int status, const QJsonObject &body);
QJsonValue redacted(const QJsonValue &value);

// The one development server that may be reached over plain http outside
// production mode.
inline constexpr const char *DevelopmentHost = "10.0.2.2";

} // namespace Models
