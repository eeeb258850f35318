/*
 * Declares a controller whose operations run on after the call has returned, with their outcome
 * sent as signals. After changed the accessors are worth reading again, while status, error and
 * startFailed carry text for the user. An account must be set before connecting, because the
 * stored record and the tunnel's name derive from it.
 */
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <functional>

class ApiClient;
class TunnelAdapter;

// Runs the VPN profile life cycle of one signed-in account on this device:
// finds, creates, replaces and deletes the account's profiles on the
// service, keeps the profile in use in the Secret Service and starts and
// stops the tunnel through the adapter.
class VpnController : public QObject
{
    Q_OBJECT

public:
    VpnController(ApiClient &api, TunnelAdapter &tunnel, QObject *parent = nullptr);
    ~VpnController() override;

    void setAccount(const QString &apiUrl, const QString &accountId, const QString &deviceId);
    void setServerCatalog(const QJsonArray &servers);

    void connectVpn(const QString &serverId);
    void switchServer(const QString &serverId);
    void disconnectVpn();
    void revokeProfile();

    bool busy() const;
    bool running() const;
    bool disconnecting() const;
    QDateTime connectionStartedAt() const;
    bool hasProfile() const;
    bool hasPendingProfile() const;
    QString pendingServerId() const;
    QString profileServerId() const;
    QString activeEndpoint() const;
    bool ownsProfile(const QJsonObject &profile) const;
    bool save();

signals:
    void changed();
    void status(QString message);
    void error(QString message);
    void startFailed(QString message);
    // Sent instead of connecting when the profile is for another server; nothing has been changed
    // at that point.
    void serverChangeRequired(QString serverId);

private:
    void fail(QString message);
    void request(QByteArray method, QString path, QJsonObject body, std::function<void(QJsonObject)> onSuccess);
    void discoverProfile(int page);
    bool takeUsableProfile(const QJsonArray &items);
    void createPendingRequest();
    void submit();
    void acceptCreated(const QJsonObject &data);
    void fetchExisting();
    void acceptFetched(const QJsonObject &data);
    void launch();
    void replaceProfile();
    void forgetProfile();
    QString profilePath() const;

    void onBusyChanged(bool busy);
    void onStateChanged(const QString &text, bool running);
    void recordStartTime(const QString &text, bool running);
    void stopForeignTunnelLater(bool running);
    bool tunnelIsForeign() const;
    void onFailed(const QString &message);
    void poll();

    ApiClient &api;
    TunnelAdapter &tunnel;
    // Empty while no account is set, which makes save fail.
    QString storeKey;
    // The tunnel that is queried and stopped. It can differ from the name in profile while another
    // account's tunnel is still up.
    QString tunnelName;
    QString deviceId;
    QJsonObject profile;
    // A creation request not yet answered with a usable profile: its name, its key and, if one was
    // chosen, its server.
    QJsonObject pendingProfile;
    QDateTime startedAt;
    QJsonArray serverCatalog;
    // Covers the controller's own requests; tunnelBusy covers the adapter's work.
    bool starting = false;
    bool tunnelBusy = false;
    bool runningFlag = false;
    bool launchPending = false;
    bool replaceAfterStop = false;
    bool disconnectingFlag = false;
    bool accountApplied = false;
    QString requestedServerId;
    // The server to connect to once the old profile is deleted.
    QString targetServerId;
    quint64 generation = 0;
};
