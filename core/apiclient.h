/*
 * Declares a client that keeps its requests as shared Job records over one QNetworkAccessManager,
 * together with the tokens they need. A job can sit in the jobs table and in the waiting list
 * without being copied, since both hold shared pointers. The epoch and tokenGeneration counters
 * exist in the client and in each job, so a job can be compared with the client's present state.
 * Replies are held through QPointer, because Qt owns and deletes them independently of the job.
 */
#pragma once

#include "models.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <functional>
#include <memory>

using JobId = quint64;

// The one way to the service's REST API: JSON requests with a bearer token,
// one token refresh and one retry for a 401, and exactly one callback per
// request.
class ApiClient : public QObject
{
    Q_OBJECT

public:
    struct Job
    {
        JobId id = 0;
        QByteArray method;
        QString path;
        QJsonObject body;
        bool authenticated = false;
        std::function<void(ApiResult)> callback;
        int epoch = 0;
        bool retried = false;
        bool cancelled = false;
        // Turns null by itself when the reply object is destroyed, so it has to be tested before
        // use.
        QPointer<QNetworkReply> reply;
        quint64 tokenGeneration = 0;
    };

    explicit ApiClient(QObject *parent = nullptr);
    ~ApiClient() override;

    // Takes the body of a successful refresh reply; returns whether it took
    // the tokens.
    std::function<bool(const QJsonObject &)> acceptTokens;

    void setBaseUrl(const QUrl &url, bool production)
    {
        baseUrl = url;
        // The parameter hides the member of the same name; without this-> the parameter would be
        // assigned to itself.
        this->production = production;
    }
    void setTokens(QString access, QString refresh);
    void clearTokens();
    JobId request(const QByteArray &method, const QString &path, QJsonObject body, bool authenticated,
                  std::function<void(ApiResult)> callback);
    void cancelAll();
    void renew();
    void refreshSession();

signals:
    void sessionExpired();
    void activityChanged(int count);

private:
    friend class ApiClientProbe; // test seam: back-off inspection

    void send(std::shared_ptr<Job> job);
    void finish(std::shared_ptr<Job> job, ApiResult result);
    void handleReply(const std::shared_ptr<Job> &job, QNetworkReply *reply);
    void handleRefreshReply(QNetworkReply *reply, int refreshEpoch);
    void parkForRefresh(const std::shared_ptr<Job> &job);
    void expireSession();
    void resetBackOff();
    bool baseUrlUsable() const;
    bool sameOrigin(const QUrl &target) const;
    QNetworkRequest jsonRequest(const QUrl &target) const;

    // Members are destroyed in reverse order, so the job containers below go first and the
    // manager, the parent of its replies, goes after them.
    QNetworkAccessManager network;
    QUrl baseUrl;
    QString accessToken;
    QString refreshToken;
    bool production = false;
    quint64 tokenGeneration = 0;
    int epoch = 0;
    quint64 lastJobId = 0;
    QHash<quint64, std::shared_ptr<Job>> jobs;
    QList<std::shared_ptr<Job>> waiting;
    QPointer<QNetworkReply> refreshReply;
    bool refreshing = false;
    QTimer retryTimer;
    int retryDelay = 1000;
};
