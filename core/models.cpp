#include "models.h"

#include <QUuid>

#include <cmath>

namespace Models {

// ---- Reply helpers ---------------------------------------------------------

QJsonObject object(const QJsonObject &reply)
{
    const QJsonValue data = reply.value(QStringLiteral("data"));
    QJsonObject result = data.isObject() ? data.toObject() : reply;
    const QJsonValue underscoreId = result.value(QStringLiteral("_id"));
    if (id(result.value(QStringLiteral("id"))).isEmpty() && !id(underscoreId).isEmpty())
        result.insert(QStringLiteral("id"), underscoreId);
    return result;
}

QJsonArray items(const QJsonObject &reply)
{
    const QJsonValue data = reply.value(QStringLiteral("data"));
    const QJsonArray source = data.isArray()
        ? data.toArray()
        : object(reply).value(QStringLiteral("items")).toArray();
    QJsonArray result;
    for (const QJsonValue &element : source)
        result.append(element.isObject() ? QJsonValue(object(element.toObject())) : element);
    return result;
}

QString id(const QJsonValue &value)
{
    if (value.isString())
        return value.toString();
    if (!value.isDouble())
        return QString();
    const double number = value.toDouble();
    // Whole numbers from -2^63 up to (not including) 2^64 have a 64-bit form.
    constexpr double signedFloor = -9223372036854775808.0;
    constexpr double unsignedCeiling = 18446744073709551616.0;
    if (!std::isfinite(number) || std::trunc(number) != number
        || number < signedFloor || number >= unsignedCeiling)
        return QStringLiteral("0");
    if (number < 0)
        return QString::number(static_cast<qint64>(number));
    return QString::number(static_cast<quint64>(number));
}

QString requestKey()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

static bool isLocalDevelopmentHost(const QString &host)
{
    return host == QLatin1String("127.0.0.1") || host == QLatin1String("localhost")
        || host == QLatin1String("::1") || host == QLatin1String(DevelopmentHost);
}

bool validApiUrl(const QUrl &url, bool production)
{
    if (!url.isValid())
        return false;
    const QString host = url.host(QUrl::FullyDecoded);
    if (host.isEmpty())
        return false;
    if (!url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment())
        return false;
    const QString path = url.path(QUrl::FullyDecoded);
    if (!path.isEmpty() && path != QLatin1String("/"))
        return false;
    const QString scheme = url.scheme();
    if (scheme == QLatin1String("https"))
        return true;
    return !production && scheme == QLatin1String("http") && isLocalDevelopmentHost(host);
}

QString apiError(int status, const QJsonObject &, bool cancelled)
{
    if (cancelled)
        return QStringLiteral("The request was interrupted. Please try again.");
    switch (status) {
    case 0:
        return QStringLiteral("Could not reach the server. Check your internet connection and try again.");
    case 400:
        return QStringLiteral("Something went wrong with this request. Please try again or contact support.");
    case 401:
        return QStringLiteral("Your session has expired. Please sign in again.");
    case 403:
        return QStringLiteral("This account is not allowed to do that. Please contact support if you need help.");
    case 404:
        return QStringLiteral("We could not find what you requested. Refresh and try again.");
    case 409:
        return QStringLiteral("This action could not be completed because the account has changed. Refresh and try again.");
    case 429:
        return QStringLiteral("Too many attempts. Please wait a moment and try again.");
    default:
        return QStringLiteral("Something went wrong on our side. Please try again later.");
    }
}

static QString errorCode(const QJsonObject &body)
{
    return body.value(QStringLiteral("error")).toObject().value(QStringLiteral("code")).toString();
}

QString loginError(int status, const QJsonObject &body)
{
    if (status == 409 && errorCode(body) == QLatin1String("DEVICE_LIMIT_REACHED"))
        return QStringLiteral("All 3 device slots are in use. Remove a device from another signed-in device, then try again.");
    switch (status) {
    case 401:
        return QStringLiteral("Incorrect email or password.");
    case 403:
        return QStringLiteral("Sign-in is not allowed for this account. Verify your email or contact support.");
    case 400:
        return QStringLiteral("The sign-in request was rejected. Update Dwex VPN and try again.");
    case 0:
        return QStringLiteral("Could not reach the server. Please try again.");
    case 429:
        return QStringLiteral("Too many attempts. Please try again later.");
    default:
        return QStringLiteral("Could not sign in. Please try again later.");
    }
}

static bool isSecretLookingKey(const QString &key)
{
    static const char *const fragments[] = {"token", "password", "private", "secret", "config", "credential"};
    const QString lower = key.toLower();
    for (const char *fragment : fragments) {
        if (lower.contains(QLatin1String(fragment)))
            return true;
    }
    return lower == QLatin1String("uri") || lower == QLatin1String("uuid");
}

QJsonValue redacted(const QJsonValue &value)
{
    if (value.isArray()) {
        QJsonArray result;
        for (const QJsonValue &element : value.toArray())
            result.append(redacted(element));
        return result;
    }
    if (value.isObject()) {
        const QJsonObject source = value.toObject();
        QJsonObject result;
        for (auto it = source.begin(); it != source.end(); ++it)
            result.insert(it.key(), isSecretLookingKey(it.key()) ? QJsonValue(QStringLiteral("[redacted]"))
                                                                 : redacted(it.value()));
        return result;
    }
    return value;
}

} // namespace Models
