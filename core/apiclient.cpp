/*
 * Sends JSON requests to one API origin and reports each outcome through a callback, renewing the
 * session when an authenticated request gets a 401. A request becomes a job in the jobs map;
 * send() checks and transmits it, handleReply() reads the answer, and finish() removes it and
 * reports. A job that needs new tokens waits in a queue while a single refresh runs, then is
 * resent, failed, or held until a timer tries the refresh again. Two counters sort out late
 * answers: epoch separates work from before and after cancelAll(), and tokenGeneration shows
 * whether tokens were set since a job was sent.
 */
#include "apiclient.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkRequest>

namespace {

constexpr int TransferTimeoutMs = 20000;
constexpr int FirstRetryDelayMs = 1000;
constexpr int LongestRetryDelayMs = 30000;

ApiResult result(int status, QJsonObject body = {}, bool cancelled = false)
{
    ApiResult value;
    value.status = status;
    value.body = std::move(body);
    value.cancelled = cancelled;
    return value;
}

// Status 0 also results when no HTTP answer arrived, so only the cancelled flag tells the two
// apart.
ApiResult cancelledResult()
{
    return result(0, {}, true);
}

ApiResult refusedResult()
{
    return result(400);
}

// Without an HTTP response the attribute is an invalid QVariant, which converts to 0.
int httpStatus(const QNetworkReply *reply)
{
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

QByteArray readableData(QNetworkReply *reply)
{
    return reply->isOpen() ? reply->readAll() : QByteArray();
}

// An empty, "." or ".." segment, or one whose decoded text holds a slash or
// backslash, could make the server address another resource (an id left
// out, a dot segment, a segment split after decoding), so it is never sent.
bool hasUnsafeSegment(const QUrl &reference)
{
    const QString path = reference.path(QUrl::FullyEncoded);
    QStringList segments = path.split(QLatin1Char('/'));
    // The slash at the start yields an empty first piece that is no real segment: "/a/b" splits
    // into "", "a" and "b". In "/a//b" the inner empty piece remains and the path is refused.
    if (path.startsWith(QLatin1Char('/')))
        segments.removeFirst();
    for (const QString &segment : std::as_const(segments)) {
        const QByteArray decoded = QByteArray::fromPercentEncoding(segment.toUtf8());
        if (decoded.isEmpty() || decoded == "." || decoded == ".." || decoded.contains('/')
            || decoded.contains('\\'))
            return true;
    }
    return false;
}

} // namespace

ApiClient::ApiClient(QObject *parent)
    : QObject(parent)
{
    retryTimer.setSingleShot(true);
    connect(&retryTimer, &QTimer::timeout, this, &ApiClient::refreshSession);
}

ApiClient::~ApiClient()
{
    // Open jobs get no callback once the client is gone: cut every reply
    // loose before the network manager tears them down.
    const auto open = jobs.values();
    jobs.clear();
    waiting.clear();
    for (const auto &job : open) {
        if (job->reply)
            disconnect(job->reply, nullptr, this, nullptr);
    }
    if (refreshReply)
        disconnect(refreshReply, nullptr, this, nullptr);
}

void ApiClient::setTokens(QString access, QString refresh)
{
    accessToken = std::move(access);
    refreshToken = std::move(refresh);
    // Lets handleReply() see that a job rejected with 401 went out before these tokens were set.
    ++tokenGeneration;
    resetBackOff();
}

void ApiClient::clearTokens()
{
    accessToken.clear();
    refreshToken.clear();
    resetBackOff();
}

void ApiClient::resetBackOff()
{
    retryTimer.stop();
    retryDelay = FirstRetryDelayMs;
}

JobId ApiClient::request(const QByteArray &method, const QString &path, QJsonObject body, bool authenticated,
                         std::function<void(ApiResult)> callback)
{
    auto job = std::make_shared<Job>();
    job->id = ++lastJobId;
    job->method = method;
    job->path = path;
    job->body = std::move(body);
    job->authenticated = authenticated;
    job->callback = std::move(callback);
    job->epoch = epoch;
    // The job must be in the map before send(), which may refuse it at once, and finish() ignores
    // jobs it can't find there. The callback can therefore run before the caller has the id.
    jobs.insert(job->id, job);
    emit activityChanged(int(jobs.size()));
    const JobId id = job->id;
    send(job);
    return id;
}

bool ApiClient::baseUrlUsable() const
{
    return Models::validApiUrl(baseUrl, production);
}

// A path can be an absolute URL or start with "//host", and resolving it then replaces the base
// host. Comparing the resolved target keeps the bearer token from going there. An unstated port is
// -1, so it doesn't match a spelled-out default port.
bool ApiClient::sameOrigin(const QUrl &target) const
{
    return target.host(QUrl::FullyDecoded) == baseUrl.host(QUrl::FullyDecoded)
        && target.scheme() == baseUrl.scheme() && target.port() == baseUrl.port();
}

QNetworkRequest ApiClient::jsonRequest(const QUrl &target) const
{
    QNetworkRequest request(target);
    request.setTransferTimeout(TransferTimeoutMs);
    // Redirects aren't followed: a 3xx goes back to the caller as its status.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    return request;
}

void ApiClient::send(std::shared_ptr<Job> job)
{
    if (job->cancelled || job->epoch != epoch) {
        finish(job, cancelledResult());
        return;
    }
    if (!baseUrlUsable()) {
        finish(job, refusedResult());
        return;
    }
    const QUrl reference(job->path, QUrl::TolerantMode);
    const QUrl target = baseUrl.resolved(reference);
    if (!reference.isValid() || hasUnsafeSegment(reference) || !sameOrigin(target)) {
        finish(job, refusedResult());
        return;
    }

    QNetworkRequest request = jsonRequest(target);
    if (job->authenticated)
        request.setRawHeader(QByteArrayLiteral("Authorization"), QByteArrayLiteral("Bearer ") + accessToken.toUtf8());
    job->tokenGeneration = tokenGeneration;

    // An empty object is sent as no payload at all, not as "{}".
    QNetworkReply *reply = job->body.isEmpty()
        ? network.sendCustomRequest(request, job->method, static_cast<QIODevice *>(nullptr))
        : network.sendCustomRequest(request, job->method, QJsonDocument(job->body).toJson(QJsonDocument::Compact));
    job->reply = reply;
    connect(reply, &QNetworkReply::finished, this, [this, job, reply] { handleReply(job, reply); });
}

void ApiClient::handleReply(const std::shared_ptr<Job> &job, QNetworkReply *reply)
{
    const int status = httpStatus(reply);
    const QByteArray data = readableData(reply);
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(data, &parseError);
    // Callers always get an object: an array such as [1,2] arrives as {"data":[1,2]}.
    const QJsonObject body = document.isArray()
        ? QJsonObject{{QStringLiteral("data"), document.array()}}
        : document.object();
    const bool malformed = !data.isEmpty() && data.trimmed() != "null" && parseError.error != QJsonParseError::NoError;
    reply->deleteLater();
    job->reply = nullptr;

    if (job->cancelled || job->epoch != epoch) {
        finish(job, cancelledResult());
        return;
    }
    // The retried flag allows one more attempt per job, so a server that keeps answering 401 can't
    // cause a loop.
    if (status == 401 && job->authenticated && !job->retried && !refreshToken.isEmpty()) {
        job->retried = true;
        // A job sent at generation 4 that fails when the counter is at 5 only needs resending; if
        // it is still 4, the tokens themselves need renewing.
        if (job->tokenGeneration != tokenGeneration)
            send(job);
        else
            parkForRefresh(job);
        return;
    }
    if (status == 401 && job->authenticated)
        expireSession();
    const bool success = status >= 200 && status <= 299;
    // An unreadable body turns a 200 into 502, while a 500 stays 500; either way the body is left
    // empty.
    finish(job, malformed ? result(success ? 502 : status) : result(status, body));
}

void ApiClient::parkForRefresh(const std::shared_ptr<Job> &job)
{
    waiting.append(job);
    // With a refresh running or a retry scheduled, the job just joins the queue and shares that
    // outcome.
    if (!refreshing && !retryTimer.isActive())
        refreshSession();
}

void ApiClient::expireSession()
{
    clearTokens();
    emit sessionExpired();
}

void ApiClient::finish(std::shared_ptr<Job> job, ApiResult result)
{
    // Removal from the map decides who reports: a second finish() for the same job finds nothing
    // and returns, so the callback runs at most once.
    if (!jobs.remove(job->id))
        return;
    emit activityChanged(int(jobs.size()));
    if (job->callback)
        job->callback(result);
}

void ApiClient::refreshSession()
{
    if (refreshing || refreshToken.isEmpty() || !baseUrlUsable())
        return;
    refreshing = true;
    const int refreshEpoch = epoch;
    const QNetworkRequest request = jsonRequest(baseUrl.resolved(QUrl(QStringLiteral("/auth/refresh"))));
    const QByteArray payload = QJsonDocument(QJsonObject{{QStringLiteral("token"), refreshToken}})
                                   .toJson(QJsonDocument::Compact);
    QNetworkReply *reply = network.post(request, payload);
    refreshReply = reply;
    connect(reply, &QNetworkReply::finished, this,
            [this, reply, refreshEpoch] { handleRefreshReply(reply, refreshEpoch); });
}

void ApiClient::handleRefreshReply(QNetworkReply *reply, int refreshEpoch)
{
    const int status = httpStatus(reply);
    const QJsonObject body = QJsonDocument::fromJson(readableData(reply)).object();
    reply->deleteLater();
    // cancelAll() has already reset the refresh state, and a newer refresh may own it by now, so a
    // stale answer must not touch it.
    if (epoch != refreshEpoch)
        return;

    refreshReply = nullptr;
    refreshing = false;
    // Emptied before any job is resent or finished, so jobs parked by those steps land in a fresh
    // queue.
    const QList<std::shared_ptr<Job>> parked = std::exchange(waiting, {});

    const bool success = status >= 200 && status <= 299;
    if (success && acceptTokens && acceptTokens(body)) {
        resetBackOff();
        for (const auto &job : parked)
            send(job);
        return;
    }
    if (status == 401 || status == 403) {
        expireSession();
        for (const auto &job : parked)
            finish(job, result(status, body));
        return;
    }
    waiting = parked;
    retryTimer.start(retryDelay);
    // Waits grow 1000, 2000, 4000, 8000, 16000 ms; the next doubling, 32000, is capped at 30000.
    retryDelay = qMin(retryDelay * 2, LongestRetryDelayMs);
}

// Unlike refreshSession(), this leaves a scheduled retry alone, so calling it often doesn't bypass
// the back-off.
void ApiClient::renew()
{
    if (!refreshing && !retryTimer.isActive() && !refreshToken.isEmpty() && baseUrlUsable())
        refreshSession();
}

void ApiClient::cancelAll()
{
    // Raised before the aborts, since abort() emits finished at once and the handlers must already
    // see the old epoch as stale.
    ++epoch;
    const bool refreshWasRunning = refreshing;
    refreshing = false;
    if (QNetworkReply *reply = refreshReply.data())
        reply->abort();
    refreshReply = nullptr;
    waiting.clear();

    // A copy, because finish() changes the map. Requests started from a callback aren't in it and
    // carry the new epoch, so they survive.
    const auto snapshot = jobs.values();
    for (const auto &job : snapshot) {
        job->cancelled = true;
        if (QNetworkReply *reply = job->reply.data())
            reply->abort();
        // The abort normally finishes the job through its reply handler; this
        // makes sure the callback has run before cancelAll returns.
        finish(job, cancelledResult());
    }
    if (refreshWasRunning)
        expireSession();
}
