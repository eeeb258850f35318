/*
 * Checks how a Session accepts, verifies, stores, renews and ends a sign-in, by running it on a
 * real ApiClient against a loopback fake service and reading back the stored record. A typical
 * test builds a Rig, stages replies for paths such as "/me" and "/auth/refresh", calls the session
 * or the client, and compares the one ordered log, so a wrong order fails as surely as a missing
 * entry. Replies arrive through the event loop and are waited for, while the effects of accept()
 * and clear() are compared right after the call. Tests that lock the keyring sit in
 * SessionLockedTest, whose functions SessionTest starts by name through PrivateKeyring::run().
 * RefreshScene adds a heartbeat to a Rig there, to measure how long a store blocks the event loop.
 */
#include "apiclient.h"
#include "fakeservice.h"
#include "jsonfixture.h"
#include "keyringcall.h"
#include "privatekeyring.h"
#include "promptuser.h"
#include "resultlog.h"
#include "securestore.h"
#include "session.h"
#include "storesandbox.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>

// Lets checkProfile_data() use FakeReply as a data column. The macro has to stand at global scope,
// outside the unnamed namespace below.
Q_DECLARE_METATYPE(FakeReply)

namespace {

// The expected messages are spelled out here instead of being taken from the program, so a changed
// wording fails the tests until it is changed here too.
const QString expiredText = QStringLiteral("Your session is no longer valid. Please sign in again.");
const QString updatedText = QStringLiteral("Dwex VPN was updated. Please sign in again to register this device.");
const QString notBoundText = QStringLiteral("The session is not bound to this device. Please sign in again.");
const QString noUserText =
    QStringLiteral("The account response is missing a user ID. Local profiles were not loaded.");
const QString missingTokensText = QStringLiteral("The response is missing session tokens.");
// Close to updatedText but a different case: this one answers a sign-in reply that leaves the
// session without a device ID, while updatedText answers a stored record without a usable one.
const QString registerText =
    QStringLiteral("Please sign in again to register this device with the updated service.");
const QString saveFailedText = QStringLiteral("Could not securely save your session. Please sign in again.");

// QJsonObject keeps its keys sorted, so equal objects give equal bytes whatever order they were
// filled in. That is what allows stored records to be compared byte for byte: record("a1", "r1",
// "d7") becomes {"accessToken":"a1","deviceId":"d7","refreshToken":"r1"}.
QByteArray compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Serves both as a sign-in reply for accept() and, through compact(), as the exact content
// expected in the store. A renamed key therefore has to change here and in the raw JSON of the
// data tables.
QJsonObject record(const QString& access, const QString& refresh, const QString& device)
{
    return {{QStringLiteral("accessToken"), access},
            {QStringLiteral("refreshToken"), refresh},
            {QStringLiteral("deviceId"), device}};
}

// Gives an empty array once the record is gone. Tests that need to know that the file itself was
// removed ask sessionFileExists() as well.
QByteArray storedSession()
{
    return SecureStore::read(QStringLiteral("session"));
}

// Looks at the directory directly and does not go through SecureStore::read(), so it gives an
// answer even while the keyring is locked.
bool sessionFileExists()
{
    return QFile::exists(SecureStore::directory() + QStringLiteral("/session.dpapi"));
}

// A session on a real client that talks to the loopback fake service, with
// its own store directory; every signal and request callback is logged in
// one ordered list.
struct Rig
{
    Rig()
    {
        client.setBaseUrl(service.url(), false);
        // The three lambdas are connected without a context object, so they run directly inside
        // the emit. The order in the log is thus the order of emission, and entries are present as
        // soon as the emitting call returns.
        QObject::connect(&session, &Session::changed, [this](bool signedIn) {
            log.append(signedIn ? QStringLiteral("changed true") : QStringLiteral("changed false"));
        });
        QObject::connect(&session, &Session::profile, [this](const QJsonObject& user) {
            log.append(QStringLiteral("profile ") + QString::fromUtf8(compact(user)));
        });
        QObject::connect(&session, &Session::error,
                         [this](const QString& text) { log.append(QStringLiteral("error ") + text); });
    }

    // A request of another part of the program, logged when its callback runs.
    void request(const QString& path)
    {
        // The entry reads "callback /servers 200" for an answered request and "callback /servers 0
        // cancelled" for one that was ended before its reply.
        client.request("GET", path, {}, true, [this, path](ApiResult result) {
            log.append(QStringLiteral("callback %1 %2%3")
                           .arg(path)
                           .arg(result.status)
                           .arg(result.cancelled ? QStringLiteral(" cancelled") : QString()));
        });
    }

    // Signs in as with a sign-in reply and the "/me" check that follows it.
    bool signIn(const QString& access = QStringLiteral("access-1"), const QString& device = QStringLiteral("d1"))
    {
        // The reply names the same device as the accepted record, because checkProfile() ends the
        // session when currentDeviceId differs. It is staged before the check so that it is ready
        // when the request arrives.
        service.enqueue("GET", QStringLiteral("/me"),
                        FakeReply::json(200, json(R"({"user":{"_id":"u1","email":"a@b.c","currentDeviceId":")"
                                                  + device.toUtf8() + "\"}}")));
        if (!session.accept(QJsonObject{{QStringLiteral("data"), record(access, QStringLiteral("refresh-1"), device)}}))
            return false;
        session.checkProfile();
        // Needs an empty log on entry: an older entry would end the wait at once and be judged in
        // place of the new one. take() also removes the profile entry, so the caller starts with
        // an empty log. The "/me" request stays in the service's list, which is why later tests
        // wait for request 2 when they have sent only one of their own.
        return QTest::qWaitFor([this] { return !log.isEmpty(); }, 5000) && take().value(0) == "changed true";
    }

    // Returns the entries so far and leaves the log empty, so each comparison covers just what
    // happened since the one before.
    QStringList take()
    {
        return std::exchange(log, {});
    }

    // Finds the timer by object name among the session's children. It gives null if the name
    // changes, which the renewTimer() test checks before using it.
    QTimer* renewTimer()
    {
        return session.findChild<QTimer*>(QStringLiteral("renewTimer"));
    }

    // The order of these members matters. The session is built on the client and, when destroyed,
    // takes its acceptTokens callback off it, so the client has to be declared first in order to
    // outlive it. The sandbox leads so that the store directory is set up before a session exists.
    StoreSandbox sandbox;
    FakeService service;
    ApiClient client;
    Session session{client};
    QStringList log;
};

// A token refresh whose tokens cannot be stored because the keyring is
// locked: the unlock prompt shows on the display, where the user in front
// of it may answer, dismiss or leave it. The store's limit is short. Every
// stretch in which the event loop stood still for more than 300 ms counts as
// a freeze; the prompts shown are counted as they come.
struct RefreshScene
{
    // Long enough to stand out clearly from the 300 ms freeze threshold, and short enough for a
    // scene to sit through it.
    static constexpr int limitMs = 1500;

    RefreshScene()
    {
        clock.start();
        // Each tick measures the time since the last one and also polls for the prompt. The return
        // value of promptShows() is not needed here: the call is made so that a prompt that comes
        // and goes between two steps of a test is still counted.
        QObject::connect(&heartbeat, &QTimer::timeout, [this] {
            beat();
            user.promptShows();
        });
    }

    // A blocked event loop delivers no ticks, so the first tick after the block sees the whole
    // gap. With ticks 10 ms apart, a store that blocks for 1500 ms gives one entry of about 1500,
    // while ordinary jitter stays below 300 and is ignored.
    void beat()
    {
        const qint64 now = clock.elapsed();
        if (now - lastBeat > 300)
            freezes.append(now - lastBeat);
        lastBeat = now;
    }

    // Signs in, locks the keyring and lets the renew timer's refresh come.
    bool start()
    {
        // The sign-in has to come first, since accept() stores the record and would fail with the
        // keyring locked.
        if (!rig.signIn() || !PrivateKeyring::lockDefaultCollection())
            return false;
        SecureStore::setCallTimeoutMs(limitMs);
        // Set with always() because every failed save leads to another refresh, and each of them
        // has to receive the same good tokens. What fails is then the saving alone.
        rig.service.always("POST", QStringLiteral("/auth/refresh"),
                           FakeReply::json(200, json(R"({"accessToken":"access-2","refreshToken":"refresh-2","deviceId":"d1"})")));
        // Restarts the measurement, so that the time spent signing in and locking the keyring does
        // not count as a freeze.
        lastBeat = clock.elapsed();
        heartbeat.start(10);
        // Asks the client directly for what the renew timer would ask for, without waiting out its
        // interval.
        rig.client.renew();
        return true;
    }

    // The user's keys and pointer take a moment of the test's own thread,
    // which is no freeze of the program.
    bool userDoes(const std::function<bool(PromptUser&)>& action)
    {
        // Records a freeze that is still running up to this moment before the heartbeat stops.
        // Without it, the reset of lastBeat below would lose that stretch.
        beat();
        heartbeat.stop();
        const bool done = action(user);
        // Moves the reference point past the user's action, so the first tick afterwards does not
        // report the time it took.
        lastBeat = clock.elapsed();
        heartbeat.start(10);
        return done;
    }

    int refreshes() const
    {
        return rig.service.count("POST", QStringLiteral("/auth/refresh"));
    }

    // Counts over the whole scene, as the log is not emptied after the sign-in. Tests compare it
    // with an earlier value to see new failures.
    int saveFailures() const
    {
        return int(rig.log.count(QStringLiteral("error ") + saveFailedText));
    }

    Rig rig;
    PromptUser user;
    QElapsedTimer clock;
    qint64 lastBeat = 0;
    QTimer heartbeat;
    QList<qint64> freezes;
};

} // namespace

// Covers the session with a keyring that can be used. Most functions build a Rig of their own, so
// tokens, record, requests and log do not carry over from one to the next.
class SessionTest : public QObject
{
    Q_OBJECT

private slots:
    // Runs before the first test function. Qt derives per-application settings and data locations
    // from these names, so they have to be set before a Rig exists.
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("DwexVPNTests"));
        QCoreApplication::setApplicationName(QStringLiteral("SessionTest"));
    }

    // An empty store is not an ended session: restore() stays silent and does not even report
    // changed(false). The short wait gives a stray request or a late signal time to show up.
    void restoreWithNothingStored()
    {
        Rig rig;
        rig.session.restore();
        QTest::qWait(100);
        QCOMPARE(rig.take(), QStringList());
        QCOMPARE(rig.service.requests().size(), 0);
        QVERIFY(!rig.session.active());
        QVERIFY(!rig.renewTimer()->isActive());
    }

    // A stored record alone does not make the session active. restore() sends its access token
    // with "/me", and only the reply that names device d7 turns it on.
    void restoreStoredSession()
    {
        Rig rig;
        const QByteArray stored = compact(record(QStringLiteral("a1"), QStringLiteral("r1"), QStringLiteral("d7")));
        QVERIFY(SecureStore::write(QStringLiteral("session"), stored));
        rig.service.enqueue("GET", QStringLiteral("/me"),
                            FakeReply::json(200, json(R"({"user":{"_id":"u9","email":"a@b.c","currentDeviceId":"d7"}})")));

        rig.session.restore();
        QVERIFY(!rig.session.active());
        QTRY_COMPARE(rig.log.size(), 2);
        // The service sent just "_id"; the session adds the same value as "id", so listeners can
        // rely on one key. The keys appear in sorted order because the log entry goes through
        // compact().
        QCOMPARE(rig.take(), (QStringList{QStringLiteral("changed true"),
                                          QStringLiteral(R"(profile {"_id":"u9","currentDeviceId":"d7","email":"a@b.c","id":"u9"})")}));
        QVERIFY(rig.session.active());
        QCOMPARE(rig.session.account(), QStringLiteral("u9"));
        QCOMPARE(rig.session.device(), QStringLiteral("d7"));
        QCOMPARE(rig.service.requests().size(), 1);
        QCOMPARE(rig.service.requests()[0].bearer(), QByteArray("a1"));
        QCOMPARE(storedSession(), stored);
        QVERIFY(rig.renewTimer()->isActive());
    }

    // Each of these records lacks a device ID that is a non-empty string, or cannot be parsed at
    // all. They share one outcome, so the table has no column for it.
    void restoreRecordWithoutDevice_data()
    {
        QTest::addColumn<QByteArray>("stored");
        QTest::newRow("no deviceId") << QByteArray(R"({"accessToken":"a","refreshToken":"r"})");
        QTest::newRow("empty deviceId") << QByteArray(R"({"accessToken":"a","refreshToken":"r","deviceId":""})");
        QTest::newRow("numeric deviceId") << QByteArray(R"({"accessToken":"a","refreshToken":"r","deviceId":5})");
        QTest::newRow("not JSON") << QByteArray("access=a");
    }

    void restoreRecordWithoutDevice()
    {
        QFETCH(QByteArray, stored);
        Rig rig;
        QVERIFY(SecureStore::write(QStringLiteral("session"), stored));
        rig.session.restore();
        // Compared without a wait: the record is judged and dropped inside restore() itself. The
        // pause further down then shows that no request follows either.
        QCOMPARE(rig.take(), (QStringList{QStringLiteral("changed false"), QStringLiteral("error ") + updatedText}));
        QCOMPARE(storedSession(), QByteArray());
        QVERIFY(!sessionFileExists());
        QTest::qWait(100);
        QCOMPARE(rig.service.requests().size(), 0);
    }

    // An empty expectedError marks a reply that is accepted. A non-empty knownDevice makes the
    // test install an older session first, so the rows also show what a refusal leaves in place.
    void acceptReplies_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("knownDevice");
        QTest::addColumn<QString>("expectedDevice");
        QTest::addColumn<QString>("expectedError");
        QTest::newRow("under data") << QByteArray(R"({"data":{"accessToken":"A","refreshToken":"R","deviceId":"d1"}})")
                                    << "" << "d1" << "";
        QTest::newRow("bare") << QByteArray(R"({"accessToken":"A","refreshToken":"R","deviceId":"d1"})") << ""
                              << "d1" << "";
        QTest::newRow("no deviceId keeps known device")
            << QByteArray(R"({"accessToken":"A","refreshToken":"R"})") << "d5" << "d5" << "";
        // A deviceId that is not a string counts as absent, so d5 is kept. An empty string is
        // different: the "empty deviceId" row is refused although d5 is known.
        QTest::newRow("numeric deviceId keeps known device")
            << QByteArray(R"({"accessToken":"A","refreshToken":"R","deviceId":3})") << "d5" << "d5" << "";
        QTest::newRow("new deviceId replaces known")
            << QByteArray(R"({"accessToken":"A","refreshToken":"R","deviceId":"d6"})") << "d5" << "d6" << "";
        QTest::newRow("no refresh token") << QByteArray(R"({"accessToken":"A","deviceId":"d1"})") << "d5" << ""
                                          << missingTokensText;
        QTest::newRow("empty access token") << QByteArray(R"({"accessToken":"","refreshToken":"R","deviceId":"d1"})")
                                            << "d5" << "" << missingTokensText;
        QTest::newRow("numeric access token")
            << QByteArray(R"({"accessToken":1,"refreshToken":"R","deviceId":"d1"})") << "d5" << "" << missingTokensText;
        // Tokens are looked for in "data" only when it is an object. Inside an array they are not
        // found, and the reply counts as one without tokens.
        QTest::newRow("tokens in data array") << QByteArray(R"({"data":[{"accessToken":"A","refreshToken":"R"}]})")
                                              << "d5" << "" << missingTokensText;
        QTest::newRow("empty deviceId") << QByteArray(R"({"accessToken":"A","refreshToken":"R","deviceId":""})")
                                        << "d5" << "" << registerText;
        QTest::newRow("no device at all") << QByteArray(R"({"accessToken":"A","refreshToken":"R"})") << "" << ""
                                          << registerText;
    }

    // A refused reply changes nothing: the earlier tokens, record and device stay.
    void acceptReplies()
    {
        QFETCH(QByteArray, reply);
        QFETCH(QString, knownDevice);
        QFETCH(QString, expectedDevice);
        QFETCH(QString, expectedError);
        Rig rig;
        if (!knownDevice.isEmpty())
            QVERIFY(rig.session.accept(record(QStringLiteral("old"), QStringLiteral("old-r"), knownDevice)));
        // Taken after the older session was installed and before the reply is judged, so a refusal
        // can be checked against the exact earlier bytes. It is empty when there was no known
        // device.
        const QByteArray before = storedSession();

        const bool accepted = rig.session.accept(json(reply));
        QCOMPARE(accepted, expectedError.isEmpty());
        QCOMPARE(rig.take(), expectedError.isEmpty() ? QStringList() : QStringList{QStringLiteral("error ") + expectedError});
        // Accepting tokens stores them and starts the renew timer, but the session becomes active,
        // and changed(true) is emitted, only after checkProfile() succeeds.
        QVERIFY(!rig.session.active());
        if (accepted) {
            QCOMPARE(rig.session.device(), expectedDevice);
            QCOMPARE(storedSession(), compact(record(QStringLiteral("A"), QStringLiteral("R"), expectedDevice)));
        } else {
            QCOMPARE(rig.session.device(), knownDevice);
            QCOMPARE(storedSession(), before);
        }
        // After a refusal the timer runs only if the older session had started it. For example,
        // "no refresh token" with d5 leaves it running, while "no device at all" leaves it
        // stopped.
        QCOMPARE(rig.renewTimer()->isActive(), accepted || !knownDevice.isEmpty());

        // The client sends whichever token the session holds now.
        rig.service.enqueue("GET", QStringLiteral("/probe"), FakeReply::json(200, QJsonObject()));
        rig.request(QStringLiteral("/probe"));
        QVERIFY(rig.service.waitForRequests(1));
        // An accepted reply sends "A". A refusal sends "old" if a session was there before and an
        // empty token if not, so "empty access token" with d5 still goes out as "old".
        const QByteArray expectedToken = accepted ? "A" : knownDevice.isEmpty() ? "" : "old";
        QCOMPARE(rig.service.requests()[0].bearer(), expectedToken);
    }

    // The rows fall into three outcomes. A matching profile makes the session active; a valid
    // reply that names no user or not this device ends it and removes the record; a failed request
    // leaves it inactive but keeps the record for a later check.
    void checkProfile_data()
    {
        QTest::addColumn<FakeReply>("reply");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<bool>("active");
        QTest::addColumn<bool>("kept");
        QTest::newRow("user under data")
            << FakeReply::json(200, json(R"({"data":{"id":"u1","currentDeviceId":"d1"}})"))
            << QStringList{"changed true", R"(profile {"currentDeviceId":"d1","id":"u1"})"} << true << true;
        // The ID keeps its JSON type: the number 42 is copied to "id" as a number and not turned
        // into a string.
        QTest::newRow("numeric ids") << FakeReply::json(200, json(R"({"user":{"_id":42,"currentDeviceId":"d1"}})"))
                                     << QStringList{"changed true", R"(profile {"_id":42,"currentDeviceId":"d1","id":42})"}
                                     << true << true;
        QTest::newRow("no user id") << FakeReply::json(200, json(R"({"user":{"email":"a@b.c","currentDeviceId":"d1"}})"))
                                    << QStringList{"changed false", "error " + noUserText} << false << false;
        QTest::newRow("another device") << FakeReply::json(200, json(R"({"user":{"id":"u1","currentDeviceId":"d2"}})"))
                                        << QStringList{"changed false", "error " + notBoundText} << false << false;
        QTest::newRow("no current device") << FakeReply::json(200, json(R"({"user":{"id":"u1"}})"))
                                           << QStringList{"changed false", "error " + notBoundText} << false << false;
        QTest::newRow("service failure")
            << FakeReply::json(500, QJsonObject())
            << QStringList{"error Something went wrong on our side. Please try again later."} << false << true;
        QTest::newRow("unreachable")
            << FakeReply::drop()
            << QStringList{"error Could not reach the server. Check your internet connection and try again."} << false
            << true;
        QTest::newRow("not found") << FakeReply::json(404, QJsonObject())
                                   << QStringList{"error We could not find what you requested. Refresh and try again."}
                                   << false << true;
    }

    void checkProfile()
    {
        QFETCH(FakeReply, reply);
        QFETCH(QStringList, expected);
        QFETCH(bool, active);
        QFETCH(bool, kept);
        Rig rig;
        QVERIFY(rig.session.accept(record(QStringLiteral("a1"), QStringLiteral("r1"), QStringLiteral("d1"))));
        const QByteArray stored = storedSession();
        // Stays in force for as many requests as come, so an unwanted second check would get the
        // same reply and add entries to the log.
        rig.service.always("GET", QStringLiteral("/me"), reply);
        rig.session.checkProfile();
        QTRY_COMPARE(rig.log.size(), expected.size());
        // The wait above ends as soon as enough entries are there. This pause lets surplus ones
        // arrive, so that the comparison can catch them.
        QTest::qWait(50);
        QCOMPARE(rig.take(), expected);
        QCOMPARE(rig.session.active(), active);
        QCOMPARE(storedSession(), kept ? stored : QByteArray());
        QCOMPARE(rig.renewTimer()->isActive(), kept);
        QCOMPARE(rig.session.device(), kept ? QStringLiteral("d1") : QString());
        QCOMPARE(rig.session.account().isEmpty(), !active);
    }

    // After a failed check nothing retries, but a later check may succeed.
    void failedCheckKeepsTokens()
    {
        Rig rig;
        QVERIFY(rig.session.accept(record(QStringLiteral("a1"), QStringLiteral("r1"), QStringLiteral("d1"))));
        rig.service.enqueue("GET", QStringLiteral("/me"), FakeReply::json(503, QJsonObject()));
        rig.session.checkProfile();
        QTRY_COMPARE(rig.log.size(), 1);
        QTest::qWait(200);
        QCOMPARE(rig.service.count("GET", QStringLiteral("/me")), 1);
        rig.take();
        // The staged 503 was used up by the first check, so this one gets the good reply that
        // signIn() adds. It accepts the same token again, which the bearer of the last request
        // confirms.
        QVERIFY(rig.signIn(QStringLiteral("a1")));
        QCOMPARE(rig.service.requests().last().bearer(), QByteArray("a1"));
    }

    // clear() ends open requests before it says the session is over.
    void clearOrder()
    {
        Rig rig;
        QVERIFY(rig.signIn());
        rig.take();
        // The stalled reply keeps the request open, so clear() has something to cancel. Waiting
        // for request 2, after the "/me" of the sign-in, makes sure it has really been sent.
        rig.service.enqueue("GET", QStringLiteral("/servers"), FakeReply::stall());
        rig.request(QStringLiteral("/servers"));
        QVERIFY(rig.service.waitForRequests(2));

        rig.session.clear();
        QCOMPARE(rig.take(), (QStringList{QStringLiteral("callback /servers 0 cancelled"), QStringLiteral("changed false")}));
        QVERIFY(!rig.session.active());
        QCOMPARE(rig.session.account(), QString());
        QCOMPARE(rig.session.device(), QString());
        QVERIFY(!rig.renewTimer()->isActive());
        QCOMPARE(storedSession(), QByteArray());
        QVERIFY(!sessionFileExists());

        rig.service.enqueue("GET", QStringLiteral("/probe"), FakeReply::json(200, QJsonObject()));
        rig.request(QStringLiteral("/probe"));
        QVERIFY(rig.service.waitForRequests(3));
        QCOMPARE(rig.service.requests().last().bearer(), QByteArray());
    }

    // What an open request's callback sees while clear() cancels it: the
    // session already forgotten and the tokens gone, the record not yet
    // removed and changed(false) not yet emitted.
    void clearStepsInOrder()
    {
        Rig rig;
        QVERIFY(rig.signIn());
        rig.take();
        rig.service.enqueue("GET", QStringLiteral("/servers"), FakeReply::stall());
        rig.service.always("GET", QStringLiteral("/probe"), FakeReply::json(200, QJsonObject()));
        QStringList seen;
        // Runs inside clear(), so it sees the state halfway through. It writes to its own list
        // because rig.log is itself one of the things observed: "signals " with nothing after it
        // means that no signal had been emitted yet.
        rig.client.request("GET", QStringLiteral("/servers"), {}, true, [&](ApiResult result) {
            seen << QStringLiteral("cancelled %1").arg(result.cancelled)
                 << QStringLiteral("active %1").arg(rig.session.active())
                 << QStringLiteral("account '%1' device '%2'").arg(rig.session.account(), rig.session.device())
                 << QStringLiteral("timer %1").arg(rig.renewTimer()->isActive())
                 << QStringLiteral("record kept %1").arg(sessionFileExists() && !storedSession().isEmpty())
                 << QStringLiteral("signals %1").arg(rig.log.join(QLatin1Char('|')));
            // A request started while the others are being cancelled is not cancelled with them.
            // It arrives at the service as the third one, and carries no token because the tokens
            // are already gone.
            rig.request(QStringLiteral("/probe"));
        });
        QVERIFY(rig.service.waitForRequests(2));

        rig.session.clear();
        QCOMPARE(seen, (QStringList{QStringLiteral("cancelled 1"), QStringLiteral("active 0"),
                                    QStringLiteral("account '' device ''"), QStringLiteral("timer 0"),
                                    QStringLiteral("record kept 1"), QStringLiteral("signals ")}));
        QCOMPARE(rig.take(), QStringList{QStringLiteral("changed false")});
        QVERIFY(rig.service.waitForRequests(3));
        QCOMPARE(rig.service.requests().last().path(), QStringLiteral("/probe"));
        // Sent with an empty token ("Bearer ", trimmed by the fake).
        QCOMPARE(rig.service.requests().last().header("authorization"), QByteArray("Bearer"));
    }

    // A check cut short by clear() reports nothing of its own.
    void clearDuringCheck()
    {
        Rig rig;
        QVERIFY(rig.session.accept(record(QStringLiteral("a1"), QStringLiteral("r1"), QStringLiteral("d1"))));
        rig.service.enqueue("GET", QStringLiteral("/me"), FakeReply::stall());
        rig.session.checkProfile();
        QVERIFY(rig.service.waitForRequests(1));
        rig.session.clear();
        QTest::qWait(100);
        QCOMPARE(rig.take(), QStringList{QStringLiteral("changed false")});
        QVERIFY(!rig.session.active());
    }

    // clear() does its full work even when no one is signed in: it removes a leftover record, and
    // it emits changed(false) on both calls, so listeners have to cope with repeats.
    void clearWhileSignedOut()
    {
        Rig rig;
        QVERIFY(SecureStore::write(QStringLiteral("session"), "left over"));
        rig.session.clear();
        rig.session.clear();
        QCOMPARE(rig.take(), (QStringList{QStringLiteral("changed false"), QStringLiteral("changed false")}));
        QVERIFY(!sessionFileExists());
    }

    // A 401 that a refresh cannot cure ends the session; the request sees
    // its own cancellation first.
    void expiryThroughRefusedRefresh_data()
    {
        QTest::addColumn<int>("refreshStatus");
        QTest::newRow("401") << 401;
        QTest::newRow("403") << 403;
    }

    void expiryThroughRefusedRefresh()
    {
        QFETCH(int, refreshStatus);
        Rig rig;
        QVERIFY(rig.signIn());
        rig.service.enqueue("GET", QStringLiteral("/servers"), FakeReply::json(401, QJsonObject()));
        rig.service.enqueue("POST", QStringLiteral("/auth/refresh"), FakeReply::json(refreshStatus, QJsonObject()));
        rig.request(QStringLiteral("/servers"));
        // The chain is "/servers" answered with 401, one POST to "/auth/refresh" with refresh-1,
        // its refusal, and then the end of the session. The three entries are the cancelled
        // request, changed(false) and the expiry message, in that order.
        QTRY_COMPARE(rig.log.size(), 3);
        QCOMPARE(rig.take(), (QStringList{QStringLiteral("callback /servers 0 cancelled"), QStringLiteral("changed false"),
                                          QStringLiteral("error ") + expiredText}));
        QCOMPARE(rig.service.requests("POST", QStringLiteral("/auth/refresh")).value(0).json(),
                 json(R"({"token":"refresh-1"})"));
        QVERIFY(!rig.session.active());
        QVERIFY(!sessionFileExists());
        QVERIFY(!rig.renewTimer()->isActive());
    }

    // The refresh reply passes through accept: new tokens are stored with the
    // known device; a second 401 after the retry is final.
    void expiryAfterRetriedRequest()
    {
        Rig rig;
        QVERIFY(rig.signIn());
        rig.service.enqueue("GET", QStringLiteral("/servers"), FakeReply::json(401, QJsonObject()));
        rig.service.enqueue("POST", QStringLiteral("/auth/refresh"),
                            FakeReply::json(200, json(R"({"data":{"accessToken":"access-2","refreshToken":"refresh-2"}})")));
        rig.service.enqueue("GET", QStringLiteral("/servers"), FakeReply::json(401, QJsonObject()));
        QByteArray storedAfterRefresh;
        // The record has to be read while the retry arrives, because the second 401 removes it
        // soon after. The first "/servers" request carries access-1, so only the retry matches. It
        // also shows that the new tokens are stored by the time they are used.
        QObject::connect(&rig.service, &FakeService::requestArrived, [&](const FakeRequest& request) {
            if (request.method == "GET" && request.bearer() == "access-2")
                storedAfterRefresh = storedSession();
        });

        rig.request(QStringLiteral("/servers"));
        QTRY_COMPARE(rig.log.size(), 3);
        QCOMPARE(rig.take(), (QStringList{QStringLiteral("callback /servers 0 cancelled"), QStringLiteral("changed false"),
                                          QStringLiteral("error ") + expiredText}));
        QCOMPARE(storedAfterRefresh,
                 compact(record(QStringLiteral("access-2"), QStringLiteral("refresh-2"), QStringLiteral("d1"))));
        QCOMPARE(rig.service.requests("GET", QStringLiteral("/servers")).size(), 2);
        QVERIFY(!sessionFileExists());
    }

    // A refresh that works is invisible from outside. The request reports just its final 200, with
    // no changed or profile entry, while the stored record already holds the new pair of tokens.
    void refreshKeepsSessionActive()
    {
        Rig rig;
        QVERIFY(rig.signIn());
        rig.service.enqueue("GET", QStringLiteral("/servers"), FakeReply::json(401, QJsonObject()));
        rig.service.enqueue("POST", QStringLiteral("/auth/refresh"),
                            FakeReply::json(200, json(R"({"accessToken":"access-2","refreshToken":"refresh-2","deviceId":"d1"})")));
        rig.service.enqueue("GET", QStringLiteral("/servers"), FakeReply::json(200, QJsonObject()));
        rig.request(QStringLiteral("/servers"));
        QTRY_COMPARE(rig.log.size(), 1);
        QCOMPARE(rig.take(), QStringList{QStringLiteral("callback /servers 200")});
        QVERIFY(rig.session.active());
        QCOMPARE(rig.service.requests().last().bearer(), QByteArray("access-2"));
        QCOMPARE(storedSession(),
                 compact(record(QStringLiteral("access-2"), QStringLiteral("refresh-2"), QStringLiteral("d1"))));
    }

    // A refresh reply the session refuses is reported and retried later.
    void refusedRefreshReplyIsRetried()
    {
        Rig rig;
        QVERIFY(rig.signIn());
        // Lacks a refresh token, so accept() refuses it. The second reply is complete apart from
        // the device ID, which the session fills in with the d1 it knows.
        rig.service.enqueue("POST", QStringLiteral("/auth/refresh"),
                            FakeReply::json(200, json(R"({"accessToken":"access-2"})")));
        rig.service.enqueue("POST", QStringLiteral("/auth/refresh"),
                            FakeReply::json(200, json(R"({"accessToken":"access-3","refreshToken":"refresh-3"})")));
        rig.client.renew();
        QTRY_COMPARE(rig.log.size(), 1);
        QCOMPARE(rig.take(), QStringList{QStringLiteral("error ") + missingTokensText});
        QVERIFY(rig.session.active());
        // The second refresh comes from the client's own retry, as the test makes no further call.
        // Its success adds nothing to the log, which the last comparison checks.
        QTRY_COMPARE_WITH_TIMEOUT(rig.service.count("POST", QStringLiteral("/auth/refresh")), 2, 5000);
        QTRY_COMPARE(storedSession(),
                     compact(record(QStringLiteral("access-3"), QStringLiteral("refresh-3"), QStringLiteral("d1"))));
        QCOMPARE(rig.take(), QStringList());
    }

    // clear() during a refresh: the client's cancel expires the session inside
    // the outer clear.
    void clearDuringRefresh()
    {
        Rig rig;
        QVERIFY(rig.signIn());
        rig.service.enqueue("POST", QStringLiteral("/auth/refresh"), FakeReply::stall());
        rig.client.renew();
        QVERIFY(rig.service.waitForRequests(2));
        rig.session.clear();
        // The first two entries come from the expiry nested inside the cancel, the last one from
        // the outer clear(). Listeners therefore see changed(false) twice for one sign-out.
        QCOMPARE(rig.take(), (QStringList{QStringLiteral("changed false"), QStringLiteral("error ") + expiredText,
                                          QStringLiteral("changed false")}));
        QVERIFY(!sessionFileExists());
    }

    void renewTimer()
    {
        Rig rig;
        QTimer* timer = rig.renewTimer();
        QVERIFY(timer);
        // In milliseconds: 540000 is nine minutes. The timer repeats, but it stays stopped until
        // tokens have been accepted.
        QCOMPARE(timer->interval(), 540000);
        QVERIFY(!timer->isSingleShot());
        QVERIFY(!timer->isActive());
        QVERIFY(rig.signIn());
        QVERIFY(timer->isActive());

        // Fire it early: the client renews with the stored refresh token, and
        // the accepted reply starts the timer again.
        rig.service.enqueue("POST", QStringLiteral("/auth/refresh"), FakeReply::stall());
        // start(20) also replaces the timer's interval. The stalled reply keeps the refresh open,
        // which leaves time to put the timer back before the answer is accepted.
        timer->start(20);
        QVERIFY(rig.service.waitForRequests(2));
        // Stopping it here is what gives the later isActive() check its meaning: only the accepted
        // reply can have started it again. Restoring the interval keeps a plain restart from
        // firing every 20 ms and adding refreshes. However often it fired before the stop, one
        // POST is expected.
        timer->stop();
        timer->setInterval(540000);
        QCOMPARE(rig.service.requests()[1].json(), json(R"({"token":"refresh-1"})"));
        QVERIFY(rig.service.answerStalled(
            QStringLiteral("/auth/refresh"),
            FakeReply::json(200, json(R"({"accessToken":"access-2","refreshToken":"refresh-2"})"))));
        QTRY_COMPARE(storedSession(),
                     compact(record(QStringLiteral("access-2"), QStringLiteral("refresh-2"), QStringLiteral("d1"))));
        QVERIFY(timer->isActive());
        QCOMPARE(rig.service.count("POST", QStringLiteral("/auth/refresh")), 1);

        rig.session.clear();
        QVERIFY(!timer->isActive());
    }

    // The session hands its accept callback to the client and has to take it back when it is
    // destroyed, or a refresh reply arriving later would reach an object that no longer exists.
    // The client is declared first because it has to outlive the session.
    void destroyedSessionLeavesNoCallback()
    {
        StoreSandbox sandbox;
        ApiClient client;
        auto session = std::make_unique<Session>(client);
        QVERIFY(bool(client.acceptTokens));
        session.reset();
        QVERIFY(!client.acceptTokens);
    }

    // Destroying the session is not a sign-out: nothing is emitted, the
    // record stays for the next start and the client keeps its tokens.
    void destroyedSessionKeepsRecord()
    {
        StoreSandbox sandbox;
        FakeService service;
        ApiClient client;
        client.setBaseUrl(service.url(), false);
        auto session = std::make_unique<Session>(client);
        QStringList emitted;
        QObject::connect(session.get(), &Session::changed, [&] { emitted << QStringLiteral("changed"); });
        QObject::connect(session.get(), &Session::error, [&] { emitted << QStringLiteral("error"); });
        QVERIFY(session->accept(record(QStringLiteral("a1"), QStringLiteral("r1"), QStringLiteral("d1"))));
        const QByteArray stored = storedSession();
        QVERIFY(!stored.isEmpty());

        // Destroys the session while the client lives on. The tokens for the probe below can then
        // come from nowhere but the client.
        session.reset();
        QCOMPARE(emitted, QStringList());
        QCOMPARE(storedSession(), stored);
        service.always("GET", QStringLiteral("/probe"), FakeReply::json(200, QJsonObject()));
        ResultLog results;
        client.request("GET", QStringLiteral("/probe"), {}, true, results.callback(QStringLiteral("probe")));
        QVERIFY(results.waitFor(1));
        QCOMPARE(service.requests().value(0).bearer(), QByteArray("a1"));
    }

    // Runs SessionLockedTest in a keyring of its own.
    void lockedCollection()
    {
        QByteArray output;
        QVERIFY2(PrivateKeyring::run(&output, {QStringLiteral("storeFails")}) == 0, output.constData());
        // An exit code of 0 alone does not prove that the named function ran. The PASS line, in
        // QTest's plain text format, does, and the whole output is shown when either check fails.
        QVERIFY2(output.contains("PASS   : SessionLockedTest::storeFails()"), output.constData());
    }

    // The refresh scenes, each in a keyring of its own whose unlock prompt
    // shows on the display.
    void refreshWithLockedKeyring_data()
    {
        QTest::addColumn<QString>("scene");
        QTest::newRow("unanswered") << QStringLiteral("refreshWhilePromptUnanswered");
        QTest::newRow("dismissed") << QStringLiteral("refreshAfterDismissal");
        QTest::newRow("answered late") << QStringLiteral("refreshAfterLateAnswer");
    }

    void refreshWithLockedKeyring()
    {
        QFETCH(QString, scene);
        QByteArray output;
        QVERIFY2(PrivateKeyring::run(&output, {scene}, PrivateKeyring::Prompt::Unanswered) == 0, output.constData());
        QVERIFY2(output.contains("PASS   : SessionLockedTest::" + scene.toLatin1() + "()"), output.constData());
    }
};

// Locks the default keyring collection, so its functions are started one by one from SessionTest,
// each in a private keyring, and a lock cannot affect the other tests.
class SessionLockedTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("DwexVPNTests"));
        QCoreApplication::setApplicationName(QStringLiteral("SessionLockedTest"));
    }

    // A session that cannot be saved is not installed and its record is gone.
    void storeFails()
    {
        Rig rig;
        QVERIFY(rig.session.accept(record(QStringLiteral("a1"), QStringLiteral("r1"), QStringLiteral("d1"))));
        QVERIFY(sessionFileExists());
        QVERIFY(PrivateKeyring::lockDefaultCollection());

        QVERIFY(!rig.session.accept(record(QStringLiteral("a2"), QStringLiteral("r2"), QStringLiteral("d2"))));
        QCOMPARE(rig.take(), QStringList{QStringLiteral("error ") + saveFailedText});
        QVERIFY(!sessionFileExists());
        QCOMPARE(rig.session.device(), QStringLiteral("d1"));

        rig.service.enqueue("GET", QStringLiteral("/probe"), FakeReply::json(200, QJsonObject()));
        rig.request(QStringLiteral("/probe"));
        QVERIFY(rig.service.waitForRequests(1));
        QCOMPARE(rig.service.requests()[0].bearer(), QByteArray("a1"));

        // Nothing stored can be restored either.
        rig.take();
        rig.session.restore();
        QCOMPARE(rig.take(), QStringList());
    }

    // The window freezes once, for the limit, and one prompt shows; the
    // retries fail at once while it waits.
    void refreshWhilePromptUnanswered()
    {
        RefreshScene scene;
        QVERIFY(scene.start());
        // The refresh and its retries after 1, 2 and 4 s.
        QTRY_COMPARE_WITH_TIMEOUT(scene.saveFailures(), 4, 30000);
        QCOMPARE(scene.refreshes(), 4);
        QCOMPARE(scene.freezes.size(), 1);
        // Allows 100 ms below the limit, so with 1500 the one freeze has to last at least 1400 ms.
        QVERIFY2(scene.freezes[0] >= RefreshScene::limitMs - 100, qPrintable(QString::number(scene.freezes[0])));
        QVERIFY(scene.user.promptShows());
        QCOMPARE(scene.user.promptsSeen(), 1);
        QVERIFY(!sessionFileExists());
    }

    // Once the user dismissed the prompt, the retries raise no new one and
    // fail at once; a store the user starts asks again.
    void refreshAfterDismissal()
    {
        RefreshScene scene;
        QVERIFY(scene.start());
        QTRY_COMPARE_WITH_TIMEOUT(scene.saveFailures(), 1, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(scene.user.promptShows(), 10000);
        QVERIFY(scene.userDoes([](PromptUser& user) { return user.dismiss(); }));
        // The store that was given up at the limit still waits on the prompt behind the scenes.
        // The counts below make sense only once that call has ended.
        QTRY_VERIFY_WITH_TIMEOUT(!KeyringCall::abandonedCallWaits(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!scene.user.promptShows(), 10000);

        // Read only now, because retries may have failed while the prompt was being dismissed. Two
        // more failures from here on are surely retries made after the dismissal.
        const int failuresAtDismissal = scene.saveFailures();
        QTRY_COMPARE_WITH_TIMEOUT(scene.saveFailures(), failuresAtDismissal + 2, 30000);
        QTest::qWait(1000);
        QVERIFY(!scene.user.promptShows());
        QCOMPARE(scene.user.promptsSeen(), 1);
        QCOMPARE(scene.freezes.size(), 1);

        // A direct accept() stands for a sign-in by the user, unlike the saves that come from a
        // refresh, so it may raise a second prompt. It comes after the freeze count was compared
        // because it can block the event loop itself.
        QVERIFY(!scene.rig.session.accept(record(QStringLiteral("a3"), QStringLiteral("r3"), QStringLiteral("d1"))));
        QTRY_VERIFY_WITH_TIMEOUT(scene.user.promptShows(), 10000);
        QCOMPARE(scene.user.promptsSeen(), 2);
    }

    // The user answers the prompt after the limit: the next retry saves the
    // session, and the store that landed late leaves no item behind.
    void refreshAfterLateAnswer()
    {
        RefreshScene scene;
        QVERIFY(scene.start());
        QTRY_COMPARE_WITH_TIMEOUT(scene.saveFailures(), 1, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(scene.user.promptShows(), 10000);
        QVERIFY(scene.userDoes([](PromptUser& user) { return user.answer(PromptUser::keyringPassword()); }));
        QTRY_VERIFY_WITH_TIMEOUT(!KeyringCall::abandonedCallWaits(), 10000);

        const int failuresAtAnswer = scene.saveFailures();
        const QByteArray saved = compact(record(QStringLiteral("access-2"), QStringLiteral("refresh-2"), QStringLiteral("d1")));
        // The record was removed when the first save failed, so finding access-2 here means that a
        // retry made after the answer has stored it.
        QTRY_COMPARE_WITH_TIMEOUT(storedSession(), saved, 10000);
        const int refreshesWhenSaved = scene.refreshes();
        // With the session saved, the retries have to stop. The pause shows that neither a failure
        // nor another refresh follows.
        QTest::qWait(2500);
        QCOMPARE(scene.saveFailures(), failuresAtAnswer);
        QCOMPARE(scene.refreshes(), refreshesWhenSaved);
        QCOMPARE(scene.freezes.size(), 1);
        QCOMPARE(scene.user.promptsSeen(), 1);
        const QString reference = Keyring::keyNamedBy(SecureStore::directory() + QStringLiteral("/session.dpapi"));
        // The file names the key it depends on, and that key has to be the only one in the
        // keyring. An item left by the sign-in or by the store that finished late would show up
        // here as a second entry.
        QCOMPARE(Keyring::allKeys(), QStringList{reference});
    }
};

// Puts both classes into one executable, which is what lets SessionTest start functions of
// SessionLockedTest by name. The moc include after it is needed because the Q_OBJECT classes are
// defined in a .cpp file.
DWEX_TEST_MAIN_WITH_PRIVATE_KEYRING(SessionTest, SessionLockedTest)
#include "session_test.moc"
