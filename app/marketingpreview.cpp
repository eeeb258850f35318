/*
 * Fills the main window with invented servers, devices and a connected state, then saves pictures
 * of it as PNG files. previewWebsiteShot sets up the widgets at once and takes the pictures from a
 * timer, after the event loop has had time to lay out and paint. The start of the scene name picks
 * the page and the detail pictures; an ending of "-light" goes into the file names. It acts only
 * when the program was started with --smoke-test.
 */
#include "marketingpreview.h"

#include "contentcard.h"
#include "mainwindow.h"
#include "serverlist.h"
#include "serverlocation.h"
#include "trafficwidget.h"
#include "worldmap.h"
#include "shownpicture.h"

#include <QCoreApplication>
#include <QDir>
#include <QLabel>
#include <QLayout>
#include <QPixmap>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>

#include <cmath>

namespace {

const QString websiteEmail = QStringLiteral("alex@example.com");

// Plain C strings let the table be constexpr. Longitude comes before latitude, and the latency
// goes into the window's latency table, not into the server's JSON.
struct SampleServer
{
    const char* id;
    const char* address;
    const char* code;
    const char* country;
    const char* city;
    double longitude;
    double latitude;
    int latency;
};

// Documentation addresses (198.51.100.0/24): nothing real answers there.
constexpr SampleServer sampleServers[] = {
    {"site-fi", "198.51.100.10", "FI", "Finland", "Helsinki", 24.94, 60.17, 42},
    {"site-de", "198.51.100.22", "DE", "Germany", "Frankfurt", 8.68, 50.11, 18},
    {"site-de2", "198.51.100.23", "DE", "Germany", "Berlin", 13.4, 52.52, 23},
    {"site-nl", "198.51.100.30", "NL", "Netherlands", "Amsterdam", 4.9, 52.37, 26},
    {"site-ch", "198.51.100.50", "CH", "Switzerland", "Zurich", 8.54, 47.38, 28},
};

QJsonObject sampleServer(const SampleServer& row)
{
    const QString address = QString::fromLatin1(row.address);
    return {
        {"id", QString::fromLatin1(row.id)},
        {"name", QString::fromUtf8(row.city)},
        {"endpoint", address + QStringLiteral(":443")},
        {"resolvedIp", address},
        {"geoLocation", QJsonObject{{"countryCode", QString::fromLatin1(row.code)},
                                    {"country", QString::fromUtf8(row.country)},
                                    {"city", QString::fromUtf8(row.city)},
                                    {"longitude", row.longitude},
                                    {"latitude", row.latitude}}},
    };
}

// Only the desktop carries "current"; for the others the missing key reads as false.
QJsonArray sampleDevices()
{
    return {
        QJsonObject{{"id", "site-desktop"}, {"name", "Desktop"}, {"platform", "windows"}, {"current", true}},
        QJsonObject{{"id", "site-laptop"}, {"name", "Laptop"}, {"platform", "windows"}},
        QJsonObject{{"id", "site-phone"}, {"name", "iPhone"}, {"platform", "ios"}},
    };
}

// Matches by prefix, so "account" and "account-light" share a page. Names that match nothing,
// "home" among them, show the locations page.
int scenePage(const QString& scene)
{
    if (scene.startsWith(QLatin1String("account")))
        return MainWindow::PageAccount;
    if (scene.startsWith(QLatin1String("settings")))
        return MainWindow::PageSettings;
    if (scene.startsWith(QLatin1String("login")))
        return MainWindow::PageSignIn;
    return MainWindow::PageLocations;
}

} // namespace

// The pixmap is sized in device pixels: a 300 x 100 widget at ratio 1.5 needs 450 x 150. Leaving
// out the window background flag keeps what the card does not paint transparent. A null widget
// writes no file.
void captureTransparentCard(QWidget* widget, const QString& path)
{
    if (!widget)
        return;
    const qreal ratio = widget->devicePixelRatioF();
    QPixmap picture(QSize(qRound(widget->width() * ratio), qRound(widget->height() * ratio)));
    // Set before rendering, so the widget's logical coordinates fill the larger pixmap.
    picture.setDevicePixelRatio(ratio);
    picture.fill(Qt::transparent);
    widget->render(&picture, QPoint(), QRegion(), QWidget::DrawChildren);
    picture.save(path);
}

namespace {

const QString sampleConnectedTime = QStringLiteral("Connected \u00b7 24:18");

// The picture is taken at once: the card's height and the layouts from the
// card up to the window take in now what the hint's margin asks for, not on
// later turns of the event loop.
void layOutNow(QWidget* card)
{
    // Other widgets give a null pointer and skip this step.
    if (auto* fitting = dynamic_cast<ContentCard*>(card))
        fitting->fitContent();
    // Goes from the inside out, so each outer layout measures children that are already settled.
    for (QWidget* up = card; up; up = up->parentWidget()) {
        if (QLayout* layout = up->layout())
            layout->activate();
    }
}

} // namespace

void MainWindow::previewWebsiteShot(const QString& scene, const QString& directory)
{
    // The code below overwrites the catalogue, latencies and devices, so an ordinary run must
    // leave here.
    if (!QCoreApplication::arguments().contains(QStringLiteral("--smoke-test")))
        return;
    previewProfileForSmoke();
    accountEmailLabel->setText(websiteEmail);

    servers.clear();
    latencyMs.clear();
    for (const SampleServer& row : sampleServers) {
        servers.append(sampleServer(row));
        latencyMs.insert(QString::fromLatin1(row.id), row.latency);
    }
    // Must equal the endpoint sampleServer builds for "site-de", the server selected and marked as
    // connected below.
    const QString connectedEndpoint = QStringLiteral("198.51.100.22:443");
    if (locationsMap) {
        locationsMap->setServers(servers);
        locationsMap->setUserLocation({QStringLiteral("GB"), QStringLiteral("United Kingdom"),
                                       QStringLiteral("London"), QPointF(-0.1278, 51.5074), true});
    }
    rebuildServerTree();
    selectServer(QStringLiteral("site-de"));
    // Opens the German group, which holds the connected server, and closes the others.
    for (int i = 0; i < serverTree->topLevelItemCount(); ++i) {
        QTreeWidgetItem* row = serverTree->topLevelItem(i);
        serverTree->setGroupExpanded(row, row->data(0, CountryCodeRole).toString() == QLatin1String("DE"), false);
    }
    serverTree->setConnectedServer(QStringLiteral("site-de"));
    if (locationsMap)
        locationsMap->setConnection(false, true, connectedEndpoint);
    trafficWidget->preview();

    connectionStatusLabel->setText(QStringLiteral("Connected · VLESS XHTTP TLS"));
    connectButton->setText(QStringLiteral("Disconnect"));
    connectButton->setEnabled(true);
    // A running timer could replace the fixed sample time.
    durationTimer->stop();
    showConnectedTime(sampleConnectedTime);

    devices = sampleDevices();
    renderDevices();

    pages->setCurrentIndex(scenePage(scene));
    updateNavigation(pages->currentIndex());

    // The lambda owns copies of both strings, since the caller's references may be gone after 1050
    // ms. The window as context cancels the call if it is destroyed first.
    QTimer::singleShot(1050, this, [this, scene = QString(scene), directory = QString(directory)] {
        const bool home = scene.startsWith(QLatin1String("home"));
        if (home) {
            // Set again in case the text changed during the wait, then laid out at once because
            // the grab follows in the same turn.
            showConnectedTime(sampleConnectedTime);
            layOutNow(durationLabel->parentWidget());
        }
        QDir().mkpath(directory);
        grab().save(directory + QStringLiteral("/app-") + scene + QStringLiteral(".png"));
        const QString suffix = scene.endsWith(QLatin1String("-light")) ? QStringLiteral("-light") : QString();
        // For "home-light" the map goes to "/detail-map-light.png" in the directory, while the
        // whole window is saved as "/app-home-light.png".
        const auto detail = [&](const QString& name) { return directory + name + suffix + QStringLiteral(".png"); };
        if (home) {
            serverTree->parentWidget()->grab().save(detail(QStringLiteral("/detail-locations")));
            captureTransparentCard(trafficWidget, detail(QStringLiteral("/detail-traffic")));
            locationsMap->grab().save(detail(QStringLiteral("/detail-map")));
            captureTransparentCard(durationLabel->parentWidget(), detail(QStringLiteral("/detail-connection")));
        }
        // Compares whole names, so another scene that starts with "account" gets the window
        // picture but no device detail.
        if (scene == QLatin1String("account") || scene == QLatin1String("account-light"))
            captureTransparentCard(devicesTitle->parentWidget(), detail(QStringLiteral("/detail-devices")));
        if (scene.startsWith(QLatin1String("settings")))
            shownPicture(settingsPanel).save(detail(QStringLiteral("/detail-settings")));
    });
}
