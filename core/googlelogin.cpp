/*
 * Runs a browser sign-in by listening on a loopback port, asking for the browser to be opened with
 * that port and a random state, and waiting for the redirect. Bytes from a connection gather in
 * its own buffer until handleRequest has a whole head, which evaluate checks against the state. An
 * accepted callback ends the flow through cancel before its result is emitted, while a refused one
 * gets an error page and leaves the flow running. A listening server is what marks a flow as
 * active, and a timer limits how long it lasts.
 */
#include "googlelogin.h"

#include "secretbytes.h"
#include "urlquery.h"

#include <QHostAddress>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QUrlQuery>

#include <memory>

namespace {

const QString websiteStart = QStringLiteral("https://dwexvpn.com/api/auth/google");
const QString callbackPath = QStringLiteral("/oauth/google/callback");
constexpr qsizetype maxRequestBytes = 16384;
constexpr qsizetype maxCodeLength = 2048;
constexpr int connectionLifetimeMs = 5000;

const QByteArray acceptedPage = QByteArrayLiteral(
    "<!doctype html><meta charset=utf-8><title>Dwex VPN</title>"
    "<script>history.replaceState(null,'','/oauth/google/complete')</script>"
    "<p>Return to Dwex VPN to finish signing in. You can close this tab.</p>");
const QByteArray refusedBody = QByteArrayLiteral("Invalid sign-in callback.");

struct Callback
{
    bool accepted = false;
    bool carriesError = false;
    QString code;
    QString verifier;
};

// Judges one complete request head against the running flow's state; an
// empty state means no flow is active.
Callback evaluate(const QByteArray& head, const QString& expectedState)
{
    Callback result;
    const QByteArray requestLine = head.left(head.indexOf("\r\n"));
    const QList<QByteArray> parts = requestLine.split(' ');
    const QUrl target = parts.size() == 3 ? QUrl::fromEncoded(parts[1], QUrl::StrictMode) : QUrl();
    const QUrlQuery query(target);

    // The empty-state test has to stay: a request without a state parameter yields an empty value,
    // which would equal an empty expectedState. Repeated keys are refused because queryItemValue
    // returns just the first of them.
    const bool valid = !expectedState.isEmpty() && parts.size() == 3 && parts[0] == "GET"
        && target.isRelative() && target.host(QUrl::FullyDecoded).isEmpty()
        && target.path(QUrl::FullyDecoded) == callbackPath && !hasRepeatedKey(query, QUrl::PrettyDecoded)
        && query.queryItemValue(QStringLiteral("state"), QUrl::PrettyDecoded) == expectedState;
    if (!valid)
        return result;

    static const QRegularExpression verifierPattern(QRegularExpression::anchoredPattern(R"([A-Za-z0-9_-]{43})"));
    result.code = query.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded);
    result.verifier = query.queryItemValue(QStringLiteral("verifier"), QUrl::FullyDecoded);
    result.carriesError = !query.queryItemValue(QStringLiteral("error"), QUrl::PrettyDecoded).isEmpty();
    // A callback with an error needs no code or verifier. It still counts as accepted, so it ends
    // the flow, and handleRequest then reports it as a failure.
    result.accepted = result.carriesError
        || (!result.code.isEmpty() && result.code.size() <= maxCodeLength
            && verifierPattern.match(result.verifier).hasMatch());
    return result;
}

QByteArray reply(bool accepted)
{
    const QByteArray& body = accepted ? acceptedPage : refusedBody;
    return QByteArrayLiteral("HTTP/1.1 ") + (accepted ? "200 OK" : "400 Bad Request")
        + "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
          "Referrer-Policy: no-referrer\r\nConnection: close\r\nContent-Length: "
        + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

} // namespace

GoogleLogin::GoogleLogin(QObject* parent)
    : QObject(parent)
{
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, this, &GoogleLogin::timeOut);
    connect(&server, &QTcpServer::newConnection, this, &GoogleLogin::acceptConnections);
}

void GoogleLogin::start()
{
    // Ends a running flow first, since a server that is already listening cannot listen again and
    // the old state must stop being valid.
    cancel();
    // Port 0 lets the system pick a free port, which goes into the URL below.
    if (!server.listen(QHostAddress::LocalHost, 0)) {
        emit failed(QStringLiteral("Could not start Google sign-in. Please retry."));
        return;
    }
    state = newRandomToken();
    timer.start(timeoutMs);
    emit activeChanged(true);

    QUrl url(websiteStart);
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("desktopPort"), QString::number(server.serverPort()));
    query.addQueryItem(QStringLiteral("desktopState"), state);
    url.setQuery(query);
    emit browserRequested(url);
}

void GoogleLogin::cancel()
{
    // Read before close() so that activeChanged(false) is emitted just when a flow was running;
    // repeated calls stay silent.
    const bool wasListening = server.isListening();
    timer.stop();
    server.close();
    state.clear();
    if (wasListening)
        emit activeChanged(false);
}

bool GoogleLogin::active() const
{
    return server.isListening();
}

QUrl GoogleLogin::callbackUrl() const
{
    if (!active())
        return {};
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(server.serverPort()).arg(callbackPath));
}

void GoogleLogin::setFlowTimeout(int milliseconds)
{
    timeoutMs = milliseconds;
}

void GoogleLogin::timeOut()
{
    // The flow is over before the signal goes out, so a slot may call start() at once.
    cancel();
    emit failed(QStringLiteral("Google sign-in timed out. Please try again."));
}

void GoogleLogin::acceptConnections()
{
    while (QTcpSocket* socket = server.nextPendingConnection()) {
        // The lambda below shares ownership of the buffer, so a request that arrives in several
        // pieces is joined across readyRead signals.
        auto buffer = std::make_shared<QByteArray>();
        socket->setReadBufferSize(maxRequestBytes + 1);
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        // With the socket as context, the timer call is dropped if the socket is deleted earlier.
        QTimer::singleShot(connectionLifetimeMs, socket, [socket] { socket->disconnectFromHost(); });
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] { handleRequest(socket, *buffer); });
    }
}

void GoogleLogin::handleRequest(QTcpSocket* socket, QByteArray& buffer)
{
    // Never read more than one byte past the limit, so memory stays bounded.
    buffer += socket->read(maxRequestBytes + 1 - buffer.size());
    // The size can reach 16385 at most, and that one extra byte is what shows that the limit was
    // passed.
    if (buffer.size() > maxRequestBytes) {
        disconnect(socket, &QTcpSocket::readyRead, this, nullptr);
        socket->disconnectFromHost();
        return;
    }
    const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return;

    // One request per connection: later bytes on this socket are ignored.
    disconnect(socket, &QTcpSocket::readyRead, this, nullptr);
    // The two extra bytes keep the line break after the last header line. For "GET /x HTTP/1.1"
    // followed by a blank line, headEnd is 15 and 17 bytes are passed, so evaluate still finds the
    // end of the request line.
    const Callback callback = evaluate(buffer.left(headEnd + 2), active() ? state : QString());
    socket->write(reply(callback.accepted));
    socket->disconnectFromHost();
    if (!callback.accepted)
        return;
    // Clears the state, so a second request with the same state is refused. Closing the server
    // does not close this accepted socket, and its reply still goes out.
    cancel();
    if (callback.carriesError)
        emit failed(QStringLiteral("Google sign-in was cancelled or could not be completed. Please try again."));
    else
        emit credentialsReady(callback.code, callback.verifier);
}
