#pragma once

#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QTimer>
#include <QUrl>

class QTcpSocket;

// The desktop side of a Google sign-in in the system browser: a one-shot
// HTTP server on 127.0.0.1 that takes the website's redirect with the code
// and verifier, checked against a fresh anti-forgery state.
class GoogleLogin : public QObject
{
    Q_OBJECT

public:
    static constexpr int flowTimeoutMs = 300000;

    explicit GoogleLogin(QObject* parent = nullptr);

    void start();
    void cancel();
    bool active() const;
    QUrl callbackUrl() const;

    // Lets tests shorten the flow time-out; takes effect at the next start.
    void setFlowTimeout(int milliseconds);

signals:
    void browserRequested(QUrl url);
    void credentialsReady(QString code, QString verifier);
    void failed(QString message);
    void activeChanged(bool active);

private:
    void acceptConnections();
    void handleRequest(QTcpSocket* socket, QByteArray& buffer);
    void timeOut();

    QTcpServer server;
    QTimer timer;
    QString state;
    int timeoutMs = flowTimeoutMs;
};
