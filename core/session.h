#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QTimer>

class ApiClient;

// The signed-in state: takes the tokens of sign-in and refresh replies,
// keeps them in the Secret Service, installs them in the client, confirms
// them with the service ("/me") and renews them every nine minutes.
class Session : public QObject
{
    Q_OBJECT

public:
    static constexpr int renewIntervalMs = 540000;

    explicit Session(ApiClient& api, QObject* parent = nullptr);
    ~Session() override;

    bool accept(const QJsonObject& reply);
    void restore();
    void checkProfile();
    void clear();

    bool active() const;
    QString account() const;
    QString device() const;

signals:
    void changed(bool authenticated);
    void profile(QJsonObject profile);
    void error(QString text);

private:
    void expire();
    void bindProfile(const QJsonObject& body);

    ApiClient& api;
    bool confirmed = false;
    QString accountId;
    QString deviceId;
    QTimer renewTimer{this}; // a child, so tests can find it by name
};
