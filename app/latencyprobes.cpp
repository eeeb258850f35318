#include "mainwindow.h"

#include "models.h"
#include "serverlist.h"
#include "tooltiptext.h"

#include <QElapsedTimer>
#include <QTcpSocket>
#include <QTimer>
#include <QTreeWidgetItemIterator>
#include <QUrl>

#include <algorithm>
#include <memory>

namespace {

constexpr int parallelProbes = 4;
constexpr int probeTimeoutMs = 2500;
constexpr int notMeasured = -2;
constexpr int probeFailed = -1;

QString latencyLine(int value)
{
    if (value >= 0)
        return QStringLiteral("TCP latency: %1 ms · measured using the current network route").arg(value);
    if (value == probeFailed)
        return QStringLiteral("Latency probe timed out or was refused; this does not verify VPN authentication");
    return QStringLiteral("Measuring TCP latency…");
}

} // namespace

// The latency timer calls this too: it does not cut short a round of the
// same catalogue, or a large catalogue would never be measured to its end.
void MainWindow::measureServerLatencies()
{
    if (latencyRoundRunning() && latencyRoundGeneration == serverGeneration)
        return;
    delete probeParent;
    probeParent = new QObject(this);
    probeQueue.clear();
    probesInFlight = 0;
    latencyMs.clear();
    latencyRoundGeneration = serverGeneration;
    for (const QJsonValue& server : std::as_const(servers))
        probeQueue.enqueue(server.toObject());
    updateLatencyRows();
    startLatencyProbes();
}

bool MainWindow::latencyRoundRunning() const
{
    return probeParent && (!probeQueue.isEmpty() || probesInFlight > 0);
}

void MainWindow::startLatencyProbes()
{
    if (!session.active() || !probeParent)
        return;
    while (probesInFlight < parallelProbes && !probeQueue.isEmpty()) {
        const QJsonObject server = probeQueue.dequeue();
        const QString id = Models::id(server.value(QLatin1String("id")));
        const QUrl target(QStringLiteral("tcp://") + server.value(QLatin1String("endpoint")).toString());
        const QString host = target.host(QUrl::FullyDecoded);
        const int port = target.port(-1);
        if (host.isEmpty() || port <= 0) {
            latencyMs.insert(id, probeFailed);
            continue;
        }
        ++probesInFlight;
        auto* socket = new QTcpSocket(probeParent);
        auto* limit = new QTimer(socket);
        limit->setSingleShot(true);
        auto clock = std::make_shared<QElapsedTimer>();
        clock->start();
        connect(socket, &QTcpSocket::connected, this, [this, socket, id, clock] {
            reportLatencyProbe(socket, id, int(std::max<qint64>(1, clock->elapsed())));
        });
        connect(socket, &QTcpSocket::errorOccurred, this,
                [this, socket, id] { reportLatencyProbe(socket, id, probeFailed); });
        connect(limit, &QTimer::timeout, this, [this, socket, id] { reportLatencyProbe(socket, id, probeFailed); });
        limit->start(probeTimeoutMs);
        socket->connectToHost(host, quint16(port), QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
    }
    updateLatencyRows();
}

// Only a probe of the current round reports, and only once: a socket can
// fail and then time out, and a round's sockets may signal while it ends.
void MainWindow::reportLatencyProbe(QObject* socket, const QString& id, int result)
{
    if (!probeParent || socket->parent() != probeParent || socket->property("finishedProbe").toBool())
        return;
    socket->setProperty("finishedProbe", true);
    latencyMs.insert(id, result);
    --probesInFlight;
    static_cast<QTcpSocket*>(socket)->abort();
    socket->deleteLater();
    updateLatencyRows();
    QTimer::singleShot(0, this, [this] { startLatencyProbes(); });
}

void MainWindow::updateLatencyRows()
{
    if (!serverTree)
        return;
    for (QTreeWidgetItemIterator it(serverTree); *it; ++it) {
        QTreeWidgetItem* row = *it;
        if (row->data(0, RowKindRole).toInt() != 2)
            continue;
        const int value = latencyMs.value(row->data(0, ServerIdRole).toString(), notMeasured);
        row->setData(0, LatencyRole, value);
        row->setToolTip(0, toolTipText(row->data(0, EndpointRole).toString() + QLatin1Char('\n') + latencyLine(value)));
    }
}
