/*
 * Runs the main window's TCP latency probes against loopback listeners that accept, refuse or stay
 * silent, and checks the values, the row data and the tooltips. Most tests build a Rig, which
 * signs in a window and fills its server tree by hand, then call measureServerLatencies() and let
 * the event loop run until the results arrive. The window's inner state is read and changed
 * through its probe object. A latency of -2 stands for no result yet, -1 for failure, and 1 or
 * more for measured milliseconds.
 */
#include "serverlist.h"
#include "silentlistener.h"
#include "tooltipprobe.h"
#include "windowrig.h"

#include <QApplication>
#include <QSettings>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <memory>


namespace {

// An upper limit in milliseconds, not a delay: the waits end as soon as their condition holds. It
// leaves ample room above the 2.5 s a silent server takes to fail.
constexpr int patience = 20000;
const QString measuring = QStringLiteral("Measuring TCP latency…");
const QString failedLine =
    QStringLiteral("Latency probe timed out or was refused; this does not verify VPN authentication");

// A loopback listener that takes every connection and closes it.
struct Accepting
{
    QTcpServer server;
    Accepting()
    {
        // No port is given, so the system picks a free one and endpoint() reads it back.
        server.listen(QHostAddress::LocalHost);
        QObject::connect(&server, &QTcpServer::newConnection, [this] {
            // One signal may stand for several waiting connections, hence the loop. Deleting the
            // socket closes it, by which time the client has already connected.
            while (QTcpSocket* socket = server.nextPendingConnection())
                socket->deleteLater();
        });
    }
    QString endpoint() const { return QStringLiteral("127.0.0.1:%1").arg(server.serverPort()); }
};

// A loopback port with nothing listening: connections are refused.
QString refusingEndpoint()
{
    // Listening for a moment makes the system name a free port; once it is closed again, a
    // connection to that port finds no listener.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    const quint16 port = probe.serverPort();
    probe.close();
    return QStringLiteral("127.0.0.1:%1").arg(port);
}

QJsonObject server(const QString& id, const QString& endpoint)
{
    return {{QStringLiteral("id"), id}, {QStringLiteral("endpoint"), endpoint}};
}

// A signed-in window with a tree of one server row per catalogue server.
struct Rig
{
    // Must stay the first member: window and probe are plain pointers into objects that shell
    // owns, and members are initialised in the order they are declared.
    WindowRig shell;
    MainWindow* window = shell.window.get();
    MainWindowProbe* probe = shell.probe.get();

    Rig()
    {
        // Set before signing in, so that a catalogue request made by the sign-in stays unanswered
        // and cannot replace what setCatalogue() puts in.
        shell.service.always("GET", QStringLiteral("/servers"), FakeReply::stall());
        shell.signIn();
        // The probe hands out the window's own pointer by reference, so this gives the window a
        // tree when it has none. The window is its parent and deletes it.
        if (!probe->serverTree())
            probe->serverTree() = new ServerTree(window);
    }

    // The constructor does not check whether signing in worked, so each test that uses Rig asks
    // this first.
    bool signedIn() const { return probe->session().active(); }

    // Replaces the window's server list and its rows together, as the two must name the same ids.
    // It starts no round and leaves earlier results in latencyMs(); the new rows carry no latency
    // until the window writes one.
    void setCatalogue(const QJsonArray& catalogue)
    {
        probe->servers() = catalogue;
        ServerTree* tree = probe->serverTree();
        // Deletes the old rows, so a pointer obtained from row() before this call must not be used
        // after it.
        tree->clear();
        auto* country = new QTreeWidgetItem(tree, {QStringLiteral("Local")});
        // Kind 1 marks the country row and kind 2 the server rows below it.
        country->setData(0, RowKindRole, 1);
        for (const QJsonValue& value : catalogue) {
            const QJsonObject object = value.toObject();
            auto* row = new QTreeWidgetItem(country, {object.value(QLatin1String("endpoint")).toString()});
            row->setData(0, ServerIdRole, object.value(QLatin1String("id")).toString());
            row->setData(0, RowKindRole, 2);
            row->setData(0, EndpointRole, object.value(QLatin1String("endpoint")).toString());
        }
    }

    // Looks under the first country only, so setCatalogue() has to come first. Returns null for an
    // unknown id.
    QTreeWidgetItem* row(const QString& id) const
    {
        QTreeWidgetItem* country = probe->serverTree()->topLevelItem(0);
        for (int i = 0; i < country->childCount(); ++i) {
            if (country->child(i)->data(0, ServerIdRole).toString() == id)
                return country->child(i);
        }
        return nullptr;
    }

    // The default of -2 keeps a server without a result apart from one that failed with -1.
    int latency(const QString& id) const { return probe->latencyMs().value(id, -2); }
    // Both counts are needed: the queue runs empty while the last probes are still open.
    bool roundDone() const { return probe->probesInFlight() == 0 && probe->probesQueued() == 0; }
};

} // namespace

class LatencyProbesTest : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this before each test function, so no test starts with settings left by
    // another.
    void init() { QSettings().clear(); }

    void valuesAndTooltips();
    void atMostFourProbesAtATime();
    void aProbeReportsOnce();
    void aNewCatalogueEndsTheRunningRound();
    void timerDoesNotRestartARunningRound();
    void noProbesWhenSignedOut();
    void completedLoadMeasuresTheWholeCatalogue();
    void aResultChangesOnlyItsOwnRows();
};

// Follows one round over six servers, from the state right after the call to the final values.
// Three can be dialled and end in different ways; the other three fail before a socket is made.
void LatencyProbesTest::valuesAndTooltips()
{
    Rig rig;
    QVERIFY(rig.signedIn());
    Accepting accepting;
    SilentListener silent;
    const QString refusing = refusingEndpoint();
    rig.setCatalogue({server(QStringLiteral("up"), accepting.endpoint()),
                      server(QStringLiteral("refused"), refusing),
                      server(QStringLiteral("silent"), silent.endpoint()),
                      server(QStringLiteral("no port"), QStringLiteral("127.0.0.1")),
                      server(QStringLiteral("port 0"), QStringLiteral("127.0.0.1:0")),
                      server(QStringLiteral("udp"), QStringLiteral("udp://") + accepting.endpoint())});
    rig.window->measureServerLatencies();

    // Endpoints that cannot be dialled fail at once, with no socket; the rest wait.
    for (const char* id : {"no port", "port 0", "udp"}) {
        QCOMPARE(rig.latency(QLatin1String(id)), -1);
        QCOMPARE(rig.row(QLatin1String(id))->data(0, LatencyRole).toInt(), -1);
    }
    // Nothing has run the event loop since the call, so the three that can be dialled are still
    // open, whatever their outcome will be.
    QCOMPARE(rig.probe->probesInFlight(), 3);
    QCOMPARE(rig.row(QStringLiteral("silent"))->data(0, LatencyRole).toInt(), -2);
    QCOMPARE(shownText(rig.row(QStringLiteral("silent"))->toolTip(0)),
             silent.endpoint() + QLatin1Char('\n') + measuring);

    QTRY_VERIFY_WITH_TIMEOUT(rig.latency(QStringLiteral("up")) >= 1, patience);
    QTRY_COMPARE_WITH_TIMEOUT(rig.latency(QStringLiteral("refused")), -1, patience);
    // The two quick servers have reported and the silent one has not, so one server's result does
    // not wait for the others.
    QCOMPARE(rig.latency(QStringLiteral("silent")), -2);
    // The clock starts only after the other two have reported, when part of the silent server's
    // 2.5 s is already used. That is why the bound below is 1000 and not 2500.
    QElapsedTimer waited;
    waited.start();
    QTRY_COMPARE_WITH_TIMEOUT(rig.latency(QStringLiteral("silent")), -1, patience);
    QVERIFY(waited.elapsed() > 1000); // held on to its 2.5 s limit
    QTRY_VERIFY(rig.roundDone());

    const int up = rig.latency(QStringLiteral("up"));
    QCOMPARE(rig.row(QStringLiteral("up"))->data(0, LatencyRole).toInt(), up);
    QCOMPARE(shownText(rig.row(QStringLiteral("up"))->toolTip(0)),
             accepting.endpoint() + QStringLiteral("\nTCP latency: %1 ms · measured using the current network route").arg(up));
    // Every kind of failure ends with the same value and the same text, below the endpoint exactly
    // as the catalogue gave it.
    for (const char* id : {"refused", "silent", "no port", "port 0", "udp"}) {
        QTreeWidgetItem* row = rig.row(QLatin1String(id));
        QCOMPARE(row->data(0, LatencyRole).toInt(), -1);
        QCOMPARE(shownText(row->toolTip(0)), row->data(0, EndpointRole).toString() + QLatin1Char('\n') + failedLine);
    }
    QTRY_VERIFY(rig.probe->probeSockets().isEmpty()); // every socket went

    // Rows made again (as after a geolocation result) show what was measured.
    rig.setCatalogue(rig.probe->servers());
    // The rebuilt rows hold no latency. This call fills them by id from the stored results,
    // without another round.
    rig.window->updateLatencyRows();
    QCOMPARE(rig.row(QStringLiteral("up"))->data(0, LatencyRole).toInt(), up);
    QCOMPARE(rig.row(QStringLiteral("silent"))->data(0, LatencyRole).toInt(), -1);
}

void LatencyProbesTest::atMostFourProbesAtATime()
{
    Rig rig;
    QVERIFY(rig.signedIn());
    Accepting accepting;
    SilentListener silent;
    QJsonArray catalogue;
    // Servers 0, 3, 6 and 9 are silent and hold their places until the time limit, while the other
    // six finish quickly. Places are therefore freed and refilled at different moments, where a
    // miscount would show.
    for (int i = 0; i < 10; ++i)
        catalogue.append(server(QString::number(i), i % 3 == 0 ? silent.endpoint() : accepting.endpoint()));
    rig.setCatalogue(catalogue);

    int most = 0;
    QTimer sampler;
    // With an interval of 0 this runs on each turn of the event loop. It counts the real sockets
    // as well as the window's own counter, leaving out those marked finished, which may linger
    // until they are deleted.
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        int open = 0;
        for (QTcpSocket* socket : rig.probe->probeSockets())
            open += socket->property("finishedProbe").toBool() ? 0 : 1;
        most = std::max({most, open, rig.probe->probesInFlight()});
    });
    sampler.start(0);
    rig.window->measureServerLatencies();
    QCOMPARE(rig.probe->probesInFlight(), 4);
    QCOMPARE(rig.probe->probesQueued(), 6);
    QTRY_VERIFY_WITH_TIMEOUT(rig.roundDone(), patience);
    // Exactly four: a higher value would break the limit, and a lower one would mean that the
    // sampler missed the full load.
    QCOMPARE(most, 4);
    for (int i = 0; i < 10; ++i) {
        const int value = rig.latency(QString::number(i));
        if (i % 3 == 0)
            QCOMPARE(value, -1);
        else
            QVERIFY2(value >= 1, qPrintable(QString::number(value))); // never 0 ms
    }
}

void LatencyProbesTest::aProbeReportsOnce()
{
    Rig rig;
    QVERIFY(rig.signedIn());
    Accepting accepting;
    SilentListener silent;
    rig.setCatalogue({server(QStringLiteral("up"), accepting.endpoint()),
                      server(QStringLiteral("silent"), silent.endpoint())});
    rig.window->measureServerLatencies();
    QCOMPARE(rig.probe->probeSockets().size(), 2);
    // A late failure after the success (as an error followed by the time
    // limit would be) is ignored.
    for (QTcpSocket* socket : rig.probe->probeSockets()) {
        // Qt calls slots in the order they were connected, so this error comes after the window's
        // own handling of connected. The socket is also the context object, so the connection ends
        // with it.
        QObject::connect(socket, &QTcpSocket::connected, socket, [socket] {
            emit socket->errorOccurred(QAbstractSocket::RemoteHostClosedError);
        });
    }
    QTRY_VERIFY_WITH_TIMEOUT(rig.latency(QStringLiteral("up")) >= 1, patience);
    // Of two probes one has reported, which leaves 1. Had the false error counted too, this would
    // be 0 and the value of "up" would have turned to -1.
    QCOMPARE(rig.probe->probesInFlight(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(rig.latency(QStringLiteral("silent")), -1, patience);
    QCOMPARE(rig.probe->probesInFlight(), 0);
    QVERIFY(rig.latency(QStringLiteral("up")) >= 1);
}

void LatencyProbesTest::aNewCatalogueEndsTheRunningRound()
{
    Rig rig;
    QVERIFY(rig.signedIn());
    Accepting accepting;
    SilentListener silent;
    QJsonArray old;
    for (int i = 0; i < 6; ++i)
        old.append(server(QStringLiteral("old%1").arg(i), silent.endpoint()));
    rig.setCatalogue(old);
    rig.window->measureServerLatencies();
    QCOMPARE(rig.probe->probesInFlight(), 4);
    // A QPointer turns null when its object is deleted, which shows below whether the old round
    // was really ended.
    QPointer<QObject> oldRound = rig.probe->probeParent();

    // A completed catalogue load counts a new generation.
    ++rig.probe->serverGeneration();
    rig.setCatalogue({server(QStringLiteral("new"), accepting.endpoint()),
                      server(QStringLiteral("slow"), silent.endpoint())});
    rig.window->measureServerLatencies();
    // Checked with no event loop in between, so the old round must be deleted within the call
    // itself. Left for later, its sockets could still report into the new round.
    QVERIFY(oldRound.isNull());
    QVERIFY(rig.probe->latencyMs().isEmpty());
    // Two new probes and nothing else: the four open and two queued ones of the old round no
    // longer count.
    QCOMPARE(rig.probe->probesInFlight(), 2);
    QTRY_VERIFY_WITH_TIMEOUT(rig.latency(QStringLiteral("new")) >= 1, patience);
    QCOMPARE(rig.probe->probesInFlight(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(rig.latency(QStringLiteral("slow")), -1, patience);
    QCOMPARE(rig.probe->probesInFlight(), 0);
    // Only "new" and "slow" have results; no old id found its way in.
    QCOMPARE(rig.probe->latencyMs().size(), 2);
}

void LatencyProbesTest::timerDoesNotRestartARunningRound()
{
    Rig rig;
    QVERIFY(rig.signedIn());
    Accepting accepting;
    SilentListener silent;
    // Three waves of time-outs: longer than the (shortened) timer period.
    QJsonArray catalogue;
    // Twelve silent servers at four a time and 2.5 s each take about 7.5 s, while the timer fires
    // every 300 ms. That gives it some 25 chances to cut the round short before "last" is reached.
    for (int i = 0; i < 12; ++i)
        catalogue.append(server(QString::number(i), silent.endpoint()));
    catalogue.append(server(QStringLiteral("last"), accepting.endpoint()));
    rig.setCatalogue(catalogue);

    // The window's timer when it has one; else the same call on the same terms.
    QTimer stand_in;
    QTimer* timer = rig.probe->latencyTimer();
    if (!timer) {
        timer = &stand_in;
        QObject::connect(timer, &QTimer::timeout, rig.window, [&rig] {
            if (rig.probe->session().active())
                rig.window->measureServerLatencies();
        });
    }
    rig.window->measureServerLatencies();
    int restarts = 0;
    int measured = 0;
    // Connected after the window's slot, so it sees what that slot has just done. Results only add
    // up during a round; if 4 were stored at the last tick and 0 are now, the round was started
    // again.
    QObject::connect(timer, &QTimer::timeout, [&] {
        if (rig.probe->latencyMs().size() < measured)
            ++restarts;
        measured = int(rig.probe->latencyMs().size());
    });
    timer->start(300);
    QTRY_VERIFY_WITH_TIMEOUT(rig.latency(QStringLiteral("last")) >= 1, 3 * patience);
    QCOMPARE(restarts, 0);
    for (int i = 0; i < 12; ++i)
        QCOMPARE(rig.latency(QString::number(i)), -1);

    // Once the round is over the timer starts the next one.
    QTRY_VERIFY_WITH_TIMEOUT(rig.probe->latencyMs().size() < 13, patience);
}

void LatencyProbesTest::noProbesWhenSignedOut()
{
    Rig rig;
    QVERIFY(rig.signedIn());
    Accepting accepting;
    // Cleared after the rig has signed in, so the window is fully set up and only the session is
    // gone.
    rig.probe->session().clear();
    rig.setCatalogue({server(QStringLiteral("up"), accepting.endpoint())});
    rig.window->measureServerLatencies();
    QCOMPARE(rig.probe->probesInFlight(), 0);
    // The server is queued but not dialled, and its row keeps the waiting state instead of showing
    // a failure.
    QCOMPARE(rig.probe->probesQueued(), 1);
    QVERIFY(rig.probe->probeSockets().isEmpty());
    QCOMPARE(rig.row(QStringLiteral("up"))->data(0, LatencyRole).toInt(), -2);
    QCOMPARE(shownText(rig.row(QStringLiteral("up"))->toolTip(0)),
             accepting.endpoint() + QLatin1Char('\n') + measuring);
}

// A timer round that starts while a reload waits for its second page covers
// only the first; the completed load still measures every server.
void LatencyProbesTest::completedLoadMeasuresTheWholeCatalogue()
{
    // Uses WindowRig directly because Rig leaves the catalogue request unanswered, and here the
    // window has to load the pages itself.
    WindowRig shell;
    MainWindowProbe& probe = *shell.probe;
    Accepting accepting;
    SilentListener silent; // holds the round open for its 2.5 s limit
    QJsonArray catalogue;
    // Servers s0 to s3 are silent and can fill all four places. With 20 servers to a page, s20 to
    // s24 are on the second one.
    for (int i = 0; i < 25; ++i)
        catalogue.append(server(QStringLiteral("s%1").arg(i), i < 4 ? silent.endpoint() : accepting.endpoint()));
    shell.service.servePages(QStringLiteral("/servers"), catalogue);
    QVERIFY(shell.signIn());
    QTRY_COMPARE_WITH_TIMEOUT(probe.latencyMs().size(), 25, patience);

    // Only the second page of the reload is held back. Once one request is stalled, the first page
    // has arrived and the load is half done.
    shell.service.enqueue("GET", QStringLiteral("/servers?page=2&limit=20"), FakeReply::stall());
    shell.window->loadServers(1, 0);
    QTRY_COMPARE_WITH_TIMEOUT(shell.service.stalledCount(), 1, patience);
    QPointer<QObject> before = probe.probeParent();
    QTimer* timer = probe.latencyTimer();
    QVERIFY(timer);
    timer->start(20);
    QTRY_VERIFY_WITH_TIMEOUT(before.isNull(), patience); // the timer started a round over 20 servers
    // Stopped so that no later timer round can measure the second page; only the completed load is
    // left to do it.
    timer->stop();
    // The 25 results of the first load are gone, so values found for s20 to s24 below must be new.
    QVERIFY(probe.latencyMs().size() < 20);

    QJsonArray secondPage;
    for (int i = 20; i < 25; ++i)
        secondPage.append(catalogue.at(i));
    QVERIFY(shell.service.answerStalled(QStringLiteral("/servers"),
                                       FakeReply::json(200, QJsonObject{{QStringLiteral("data"), secondPage}})));
    // value() gives 0 for a missing id, so only a real measurement satisfies the check. The silent
    // servers may first have to time out again.
    for (int i = 20; i < 25; ++i)
        QTRY_VERIFY_WITH_TIMEOUT(probe.latencyMs().value(QStringLiteral("s%1").arg(i)) >= 1, patience);
}

// A probe's report writes its own rows; every other row stays untouched.
void LatencyProbesTest::aResultChangesOnlyItsOwnRows()
{
    Rig rig;
    QVERIFY(rig.signedIn());
    Accepting accepting;
    SilentListener silent;
    QJsonArray catalogue{server(QStringLiteral("up"), accepting.endpoint())};
    for (int i = 0; i < 8; ++i)
        catalogue.append(server(QStringLiteral("silent%1").arg(i), silent.endpoint()));
    rig.setCatalogue(catalogue);
    rig.window->measureServerLatencies();
    // The spy is made after the round has started, so the waiting state written to the rows at the
    // start is not recorded.
    QSignalSpy changes(rig.probe->serverTree()->model(), &QAbstractItemModel::dataChanged);
    QTRY_VERIFY_WITH_TIMEOUT(rig.latency(QStringLiteral("up")) >= 1, patience);
    QVERIFY(!changes.isEmpty());
    for (const QList<QVariant>& change : std::as_const(changes)) {
        const QModelIndex first = change.at(0).toModelIndex();
        // The signal carries the first and last cell that changed. When they are equal, one cell
        // was written and not a range that takes in other rows.
        QCOMPARE(change.at(1).toModelIndex(), first);
        QCOMPARE(first.data(ServerIdRole).toString(), QStringLiteral("up"));
    }
    QCOMPARE(rig.row(QStringLiteral("silent3"))->data(0, LatencyRole).toInt(), -2);
}

// The names are set before init() first opens QSettings, so clearing the settings touches only
// this test's own store.
int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    app.setOrganizationName(QStringLiteral("DwexVPNTests"));
    app.setApplicationName(QStringLiteral("latencyprobes"));
    LatencyProbesTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "latencyprobes_test.moc"
