/*
 * Drives ApiClient over real loopback HTTP against a FakeService and checks what reaches the
 * server, what each callback receives and which signals fire. QTest runs init() and cleanup()
 * around each test and each data row, so replies, tokens and job numbers do not carry over. A test
 * first registers replies on the service, then issues requests whose callbacks append to the
 * shared result log, and waits for a number of results before comparing. Where something must not
 * happen, the test keeps the event loop running for a while and then checks that the log or the
 * recorded requests did not grow.
 */
#include "apiclient.h"
#include "apiclientprobe.h"
#include "fakeservice.h"
#include "jsonfixture.h"
#include "resultlog.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

// Lets a FakeReply travel as a test data column, which replyBodyRules_data() and the matching
// QFETCH depend on.
Q_DECLARE_METATYPE(FakeReply)

class ApiClientTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void jobIdsCountUpAndAreNeverReused();
    void refusedBaseUrlCallsBackBeforeReturning_data();
    void refusedBaseUrlCallsBackBeforeReturning();
    void targetsOutsideTheOriginAreNeverSent_data();
    void targetsOutsideTheOriginAreNeverSent();
    void sameOriginTargetsAreSent_data();
    void sameOriginTargetsAreSent();
    void requestCarriesJsonHeadersTokenAndBody();
    void requestWithoutBodyOrTokenSendsNeither();
    void replyBodyRules_data();
    void replyBodyRules();
    void redirectIsDeliveredNotFollowed_data();
    void redirectIsDeliveredNotFollowed();
    void networkFailuresGiveStatusZero_data();
    void networkFailuresGiveStatusZero();
    void unauthenticated401IsOnlyReported();
    void authenticated401WithoutRefreshTokenEndsSession();
    void cancelAllEndsEveryJobOnceBeforeReturning();
    void requestFromCallbackDuringCancelAllIsSent();
    void callbackMayCancelTheOtherJobs();
    void destroyedClientCallsNoCallback();
    void stalledReplyTimesOutAfterTwentySeconds();

private:
    // Declared ahead of client, so member destruction also takes the client down first, the same
    // order as in cleanup().
    std::unique_ptr<FakeService> service;
    std::unique_ptr<ApiClient> client;
    // Belongs to the test object and not to the client, so it can still be read after the client
    // is destroyed, as destroyedClientCallsNoCallback() does.
    ResultLog results;

    // Spins the event loop for the whole time given, whereas waitFor() is asked for a number of
    // results. Checks that nothing more arrives need this, because a late reply or a second
    // callback can only show up while events are processed.
    void settle(int ms = 150) { QTest::qWait(ms); }
};

// A failed QVERIFY here makes QTest skip the test function, so no test runs without a listening
// service. The base URL is plain http on loopback, which is accepted only because production is
// passed as false; the "plain http in production" row below shows the refusal.
void ApiClientTest::init()
{
    service = std::make_unique<FakeService>();
    QVERIFY(service->listening());
    QVERIFY(service->port() != 3000);
    client = std::make_unique<ApiClient>();
    client->setBaseUrl(service->url(), false);
    // One test object serves all tests and rows, so results of the previous run would otherwise
    // count towards the next waitFor().
    results = ResultLog();
}

// The client goes first, so that it never outlives the server its open requests are connected to.
void ApiClientTest::cleanup()
{
    client.reset();
    service.reset();
}

void ApiClientTest::jobIdsCountUpAndAreNeverReused()
{
    service->always("GET", "/me", FakeReply::json(200, json(R"({"id":"u"})")));
    // Ids start at 1 for a fresh client, and the number is returned at once while the reply is
    // still to come.
    QCOMPARE(client->request("GET", "/me", {}, false, results.callback("a")), JobId(1));
    QCOMPARE(client->request("GET", "/me", {}, false, results.callback("b")), JobId(2));
    QVERIFY(results.waitFor(2));
    // Both jobs have already finished, so this cancels nothing; it checks that the call does not
    // set the counter back.
    client->cancelAll();
    // A refused request still takes a number.
    client->setBaseUrl(QUrl("ftp://127.0.0.1"), false);
    QCOMPARE(client->request("GET", "/me", {}, false, results.callback("c")), JobId(3));
    client->setBaseUrl(service->url(), false);
    QCOMPARE(client->request("GET", "/me", {}, false, results.callback("d")), JobId(4));
    // The count of four includes "c", whose refusal was logged before its request() call returned.
    QVERIFY(results.waitFor(4));
    QCOMPARE(results.result("d").status, 200);
}

void ApiClientTest::refusedBaseUrlCallsBackBeforeReturning_data()
{
    QTest::addColumn<QString>("base");
    QTest::addColumn<bool>("production");
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("plain http in production") << "http://127.0.0.1:4" << true;
    QTest::newRow("path on base") << "http://127.0.0.1:4/api" << false;
    QTest::newRow("query on base") << "http://127.0.0.1:4/?x" << false;
    QTest::newRow("user info") << "http://me@127.0.0.1:4" << false;
    QTest::newRow("plain http elsewhere") << "http://192.0.2.1:4" << false;
}

void ApiClientTest::refusedBaseUrlCallsBackBeforeReturning()
{
    QFETCH(QString, base);
    QFETCH(bool, production);
    client->setBaseUrl(QUrl(base), production);
    // With both tokens present, a missing token cannot be the reason why renew() and
    // refreshSession() stay quiet further down.
    client->setTokens("access", "refresh");
    QSignalSpy activity(client.get(), &ApiClient::activityChanged);
    // Starts at -1 so that a callback that never ran can be told from one that ran before any
    // signal.
    qsizetype activitySeenByCallback = -1;
    // The lambda captures locals by reference. That works here because the refusal calls it before
    // request() returns, while those locals still exist.
    client->request("POST", "/auth/login", json(R"({"email":"a@b"})"), true, [&](ApiResult result) {
        activitySeenByCallback = activity.size();
        results.entries.append({"x", result});
    });
    // There is no wait before this check, which is what proves the callback ran inside request().
    QCOMPARE(results.size(), 1);
    // The job leaves the table (and says so) before its callback runs.
    QCOMPARE(activitySeenByCallback, 2);
    const ApiResult result = results.result("x");
    QCOMPARE(result.status, 400);
    QVERIFY(result.body.isEmpty());
    QVERIFY(!result.cancelled);
    // One signal for the job entering the table with a count of 1 and one for it leaving with a
    // count of 0. A refused job goes through the same bookkeeping as one that is sent.
    QCOMPARE(activity.size(), 2);
    QCOMPARE(activity.at(0).at(0).toInt(), 1);
    QCOMPARE(activity.at(1).at(0).toInt(), 0);
    // Neither renew nor a direct refresh goes out on such a base.
    client->renew();
    client->refreshSession();
    // Read straight after the two calls, so a refresh that had started would still be marked as
    // running.
    QVERIFY(!ApiClientProbe::refreshing(*client));
    settle();
    QCOMPARE(service->requests().size(), 0);
}

// Rows with %1 get the live port of the service, so they differ from the accepted origin only in
// the part their name tells. For example, localhost with the right port is still refused: hosts
// are compared as written, not by the address they resolve to.
void ApiClientTest::targetsOutsideTheOriginAreNeverSent_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("other host") << "https://api.example.com/me";
    QTest::newRow("network path") << "//api.example.com/me";
    QTest::newRow("other loopback host") << "http://127.0.0.2:%1/me";
    QTest::newRow("localhost spelled") << "http://localhost:%1/me";
    QTest::newRow("other port") << "http://127.0.0.1:1/me";
    QTest::newRow("no port") << "http://127.0.0.1/me";
    QTest::newRow("other scheme") << "https://127.0.0.1:%1/me";
    QTest::newRow("user info network path") << "//x@127.0.0.2:%1/me";
    // Ids that would address another resource.
    QTest::newRow("empty id") << "/vpn-profiles/";
    QTest::newRow("dot id") << "/vpn-profiles/.";
    QTest::newRow("dot-dot id") << "/devices/..";
    QTest::newRow("encoded dot-dot id") << "/devices/%2E%2E";
    QTest::newRow("encoded dot id") << "/vpn-profiles/%2e";
    QTest::newRow("empty id before query") << "/vpn-profiles/?page=1";
    QTest::newRow("empty segment") << "/vpn-profiles//x";
    QTest::newRow("dot-dot on same origin") << "http://127.0.0.1:%1/vpn-profiles/..";
    // Decoding turns this into "/vpn-profiles/../", which climbs out of the collection although no
    // plain ".." segment is visible.
    QTest::newRow("encoded slash after dot-dot") << "/vpn-profiles/..%2F";
    // Decoded, this reads "/vpn-profiles/../me" and would end up at "/me".
    QTest::newRow("encoded dot-dot and slash") << "/vpn-profiles/%2E%2E%2Fme";
    // Decoded, the single id "a/b" would become two path segments, so an encoded slash is refused
    // even without dots.
    QTest::newRow("encoded slash inside an id") << "/vpn-profiles/a%2fb";
    QTest::newRow("encoded backslash") << "/vpn-profiles/..%5Cme";
}

void ApiClientTest::targetsOutsideTheOriginAreNeverSent()
{
    QFETCH(QString, path);
    // arg() must not run on the other rows: it replaces the lowest numbered marker, and in
    // "%2E%2E" it would take "%2" for one and destroy the encoding under test.
    if (path.contains("%1"))
        path = path.arg(service->port());
    client->setTokens("secret-access", "secret-refresh");
    // Sent as an authenticated request, so a target that slipped through would carry the access
    // token with it.
    client->request("GET", path, {}, true, results.callback("x"));
    QCOMPARE(results.size(), 1);
    QCOMPARE(results.result("x").status, 400);
    QVERIFY(!results.result("x").cancelled);
    // A refused job must not stay in the table, where it would keep the activity count above zero.
    QCOMPARE(ApiClientProbe::open(*client), 0);
    settle();
    QCOMPARE(service->requests().size(), 0);
}

// The second column is the target the server must see, which shows what the client may change
// (adding the leading slash, dropping the origin) and what it must leave alone.
void ApiClientTest::sameOriginTargetsAreSent_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("target");
    QTest::newRow("plain path") << "/me" << "/me";
    QTest::newRow("query kept") << "/servers?page=2&limit=20" << "/servers?page=2&limit=20";
    QTest::newRow("relative path") << "vpn-protocols" << "/vpn-protocols";
    // The escapes must arrive as written. Decoding "%25" to "%" on the way would turn the id "a%b
    // c" into a malformed or different one.
    QTest::newRow("encoded id") << "/vpn-profiles/a%25b%20c" << "/vpn-profiles/a%25b%20c";
    // Only a segment made up of dots alone is refused; two dots within a longer id are ordinary
    // characters.
    QTest::newRow("dots inside an id") << "/devices/a..b" << "/devices/a..b";
    QTest::newRow("absolute on the same origin") << "http://127.0.0.1:%1/me" << "/me";
}

void ApiClientTest::sameOriginTargetsAreSent()
{
    QFETCH(QString, path);
    QFETCH(QString, target);
    // The same guard as above: arg() would read "%25" and "%20" in the encoded id as place
    // markers.
    if (path.contains("%1"))
        path = path.arg(service->port());
    service->handle("GET", "/*", [](const FakeRequest &) { return FakeReply::json(200, QJsonObject{{"ok", true}}); });
    client->request("GET", path, {}, false, results.callback("x"));
    // Unlike a refusal, a request that is sent reports back later from the event loop, so nothing
    // may be logged yet.
    QCOMPARE(results.size(), 0);
    QVERIFY(results.waitFor(1));
    QCOMPARE(results.result("x").status, 200);
    QCOMPARE(service->requests().size(), 1);
    QCOMPARE(service->requests().first().target, target);
}

void ApiClientTest::requestCarriesJsonHeadersTokenAndBody()
{
    service->always("POST", "/vpn-profiles", FakeReply::json(201, json(R"({"data":{"id":"p1"}})")));
    // The token holds a non-ASCII letter on purpose. In UTF-8 it takes the two bytes C3 B6, in
    // Latin-1 the single byte F6, so the header comparison below notices a wrong encoding.
    client->setTokens(QString::fromUtf8("t\u00f6ken"), "refresh");
    const QJsonObject body = json(R"({"name":"Laptop","requestKey":"k","serverId":"s1"})");
    client->request("POST", "/vpn-profiles", body, true, results.callback("x"));
    QVERIFY(results.waitFor(1));
    QCOMPARE(results.result("x").status, 201);
    QVERIFY(results.result("x").ok());
    QCOMPARE(results.result("x").body, json(R"({"data":{"id":"p1"}})"));

    const FakeRequest sent = service->requests().first();
    QCOMPARE(sent.method, QByteArray("POST"));
    QCOMPARE(sent.target, QString("/vpn-profiles"));
    QCOMPARE(sent.header("content-type"), QByteArray("application/json"));
    QCOMPARE(sent.header("authorization"), QByteArray("Bearer ") + QString::fromUtf8("t\u00f6ken").toUtf8());
    // Compared byte for byte with the compact form, so an indented body would fail although it is
    // equal JSON.
    QCOMPARE(sent.body, QJsonDocument(body).toJson(QJsonDocument::Compact));
}

// Covers two different cases: an unauthenticated request while tokens are set, which has no
// authorization header, and an authenticated one after clearTokens(), which has the header but no
// token in it.
void ApiClientTest::requestWithoutBodyOrTokenSendsNeither()
{
    service->handle("DELETE", "/*", [](const FakeRequest &) { return FakeReply::empty(204); });
    service->handle("GET", "/*", [](const FakeRequest &) { return FakeReply::empty(204); });
    client->setTokens("access", "refresh");
    client->request("GET", "/me", {}, false, results.callback("unauthenticated"));
    QVERIFY(results.waitFor(1));
    client->clearTokens();
    client->request("DELETE", "/devices/d1", {}, true, results.callback("empty token"));
    QVERIFY(results.waitFor(2));

    // value(0) gives a default-constructed request if none was recorded, so a missing request ends
    // in a failed comparison instead of an out-of-range access.
    const FakeRequest plain = service->requests("GET", "/me").value(0);
    QVERIFY(!plain.hasHeader("authorization"));
    QCOMPARE(plain.header("content-type"), QByteArray("application/json"));
    QVERIFY(plain.body.isEmpty());
    // toInt() yields 0 for empty text as well as for "0", so either passes.
    QVERIFY(plain.header("content-length").toInt() == 0);

    const FakeRequest removal = service->requests("DELETE", "/devices/d1").value(0);
    QCOMPARE(removal.method, QByteArray("DELETE"));
    // An empty token still goes out as "Bearer " (the fake trims the space).
    QCOMPARE(removal.header("authorization"), QByteArray("Bearer"));
    QCOMPARE(removal.header("content-type"), QByteArray("application/json"));
    QVERIFY(removal.body.isEmpty());
}

// On a 2xx status an object is passed on as it is, an array is wrapped under "data", and an empty
// body or null becomes an empty object. Anything else there turns the status into 502. On other
// statuses the status is kept, and a body that cannot be used is dropped to an empty object.
void ApiClientTest::replyBodyRules_data()
{
    QTest::addColumn<FakeReply>("reply");
    QTest::addColumn<int>("status");
    QTest::addColumn<QJsonObject>("body");
    QTest::newRow("object") << FakeReply::raw(200, R"({"a":1})") << 200 << json(R"({"a":1})");
    QTest::newRow("top-level array") << FakeReply::raw(200, "[1,{\"b\":2}]") << 200 << json(R"({"data":[1,{"b":2}]})");
    QTest::newRow("empty 200") << FakeReply::raw(200, "") << 200 << QJsonObject();
    QTest::newRow("empty 204") << FakeReply::empty(204) << 204 << QJsonObject();
    QTest::newRow("null") << FakeReply::raw(200, "null") << 200 << QJsonObject();
    // White space around null is accepted, yet white space alone, in a later row, gives 502: it is
    // neither an empty body nor a JSON value.
    QTest::newRow("null with white space") << FakeReply::raw(201, " \n null\r\n\t") << 201 << QJsonObject();
    QTest::newRow("plain text") << FakeReply::text(200, "hello") << 502 << QJsonObject();
    QTest::newRow("bare string") << FakeReply::raw(200, "\"str\"") << 502 << QJsonObject();
    // 299 is the upper end of the success range, so the 502 rule must still apply here.
    QTest::newRow("bare number") << FakeReply::raw(299, "42") << 502 << QJsonObject();
    QTest::newRow("only white space") << FakeReply::raw(200, "  \n ") << 502 << QJsonObject();
    QTest::newRow("broken json") << FakeReply::raw(201, "{\"a\":") << 502 << QJsonObject();
    // Guards against a check that only looks at the first four characters.
    QTest::newRow("nullx") << FakeReply::raw(200, "nullx") << 502 << QJsonObject();
    QTest::newRow("text on 500") << FakeReply::text(500, "oops") << 500 << QJsonObject();
    QTest::newRow("html on 404") << FakeReply::raw(404, "<html></html>", "text/html") << 404 << QJsonObject();
    QTest::newRow("error object on 409") << FakeReply::error(409, "DEVICE_LIMIT_REACHED") << 409
                                         << json(R"({"error":{"code":"DEVICE_LIMIT_REACHED"}})");
    QTest::newRow("array on 400") << FakeReply::raw(400, "[1]") << 400 << json(R"({"data":[1]})");
    QTest::newRow("object on 503") << FakeReply::raw(503, R"({"retry":true})") << 503 << json(R"({"retry":true})");
}

void ApiClientTest::replyBodyRules()
{
    QFETCH(FakeReply, reply);
    QFETCH(int, status);
    QFETCH(QJsonObject, body);
    service->always("GET", "/servers", reply);
    client->request("GET", "/servers?page=1&limit=20", {}, false, results.callback("x"));
    QVERIFY(results.waitFor(1));
    // Gives a second callback for the same job time to show up before the count is checked.
    settle(50);
    QCOMPARE(results.size(), 1);
    const ApiResult result = results.result("x");
    QCOMPARE(result.status, status);
    QCOMPARE(result.body, body);
    QVERIFY(!result.cancelled);
    // ok() follows the delivered status, not the one on the wire: "hello" sent with 200 arrives as
    // 502 and is not ok.
    QCOMPARE(result.ok(), status >= 200 && status <= 299);
}

// HTTP clients commonly turn a POST into a GET on 301 and 302 but must keep method and body on 307
// and 308, so both kinds are covered.
void ApiClientTest::redirectIsDeliveredNotFollowed_data()
{
    QTest::addColumn<int>("status");
    QTest::newRow("302") << 302;
    QTest::newRow("301") << 301;
    QTest::newRow("307") << 307;
    QTest::newRow("308") << 308;
}

void ApiClientTest::redirectIsDeliveredNotFollowed()
{
    QFETCH(int, status);
    // A second server on its own port stands for a foreign origin; any request or connection it
    // records means that the redirect was followed.
    FakeService elsewhere;
    QVERIFY(elsewhere.listening());
    elsewhere.handle("GET", "/*", [](const FakeRequest &) { return FakeReply::json(200, QJsonObject{{"stolen", true}}); });
    elsewhere.handle("POST", "/*", [](const FakeRequest &) { return FakeReply::json(200, QJsonObject{{"stolen", true}}); });
    // Same host and scheme, other port: a follow would look harmless.
    service->always("GET", "/me", FakeReply::redirect(elsewhere.url().toString() + "/me", status));
    // This one points back to the client's own origin. Following it would add another GET of
    // "/me", which the final count of 1 rules out.
    service->always("POST", "/auth/logout", FakeReply::redirect(service->url().toString() + "/me", status));
    client->setTokens("secret-access", "secret-refresh");
    client->request("GET", "/me", {}, true, results.callback("me"));
    client->request("POST", "/auth/logout", QJsonObject{{"x", 1}}, true, results.callback("logout"));
    QVERIFY(results.waitFor(2));
    settle(300);
    QCOMPARE(results.size(), 2);
    for (const QString name : {"me", "logout"}) {
        QCOMPARE(results.result(name).status, status);
        QVERIFY(!results.result(name).ok());
    }
    QCOMPARE(elsewhere.requests().size(), 0);
    // Stricter than counting requests, since opening a connection without sending anything would
    // fail too.
    QCOMPARE(elsewhere.connectionCount(), 0);
    QCOMPARE(service->requests().size(), 2);
    QCOMPARE(service->count("GET", "/me"), 1);
}

void ApiClientTest::networkFailuresGiveStatusZero_data()
{
    QTest::addColumn<QString>("failure");
    QTest::newRow("connection refused") << "refused";
    QTest::newRow("dropped connection") << "dropped";
}

void ApiClientTest::networkFailuresGiveStatusZero()
{
    QFETCH(QString, failure);
    if (failure == "refused") {
        quint16 closedPort = 0;
        {
            // The service listens just long enough to learn a port number. Its destruction at the
            // end of the block closes the port, so the connection below is refused.
            FakeService gone;
            closedPort = gone.port();
        }
        client->setBaseUrl(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(closedPort)), false);
    } else {
        service->always("GET", "/me", FakeReply::drop());
    }
    // Both tokens are set, so the client could refresh. The checks below show that a lost
    // connection is not taken for a rejected token: no refresh goes out and the session stays.
    client->setTokens("a", "r");
    QSignalSpy expired(client.get(), &ApiClient::sessionExpired);
    client->request("GET", "/me", {}, true, results.callback("x"));
    QVERIFY(results.waitFor(1, 10000));
    settle(50);
    QCOMPARE(results.size(), 1);
    QCOMPARE(results.result("x").status, 0);
    QVERIFY(results.result("x").body.isEmpty());
    QVERIFY(!results.result("x").cancelled);
    QCOMPARE(expired.size(), 0);
    QCOMPARE(service->count("POST", "/auth/refresh"), 0);
}

// A 401 to a request sent without authentication says nothing about the stored tokens. It must
// therefore reach the callback with its body and cause no refresh, no sessionExpired and no
// repeated login.
void ApiClientTest::unauthenticated401IsOnlyReported()
{
    service->always("POST", "/auth/login", FakeReply::error(401, "INVALID_CREDENTIALS"));
    client->setTokens("a", "r");
    QSignalSpy expired(client.get(), &ApiClient::sessionExpired);
    client->request("POST", "/auth/login", json(R"({"email":"a@b","password":"wrong"})"), false, results.callback("x"));
    QVERIFY(results.waitFor(1));
    settle();
    QCOMPARE(results.result("x").status, 401);
    QCOMPARE(results.result("x").body, json(R"({"error":{"code":"INVALID_CREDENTIALS"}})"));
    QCOMPARE(expired.size(), 0);
    QCOMPARE(service->count("POST", "/auth/refresh"), 0);
    QCOMPARE(service->count("POST", "/auth/login"), 1);
    // The tokens are untouched.
    service->always("GET", "/me", FakeReply::json(200, QJsonObject()));
    client->request("GET", "/me", {}, true, results.callback("me"));
    QVERIFY(results.waitFor(2));
    QCOMPARE(service->requests("GET", "/me").value(0).bearer(), QByteArray("a"));
}

void ApiClientTest::authenticated401WithoutRefreshTokenEndsSession()
{
    service->always("GET", "/me", FakeReply::error(401, "EXPIRED"));
    // An empty refresh token leaves nothing to renew with, so the 401 goes straight to the
    // callback and the session ends, without a call to "/auth/refresh" or a second try of the
    // request.
    client->setTokens("access", QString());
    QSignalSpy expired(client.get(), &ApiClient::sessionExpired);
    client->request("GET", "/me", {}, true, results.callback("x"));
    QVERIFY(results.waitFor(1));
    settle();
    QCOMPARE(results.size(), 1);
    QCOMPARE(results.result("x").status, 401);
    QCOMPARE(results.result("x").body, json(R"({"error":{"code":"EXPIRED"}})"));
    QCOMPARE(expired.size(), 1);
    QCOMPARE(service->count("POST", "/auth/refresh"), 0);
    QCOMPARE(service->count("GET", "/me"), 1);
    // The access token is gone too.
    client->request("GET", "/me", {}, true, results.callback("again"));
    QVERIFY(results.waitFor(2));
    // value(1) is the second recorded GET; its bare "Bearer" shows that the access token was
    // cleared.
    QCOMPARE(service->requests("GET", "/me").value(1).header("authorization"), QByteArray("Bearer"));
}

void ApiClientTest::cancelAllEndsEveryJobOnceBeforeReturning()
{
    service->always("GET", "/me", FakeReply::stall());
    service->always("GET", "/servers", FakeReply::json(200, QJsonObject()).after(400));
    client->request("GET", "/me", {}, false, results.callback("stalled"));
    client->request("GET", "/servers?page=1&limit=20", {}, false, results.callback("slow"));
    // Both requests must have reached the server first, so that cancelAll() meets jobs that are
    // really in flight.
    QVERIFY(service->waitForRequests(2));
    // Created after the requests, so it misses the signals for their start and counts just the two
    // for their end, the last carrying 0.
    QSignalSpy activity(client.get(), &ApiClient::activityChanged);
    QSignalSpy expired(client.get(), &ApiClient::sessionExpired);
    client->cancelAll();
    QCOMPARE(results.size(), 2);
    for (const QString name : {"stalled", "slow"}) {
        QCOMPARE(results.count(name), 1);
        QVERIFY(results.result(name).cancelled);
        QCOMPARE(results.result(name).status, 0);
        QVERIFY(results.result(name).body.isEmpty());
        QVERIFY(!results.result(name).ok());
    }
    QCOMPARE(activity.size(), 2);
    QCOMPARE(activity.last().at(0).toInt(), 0);
    QCOMPARE(expired.size(), 0); // no refresh was in flight
    // The slow reply would have come now; nothing more reaches the callbacks.
    settle(700);
    // The slow reply was set to 400 ms, so the 700 ms wait outlasts it, and a job that was still
    // alive would have reported twice.
    QCOMPARE(results.size(), 2);
    // With the table empty the call must do nothing, and in particular not repeat callbacks.
    client->cancelAll();
    QCOMPARE(results.size(), 2);
}

// cancelAll() runs callbacks while it works, and a callback may add jobs. It must end only those
// that were open when it was called, otherwise the follow-up would be cancelled at once.
void ApiClientTest::requestFromCallbackDuringCancelAllIsSent()
{
    service->always("GET", "/me", FakeReply::stall());
    service->always("GET", "/devices", FakeReply::json(200, json(R"({"items":[]})")));
    client->request("GET", "/me", {}, false, [this](ApiResult result) {
        results.entries.append({"stalled", result});
        client->request("GET", "/devices?page=1&limit=20", {}, false, results.callback("follow-up"));
    });
    QVERIFY(service->waitForRequests(1));
    client->cancelAll();
    // Right after the call the follow-up is neither cancelled nor answered; its result comes later
    // from the event loop.
    QCOMPARE(results.names(), QStringList{"stalled"});
    QVERIFY(results.result("stalled").cancelled);
    QVERIFY(results.waitFor(2));
    QCOMPARE(results.result("follow-up").status, 200);
    QVERIFY(!results.result("follow-up").cancelled);
    QCOMPARE(service->count("GET", "/devices"), 1);
}

void ApiClientTest::callbackMayCancelTheOtherJobs()
{
    service->always("GET", "/me", FakeReply::json(200, QJsonObject{{"id", "u"}}));
    service->always("GET", "/servers", FakeReply::stall());
    // Put in flight before "/me" is asked for, so there is certain to be another open job when the
    // "/me" callback cancels.
    client->request("GET", "/servers?page=1&limit=20", {}, false, results.callback("stalled"));
    QVERIFY(service->waitForRequests(1));
    // Calls back into the client while a finished reply is being delivered. The job has left the
    // table by then, so cancelAll() does not report it a second time as cancelled.
    client->request("GET", "/me", {}, false, [this](ApiResult result) {
        results.entries.append({"me", result});
        client->cancelAll();
    });
    QVERIFY(results.waitFor(2));
    QTest::qWait(150);
    // The order is fixed: "me" logs itself before it cancels, and "stalled" is logged from within
    // that cancelAll().
    QCOMPARE(results.names(), (QStringList{"me", "stalled"}));
    QCOMPARE(results.result("me").status, 200);
    QVERIFY(!results.result("me").cancelled);
    QVERIFY(results.result("stalled").cancelled);
    QCOMPARE(ApiClientProbe::open(*client), 0);
}

// Destroys the client with jobs in three states: one without any reply, one whose reply is on its
// way, and one that got a 401 and waits for the refresh. Unlike cancelAll(), destruction must end
// them silently.
void ApiClientTest::destroyedClientCallsNoCallback()
{
    service->always("GET", "/me", FakeReply::stall());
    service->always("GET", "/servers", FakeReply::json(200, QJsonObject()).after(200));
    service->always("GET", "/devices", FakeReply::error(401, "EXPIRED"));
    service->always("POST", "/auth/refresh", FakeReply::stall());
    client->setTokens("a", "r");
    client->request("GET", "/me", {}, false, results.callback("stalled"));
    client->request("GET", "/servers?page=1&limit=20", {}, false, results.callback("slow"));
    client->request("GET", "/devices?page=1&limit=20", {}, true, results.callback("parked"));
    // The refresh request is the sign that the 401 has arrived and "parked" is waiting. The
    // stalled refresh keeps it in that state.
    QTRY_COMPARE(service->count("POST", "/auth/refresh"), 1);
    QVERIFY(service->count("GET", "/me") == 1 && service->count("GET", "/servers") == 1);
    client.reset();
    // Longer than the 200 ms of the slow reply, so a callback that survived the client would be
    // logged by now.
    settle(500);
    QCOMPARE(results.size(), 0);
}

void ApiClientTest::stalledReplyTimesOutAfterTwentySeconds()
{
    service->always("GET", "/me", FakeReply::stall());
    QElapsedTimer clock;
    clock.start();
    client->request("GET", "/me", {}, false, results.callback("x"));
    // Nothing may arrive in the first 18.5 s. The next wait adds up to 8 s, which brackets the
    // limit from both sides, and the measured time narrows it to between 19.5 and 26 s.
    QVERIFY(!results.waitFor(1, 18500));
    QVERIFY(results.waitFor(1, 8000));
    const qint64 waited = clock.elapsed();
    QVERIFY2(waited >= 19500 && waited < 26000, qPrintable(QString::number(waited)));
    QCOMPARE(results.result("x").status, 0);
    // A timeout looks like a network failure, with status 0, and the cancelled flag is what sets
    // it apart from a job ended by cancelAll().
    QVERIFY(!results.result("x").cancelled);
}

QTEST_GUILESS_MAIN(ApiClientTest)
#include "apiclient_test.moc"
