#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

class QTcpServer;
class QTcpSocket;

// One request as the fake service received it.
struct FakeRequest
{
    QByteArray method;
    QString target;                            // path and query as sent
    QList<QPair<QByteArray, QByteArray>> headers; // names lower-cased, in order
    QByteArray body;
    qint64 arrivedMs = 0;                      // since the service started

    QString path() const;                      // target without the query
    QString query() const;                     // text after "?", or empty
    QByteArray header(const QByteArray &name) const; // first value, case-insensitive name
    bool hasHeader(const QByteArray &name) const;
    QJsonObject json() const;                  // body parsed as an object
    QByteArray bearer() const;                 // token of "Authorization: Bearer ..."
};

// One scripted answer. Build with the static makers.
struct FakeReply
{
    enum class Kind { Answer, Stall, Drop };

    Kind kind = Kind::Answer;
    int status = 200;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    int delayMs = 0;

    static FakeReply json(int status, const QJsonObject &object);
    static FakeReply json(int status, const QJsonArray &array);
    static FakeReply raw(int status, const QByteArray &body,
                         const QByteArray &contentType = QByteArrayLiteral("application/json"));
    static FakeReply text(int status, const QByteArray &text);
    static FakeReply empty(int status = 204);
    static FakeReply redirect(const QString &location, int status = 302);
    static FakeReply error(int status, const QString &code); // {"error":{"code":code}}
    static FakeReply stall(); // keeps the connection open, never answers (see answerStalled)
    static FakeReply drop();  // closes the connection without an answer

    FakeReply after(int milliseconds) const; // same answer, sent later
    FakeReply withHeader(const QByteArray &name, const QByteArray &value) const;
};

// A scripted stand-in for the REST service on 127.0.0.1 (never port 3000).
// Replies are looked up by method and path (the query is ignored unless a
// route names it): first the queued one-shot replies in order, then the
// standing handler; anything unscripted gets 404.
class FakeService : public QObject
{
    Q_OBJECT

public:
    using Handler = std::function<FakeReply(const FakeRequest &)>;

    explicit FakeService(QObject *parent = nullptr);
    ~FakeService() override;

    bool listening() const;
    quint16 port() const;
    QUrl url() const; // "http://127.0.0.1:<port>"

    // A route is a method and a path. A path ending in "*" matches every
    // path with that prefix; a path holding "?" matches only that exact
    // target.
    void enqueue(const QByteArray &method, const QString &path, const FakeReply &reply);
    void always(const QByteArray &method, const QString &path, const FakeReply &reply);
    void handle(const QByteArray &method, const QString &path, Handler handler);
    void clearRoutes();

    // Answers "GET <path>?page=N&limit=L" as the service pages a list: the
    // Nth slice of L items under "data" (20 without a limit), empty past the
    // end.
    void servePages(const QString &path, const QJsonArray &items);

    // Answers the oldest stalled request whose path matches; false if none.
    bool answerStalled(const QString &path, const FakeReply &reply);
    int stalledCount() const;

    const QList<FakeRequest> &requests() const { return log; }
    QList<FakeRequest> requests(const QByteArray &method, const QString &path) const;
    int count(const QByteArray &method, const QString &path) const;
    int connectionCount() const { return connections; }
    void clearLog() { log.clear(); }

    // Runs the event loop until n requests in all have arrived.
    bool waitForRequests(int n, int timeoutMs = 5000);

signals:
    void requestArrived(const FakeRequest &request);

private:
    struct Route
    {
        QByteArray method;
        QString path;
        QList<FakeReply> queued;
        Handler handler;
    };
    struct Stalled
    {
        QPointer<QTcpSocket> socket;
        QString path;
    };

    void accept();
    void readFrom(QTcpSocket *socket);
    std::optional<FakeRequest> takeRequest(QByteArray &buffer);
    FakeReply replyFor(const FakeRequest &request);
    Route &route(const QByteArray &method, const QString &path);
    static bool matches(const Route &route, const FakeRequest &request);
    void deliver(QTcpSocket *socket, const FakeReply &reply, const FakeRequest &request);
    static void write(QTcpSocket *socket, const FakeReply &reply);

    QTcpServer *server = nullptr;
    QElapsedTimer clock;
    QList<Route> routes;
    QList<FakeRequest> log;
    QHash<QTcpSocket *, QByteArray> buffers;
    QList<Stalled> stalled;
    int connections = 0;
};
