#include "mainwindow.h"

#include "models.h"
#include "serverlist.h"
#include "serverrows.h"

#include <QElapsedTimer>
#include <QNetworkProxy>
#include <QTcpSocket>
#include <QTimer>
#include <QTreeWidgetItemIterator>
#include <QUrl>

#include <algorithm>
#include <memory>

namespace {

constexpr int parallelProbes = 4;
constexpr int probeTimeoutMs = 2500;

} // namespace

void MainWindow::measureServerLatencies()
{
    delete probeParent;
    probeParent = new QObject(this);
    probeQueue.clear();
    probesInFlight = 0;
    latencyMs.clear();
    for (const QJsonValue& server : servers.objects())
        probeQueue.enqueue(server.toObject());
    updateLatencyRows();
    startLatencyProbes();
}

// The latency timer starts no round while this one has work: a large
// catalogue takes longer than one period and would never be measured to its end.
bool MainWindow::latencyRoundRunning() const
{
    return probeParent && (!probeQueue.isEmpty() || probesInFlight > 0);
}

void MainWindow::startLatencyProbes()
{
    if (!session.active() || !probeParent)
        return;
    QStringList failedAtOnce;
    while (probesInFlight < parallelProbes && !probeQueue.isEmpty()) {
        const QJsonObject server = probeQueue.dequeue();
        const QString id = Models::id(server.value(QLatin1String("id")));
        const QUrl target(QStringLiteral("tcp://") + server.value(QLatin1String("endpoint")).toString());
        const QString host = target.host(QUrl::FullyDecoded);
        const int port = target.port(-1);
        if (host.isEmpty() || port <= 0) {
            latencyMs.insert(id, latencyProbeFailed);
            failedAtOnce.append(id);
            continue;
        }
        ++probesInFlight;
        auto* socket = new QTcpSocket(probeParent);
        // The direct route is what is measured; asking for a proxy would
        // also cost a system proxy look-up per probe.
        socket->setProxy(QNetworkProxy::NoProxy);
        auto* limit = new QTimer(socket);
        limit->setSingleShot(true);
        auto clock = std::make_shared<QElapsedTimer>();
        clock->start();
        connect(socket, &QTcpSocket::connected, this, [this, socket, id, clock] {
            reportLatencyProbe(socket, id, int(std::max<qint64>(1, clock->elapsed())));
        });
        connect(socket, &QTcpSocket::errorOccurred, this,
                [this, socket, id] { reportLatencyProbe(socket, id, latencyProbeFailed); });
        connect(limit, &QTimer::timeout, this, [this, socket, id] { reportLatencyProbe(socket, id, latencyProbeFailed); });
        limit->start(probeTimeoutMs);
        socket->connectToHost(host, quint16(port), QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
    }
    for (const QString& id : std::as_const(failedAtOnce))
        showLatencyRows(id);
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
    showLatencyRows(id);
    QTimer::singleShot(0, this, [this] { startLatencyProbes(); });
}

void MainWindow::updateLatencyRows()
{
    if (!serverTree)
        return;
    ServerTree::LayoutBatch batch(serverTree);
    for (QTreeWidgetItemIterator it(serverTree); *it; ++it) {
        QTreeWidgetItem* row = *it;
        if (row->data(0, RowKindRole).toInt() == 2)
            showLatency(row, latencyMs.value(row->data(0, ServerIdRole).toString(), latencyNotMeasured));
    }
}

// One result changes the rows of its own server only.
void MainWindow::showLatencyRows(const QString& id)
{
    if (!serverTree)
        return;
    const int value = latencyMs.value(id, latencyNotMeasured);
    for (QTreeWidgetItem* row : serverTree->serverRows(id))
        showLatency(row, value);
}
