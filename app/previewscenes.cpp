/*
 * Fills the main window with made-up data and puts it into states chosen by command-line flags, so
 * that pictures of them can be taken. previewProfileForSmoke() does nothing without --smoke-test;
 * with it, it loads the catalogue, selects a server and opens the locations page, then handles the
 * --preview flags in a fixed order. Flags can be combined, and a later block may replace the page
 * or selection of an earlier one. Steps that need a shown window or a running animation are put on
 * single-shot timers, and savePicture() writes the results beside the program.
 */
#include "mainwindow.h"

#include "appearancecombo.h"
#include "navbutton.h"
#include "serverlist.h"
#include "serverlocation.h"
#include "trafficwidget.h"
#include "worldmap.h"
#include "shownpicture.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDateTime>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPointingDevice>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>

#include <algorithm>

namespace {

constexpr int previewTourSteps = 5;
const QString previewEmail = QStringLiteral("alex@example.com");
const QString previewPassword = QStringLiteral("tryout-keyphrase");

bool hasArgument(const QString& flag)
{
    // Matches a whole argument, so a flag that carries "=value" needs its own parser, as
    // previewTourStep() is.
    return QCoreApplication::arguments().contains(flag);
}

QJsonArray previewCatalogue()
{
    const QList<QPair<QString, QString>> rows = {
        {"preview-nl", "Netherlands · Amsterdam #1"}, {"preview-nl2", "Netherlands · Amsterdam #2"},
        {"preview-de", "Germany · Frankfurt #1"},     {"preview-ch", "Switzerland · Zurich #1"},
        {"preview-fi", "Finland · Helsinki #1"},      {"preview-pl", "Poland · Warsaw #1"},
        {"preview-gb", "United Kingdom · London #1"}, {"preview-us", "USA · New York #1"},
        {"preview-jp", "Japan · Tokyo #1"},           {"preview-other", "Dwex #1"},
    };
    QJsonArray catalogue;
    for (const auto& [id, name] : rows) {
        // Reserved example names: they never resolve to a real service.
        const QString host = id.mid(QStringLiteral("preview-").size()) + QStringLiteral(".preview.example");
        // For "preview-nl" the endpoint becomes "nl.preview.example:51820".
        catalogue.append(QJsonObject{{"id", id}, {"name", name}, {"endpoint", host + QStringLiteral(":51820")}});
    }
    return catalogue;
}

QJsonArray previewDevices()
{
    const QString now = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
    // Only the first device is marked current and has a last-seen time, so the list covers rows
    // with and without these values.
    return {
        QJsonObject{{"id", "preview-desktop"}, {"name", "Desktop"}, {"platform", "windows"},
                    {"current", true}, {"lastSeenAt", now}},
        QJsonObject{{"id", "preview-laptop"}, {"name", "Laptop"}, {"platform", "windows"}},
        QJsonObject{{"id", "preview-phone"}, {"name", "iPhone"}, {"platform", "ios"}},
    };
}

// The last "--preview-tour-step=" wins; a value that is no decimal integer is 0.
int previewTourStep()
{
    int step = 0;
    const QString prefix = QStringLiteral("--preview-tour-step=");
    for (const QString& argument : QCoreApplication::arguments()) {
        if (!argument.startsWith(prefix))
            continue;
        bool ok = false;
        const int value = argument.mid(argument.indexOf(QLatin1Char('=')) + 1).toInt(&ok, 10);
        // Out-of-range steps are pulled to the nearest end: "9" gives 5, "-2" gives 0.
        step = std::clamp(ok ? value : 0, 0, previewTourSteps);
    }
    return step;
}

void savePicture(QWidget* widget, const QString& fileName)
{
    // fileName is joined to the directory as it stands, so it must start with a slash. A null
    // widget is skipped.
    if (widget)
        shownPicture(widget).save(QCoreApplication::applicationDirPath() + fileName);
}

QTreeWidgetItem* firstTopLevelRow(ServerTree* tree, const QString& text)
{
    // The tree test in the loop condition makes a null tree give nullptr like a missing row; of
    // equal texts the first wins.
    for (int i = 0; tree && i < tree->topLevelItemCount(); ++i) {
        if (tree->topLevelItem(i)->text(0) == text)
            return tree->topLevelItem(i);
    }
    return nullptr;
}

void hoverFirstVisibleRow(ServerTree* tree)
{
    tree->clearSelection();
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        QTreeWidgetItem* row = tree->topLevelItem(i);
        // Rows can be hidden, for example by a search, and then have no area to point at.
        if (row->isHidden())
            continue;
        QWidget* viewport = tree->viewport();
        // Item views take mouse events on their viewport, and visualItemRect() uses the viewport's
        // coordinates, so the move is sent there and not to the tree. It is delivered before
        // sendEvent() returns, which lets the event live on the stack.
        const QPointF local = QRectF(tree->visualItemRect(row)).center();
        QMouseEvent move(QEvent::MouseMove, local, viewport->mapToGlobal(local), Qt::NoButton,
                         Qt::NoButton, Qt::NoModifier, QPointingDevice::primaryPointingDevice());
        QApplication::sendEvent(viewport, &move);
        return;
    }
}

} // namespace

void MainWindow::previewProfileForSmoke()
{
    if (!hasArgument(QStringLiteral("--smoke-test")))
        return;
    accountEmailLabel->setText(previewEmail);

    servers = previewCatalogue();
    if (locationsMap)
        locationsMap->setServers(servers);
    rebuildServerTree();
    selectServer(QStringLiteral("preview-nl"));

    if (hasArgument(QStringLiteral("--preview-latency"))) {
        for (int i = 0; i < servers.size(); ++i) {
            const QString id = servers.record(i).id;
            // The ten servers get last octets 10 to 19 and latencies from 24 to 87 in steps of 7.
            servers.setResolvedIp(i, QStringLiteral("203.0.113.%1").arg(i + 10));
            latencyMs.insert(id, 24 + 7 * i);
        }
        // The tree was built above without latencies, so it is built again before the other server
        // is selected.
        rebuildServerTree();
        if (locationsMap)
            locationsMap->setUserLocation({QStringLiteral("UA"), QStringLiteral("Ukraine"), QStringLiteral("Kyiv"),
                                           QPointF(30.52, 50.45), true});
        selectServer(QStringLiteral("preview-de"));
    }

    pages->setCurrentIndex(PageLocations);
    connectButton->setEnabled(true);

    if (hasArgument(QStringLiteral("--preview-connection-error"))) {
        selectServer(QString());
        showInlineError(connectionError,
                        QStringLiteral("The server failed REALITY verification. Its public key, server name or "
                                       "short ID may not match the VPN gateway. Contact support or choose another "
                                       "server."));
        if (hasArgument(QStringLiteral("--preview-compact")))
            resize(850, 600);
    }

    if (hasArgument(QStringLiteral("--preview-flags"))) {
        for (int i = 0; i < serverTree->topLevelItemCount(); ++i) {
            QTreeWidgetItem* row = serverTree->topLevelItem(i);
            serverTree->setGroupExpanded(row, false, false);
            // With several rows lacking a country code, the last one ends up current.
            if (row->data(0, CountryCodeRole).toString().isEmpty())
                serverTree->setCurrentItem(row);
        }
    }

    if (hasArgument(QStringLiteral("--preview-guided-tour"))) {
        // The step is stored before the call because displayGuidedTourStep() takes no argument;
        // the picture follows 700 ms later from the event loop.
        tourStep = previewTourStep();
        if (hasArgument(QStringLiteral("--preview-tour-moved")))
            move(530, 260);
        displayGuidedTourStep();
        QTimer::singleShot(700, this, [this] { savePicture(this, QStringLiteral("/guided-tour-preview.png")); });
    }

    if (hasArgument(QStringLiteral("--preview-connecting"))) {
        if (locationsMap)
            locationsMap->setConnection(true, false, QString());
        connectionStatusLabel->setText(QStringLiteral("Connecting… · preview"));
        connectButton->setText(QStringLiteral("Connecting…"));
    }

    if (hasArgument(QStringLiteral("--preview-connected-dot")))
        serverTree->setConnectedServer(QStringLiteral("preview-de"));

    if (hasArgument(QStringLiteral("--preview-traffic")) && trafficWidget)
        trafficWidget->preview();

    if (hasArgument(QStringLiteral("--preview-tray-quit"))) {
        hide();
        // The quit is requested from a timer, once this method has returned and with the window
        // hidden.
        QTimer::singleShot(100, this, [this] { requestQuit(); });
    }

    if (hasArgument(QStringLiteral("--preview-settings-popup"))) {
        pages->setCurrentIndex(PageSettings);
        QTimer::singleShot(400, this, [this] {
            if (accentCombo)
                accentCombo->showPopup();
        });
        // The popup opens at 400 ms and is pictured at 950. It is looked up only then, and
        // window() climbs from the options to the top-level widget that holds them, so the whole
        // dropdown is saved.
        QTimer::singleShot(950, this, [this] {
            QWidget* options = accentCombo ? accentCombo->findChild<QWidget*>(QStringLiteral("appearanceOptions"))
                                           : nullptr;
            if (options)
                savePicture(options->window(), QStringLiteral("/smoke-dropdown.png"));
        });
    }

    if (hasArgument(QStringLiteral("--preview-other"))) {
        selectServer(QStringLiteral("preview-other"));
        searchEdit->setText(QStringLiteral("Other"));
        if (QTreeWidgetItem* other = firstTopLevelRow(serverTree, QStringLiteral("Other locations"))) {
            serverTree->setGroupExpanded(other, false, false);
            serverTree->setCurrentItem(other);
        }
        if (hasArgument(QStringLiteral("--preview-hover")))
            QTimer::singleShot(600, this, [this] { hoverFirstVisibleRow(serverTree); });
    }

    if (hasArgument(QStringLiteral("--preview-expand"))) {
        if (QTreeWidgetItem* netherlands = firstTopLevelRow(serverTree, QStringLiteral("Netherlands"))) {
            serverTree->setGroupExpanded(netherlands, false, false);
            // The row is used 650 ms later, when the tree may have been rebuilt. A persistent
            // index then turns invalid and is skipped, where a plain item pointer would dangle.
            const QPersistentModelIndex row = serverTree->indexFromItem(netherlands);
            QTimer::singleShot(650, this, [this, row] {
                if (row.isValid())
                    serverTree->setGroupExpanded(serverTree->itemFromIndex(row), true, true);
            });
            // Falls 100 ms after the expansion began, to catch it part-way.
            QTimer::singleShot(750, this, [this] { savePicture(this, QStringLiteral("/expansion-mid.png")); });
        }
    }

    if (hasArgument(QStringLiteral("--preview-account"))) {
        devices = previewDevices();
        renderDevices();
        transitionToPage(PageAccount);
        // By 1000 ms the 360 ms page fade has ended.
        QTimer::singleShot(1000, this, [this] { savePicture(accountPanel, QStringLiteral("/account-preview.png")); });
    }

    if (hasArgument(QStringLiteral("--preview-login-error"))) {
        pages->setCurrentIndex(PageSignIn);
        emailEdit->setText(previewEmail);
        passwordEdit->setText(previewPassword);
        showInlineError(signInError, QStringLiteral("Incorrect email or password."));
    }

    if (hasArgument(QStringLiteral("--preview-transition"))) {
        pages->setCurrentIndex(PageSignIn);
        QTimer::singleShot(650, this, [this] { transitionToPage(PageLocations); });
        // Falls 130 ms into the 360 ms fade. The page is changed by a timer because
        // transitionToPage() animates only in a visible window.
        QTimer::singleShot(780, this, [this] { savePicture(this, QStringLiteral("/transition-mid.png")); });
    }

    if (hasArgument(QStringLiteral("--preview-navigation"))) {
        QTimer::singleShot(250, this, [this] { openProfile(); });
        QTimer::singleShot(550, this, [this] { transitionToPage(PageSettings); });
        QTimer::singleShot(900, this, [this] {
            // Runs about 350 ms after the settings transition began, near the end of its fade.
            // Focus is set just before the picture so that it shows the focused button.
            settingsNavButton->setFocus();
            savePicture(this, QStringLiteral("/navigation-mid.png"));
        });
    }
}
