/*
 * Sends real HTTP requests to a FakeService and checks which scripted reply comes back and what
 * the service noted about the request. Most requests go through fetch(), which waits for the reply
 * and reduces it to an Answer. The stalled case talks to the network manager directly, because it
 * has to look at a reply that is still open. Each test has a service of its own, so routes, queued
 * replies and the log start out empty.
 */
#include "fakeservice.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTest>

// The shared fake service itself: routing, scripting and the request log
// that the client tests rely on.
class FakeServiceTest : public QObject
{
    Q_OBJECT

private slots:
    void listensOnLoopbackButNotOnTheReservedPort();
    void routesPreferQueuedThenMostSpecific();
    void logRecordsWhatArrived();
    void delayedAndStalledReplies();

private:
    // Shared by the tests and the owner of the replies, so one abandoned by a timeout in fetch()
    // is still deleted with it.
    QNetworkAccessManager network;

    struct Answer
    {
        // Stays 0 when no reply came within the time limit, which no real HTTP status can be
        // confused with.
        int status = 0;
        QByteArray body;
        QByteArray location;
    };
    Answer fetch(const FakeService &service, const QByteArray &method, const QString &target,
                 const QByteArray &body = {});
};

FakeServiceTest::Answer FakeServiceTest::fetch(const FakeService &service, const QByteArray &method,
                                              const QString &target, const QByteArray &body)
{
    // The target is appended as text, so a query written in a test reaches the service as part of
    // the request.
    QNetworkRequest request(QUrl(service.url().toString() + target));
    // Without this, redirects could be followed, and the test of /moved would see a failed
    // connection in place of the 302 and its Location header.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setRawHeader("X-Probe", "yes");
    QNetworkReply *reply = body.isEmpty() ? network.sendCustomRequest(request, method)
                                          : network.sendCustomRequest(request, method, body);
    // Runs the event loop while waiting, which the network manager needs to make progress. HTTP
    // errors such as 404 also count as finished.
    if (!QTest::qWaitFor([reply] { return reply->isFinished(); }, 5000))
        return {};
    Answer answer{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll(),
                  reply->rawHeader("Location")};
    reply->deleteLater();
    return answer;
}

void FakeServiceTest::listensOnLoopbackButNotOnTheReservedPort()
{
    FakeService service;
    QVERIFY(service.listening());
    // 3000 is the reserved port that the service must not pick, and 0 would mean that none was
    // bound.
    QVERIFY(service.port() != 0 && service.port() != 3000);
    QCOMPARE(service.url().host(), QString("127.0.0.1"));
    QCOMPARE(fetch(service, "GET", "/nothing").status, 404);
}

void FakeServiceTest::routesPreferQueuedThenMostSpecific()
{
    FakeService service;
    // The routes are added from the least to the most specific, so a lookup that took the first
    // match would answer "prefix" and fail below.
    service.handle("GET", "/vpn-profiles*", [](const FakeRequest &r) { return FakeReply::text(200, "prefix " + r.path().toUtf8()); });
    service.always("GET", "/vpn-profiles", FakeReply::text(200, "path"));
    service.always("GET", "/vpn-profiles?page=2&limit=20", FakeReply::text(200, "exact"));
    service.enqueue("GET", "/vpn-profiles", FakeReply::text(201, "once"));
    service.always("POST", "/moved", FakeReply::redirect("http://127.0.0.1:1/x"));

    // The queued reply wins once, although it was added without a query. The same request then
    // falls to the path route, which beats the prefix route that also matches.
    QCOMPARE(fetch(service, "GET", "/vpn-profiles?page=1&limit=20").body, QByteArray("once"));
    QCOMPARE(fetch(service, "GET", "/vpn-profiles?page=1&limit=20").body, QByteArray("path"));
    // A route with a query beats the plain path when the query is the same. The next request
    // matches just the prefix, and DELETE matches nothing because routes belong to one method.
    QCOMPARE(fetch(service, "GET", "/vpn-profiles?page=2&limit=20").body, QByteArray("exact"));
    QCOMPARE(fetch(service, "GET", "/vpn-profiles/p1").body, QByteArray("prefix /vpn-profiles/p1"));
    QCOMPARE(fetch(service, "DELETE", "/vpn-profiles/p1").status, 404);
    const Answer moved = fetch(service, "POST", "/moved", "{}");
    QCOMPARE(moved.status, 302);
    QCOMPARE(moved.location, QByteArray("http://127.0.0.1:1/x"));
    service.clearRoutes();
    QCOMPARE(fetch(service, "GET", "/vpn-profiles").status, 404);
}

void FakeServiceTest::logRecordsWhatArrived()
{
    FakeService service;
    service.always("POST", "/auth/login", FakeReply::json(200, QJsonObject{{"accessToken", "a"}}));
    const QByteArray body = R"({"email":"a@b","password":"p"})";
    // The route was added without a query, so ?x=1 must not keep it from matching. The log still
    // has to keep the full target.
    const Answer answer = fetch(service, "POST", "/auth/login?x=1", body);
    QCOMPARE(answer.status, 200);
    QCOMPARE(QJsonDocument::fromJson(answer.body).object().value("accessToken").toString(), QString("a"));
    QCOMPARE(service.requests().size(), 1);
    const FakeRequest request = service.requests().first();
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(request.target, QString("/auth/login?x=1"));
    QCOMPARE(request.path(), QString("/auth/login"));
    QCOMPARE(request.query(), QString("x=1"));
    // Header names are case-insensitive in HTTP, so both spellings must find the X-Probe header
    // that fetch() adds.
    QCOMPARE(request.header("x-probe"), QByteArray("yes"));
    QCOMPARE(request.header("X-PROBE"), QByteArray("yes"));
    QCOMPARE(request.body, body);
    QCOMPARE(request.json().value("email").toString(), QString("a@b"));
    QVERIFY(request.arrivedMs >= 0);
    // Counting goes by method and path and ignores the query the request came with.
    QCOMPARE(service.count("POST", "/auth/login"), 1);
    QCOMPARE(service.count("GET", "/auth/login"), 0);
}

void FakeServiceTest::delayedAndStalledReplies()
{
    FakeService service;
    service.always("GET", "/slow", FakeReply::empty(204).after(300));
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(fetch(service, "GET", "/slow").status, 204);
    // Ten milliseconds below the delay, since timers may fire slightly early.
    QVERIFY(clock.elapsed() >= 290);

    service.always("GET", "/stuck", FakeReply::stall());
    // fetch() would wait for its time limit and give up here, so the request is sent directly and
    // the reply kept.
    QNetworkReply *reply = network.get(QNetworkRequest(QUrl(service.url().toString() + "/stuck")));
    // The log already holds the request for /slow, so /stuck is the second.
    QVERIFY(service.waitForRequests(2));
    QTRY_COMPARE(service.stalledCount(), 1);
    // Gives a reply sent by mistake time to arrive before the check that none did.
    QTest::qWait(100);
    QVERIFY(!reply->isFinished());
    // Nothing is stalled under this path, so the call reports false and must leave the request for
    // /stuck waiting.
    QVERIFY(!service.answerStalled("/other", FakeReply::empty(200)));
    QVERIFY(service.answerStalled("/stuck", FakeReply::text(200, "late")));
    QTRY_VERIFY(reply->isFinished());
    QCOMPARE(reply->readAll(), QByteArray("late"));
    reply->deleteLater();
}

QTEST_GUILESS_MAIN(FakeServiceTest)
#include "fakeservice_test.moc"
