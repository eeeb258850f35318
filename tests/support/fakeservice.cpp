/*
 * Plays an HTTP/1.1 server on loopback for tests and answers from scripted routes. Bytes collect
 * per socket until takeRequest can cut out a whole request; readFrom then logs it, picks a reply
 * through replyFor, announces the request and hands the reply to deliver, which sends it, delays
 * it or parks the socket. This runs off socket signals and timers, so a test must let the event
 * loop turn before anything is answered. Replies are plain values that the static makers build and
 * the modifiers copy.
 */
#include "fakeservice.h"

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <QUrlQuery>

namespace {

constexpr quint16 ReservedPort = 3000; // the desktop program's production stand-in

// An unlisted status still gets a complete status line, with a filler word after the number.
QByteArray reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

} // namespace

// ---- FakeRequest -------------------------------------------------------------

QString FakeRequest::path() const
{
    const qsizetype mark = target.indexOf(QLatin1Char('?'));
    return mark < 0 ? target : target.left(mark);
}

QString FakeRequest::query() const
{
    const qsizetype mark = target.indexOf(QLatin1Char('?'));
    return mark < 0 ? QString() : target.mid(mark + 1);
}

// takeRequest stored the names in lower case, so lowering the wanted one is enough for a
// case-insensitive match. A missing header and one with an empty value both give an empty result;
// hasHeader tells them apart.
QByteArray FakeRequest::header(const QByteArray &name) const
{
    const QByteArray wanted = name.toLower();
    for (const auto &[key, value] : headers) {
        if (key == wanted)
            return value;
    }
    return QByteArray();
}

bool FakeRequest::hasHeader(const QByteArray &name) const
{
    const QByteArray wanted = name.toLower();
    for (const auto &entry : headers) {
        if (entry.first == wanted)
            return true;
    }
    return false;
}

// A body that is not valid JSON, or holds an array, gives an empty object instead of an error.
QJsonObject FakeRequest::json() const
{
    return QJsonDocument::fromJson(body).object();
}

QByteArray FakeRequest::bearer() const
{
    const QByteArray value = header("authorization");
    // The scheme must match in exact case; 7 is the length of "Bearer " with its space, so "Bearer
    // abc" gives "abc".
    return value.startsWith("Bearer ") ? value.mid(7) : QByteArray();
}

// ---- FakeReply ---------------------------------------------------------------

FakeReply FakeReply::json(int status, const QJsonObject &object)
{
    return raw(status, QJsonDocument(object).toJson(QJsonDocument::Compact));
}

FakeReply FakeReply::json(int status, const QJsonArray &array)
{
    return raw(status, QJsonDocument(array).toJson(QJsonDocument::Compact));
}

FakeReply FakeReply::raw(int status, const QByteArray &body, const QByteArray &contentType)
{
    FakeReply reply;
    reply.status = status;
    reply.body = body;
    // empty() passes no type, so its reply goes out without a Content-Type line.
    if (!contentType.isEmpty())
        reply.headers.append({QByteArrayLiteral("Content-Type"), contentType});
    return reply;
}

FakeReply FakeReply::text(int status, const QByteArray &text)
{
    return raw(status, text, QByteArrayLiteral("text/plain"));
}

FakeReply FakeReply::empty(int status)
{
    return raw(status, QByteArray(), QByteArray());
}

FakeReply FakeReply::redirect(const QString &location, int status)
{
    return raw(status, QByteArrayLiteral("{}")).withHeader("Location", location.toUtf8());
}

FakeReply FakeReply::error(int status, const QString &code)
{
    return json(status, QJsonObject{{QStringLiteral("error"), QJsonObject{{QStringLiteral("code"), code}}}});
}

FakeReply FakeReply::stall()
{
    FakeReply reply;
    reply.kind = Kind::Stall;
    return reply;
}

FakeReply FakeReply::drop()
{
    FakeReply reply;
    reply.kind = Kind::Drop;
    return reply;
}

// Changes a copy, so a shared reply stays as it was and calls can be chained.
FakeReply FakeReply::after(int milliseconds) const
{
    FakeReply copy = *this;
    copy.delayMs = milliseconds;
    return copy;
}

FakeReply FakeReply::withHeader(const QByteArray &name, const QByteArray &value) const
{
    FakeReply copy = *this;
    copy.headers.append({name, value});
    return copy;
}

// ---- FakeService -------------------------------------------------------------

FakeService::FakeService(QObject *parent)
    : QObject(parent)
    , server(new QTcpServer(this))
{
    clock.start();
    connect(server, &QTcpServer::newConnection, this, &FakeService::accept);
    // Port 0 lets the system pick a free port. If it picks the reserved one, the server closes and
    // tries again; after five tries without success it is left closed and listening() is false.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (!server->listen(QHostAddress::LocalHost, 0))
            continue;
        if (server->serverPort() != ReservedPort)
            break;
        server->close();
    }
}

FakeService::~FakeService()
{
    // The sockets belong to the server, a child object that is destroyed only after this class's
    // members are gone. Without the disconnect, a socket closing at that point would run the
    // lambda from accept() on a destroyed buffers hash.
    for (QTcpSocket *socket : buffers.keys())
        socket->disconnect(this);
}

bool FakeService::listening() const
{
    return server->isListening();
}

quint16 FakeService::port() const
{
    return server->serverPort();
}

QUrl FakeService::url() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port()));
}

// Finds the route with exactly this method and path or adds it, so queued replies and a handler
// for the same pair share one entry. The reference points into the list and holds only until
// routes changes again.
FakeService::Route &FakeService::route(const QByteArray &method, const QString &path)
{
    for (Route &existing : routes) {
        if (existing.method == method && existing.path == path)
            return existing;
    }
    routes.append(Route{method, path, {}, {}});
    return routes.last();
}

void FakeService::enqueue(const QByteArray &method, const QString &path, const FakeReply &reply)
{
    route(method, path).queued.append(reply);
}

void FakeService::always(const QByteArray &method, const QString &path, const FakeReply &reply)
{
    // Fills the same slot as handle(), so the later of the two calls for a route wins.
    route(method, path).handler = [reply](const FakeRequest &) { return reply; };
}

void FakeService::handle(const QByteArray &method, const QString &path, Handler handler)
{
    route(method, path).handler = std::move(handler);
}

void FakeService::servePages(const QString &path, const QJsonArray &items)
{
    // The items are captured by value, so later changes to the caller's array do not show in the
    // pages.
    handle("GET", path, [items](const FakeRequest &request) {
        const QUrlQuery query(request.query());
        // A missing or unreadable page converts to 0 and is raised to 1.
        const int page = qMax(1, query.queryItemValue(QStringLiteral("page")).toInt());
        const int limit = query.hasQueryItem(QStringLiteral("limit"))
                              ? qMax(0, query.queryItemValue(QStringLiteral("limit")).toInt())
                              : 20;
        QJsonArray slice;
        // With 45 items, page 3 and limit 20, i starts at 40 and the slice gets the last 5; page 4
        // starts at 60 and stays empty. The product is computed in qsizetype so that it is not cut
        // to int.
        for (qsizetype i = qsizetype(page - 1) * limit; i < items.size() && slice.size() < limit; ++i)
            slice.append(items[i]);
        return FakeReply::json(200, QJsonObject{{QStringLiteral("data"), slice}});
    });
}

void FakeService::clearRoutes()
{
    routes.clear();
}

bool FakeService::matches(const Route &route, const FakeRequest &request)
{
    if (route.method != request.method)
        return false;
    // Tested before the "*" rule, so a path holding both characters is compared literally with the
    // whole target.
    if (route.path.contains(QLatin1Char('?')))
        return route.path == request.target;
    if (route.path.endsWith(QLatin1Char('*')))
        return request.path().startsWith(route.path.chopped(1));
    return route.path == request.path();
}

FakeReply FakeService::replyFor(const FakeRequest &request)
{
    // The most specific matching route wins: exact target, then path, then
    // prefix; queued replies come before standing handlers.
    auto specificity = [](const Route &route) {
        if (route.path.contains(QLatin1Char('?')))
            return 3;
        return route.path.endsWith(QLatin1Char('*')) ? 1 : 2;
    };
    Route *queued = nullptr;
    Route *handled = nullptr;
    for (Route &candidate : routes) {
        if (!matches(candidate, request))
            continue;
        // Queued and standing candidates are ranked apart, so a reply queued on a prefix route
        // beats a handler on the exact path. The strict comparison lets the route added first win
        // a tie.
        if (!candidate.queued.isEmpty() && (!queued || specificity(candidate) > specificity(*queued)))
            queued = &candidate;
        if (candidate.handler && (!handled || specificity(candidate) > specificity(*handled)))
            handled = &candidate;
    }
    if (queued)
        return queued->queued.takeFirst();
    if (handled)
        return handled->handler(request);
    return FakeReply::error(404, QStringLiteral("NOT_FOUND"));
}

void FakeService::accept()
{
    // One newConnection signal may stand for several waiting sockets, so the queue is drained.
    while (QTcpSocket *socket = server->nextPendingConnection()) {
        ++connections;
        buffers.insert(socket, QByteArray());
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readFrom(socket); });
        // Removing the buffer also tells readFrom that the socket is gone. The deletion is
        // deferred because the socket is still emitting this signal.
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            buffers.remove(socket);
            socket->deleteLater();
        });
    }
}

// Cuts one complete request off the front of the buffer. If the head or the body has not fully
// arrived, it returns nothing and leaves the buffer as it is, so the next readyRead can try again
// with more bytes.
std::optional<FakeRequest> FakeService::takeRequest(QByteArray &buffer)
{
    const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return std::nullopt;
    // Splitting at the line feed leaves a carriage return on each line, which the trimming below
    // removes.
    const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    FakeRequest request;
    request.method = requestLine.value(0);
    request.target = QString::fromUtf8(requestLine.value(1));
    qsizetype contentLength = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon < 0)
            continue;
        const QByteArray name = lines[i].left(colon).trimmed().toLower();
        const QByteArray value = lines[i].mid(colon + 1).trimmed();
        request.headers.append({name, value});
        if (name == "content-length")
            contentLength = value.toLongLong();
    }
    // The 4 is the blank line's "\r\n\r\n". With headEnd 40 and a length of 5, the request takes
    // 49 bytes; without a Content-Length header the body counts as empty.
    const qsizetype total = headEnd + 4 + contentLength;
    if (buffer.size() < total)
        return std::nullopt;
    request.body = buffer.mid(headEnd + 4, contentLength);
    request.arrivedMs = clock.elapsed();
    buffer.remove(0, total);
    return request;
}

void FakeService::readFrom(QTcpSocket *socket)
{
    QByteArray &buffer = buffers[socket];
    buffer += socket->readAll();
    while (std::optional<FakeRequest> request = takeRequest(buffer)) {
        log.append(*request);
        // The request is already logged, so a handler can find it there. The reply is settled
        // before the signal, so a slot that changes the routes affects later requests, not this
        // one.
        const FakeReply reply = replyFor(*request);
        emit requestArrived(*request);
        deliver(socket, reply, *request);
        // A dropped connection emits disconnected during deliver, which removes the entry that
        // buffer refers to. Going round the loop again would then read a dead reference.
        if (!buffers.contains(socket))
            return;
    }
}

void FakeService::deliver(QTcpSocket *socket, const FakeReply &reply, const FakeRequest &request)
{
    // Checked before the delay, so a stalled reply ignores after().
    if (reply.kind == FakeReply::Kind::Stall) {
        stalled.append(Stalled{socket, request.path()});
        return;
    }
    if (reply.delayMs > 0) {
        FakeReply now = reply;
        now.delayMs = 0;
        // The client may hang up and the socket be deleted before the timer fires; the guarded
        // pointer is then null and nothing is written.
        QPointer<QTcpSocket> guarded(socket);
        QTimer::singleShot(reply.delayMs, this, [guarded, now] {
            if (guarded)
                write(guarded, now);
        });
        return;
    }
    write(socket, reply);
}

void FakeService::write(QTcpSocket *socket, const FakeReply &reply)
{
    if (reply.kind == FakeReply::Kind::Drop) {
        // Closes at once and discards unsent data, so the client sees the connection end without a
        // status line.
        socket->abort();
        return;
    }
    QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reason(reply.status) + "\r\n";
    for (const auto &[name, value] : reply.headers)
        out += name + ": " + value + "\r\n";
    out += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
    // One request per connection keeps every exchange independent.
    out += "Connection: close\r\n\r\n" + reply.body;
    socket->write(out);
    // Closes only after the bytes queued by write() have gone out.
    socket->disconnectFromHost();
}

bool FakeService::answerStalled(const QString &path, const FakeReply &reply)
{
    for (qsizetype i = 0; i < stalled.size(); ++i) {
        if (stalled[i].path != path)
            continue;
        // The entry is taken off the list even if its client has already gone; in that case
        // nothing is sent and the result is false.
        const QPointer<QTcpSocket> socket = stalled.takeAt(i).socket;
        if (!socket || socket->state() != QAbstractSocket::ConnectedState)
            return false;
        write(socket, reply);
        return true;
    }
    return false;
}

// Entries stay listed after their client hangs up, so the connection state decides what counts.
int FakeService::stalledCount() const
{
    int open = 0;
    for (const Stalled &entry : stalled) {
        if (entry.socket && entry.socket->state() == QAbstractSocket::ConnectedState)
            ++open;
    }
    return open;
}

QList<FakeRequest> FakeService::requests(const QByteArray &method, const QString &path) const
{
    QList<FakeRequest> found;
    for (const FakeRequest &request : log) {
        // A path without a query finds requests with any query; a full target finds only that
        // exact one.
        if (request.method == method && (request.path() == path || request.target == path))
            found.append(request);
    }
    return found;
}

int FakeService::count(const QByteArray &method, const QString &path) const
{
    return int(requests(method, path).size());
}

// Counts the whole log, including requests that came before the call but not those removed by
// clearLog.
bool FakeService::waitForRequests(int n, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    // qWait processes events while it waits; a plain sleep would keep the sockets from being read.
    while (log.size() < n && !deadline.hasExpired())
        QTest::qWait(10);
    return log.size() >= n;
}
