/*
 * Drives an ApiClient over loopback HTTP against an in-process fake server and checks what it does
 * when its access token is refused. A test scripts replies for the refresh path and the request
 * paths, sends requests whose outcomes land in a shared result log, then compares that log, the
 * server's record of requests and client state read through a probe. A fresh server and client,
 * holding the tokens old and r1, are built before each test and data row. Replies have to be
 * scripted before the requests that meet them, and a stalled refresh holds the client in
 * mid-refresh until the test answers it.
 */
#include "apiclient.h"
#include "apiclientprobe.h"
#include "fakeservice.h"
#include "jsonfixture.h"
#include "resultlog.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

// Needed because failedRefreshBacksOff_data uses FakeReply as a column type, and QTest requires
// column types to be known to the meta-type system.
Q_DECLARE_METATYPE(FakeReply)

namespace {

// The access token has to match the one protect() accepts, so a resent request succeeds only when
// the client really took its token from this body.
const QJsonObject NewTokens{{"accessToken", "new"}, {"refreshToken", "r2"}};

} // namespace

// The token refresh, its back-off and the session end, against the loopback
// fake service.
class ApiClientRefreshTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void concurrent401sShareOneRefreshAndResendInOrder();
    void unauthorizedReplyToOlderTokensIsResentWithoutRefresh();
    void secondUnauthorizedAfterRetryIsFinal();
    void refreshRejectionEndsSession_data();
    void refreshRejectionEndsSession();
    void sessionListenerCancellingEndsJobsOnce_data();
    void sessionListenerCancellingEndsJobsOnce();
    void failedRefreshBacksOff_data();
    void failedRefreshBacksOff();
    void backOffWaitsOneTwoFourSecondsThenSucceeds();
    void backOffLadderDoublesUpToThirtySeconds();
    void cancelAllDuringRefreshEndsSession();
    void cancelAllWhileBackingOffKeepsTheTimer();
    void retryWithoutUsableBaseLeavesJobsParked();
    void renewStartsRefreshOnlyWhenIdle();

private:
    std::unique_ptr<FakeService> service;
    std::unique_ptr<ApiClient> client;
    ResultLog results;
    // Bodies passed to acceptTokens, including those it refuses. An empty list therefore shows
    // that no refresh reply got as far as the acceptor.
    QList<QJsonObject> accepted;

    // GET <path> answers 200 with the path for the token "new", 401 for any
    // other, the 401 optionally delayed.
    void protect(const QString &path, int unauthorizedDelayMs = 0);
};

void ApiClientRefreshTest::init()
{
    service = std::make_unique<FakeService>();
    QVERIFY(service->listening());
    client = std::make_unique<ApiClient>();
    client->setBaseUrl(service->url(), false);
    client->setTokens("old", "r1");
    accepted.clear();
    // The body is recorded before it is judged. A body without accessToken, such as {"other": 1},
    // returns false and leaves the tokens alone; otherwise setTokens is called from inside the
    // client's own callback.
    client->acceptTokens = [this](const QJsonObject &body) {
        accepted.append(body);
        const QString access = body.value("accessToken").toString();
        if (access.isEmpty())
            return false;
        client->setTokens(access, body.value("refreshToken").toString());
        return true;
    };
    // QTest runs all tests on one object, so outcomes left by the previous test or data row would
    // spoil the counts.
    results = ResultLog();
}

void ApiClientRefreshTest::cleanup()
{
    // The client goes first, so it never outlives the server it may still have requests open to.
    client.reset();
    service.reset();
}

void ApiClientRefreshTest::protect(const QString &path, int unauthorizedDelayMs)
{
    // The token is judged anew for each request, so one script serves both halves of a refresh:
    // 401 for the first send with old, 200 for the resend with new. The captures are by value
    // because the handler runs after this function has returned.
    service->handle("GET", path, [path, unauthorizedDelayMs](const FakeRequest &request) {
        if (request.bearer() == "new")
            return FakeReply::json(200, QJsonObject{{"path", path}});
        return FakeReply::error(401, "TOKEN_EXPIRED").after(unauthorizedDelayMs);
    });
}

void ApiClientRefreshTest::concurrent401sShareOneRefreshAndResendInOrder()
{
    // The stall keeps the refresh open while all three 401s come in. Answered at once, it could
    // finish before /b and /c are refused, and the sharing would not be tested.
    service->always("POST", "/auth/refresh", FakeReply::stall());
    protect("/a");
    // The delays of 0, 150 and 300 ms fix the order in which the 401s arrive, and with it the
    // parking order checked below.
    protect("/b", 150);
    protect("/c", 300);
    for (const QString name : {"a", "b", "c"})
        client->request("GET", "/" + name, {}, true, results.callback(name));
    QTRY_COMPARE(ApiClientProbe::parked(*client), 3);
    QCOMPARE(ApiClientProbe::parkedPaths(*client), (QStringList{"/a", "/b", "/c"}));
    QCOMPARE(service->count("POST", "/auth/refresh"), 1);
    // Both ways of asking for a refresh must join the running one. The wait gives an unwanted
    // second request time to reach the server before the count is read again.
    client->renew();
    client->refreshSession();
    QTest::qWait(100);
    QCOMPARE(service->count("POST", "/auth/refresh"), 1);
    QCOMPARE(results.size(), 0);

    const FakeRequest refresh = service->requests("POST", "/auth/refresh").first();
    QCOMPARE(refresh.json(), json(R"({"token":"r1"})"));
    // The raw bytes are compared as well as the parsed JSON, which pins the compact form without
    // spaces.
    QCOMPARE(refresh.body, QByteArray(R"({"token":"r1"})"));
    QVERIFY(!refresh.hasHeader("authorization"));
    QCOMPARE(refresh.header("content-type"), QByteArray("application/json"));

    QVERIFY(service->answerStalled("/auth/refresh", FakeReply::json(200, NewTokens)));
    QVERIFY(results.waitFor(3));
    QCOMPARE(accepted, QList<QJsonObject>{NewTokens});
    for (const QString name : {"a", "b", "c"}) {
        QCOMPARE(results.count(name), 1);
        QCOMPARE(results.result(name).status, 200);
        const QList<FakeRequest> sent = service->requests("GET", "/" + name);
        // Two sends per path: the refused one with old and a single resend with new.
        QCOMPARE(sent.size(), 2);
        QCOMPARE(sent.at(0).bearer(), QByteArray("old"));
        QCOMPARE(sent.at(1).bearer(), QByteArray("new"));
    }
    QCOMPARE(service->count("POST", "/auth/refresh"), 1);
    QVERIFY(!ApiClientProbe::retryPending(*client));
    QCOMPARE(ApiClientProbe::open(*client), 0);
}

void ApiClientRefreshTest::unauthorizedReplyToOlderTokensIsResentWithoutRefresh()
{
    // The queued stall is used up by the first GET; the resend then meets the handler set by
    // protect().
    service->enqueue("GET", "/me", FakeReply::stall());
    protect("/me");
    client->request("GET", "/me", {}, true, results.callback("me"));
    QVERIFY(service->waitForRequests(1));
    // The tokens change while a request sent with old is still open. Its 401 then says nothing
    // about the current token, so the client must resend with new and spend no refresh.
    client->setTokens("new", "r2");
    QVERIFY(service->answerStalled("/me", FakeReply::error(401, "TOKEN_EXPIRED")));
    QVERIFY(results.waitFor(1));
    QCOMPARE(results.result("me").status, 200);
    QCOMPARE(service->count("GET", "/me"), 2);
    QCOMPARE(service->requests("GET", "/me").at(1).bearer(), QByteArray("new"));
    QCOMPARE(service->count("POST", "/auth/refresh"), 0);
}

void ApiClientRefreshTest::secondUnauthorizedAfterRetryIsFinal()
{
    // This path refuses every token, so the sequence is 401, refresh, resend, 401. Without a limit
    // of one retry per job the client would go round this loop forever.
    service->always("GET", "/me", FakeReply::error(401, "NO"));
    service->always("POST", "/auth/refresh", FakeReply::json(200, NewTokens));
    QSignalSpy expired(client.get(), &ApiClient::sessionExpired);
    client->request("GET", "/me", {}, true, results.callback("me"));
    QVERIFY(results.waitFor(1));
    // Time for a surplus callback, resend or signal to show up before the counts are checked.
    QTest::qWait(150);
    QCOMPARE(results.size(), 1);
    QCOMPARE(results.result("me").status, 401);
    QCOMPARE(results.result("me").body, json(R"({"error":{"code":"NO"}})"));
    QCOMPARE(expired.size(), 1);
    QCOMPARE(service->count("GET", "/me"), 2);
    QCOMPARE(service->requests("GET", "/me").at(1).bearer(), QByteArray("new"));
    QCOMPARE(service->count("POST", "/auth/refresh"), 1);
    // Tokens are gone: no refresh can start.
    client->renew();
    QTest::qWait(100);
    QCOMPARE(service->count("POST", "/auth/refresh"), 1);
}

void ApiClientRefreshTest::refreshRejectionEndsSession_data()
{
    QTest::addColumn<int>("status");
    QTest::newRow("401") << 401;
    QTest::newRow("403") << 403;
}

void ApiClientRefreshTest::refreshRejectionEndsSession()
{
    QFETCH(int, status);
    service->always("POST", "/auth/refresh", FakeReply::stall());
    protect("/a");
    // The later 401 for /b arrives while the refresh is stalled, so the rejection has two parked
    // jobs to end.
    protect("/b", 100);
    QSignalSpy expired(client.get(), &ApiClient::sessionExpired);
    client->request("GET", "/a", {}, true, results.callback("a"));
    client->request("GET", "/b", {}, true, results.callback("b"));
    QTRY_COMPARE(ApiClientProbe::parked(*client), 2);
    const QJsonObject rejection = json(R"({"error":{"code":"REFRESH_REVOKED"}})");
    QVERIFY(service->answerStalled("/auth/refresh", FakeReply::json(status, rejection)));
    QVERIFY(results.waitFor(2));
    QTest::qWait(100);
    QCOMPARE(results.size(), 2);
    for (const QString name : {"a", "b"}) {
        // Parked jobs end with the status and body of the refresh reply, not with their own first
        // 401. The 403 row shows it by the status, the 401 row by the code REFRESH_REVOKED in
        // place of TOKEN_EXPIRED.
        QCOMPARE(results.result(name).status, status);
        QCOMPARE(results.result(name).body, rejection);
        QVERIFY(!results.result(name).cancelled);
    }
    QCOMPARE(expired.size(), 1);
    QVERIFY(accepted.isEmpty());
    QVERIFY(!ApiClientProbe::retryPending(*client));
    QCOMPARE(ApiClientProbe::parked(*client), 0);
    // The tokens were cleared.
    service->always("GET", "/me", FakeReply::json(200, QJsonObject()));
    // With no access token left the header is expected to arrive as the bare word Bearer, which is
    // how the clearing shows from outside.
    client->request("GET", "/me", {}, true, results.callback("me"));
    QVERIFY(results.waitFor(3));
    QCOMPARE(service->requests("GET", "/me").first().header("authorization"), QByteArray("Bearer"));
}

void ApiClientRefreshTest::sessionListenerCancellingEndsJobsOnce_data()
{
    QTest::addColumn<int>("refreshStatus");
    // The two rows reach the session end by different routes: with 200 the refresh succeeds and
    // the resent request is refused again, with 403 the refresh itself is refused.
    QTest::newRow("401 after the one retry") << 200;
    QTest::newRow("refresh rejected") << 403;
}

void ApiClientRefreshTest::sessionListenerCancellingEndsJobsOnce()
{
    QFETCH(int, refreshStatus);
    service->always("GET", "/me", FakeReply::error(401, "NO"));
    service->always("POST", "/auth/refresh", FakeReply::json(refreshStatus, NewTokens));
    // The listener calls back into the client from within the signal, while the job is still
    // unfinished. The job must then end once, as cancelled with status 0 instead of 401 or 403,
    // and the nested cancelAll must not raise the signal again.
    connect(client.get(), &ApiClient::sessionExpired, client.get(), [this] { client->cancelAll(); });
    QSignalSpy expired(client.get(), &ApiClient::sessionExpired);
    client->request("GET", "/me", {}, true, results.callback("me"));
    QVERIFY(results.waitFor(1));
    QTest::qWait(150);
    QCOMPARE(results.size(), 1);
    QVERIFY(results.result("me").cancelled);
    QCOMPARE(results.result("me").status, 0);
    QCOMPARE(expired.size(), 1);
    QCOMPARE(ApiClientProbe::open(*client), 0);
}

void ApiClientRefreshTest::failedRefreshBacksOff_data()
{
    // Only 401 and 403 end the session. The outcomes below, other 4xx codes and unusable 2xx
    // replies among them, must keep the tokens and the parked job and lead to a later retry.
    QTest::addColumn<FakeReply>("refreshReply");
    QTest::addColumn<bool>("acceptor");
    QTest::newRow("500") << FakeReply::error(500, "DOWN") << true;
    QTest::newRow("502 text") << FakeReply::text(502, "bad gateway") << true;
    QTest::newRow("404") << FakeReply::error(404, "NOT_FOUND") << true;
    QTest::newRow("429") << FakeReply::error(429, "SLOW_DOWN") << true;
    QTest::newRow("dropped connection") << FakeReply::drop() << true;
    QTest::newRow("redirect") << FakeReply::redirect("http://127.0.0.1:1/auth/refresh") << true;
    QTest::newRow("2xx refused by acceptor") << FakeReply::json(200, QJsonObject{{"other", 1}}) << true;
    QTest::newRow("2xx text") << FakeReply::text(200, "ok") << true;
    QTest::newRow("2xx without acceptor") << FakeReply::json(200, NewTokens) << false;
}

void ApiClientRefreshTest::failedRefreshBacksOff()
{
    QFETCH(FakeReply, refreshReply);
    QFETCH(bool, acceptor);
    if (!acceptor)
        client->acceptTokens = nullptr;
    // A second server acts as the redirect target. Its connection count must stay 0, which shows
    // that the refresh token is not carried along to another address.
    FakeService elsewhere;
    // Integer division picks out the 3xx row, for example 302 / 100 == 3. Its target is filled in
    // here because the address of elsewhere exists only once the test runs.
    if (refreshReply.status / 100 == 3)
        refreshReply = FakeReply::redirect(elsewhere.url().toString() + "/auth/refresh");
    service->always("POST", "/auth/refresh", refreshReply);
    protect("/me");
    QSignalSpy expired(client.get(), &ApiClient::sessionExpired);
    client->request("GET", "/me", {}, true, results.callback("me"));
    QTRY_VERIFY_WITH_TIMEOUT(ApiClientProbe::retryPending(*client), 10000);
    // The first failure arms a wait of 1000 ms, and the delay kept for the next failure has
    // already doubled to 2000.
    QCOMPARE(ApiClientProbe::retryInterval(*client), 1000);
    QCOMPARE(ApiClientProbe::nextRetryDelay(*client), 2000);
    QVERIFY(!ApiClientProbe::refreshing(*client));
    QCOMPARE(ApiClientProbe::parked(*client), 1);
    QCOMPARE(results.size(), 0);
    QCOMPARE(expired.size(), 0);
    QCOMPARE(elsewhere.connectionCount(), 0);
}

void ApiClientRefreshTest::backOffWaitsOneTwoFourSecondsThenSucceeds()
{
    // The three queued failures are served before the standing success, so four refreshes are
    // expected with three waits between them.
    for (int i = 0; i < 3; ++i)
        service->enqueue("POST", "/auth/refresh", FakeReply::error(500, "DOWN"));
    service->always("POST", "/auth/refresh", FakeReply::json(200, NewTokens));
    protect("/me");
    client->request("GET", "/me", {}, true, results.callback("me"));
    // The waits alone add up to 1 + 2 + 4 = 7 seconds, hence the long timeout.
    QVERIFY(results.waitFor(1, 15000));
    QCOMPARE(results.result("me").status, 200);

    const QList<FakeRequest> refreshes = service->requests("POST", "/auth/refresh");
    QCOMPARE(refreshes.size(), 4);
    const int expected[] = {1000, 2000, 4000};
    for (int i = 0; i < 3; ++i) {
        // Gaps are taken between arrivals at the server, so they include the failed reply's round
        // trip; the 700 ms of slack covers that. For the first wait the accepted range is 940 to
        // 1700 ms, for the last 3760 to 4700 ms.
        const qint64 gap = refreshes.at(i + 1).arrivedMs - refreshes.at(i).arrivedMs;
        // A coarse Qt timer may fire up to 5 % early.
        QVERIFY2(gap >= expected[i] * 94 / 100 && gap <= expected[i] + 700,
                 qPrintable(QString("wait %1 took %2 ms").arg(i).arg(gap)));
    }
    const QList<FakeRequest> sent = service->requests("GET", "/me");
    QCOMPARE(sent.size(), 2);
    QVERIFY(sent.at(1).arrivedMs >= refreshes.last().arrivedMs);
    QVERIFY(!ApiClientProbe::retryPending(*client));
    // A successful refresh puts the ladder back to its first step.
    QCOMPARE(ApiClientProbe::nextRetryDelay(*client), 1000);
}

void ApiClientRefreshTest::backOffLadderDoublesUpToThirtySeconds()
{
    service->always("POST", "/auth/refresh", FakeReply::error(503, "DOWN"));
    protect("/a");
    protect("/b");
    QSignalSpy expired(client.get(), &ApiClient::sessionExpired);
    client->request("GET", "/a", {}, true, results.callback("a"));
    // Each wait doubles until 16000 would become 32000, which is capped at 30000. Waiting these
    // out would take 121 seconds, so fireRetry ends each one at once.
    const int ladder[] = {1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000};
    int attempt = 0;
    for (int wait : ladder) {
        ++attempt;
        // Relies on fireRetry clearing the pending state right away. Otherwise this would pass on
        // the old timer and the count below would be read too early.
        QTRY_VERIFY(ApiClientProbe::retryPending(*client));
        QCOMPARE(service->count("POST", "/auth/refresh"), attempt);
        QCOMPARE(ApiClientProbe::retryInterval(*client), wait);
        if (attempt == 3) {
            // While backing off, renew and new 401s start no refresh.
            client->renew();
            client->request("GET", "/b", {}, true, results.callback("b"));
            // The 401 for /b only adds a job to the queue; the refresh count must still be 3
            // afterwards.
            QTRY_COMPARE(ApiClientProbe::parked(*client), 2);
            QTest::qWait(50);
            QCOMPARE(service->count("POST", "/auth/refresh"), attempt);
        }
        QVERIFY(ApiClientProbe::fireRetry(*client));
    }
    QTRY_VERIFY(ApiClientProbe::retryPending(*client));
    QCOMPARE(results.size(), 0);
    QCOMPARE(expired.size(), 0);

    // New tokens stop the back-off; the parked jobs wait for the next refresh.
    client->setTokens("old2", "r9");
    // The server does not accept old2 either, so the jobs can only succeed after another refresh.
    // That refresh has to send r9, the token set last, and not r1.
    QVERIFY(!ApiClientProbe::retryPending(*client));
    QCOMPARE(ApiClientProbe::nextRetryDelay(*client), 1000);
    QCOMPARE(ApiClientProbe::parkedPaths(*client), (QStringList{"/a", "/b"}));
    service->always("POST", "/auth/refresh", FakeReply::json(200, NewTokens));
    client->renew();
    QVERIFY(results.waitFor(2));
    QCOMPARE(results.result("a").status, 200);
    QCOMPARE(results.result("b").status, 200);
    QCOMPARE(service->requests("POST", "/auth/refresh").last().json(), json(R"({"token":"r9"})"));
}

void ApiClientRefreshTest::cancelAllDuringRefreshEndsSession()
{
    service->always("POST", "/auth/refresh", FakeReply::stall());
    service->always("GET", "/slow", FakeReply::stall());
    protect("/a");
    protect("/b", 100);
    QSignalSpy expired(client.get(), &ApiClient::sessionExpired);
    client->request("GET", "/a", {}, true, results.callback("a"));
    client->request("GET", "/b", {}, true, results.callback("b"));
    // /slow stays in flight while /a and /b are parked, so cancelAll has to end jobs in both
    // states.
    client->request("GET", "/slow", {}, false, results.callback("slow"));
    QTRY_COMPARE(ApiClientProbe::parked(*client), 2);
    QVERIFY(ApiClientProbe::refreshing(*client));
    client->cancelAll();
    // Checked without waiting: the callbacks must have run before cancelAll returned.
    QCOMPARE(results.size(), 3);
    for (const QString name : {"a", "b", "slow"}) {
        QCOMPARE(results.count(name), 1);
        QVERIFY(results.result(name).cancelled);
        QCOMPARE(results.result(name).status, 0);
    }
    // Cancelling a running refresh ends the session, whereas cancelling during a back-off wait
    // does not, as the next test shows.
    QCOMPARE(expired.size(), 1);
    QVERIFY(!ApiClientProbe::refreshing(*client));
    QCOMPARE(ApiClientProbe::parked(*client), 0);
    // A late answer to the aborted refresh changes nothing.
    service->answerStalled("/auth/refresh", FakeReply::json(200, NewTokens));
    // Had the late answer been processed, accepted would hold a body and /a and /b would be sent
    // again.
    QTest::qWait(300);
    QVERIFY(accepted.isEmpty());
    QCOMPARE(results.size(), 3);
    QCOMPARE(service->count("GET", "/a"), 1);
    QCOMPARE(service->count("GET", "/b"), 1);
    QVERIFY(!ApiClientProbe::retryPending(*client));
    // Tokens were cleared: no refresh can start.
    client->renew();
    QTest::qWait(100);
    QCOMPARE(service->count("POST", "/auth/refresh"), 1);
}

void ApiClientRefreshTest::cancelAllWhileBackingOffKeepsTheTimer()
{
    service->enqueue("POST", "/auth/refresh", FakeReply::error(500, "DOWN"));
    service->always("POST", "/auth/refresh", FakeReply::json(200, NewTokens));
    protect("/a");
    QSignalSpy expired(client.get(), &ApiClient::sessionExpired);
    client->request("GET", "/a", {}, true, results.callback("a"));
    QTRY_VERIFY(ApiClientProbe::retryPending(*client));
    client->cancelAll();
    QCOMPARE(results.size(), 1);
    QVERIFY(results.result("a").cancelled);
    QCOMPARE(ApiClientProbe::parked(*client), 0);
    QVERIFY(ApiClientProbe::retryPending(*client));
    QCOMPARE(expired.size(), 0);
    // The timer still fires its refresh, with the refresh token kept.
    QTRY_COMPARE_WITH_TIMEOUT(service->count("POST", "/auth/refresh"), 2, 3000);
    QTRY_COMPARE(accepted.size(), 1);
    // The new tokens are taken, but the cancelled job is not resent and its callback does not run
    // again.
    QCOMPARE(service->count("GET", "/a"), 1);
    QCOMPARE(results.size(), 1);
}

void ApiClientRefreshTest::retryWithoutUsableBaseLeavesJobsParked()
{
    service->enqueue("POST", "/auth/refresh", FakeReply::error(500, "DOWN"));
    service->always("POST", "/auth/refresh", FakeReply::json(200, NewTokens));
    protect("/a");
    client->request("GET", "/a", {}, true, results.callback("a"));
    QTRY_VERIFY(ApiClientProbe::retryPending(*client));
    client->setBaseUrl(QUrl("http://192.0.2.1"), false);
    // The client does not use this base, so the fired retry starts no refresh. The job must stay
    // parked instead of failing or being lost.
    QVERIFY(ApiClientProbe::fireRetry(*client));
    QVERIFY(!ApiClientProbe::refreshing(*client));
    QCOMPARE(ApiClientProbe::parked(*client), 1);
    QTest::qWait(100);
    QCOMPARE(service->count("POST", "/auth/refresh"), 1);
    QCOMPARE(results.size(), 0);

    client->setBaseUrl(service->url(), false);
    // With a usable base back, renew starts the refresh that releases the parked job.
    client->renew();
    QVERIFY(results.waitFor(1));
    QCOMPARE(results.result("a").status, 200);
}

void ApiClientRefreshTest::renewStartsRefreshOnlyWhenIdle()
{
    service->always("POST", "/auth/refresh", FakeReply::stall());
    // Without a refresh token there is nothing to send, so renew must do nothing.
    client->setTokens("old", QString());
    client->renew();
    QTest::qWait(100);
    QCOMPARE(service->count("POST", "/auth/refresh"), 0);

    client->setTokens("old", "r1");
    client->renew();
    QTRY_COMPARE(service->count("POST", "/auth/refresh"), 1);
    QVERIFY(ApiClientProbe::refreshing(*client));
    client->renew();
    QTest::qWait(100);
    QCOMPARE(service->count("POST", "/auth/refresh"), 1);

    QVERIFY(service->answerStalled("/auth/refresh", FakeReply::json(200, NewTokens)));
    QTRY_COMPARE(accepted.size(), 1);
    QVERIFY(!ApiClientProbe::refreshing(*client));
    QVERIFY(!ApiClientProbe::retryPending(*client));

    // Back-off, then clearTokens stops it and resets the delay.
    service->always("POST", "/auth/refresh", FakeReply::error(500, "DOWN"));
    // Idle again after the success, the client may start a second refresh; this one fails and arms
    // the back-off.
    client->renew();
    QTRY_VERIFY(ApiClientProbe::retryPending(*client));
    QCOMPARE(ApiClientProbe::nextRetryDelay(*client), 2000);
    client->clearTokens();
    QVERIFY(!ApiClientProbe::retryPending(*client));
    QCOMPARE(ApiClientProbe::nextRetryDelay(*client), 1000);
    // Two refreshes in total: the stalled one answered with 200 and the one that got 500. The
    // calls to renew without a refresh token and during a running refresh added none.
    QCOMPARE(service->count("POST", "/auth/refresh"), 2);
}

// Gives the tests a QCoreApplication without a GUI, since timers and sockets need an event loop.
// The moc include after it is required because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(ApiClientRefreshTest)
#include "apiclient_refresh_test.moc"
