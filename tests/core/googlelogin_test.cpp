/*
 * Plays both sides of a browser sign-in against GoogleLogin: a Recorder collects its signals and
 * plain sockets act as the browser that calls back on the loopback port. A test starts the flow,
 * takes port and state from the requested URL, sends a callback through exchange() and compares
 * the raw reply and the order of signals. The rule behind most cases is that a refused request
 * changes nothing, while an accepted one ends the flow for good. The rest cover time limits, size
 * limits, cancelling and failure to listen.
 */
#include "googlelogin.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>
#include <QUrlQuery>

#include <fcntl.h>
#include <sys/resource.h>

#include <memory>


namespace {

// Compared byte for byte with the server's answer. The script replaces the address in the
// browser's history, so the code and verifier from the query do not stay there.
const QByteArray acceptedPage = QByteArrayLiteral(
    "<!doctype html><meta charset=utf-8><title>Dwex VPN</title><script>history.replaceState(null,'',"
    "'/oauth/google/complete')</script><p>Return to Dwex VPN to finish signing in. You can close this tab.</p>");

// Builds the whole reply including its headers, because exchange() returns the raw bytes. A change
// in the order or spelling of a header therefore fails the tests.
QByteArray expectedReply(const QByteArray& status, const QByteArray& body)
{
    return "HTTP/1.1 " + status
        + "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer"
          "\r\nConnection: close\r\nContent-Length: "
        + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// Built from acceptedPage, which must stay defined above it: objects in one source file are
// initialised in the order of their definition.
const QByteArray okReply = expectedReply("200 OK", acceptedPage);
const QByteArray badReply = expectedReply("400 Bad Request", "Invalid sign-in callback.");
const QString cancelledText =
    QStringLiteral("Google sign-in was cancelled or could not be completed. Please try again.");
// 43 characters, the one accepted length, with both letter cases, digits, '-' and '_'.
const QString goodVerifier = QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_9");

// Every signal of one GoogleLogin, in the order they came.
struct Recorder
{
    // The lambdas keep a bare pointer to this object and stay connected as long as the login
    // lives, so no signal may be emitted after the Recorder is gone.
    explicit Recorder(GoogleLogin& login)
    {
        QObject::connect(&login, &GoogleLogin::activeChanged, [this](bool active) {
            log.append(active ? QStringLiteral("active") : QStringLiteral("idle"));
        });
        QObject::connect(&login, &GoogleLogin::browserRequested, [this](const QUrl& url) {
            // Port and state are stored apart from the log, so they remain usable after take() and
            // even after the flow has ended.
            log.append(QStringLiteral("browser"));
            const QUrlQuery query(url);
            port = quint16(query.queryItemValue(QStringLiteral("desktopPort")).toUInt());
            state = query.queryItemValue(QStringLiteral("desktopState"));
            lastUrl = url;
        });
        QObject::connect(&login, &GoogleLogin::credentialsReady, [this](const QString& code, const QString& verifier) {
            log.append(QStringLiteral("credentials ") + code + QLatin1Char(' ') + verifier);
        });
        QObject::connect(&login, &GoogleLogin::failed,
                         [this](const QString& message) { log.append(QStringLiteral("failed ") + message); });
    }

    QStringList take()
    {
        // Empties the log while returning it, so each comparison covers just the signals since the
        // previous one.
        return std::exchange(log, {});
    }

    QStringList log;
    QUrl lastUrl;
    quint16 port = 0;
    QString state;
};

// Plays the browser: connects, sends the pieces with pauses for the event
// loop in between, and returns all that came back before the server closed.
QByteArray exchange(quint16 port, const QList<QByteArray>& pieces)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    // The fixed texts returned here and below cannot be mistaken for a reply. Tests use "not
    // connected" to prove that the port no longer listens.
    if (!socket.waitForConnected(5000))
        return "not connected";
    // Set up before the first write, so that a close during one of the pauses is recorded. The
    // check for an empty spy below is needed because wait() waits for a further signal, not for
    // one already seen.
    QSignalSpy closed(&socket, &QTcpSocket::disconnected);
    for (const QByteArray& piece : pieces) {
        socket.write(piece);
        socket.flush();
        QTest::qWait(30);
    }
    // 8 s is more than the five seconds after which the server drops an unfinished request, so
    // such a close is still seen.
    if (closed.isEmpty() && !closed.wait(8000))
        return "still open";
    return socket.readAll();
}

QByteArray exchange(quint16 port, const QByteArray& request)
{
    return exchange(port, QList<QByteArray>{request});
}

QByteArray callback(const QString& query)
{
    // The blank line at the end completes the request. Without it the server would go on waiting
    // for more.
    return "GET /oauth/google/callback?" + query.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

QString goodQuery(const QString& state)
{
    // The code is percent-encoded, so 4%2F0Aa-code has to come out of credentialsReady as
    // 4/0Aa-code.
    return QStringLiteral("state=") + state + QStringLiteral("&code=4%2F0Aa-code&verifier=") + goodVerifier;
}

} // namespace

class GoogleLoginTest : public QObject
{
    Q_OBJECT

private slots:
    void startAnnouncesFlow()
    {
        GoogleLogin login;
        Recorder recorder(login);
        QVERIFY(!login.active());
        QCOMPARE(login.callbackUrl(), QUrl());

        login.start();
        // active comes before browser, so a receiver already sees a running flow when it is asked
        // to open the page.
        QCOMPARE(recorder.take(), (QStringList{QStringLiteral("active"), QStringLiteral("browser")}));
        QVERIFY(login.active());
        const QUrl url = recorder.lastUrl;
        QCOMPARE(url.scheme(), QStringLiteral("https"));
        QVERIFY(!url.host().isEmpty());
        QCOMPARE(url.path(), QStringLiteral("/api/auth/google"));
        const auto items = QUrlQuery(url).queryItems();
        // Exactly the port and the state are handed over, in this order, and nothing else.
        QCOMPARE(items.size(), 2);
        QCOMPARE(items[0].first, QStringLiteral("desktopPort"));
        QCOMPARE(items[1].first, QStringLiteral("desktopState"));
        QVERIFY(recorder.port != 0);
        static const QRegularExpression state(QRegularExpression::anchoredPattern(R"([A-Za-z0-9_-]{43})"));
        QVERIFY2(state.match(recorder.state).hasMatch(), qPrintable(recorder.state));
        QCOMPARE(login.callbackUrl(),
                 QUrl(QStringLiteral("http://127.0.0.1:%1/oauth/google/callback").arg(recorder.port)));

        // Only the IPv4 loopback address listens.
        QTcpSocket ipv6;
        ipv6.connectToHost(QHostAddress::LocalHostIPv6, recorder.port);
        QVERIFY(!ipv6.waitForConnected(2000));
    }

    void restartMakesNewState()
    {
        GoogleLogin login;
        Recorder recorder(login);
        login.start();
        const QString firstState = recorder.state;
        const quint16 firstPort = recorder.port;
        recorder.take();

        login.start();
        // Starting again ends the old flow with idle but without failed, so a restart does not
        // show the user an error.
        QCOMPARE(recorder.take(),
                 (QStringList{QStringLiteral("idle"), QStringLiteral("active"), QStringLiteral("browser")}));
        QVERIFY(recorder.state != firstState);
        // The state of the first flow is worthless in the second, and trying it does not end the
        // second.
        QCOMPARE(exchange(recorder.port, callback(goodQuery(firstState))), badReply);
        QVERIFY(login.active());
        // The system may hand out the same port again, and then there is no old port to test.
        if (recorder.port != firstPort)
            QCOMPARE(exchange(firstPort, callback(goodQuery(recorder.state))), QByteArray("not connected"));
        QCOMPARE(exchange(recorder.port, callback(goodQuery(recorder.state))), okReply);
    }

    void cancel()
    {
        GoogleLogin login;
        Recorder recorder(login);
        login.cancel();
        // Without a running flow, cancel() emits nothing. The same is checked again after the flow
        // has been cancelled.
        QCOMPARE(recorder.take(), QStringList());

        login.start();
        recorder.take();
        login.cancel();
        QCOMPARE(recorder.take(), QStringList{QStringLiteral("idle")});
        QVERIFY(!login.active());
        QCOMPARE(login.callbackUrl(), QUrl());
        // The Recorder still has the old port, which must refuse connections once the flow is
        // cancelled.
        QCOMPARE(exchange(recorder.port, callback(goodQuery(recorder.state))), QByteArray("not connected"));
        login.cancel();
        QCOMPARE(recorder.take(), QStringList());
    }

    void accepted_data()
    {
        // Accepted here means that the request ends the flow, not that sign-in succeeded: the
        // error rows get the same page but emit failed. The placeholders are filled in by
        // accepted(), since the state is not known before start().
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("signal");
        const QString path = QStringLiteral("/oauth/google/callback");
        // 4%2F0A%20b%2Bc decodes to "4/0A b+c", so the encoded plus must arrive as a plus and not
        // as a space.
        QTest::newRow("code decoded") << "state={state}&code=4%2F0A%20b%2Bc&verifier={verifier}" << path
                                      << "credentials 4/0A b+c {verifier}";
        // The longest code accepted. refused_data() has the row for 2049.
        QTest::newRow("code of 2048") << QStringLiteral("state={state}&code=%1&verifier={verifier}")
                                             .arg(QString(2048, QLatin1Char('c')))
                                      << path << QStringLiteral("credentials %1 {verifier}")
                                                     .arg(QString(2048, QLatin1Char('c')));
        QTest::newRow("keys in other order") << "verifier={verifier}&code=x&state={state}" << path
                                             << "credentials x {verifier}";
        // %63 is the letter c, so the path has to be decoded before it is compared.
        QTest::newRow("encoded path") << "state={state}&code=x&verifier={verifier}"
                                      << "/oauth/google/%63allback" << "credentials x {verifier}";
        QTest::newRow("error") << "state={state}&error=access_denied" << path
                               << QStringLiteral("failed ") + cancelledText;
        // With a valid state the error is looked at first, so the short verifier does not turn
        // this into a refused request.
        QTest::newRow("error beats bad verifier") << "state={state}&error=x&code=y&verifier=short" << path
                                                  << QStringLiteral("failed ") + cancelledText;
    }

    void accepted()
    {
        QFETCH(QString, query);
        QFETCH(QString, path);
        QFETCH(QString, signal);
        GoogleLogin login;
        Recorder recorder(login);
        login.start();
        recorder.take();
        query.replace(QStringLiteral("{state}"), recorder.state).replace(QStringLiteral("{verifier}"), goodVerifier);
        signal.replace(QStringLiteral("{verifier}"), goodVerifier);

        // HTTP/1.0 is accepted as well, and what follows the blank line is ignored.
        const QByteArray request = "GET " + path.toUtf8() + '?' + query.toUtf8()
            + " HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: test\r\n\r\nignored body";
        QCOMPARE(exchange(recorder.port, request), okReply);
        // idle precedes the result, so a receiver of credentials or failed already finds the flow
        // ended.
        QCOMPARE(recorder.take(), (QStringList{QStringLiteral("idle"), signal}));
        QVERIFY(!login.active());
        QCOMPARE(login.callbackUrl(), QUrl());
    }

    void refused_data()
    {
        QTest::addColumn<QByteArray>("request");
        // A complete target that would be accepted. The rows built on it each spoil the request
        // line around it, and the others change the path or the query.
        const QByteArray good = "/oauth/google/callback?state={state}&code=x&verifier={verifier}";
        QTest::newRow("wrong state") << QByteArray(
            "GET /oauth/google/callback?state=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA&code=x&verifier={verifier}"
            " HTTP/1.1\r\n\r\n");
        QTest::newRow("no state") << QByteArray("GET /oauth/google/callback?code=x&verifier={verifier} HTTP/1.1\r\n\r\n");
        QTest::newRow("state given twice")
            << QByteArray("GET /oauth/google/callback?state={state}&state={state}&code=x&verifier={verifier}"
                          " HTTP/1.1\r\n\r\n");
        QTest::newRow("code given twice")
            << QByteArray("GET /oauth/google/callback?state={state}&code=x&code=x&verifier={verifier} HTTP/1.1\r\n\r\n");
        // The doubled & signs give two items with an empty key, which count as a repeated key like
        // any other.
        QTest::newRow("empty keys twice")
            << QByteArray("GET /oauth/google/callback?state={state}&&code=x&&verifier={verifier} HTTP/1.1\r\n\r\n");
        QTest::newRow("POST") << "POST " + good + " HTTP/1.1\r\nContent-Length: 0\r\n\r\n";
        QTest::newRow("lower-case get") << "get " + good + " HTTP/1.1\r\n\r\n";
        QTest::newRow("two spaces") << "GET  " + good + " HTTP/1.1\r\n\r\n";
        QTest::newRow("no version") << "GET " + good + "\r\n\r\n";
        QTest::newRow("trailing slash")
            << QByteArray("GET /oauth/google/callback/?state={state}&code=x&verifier={verifier} HTTP/1.1\r\n\r\n");
        QTest::newRow("other path")
            << QByteArray("GET /oauth/google/complete?state={state}&code=x&verifier={verifier} HTTP/1.1\r\n\r\n");
        QTest::newRow("absolute target") << "GET http://127.0.0.1" + good + " HTTP/1.1\r\n\r\n";
        // Read as a URL, this and the row above would have the right path after a host name, so
        // comparing the path alone would let them through.
        QTest::newRow("network-path target") << "GET //127.0.0.1" + good + " HTTP/1.1\r\n\r\n";
        QTest::newRow("empty code")
            << QByteArray("GET /oauth/google/callback?state={state}&code=&verifier={verifier} HTTP/1.1\r\n\r\n");
        QTest::newRow("code of 2049")
            << "GET /oauth/google/callback?state={state}&code=" + QByteArray(2049, 'c')
                   + "&verifier={verifier} HTTP/1.1\r\n\r\n";
        QTest::newRow("verifier of 42")
            << "GET /oauth/google/callback?state={state}&code=x&verifier=" + QByteArray(42, 'v') + " HTTP/1.1\r\n\r\n";
        QTest::newRow("verifier of 44")
            << "GET /oauth/google/callback?state={state}&code=x&verifier=" + QByteArray(44, 'v') + " HTTP/1.1\r\n\r\n";
        // %2B decodes to a plus, which makes 43 characters with the 42 before it. The length is
        // right, so the refusal must come from the alphabet. The slash row works the same way.
        QTest::newRow("verifier with plus") << "GET /oauth/google/callback?state={state}&code=x&verifier="
                + QByteArray(42, 'v') + "%2B HTTP/1.1\r\n\r\n";
        QTest::newRow("verifier with slash") << "GET /oauth/google/callback?state={state}&code=x&verifier="
                + QByteArray(42, 'v') + "/ HTTP/1.1\r\n\r\n";
        // An empty error does not count as a cancelled sign-in, and without a code there is
        // nothing else to accept.
        QTest::newRow("empty error") << QByteArray("GET /oauth/google/callback?state={state}&error= HTTP/1.1\r\n\r\n");
        // The blank line completes the request at once, with an empty request line.
        QTest::newRow("not HTTP") << QByteArray("\r\n\r\n");
    }

    // A refused request gets the fixed 400 reply and leaves the flow running.
    void refused()
    {
        QFETCH(QByteArray, request);
        GoogleLogin login;
        Recorder recorder(login);
        login.start();
        recorder.take();
        // The state is put in after start(), as each flow makes its own.
        request.replace("{state}", recorder.state.toLatin1()).replace("{verifier}", goodVerifier.toLatin1());

        QCOMPARE(exchange(recorder.port, request), badReply);
        QCOMPARE(recorder.take(), QStringList());
        QVERIFY(login.active());

        // A good callback still works afterwards, so a refusal does not use up the state or stop
        // the listener.
        QCOMPARE(exchange(recorder.port, callback(goodQuery(recorder.state))), okReply);
        QCOMPARE(recorder.take(), (QStringList{QStringLiteral("idle"),
                                               QStringLiteral("credentials 4/0Aa-code ") + goodVerifier}));
    }

    void requestInPieces()
    {
        GoogleLogin login;
        Recorder recorder(login);
        login.start();
        recorder.take();
        const QByteArray request = callback(goodQuery(recorder.state));
        // Start of the final four bytes, CR LF CR LF. For a request of 200 bytes this is 196: the
        // loop sends bytes 0 to 9 and 10 to 197, and the last write sends the remaining CR LF.
        const qsizetype end = request.size() - 4;

        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, recorder.port);
        QVERIFY(socket.waitForConnected(5000));
        QSignalSpy closed(&socket, &QTcpSocket::disconnected);
        for (const QByteArray& piece : {request.left(10), request.mid(10, end - 10 + 2)}) {
            socket.write(piece);
            QTest::qWait(100);
            // Everything but the final line end has arrived by the second round, and there must be
            // no answer yet. The server has to wait for the whole blank line.
            QCOMPARE(socket.bytesAvailable(), 0);
            QVERIFY(closed.isEmpty());
            QVERIFY(login.active());
        }
        socket.write(request.mid(end + 2));
        QVERIFY(closed.wait(5000));
        QCOMPARE(socket.readAll(), okReply);
        // Entry 0 is idle, so entry 1 is the result.
        QCOMPARE(recorder.take().value(1), QStringLiteral("credentials 4/0Aa-code ") + goodVerifier);
    }

    // The first accepted request ends the flow for every open connection.
    void secondCallbackAfterSuccess()
    {
        GoogleLogin login;
        Recorder recorder(login);
        login.start();
        recorder.take();
        const QByteArray request = callback(goodQuery(recorder.state));

        QTcpSocket late;
        late.connectToHost(QHostAddress::LocalHost, recorder.port);
        QVERIFY(late.waitForConnected(5000));
        // Opened and partly sent while the flow still runs, with a pause so that the server has
        // taken the connection in before the flow ends.
        late.write(request.left(20));
        QTest::qWait(50);

        QCOMPARE(exchange(recorder.port, request), okReply);
        QCOMPARE(recorder.take().size(), 2);
        QSignalSpy closed(&late, &QTcpSocket::disconnected);
        // The rest completes a request that was valid a moment ago. It must get the 400 reply and
        // emit nothing, so the credentials are delivered once.
        late.write(request.mid(20));
        QVERIFY(closed.wait(5000));
        QCOMPARE(late.readAll(), badReply);
        QCOMPARE(recorder.take(), QStringList());
    }

    void requestSize_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("answered");
        // The limit itself is still answered, and one byte more is not.
        QTest::newRow("16384") << 16384 << true;
        QTest::newRow("16385") << 16385 << false;
        QTest::newRow("100000") << 100000 << false;
    }

    // Bytes beyond 16384 without an answer drop the connection silently.
    void requestSize()
    {
        QFETCH(int, size);
        QFETCH(bool, answered);
        GoogleLogin login;
        Recorder recorder(login);
        login.start();
        recorder.take();
        QByteArray request = callback(goodQuery(recorder.state));
        // "X-Pad: " and its line end take 9 bytes. With a request of 180 bytes and a size of
        // 16384, 16195 p's are needed: 180 + 9 + 16195 = 16384.
        const QByteArray padding = "X-Pad: " + QByteArray(size - request.size() - 9, 'p') + "\r\n";
        // Two bytes before the end is just ahead of the blank line, so the padding becomes one
        // more header and the request stays well formed.
        request.insert(request.size() - 2, padding);
        QCOMPARE(request.size(), size);

        QCOMPARE(exchange(recorder.port, request), answered ? okReply : QByteArray());
        // An oversized request closes its own connection but leaves the flow running.
        QCOMPARE(login.active(), !answered);
        if (!answered)
            QCOMPARE(recorder.take(), QStringList());
    }

    void silentConnectionClosedAfterFiveSeconds()
    {
        GoogleLogin login;
        Recorder recorder(login);
        login.start();
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, recorder.port);
        QVERIFY(socket.waitForConnected(5000));
        QElapsedTimer timer;
        timer.start();
        // An unfinished request is treated like no request: sending some bytes does not earn an
        // answer.
        socket.write("GET /oauth/google/callback");
        QSignalSpy closed(&socket, &QTcpSocket::disconnected);
        QVERIFY(closed.wait(8000));
        // The clock starts after the connection is made, so the bound stays half a second below
        // the limit.
        QVERIFY2(timer.elapsed() >= 4500, qPrintable(QString::number(timer.elapsed())));
        QCOMPARE(socket.readAll(), QByteArray());
        QVERIFY(login.active());
    }

    void timeOut()
    {
        GoogleLogin login;
        QCOMPARE(GoogleLogin::flowTimeoutMs, 300000);
        Recorder recorder(login);
        // Set before start(), so that the flow begins with the short limit in place of the five
        // minutes checked above.
        login.setFlowTimeout(200);
        login.start();
        recorder.take();
        QTRY_COMPARE_WITH_TIMEOUT(recorder.log.size(), 2, 5000);
        QCOMPARE(recorder.take(), (QStringList{QStringLiteral("idle"),
                                               QStringLiteral("failed Google sign-in timed out. Please try again.")}));
        QVERIFY(!login.active());
        QCOMPARE(exchange(recorder.port, callback(goodQuery(recorder.state))), QByteArray("not connected"));
        // Longer than the 200 ms limit, so a timer that kept repeating would show up as a second
        // failure.
        QTest::qWait(300);
        QCOMPARE(recorder.take(), QStringList());
    }

    // Going away with the window ends the flow silently and closes the
    // connections it accepted.
    void destroyedWhileActiveEmitsNothing()
    {
        auto login = std::make_unique<GoogleLogin>();
        Recorder recorder(*login);
        login->start();
        recorder.take();
        QTcpSocket browser;
        browser.connectToHost(QHostAddress::LocalHost, recorder.port);
        QVERIFY(browser.waitForConnected(5000));
        browser.write("GET /oauth/google/callback?state=");
        QTest::qWait(100);
        // Set up before the login is destroyed, so that the close cannot be missed.
        QSignalSpy closed(&browser, &QTcpSocket::disconnected);

        // The Recorder is still alive here, so a signal from the destructor would be seen in its
        // log.
        login.reset();
        QCOMPARE(recorder.take(), QStringList());
        QVERIFY(closed.wait(2000));
        QCOMPARE(browser.readAll(), QByteArray());
    }

    // With no file descriptor left the server cannot listen.
    void listenFailure()
    {
        GoogleLogin login;
        Recorder recorder(login);
        rlimit saved{};
        QCOMPARE(getrlimit(RLIMIT_NOFILE, &saved), 0);
        int lowestFree = 0;
        // fcntl fails on a number that is not open, so the loop stops at the lowest free
        // descriptor, which is the one the system would hand out next.
        while (fcntl(lowestFree, F_GETFD) != -1)
            ++lowestFree;
        rlimit tight = saved;
        // The limit is one above the highest number allowed. With 0 to 8 open, lowestFree is 9,
        // and a limit of 9 refuses the next descriptor while those already open keep working.
        tight.rlim_cur = rlim_t(lowestFree);
        QCOMPARE(setrlimit(RLIMIT_NOFILE, &tight), 0);
        login.start();
        // Restored before the results are checked, since a failing check would return with the
        // limit still in force. The hard limit was never lowered, so raising the soft one again is
        // allowed.
        QCOMPARE(setrlimit(RLIMIT_NOFILE, &saved), 0);
        // failed comes alone: the flow never became active, so there is no idle to report.
        QCOMPARE(recorder.take(), QStringList{QStringLiteral("failed Could not start Google sign-in. Please retry.")});
        QVERIFY(!login.active());
    }
};

QTEST_GUILESS_MAIN(GoogleLoginTest)
#include "googlelogin_test.moc"
