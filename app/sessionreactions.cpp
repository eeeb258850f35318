/*
 * Brings the window into step with sign-in, sign-out and the state of the tunnel. sessionChanged
 * loads or empties the account's data and ends in updateConnection, which reads the vpn object
 * afresh and passes its state to the button, tree, map and duration label. The running time goes
 * from updateConnectionDuration to showConnectedTime, and eventFilter starts that path again when
 * the label's parent changes size or layout.
 */
#include "mainwindow.h"

#include "connectiontexts.h"
#include "navbutton.h"
#include "refreshbutton.h"
#include "serverlist.h"
#include "trafficwidget.h"
#include "worldmap.h"

#include <QDateTime>
#include <QEvent>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>

namespace {

constexpr int TourAfterSignInMs = 450;
constexpr int DurationGapPx = 3;
constexpr int DurationHintGapPx = 24; // the connect row's own spacing

QString twoDigits(qint64 value)
{
    return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0'));
}

} // namespace

QString connectedDurationText(qint64 seconds)
{
    // 3599 s is the last value in this form, 59:59; one second more reads 1h 00m.
    if (seconds <= 3599)
        return QStringLiteral("Connected \u00b7 %1:%2").arg(twoDigits(seconds / 60), twoDigits(seconds % 60));
    // Up to 86399 s, which gives 23h 59m.
    if (seconds <= 86399)
        return QStringLiteral("Connected \u00b7 %1h %2m").arg(seconds / 3600).arg(twoDigits((seconds / 60) % 60));
    // 90000 s is 1 day, and 25 - 24 * 1 leaves 1 hour, so it reads 1d 1h.
    return QStringLiteral("Connected \u00b7 %1d %2h").arg(seconds / 86400).arg(seconds / 3600 - 24 * (seconds / 86400));
}

// The order of the tests is the priority. A pending switch implies a running tunnel, so it has to
// be tested before running, or its text would never show.
QString connectButtonText(bool disconnecting, bool busy, bool switchPending, bool running)
{
    if (disconnecting)
        return QStringLiteral("Disconnecting\u2026");
    if (busy)
        return QStringLiteral("Connecting\u2026");
    if (switchPending)
        return QStringLiteral("Switch server");
    if (running)
        return QStringLiteral("Disconnect");
    return QStringLiteral("Connect");
}

void MainWindow::sessionChanged(bool signedIn)
{
    googleLogin.cancel();
    pendingGoogleDevice = QJsonObject();
    if (signedIn) {
        clearErrors();
    } else {
        if (probeParent)
            delete probeParent.data();
        // Queue, results and count are reset together, so the next session starts measuring from
        // nothing.
        probeQueue.clear();
        latencyMs.clear();
        probesInFlight = 0;
        showInlineError(connectionError, QString());
    }
    // A repeated signed-in call ends here, with errors cleared but page, epoch and lists
    // untouched. A repeated signed-out call runs through again.
    if (signedIn && signedInShown)
        return;

    ++sessionEpoch;
    if (signInColumn)
        signInColumn->setEnabled(!signedIn);
    transitionToPage(signedIn ? PageLocations : PageSignIn);

    if (signedIn) {
        signedInShown = true;
        vpn.setAccount(apiBaseUrl, session.account(), session.device());
        loadServers(1, 0);
        loadDevices(1, 0);
        if (tourPending) {
            QTimer::singleShot(TourAfterSignInMs, this, [this] {
                // Tested again when the timer fires, since the session or the pending tour may
                // have ended during the 450 ms.
                if (session.active() && tourPending)
                    showWelcomeGuide();
            });
        }
    } else {
        signedInShown = false;
        ++serverGeneration;
        ++catalogueGeneration;
        ++deviceGeneration;
        devices = QJsonArray();
        renderDevices();
        if (serverRefreshButton)
            serverRefreshButton->setRefreshing(false);
        vpn.setAccount(apiBaseUrl, QString(), QString());
        if (accountEmailLabel)
            accountEmailLabel->clear();
        servers.clear();
        loadingServers.clear();
        if (locationsMap)
            locationsMap->setServers(QJsonArray());
        if (serverTree)
            serverTree->clear();
        // The card must not keep the last account's server.
        selectServer(QString());
        endGuidedTourUnseen();
    }
    // Comes last because it reads the session and the selection that the branches above have just
    // changed.
    updateConnection();
}

void MainWindow::updateConnection()
{
    const bool running = vpn.running();
    const bool busy = vpn.busy();
    const bool disconnecting = vpn.disconnecting();
    if (trafficWidget)
        trafficWidget->setConnected(running);
    // A new attempt or a live tunnel makes the last connection error out of date; while idle the
    // message stays.
    if (busy || running)
        showInlineError(connectionError, QString());
    updateConnectionDuration();
    // An empty selection does not count as a switch.
    const bool switchPending = running && !selectedServerId.isEmpty() && selectedServerId != vpn.profileServerId();
    if (connectButton) {
        connectButton->setEnabled(session.active() && !busy);
        connectButton->setText(connectButtonText(disconnecting, busy, switchPending, running));
    }
    if (profileButton)
        profileButton->setEnabled(session.active());
    if (serverTree)
        serverTree->setConnectedServer(connectedServerId());
    // A busy tunnel may also be one that is going down, so that case is taken out of the first
    // flag.
    if (locationsMap)
        locationsMap->setConnection(busy && !disconnecting, running, vpn.activeEndpoint());
}

// The server whose rows carry the connected mark, or none.
QString MainWindow::connectedServerId() const
{
    // The mark goes as soon as disconnecting begins, even if the tunnel still counts as running.
    return vpn.running() && !vpn.disconnecting() ? vpn.profileServerId() : QString();
}

void MainWindow::updateConnectionDuration()
{
    if (!durationLabel)
        return;
    const QDateTime start = vpn.connectionStartedAt();
    // Without a tunnel or a valid start time the label is hidden and the hint gets its full width
    // back.
    if (!vpn.running() || !start.isValid()) {
        if (durationTimer)
            durationTimer->stop();
        durationLabel->clear();
        durationLabel->hide();
        if (connectionHint)
            connectionHint->setContentsMargins(0, 0, 0, 0);
        return;
    }
    // An active timer is left alone, since starting it again would restart its interval.
    if (durationTimer && !durationTimer->isActive())
        durationTimer->start();
    // The system clock may be set back while connected; the time then shows 00:00 rather than a
    // negative value.
    const qint64 seconds = qMax<qint64>(0, start.secsTo(QDateTime::currentDateTimeUtc()));
    showConnectedTime(connectedDurationText(seconds));
}

// The time lies under the button, over the hint's row: the hint wraps short
// of it. The website picture places its fixed time the same way.
void MainWindow::showConnectedTime(const QString& text)
{
    if (!durationLabel)
        return;
    durationLabel->setText(text);
    if (connectButton && durationLabel->parentWidget()) {
        // Going through global coordinates gives the right corner even when label and button have
        // different parents.
        const QPoint corner = durationLabel->parentWidget()->mapFromGlobal(connectButton->mapToGlobal(QPoint(0, 0)));
        durationLabel->move(corner.x(), corner.y() + connectButton->height() + DurationGapPx);
    }
    durationLabel->show();
    // A button 120 px wide reserves 120 + 24 = 144 px on the right.
    if (connectionHint && connectButton)
        connectionHint->setContentsMargins(0, 0, connectButton->width() + DurationHintGapPx, 0);
}

void MainWindow::advancedSettings()
{
    if (session.active())
        transitionToPage(PageSettings);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event)
{
    // The label is moved by hand, so a new size or layout of its parent would leave it behind. The
    // zero timer puts the update off until this event has been handled and the button can have its
    // new place. The event itself still goes on to the base class.
    if (durationLabel && watched == durationLabel->parentWidget()
        && (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest))
        QTimer::singleShot(0, this, &MainWindow::updateConnectionDuration);
    return QMainWindow::eventFilter(watched, event);
}
