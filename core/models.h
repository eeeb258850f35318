#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QUrl>
#include <QtGlobal>

#include <optional>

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

// One way of reaching one VPN server, parsed from a connection object's "uri"
// (a "vless" share link or a managed-profile URI). Parsing is all or nothing.
class Connection
{
public:
    Connection();
    Connection(Connection &&other);
    ~Connection();

    static std::optional<Connection> parse(const QJsonObject &connection);
    static std::optional<Connection> parseManaged(const QString &uri);

    // The engine document of this connection: xray or sing-box JSON, or the
    // AmneziaWG / OpenVPN text. Empty for a REALITY link, whose outbound the
    // tunnel builds itself and hands to xrayConfig.
    QByteArray config(quint16 localPort, const QString &user, const QString &password, bool tun) const;
    static QByteArray xrayConfig(quint16 localPort, const QString &user, const QString &password, bool tun,
                                 const QJsonObject &outbound);
    QByteArray managedConfig(quint16 localPort, const QString &user, const QString &password, bool tun) const;

    QString uri;
    QString endpoint;
    QString address;
    QString userId;
    QString serverName;
    QString publicKey;
    QString shortId;
    QString fingerprint;
    QString flow;
    QString network = QStringLiteral("tcp");
    QString path;
    QString mode;
    QString protocol = QStringLiteral("vless");
    QJsonObject managed;
    int port = 0;
};

// The user sentence for what a failed tunnel engine printed, or empty.
QString tunnelError(const QByteArray &output);

} // namespace Models
