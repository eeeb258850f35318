#pragma once

#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>
#include <QUdpSocket>

// A name server on 127.0.0.1:53 (inside a private network, see
// PrivateNetwork) that holds the address queries for a name until the test
// answers them: a lookup still under way at a moment the test chooses.
// Queries for other record types get an empty answer at once, and so do the
// queries still held when it ends. Pointing the resolver at it is the
// caller's part.
class FakeNameServer : public QObject
{
public:
    FakeNameServer();
    ~FakeNameServer() override;

    bool listening() const;
    // The address queries for name that wait for an answer.
    int heldCount(const QString& name) const;
    // Answers the held queries for name, and those to come, with an IPv4 address.
    void answer(const QString& name, const QHostAddress& address);

private:
    struct Query
    {
        QByteArray datagram;
        QHostAddress sender;
        quint16 port = 0;
        QString name;
        quint16 type = 0;
        qsizetype questionEnd = 0;
    };

    void readQueries();
    void reply(const Query& query, const QHostAddress& address);

    QUdpSocket socket;
    QList<Query> held;
    QHash<QString, QHostAddress> answers;
};
