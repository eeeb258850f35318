/*
 * Speaks just enough DNS over UDP to let a test decide when an address lookup completes. Each
 * query is parsed as it arrives and either answered at once or kept in a held list until its name
 * gets an address. Replies are built from the stored datagram, so a held query needs nothing else
 * later. Reading runs from the socket's signal and needs a running event loop.
 */
#include "fakenameserver.h"

#include <QNetworkDatagram>

#include <algorithm>

namespace {

constexpr quint16 AddressRecord = 1;
constexpr qsizetype HeaderSize = 12;

void appendBigEndian16(QByteArray& bytes, quint16 value)
{
    bytes.append(char(value >> 8));
    bytes.append(char(value & 0xff));
}

quint16 readBigEndian16(const QByteArray& bytes, qsizetype at)
{
    // The casts to quint8 matter where char is signed: a byte such as 0x81 would otherwise spread
    // its sign into the high bits.
    return quint16(quint8(bytes.at(at)) << 8 | quint8(bytes.at(at + 1)));
}

} // namespace

FakeNameServer::FakeNameServer()
{
    // A failed bind is not reported here; listening() shows it.
    socket.bind(QHostAddress::LocalHost, 53);
    connect(&socket, &QUdpSocket::readyRead, this, &FakeNameServer::readQueries);
}

// A held query left unanswered keeps the lookup, and the end of the test
// program that waits for it, until the resolver's timeout.
FakeNameServer::~FakeNameServer()
{
    for (const Query& query : std::as_const(held))
        reply(query, QHostAddress());
}

bool FakeNameServer::listening() const
{
    return socket.state() == QAbstractSocket::BoundState;
}

int FakeNameServer::heldCount(const QString& name) const
{
    return int(std::count_if(held.cbegin(), held.cend(), [&name](const Query& query) { return query.name == name; }));
}

// The name must be in lower case, since readQueries lowers the queried names and the comparison is
// exact.
void FakeNameServer::answer(const QString& name, const QHostAddress& address)
{
    answers.insert(name, address);
    // Runs backwards because takeAt shifts the later entries down.
    for (qsizetype i = held.size() - 1; i >= 0; --i) {
        if (held.at(i).name == name)
            reply(held.takeAt(i), address);
    }
}

// One question per query, as the resolver sends them.
void FakeNameServer::readQueries()
{
    // Reads until nothing is pending, as readyRead is not emitted again while a datagram stays
    // unread.
    while (socket.hasPendingDatagrams()) {
        const QNetworkDatagram datagram = socket.receiveDatagram();
        Query query{datagram.data(), datagram.senderAddress(), quint16(datagram.senderPort()), {}, 0, HeaderSize};
        const QByteArray& bytes = query.datagram;
        QStringList labels;
        // Each label is a length byte and its characters, ended by a zero byte. For "example.com"
        // the offset goes 12, 20, 24, and the question ends at 29 with the type at 25.
        while (query.questionEnd < bytes.size() && bytes.at(query.questionEnd) != 0) {
            const int length = quint8(bytes.at(query.questionEnd));
            labels << QString::fromLatin1(bytes.mid(query.questionEnd + 1, length));
            query.questionEnd += 1 + length;
        }
        query.questionEnd += 1 + 4; // the root label, the type and the class
        // Drops a truncated datagram unanswered; reply() relies on this to read the header without
        // a check.
        if (bytes.size() < query.questionEnd)
            continue;
        query.name = labels.join(QLatin1Char('.')).toLower();
        query.type = readBigEndian16(bytes, query.questionEnd - 4);
        if (query.type != AddressRecord)
            reply(query, QHostAddress());
        else if (answers.contains(query.name))
            reply(query, answers.value(query.name));
        else
            held.append(query);
    }
}

// A null address gives an answer without records.
void FakeNameServer::reply(const Query& query, const QHostAddress& address)
{
    QByteArray bytes = query.datagram.left(2); // the query's id
    const bool recursionDesired = quint8(query.datagram.at(2)) & 0x01;
    bytes.append(char(0x80 | (recursionDesired ? 0x01 : 0x00))); // an answer
    bytes.append(char(0x80)); // recursion available, no error
    appendBigEndian16(bytes, 1);
    appendBigEndian16(bytes, address.isNull() ? 0 : 1);
    appendBigEndian16(bytes, 0);
    appendBigEndian16(bytes, 0);
    // Copies the question as sent, keeping its letter case, and leaves out any further records,
    // matching the zero counts above.
    bytes.append(query.datagram.mid(HeaderSize, query.questionEnd - HeaderSize));
    if (!address.isNull()) {
        // The top two bits mark a pointer, giving 0xc00c: the name at offset 12.
        appendBigEndian16(bytes, 0xc000 | HeaderSize); // the question's name
        appendBigEndian16(bytes, AddressRecord);
        appendBigEndian16(bytes, 1); // internet class
        appendBigEndian16(bytes, 0);
        appendBigEndian16(bytes, 60); // seconds to keep it
        appendBigEndian16(bytes, 4);
        // Sent high half first: 10, 0, 0, 1 becomes 0x0a00 and 0x0001.
        const quint32 value = address.toIPv4Address();
        appendBigEndian16(bytes, quint16(value >> 16));
        appendBigEndian16(bytes, quint16(value & 0xffff));
    }
    socket.writeDatagram(bytes, query.sender, query.port);
}
