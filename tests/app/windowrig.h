/*
 * Gives window tests a complete MainWindow that talks to a fake service and keeps its settings in
 * a temporary folder. WindowRig builds the surroundings first and the window last, and
 * MainWindowProbe opens the window's private members to the test. A test creates a rig, calls
 * signIn when it needs an active session, and then works through the probe. signIn and picture
 * both run the event loop while they wait, so timers and replies of the window may be handled
 * during these calls.
 */
#pragma once

#include "fakeservice.h"
#include "jsonfixture.h"
#include "mainwindow.h"
#include "storesandbox.h"

#include <QDir>
#include <QNetworkReply>
#include <QSettings>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

// A widget's place in its window's coordinates.
inline QRect inWindow(const QWidget* widget)
{
    // mapTo adds up the offsets of the parents up to the window, so rectangles of widgets with
    // different parents can be compared.
    return QRect(widget->mapTo(widget->window(), QPoint(0, 0)), widget->size());
}

// Reaches the window's members for the tests; references, so a test can also
// put a widget in place.
class MainWindowProbe
{
public:
    // Keeps only a reference, so the probe must not be used once the window is gone.
    explicit MainWindowProbe(MainWindow& window)
        : w(window)
    {
    }

    ApiClient& api() { return w.api; }
    Session& session() { return w.session; }
    VpnController& vpn() { return w.vpn; }
    QStackedWidget*& pages() { return w.pages; }
    QWidget*& signInColumn() { return w.signInColumn; }
    QFrame*& quickGuideCard() { return w.quickGuideCard; }
    QPointer<QWidget>& tourOverlay() { return w.tourOverlay; }
    NavButton*& accountNavButton() { return w.accountNavButton; }
    NavButton*& settingsNavButton() { return w.settingsNavButton; }
    QLabel*& accountEmailLabel() { return w.accountEmailLabel; }
    QLabel*& signInError() { return w.signInError; }
    QLabel*& accountError() { return w.accountError; }
    QPushButton*& connectButton() { return w.connectButton; }
    ServerTree*& serverTree() { return w.serverTree; }
    QWidget*& accountPanel() { return w.accountPanel; }
    QVBoxLayout*& deviceRows() { return w.deviceRows; }
    QLabel*& devicesTitle() { return w.devicesTitle; }
    QJsonArray& devices() { return w.devices; }
    quint64& deviceGeneration() { return w.deviceGeneration; }
    AppearanceCombo*& themeCombo() { return w.themeCombo; }
    quint64& sessionEpoch() { return w.sessionEpoch; }
    QPointer<QLabel>& pageSnapshot() { return w.pageSnapshot; }
    bool& tourPending() { return w.tourPending; }
    int& tourStep() { return w.tourStep; }

    // Locations page
    QString& selectedServerId() { return w.selectedServerId; }
    ServerCatalogue& servers() { return w.servers; }
    WorldMap*& locationsMap() { return w.locationsMap; }
    WorldMap*& signInMap() { return w.signInMap; }
    TrafficWidget*& trafficWidget() { return w.trafficWidget; }
    QLabel*& connectionError() { return w.connectionError; }
    QLabel*& connectionStatusLabel() { return w.connectionStatusLabel; }
    QLabel*& connectionTitle() { return w.connectionTitle; }
    QLabel*& connectionSubtitle() { return w.connectionSubtitle; }
    QLabel*& connectionHint() { return w.connectionHint; }
    QLabel*& durationLabel() { return w.durationLabel; }
    QTimer*& durationTimer() { return w.durationTimer; }
    QLabel*& locationCount() { return w.locationCount; }
    QLineEdit*& searchEdit() { return w.searchEdit; }
    RefreshButton*& serverRefreshButton() { return w.serverRefreshButton; }
    QPushButton*& themeToggleButton() { return w.themeToggleButton; }
    void connectOrDisconnect() { w.connectOrDisconnect(); }

    // Addresses, geolocation and latency
    quint64& serverGeneration() { return w.serverGeneration; }
    quint64 catalogueGeneration() const { return w.catalogueGeneration; }
    const QHash<QString, QSet<qsizetype>>& ipToIds() const { return w.ipToIds; }
    const QSet<QString>& geoInFlight() const { return w.geoInFlight; }
    const QQueue<QString>& geoQueue() const { return w.geoQueue; }
    // Counts the reply objects that exist below geoNetwork; one that has finished still counts
    // until it is deleted.
    int runningGeoRequests() const { return int(w.geoNetwork.findChildren<QNetworkReply*>().size()); }
    const QHash<QString, int>& latencyMs() const { return w.latencyMs; }
    int probesInFlight() const { return w.probesInFlight; }
    int probesQueued() const { return int(w.probeQueue.size()); }
    QObject* probeParent() const { return w.probeParent; }
    QList<QTcpSocket*> probeSockets() const
    {
        // Without a probeParent there is no round to look into, and the list is empty.
        return w.probeParent ? w.probeParent->findChildren<QTcpSocket*>() : QList<QTcpSocket*>{};
    }
    QTimer* latencyTimer() const // the repeating 30 s timer of latency rounds
    {
        // The timer is recognised by its interval alone, so another direct child timer of 30000 ms
        // could be returned in its place. The search leaves out timers that belong to child
        // widgets.
        for (QTimer* timer : w.findChildren<QTimer*>(Qt::FindDirectChildrenOnly)) {
            if (timer->interval() == 30000)
                return timer;
        }
        return nullptr;
    }

private:
    MainWindow& w;
};

// A window on the loopback fake service with settings and a secret store of
// its own, signed in through the real session and the service's "/me".
struct WindowRig
{
    WindowRig()
    {
        // setPath affects only QSettings objects created afterwards, so it has to come before the
        // one on the next line and before the window.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsFolder.path());
        // Stored before the window is built, so the address is already there for whatever the
        // window reads while it starts.
        QSettings().setValue(QStringLiteral("apiUrl"), service.url().toString());
        window = std::make_unique<MainWindow>();
        probe = std::make_unique<MainWindowProbe>(*window);
        probe->api().setBaseUrl(service.url(), false);
    }

    ~WindowRig()
    {
        // The probe refers to the window, so it goes first. The window then goes while the
        // service, the settings folder and the store still exist.
        probe.reset();
        window.reset();
    }

    // Signs in as device deviceId; true once the session is active.
    bool signIn(const QString& deviceId = QStringLiteral("dev-1"))
    {
        // The answer is queued before the profile is asked for, so that it is ready when the
        // request arrives. It names the same device as the tokens below.
        service.enqueue("GET", QStringLiteral("/me"),
                        FakeReply::json(200, json(R"({"user":{"_id":"u1","email":"person@example.com",)"
                                                  R"("currentDeviceId":")" + deviceId.toUtf8() + "\"}}")));
        const QJsonObject tokens{{QStringLiteral("accessToken"), QStringLiteral("access-1")},
                                 {QStringLiteral("refreshToken"), QStringLiteral("refresh-1")},
                                 {QStringLiteral("deviceId"), deviceId}};
        // When the tokens are refused there is nothing to wait for; the queued answer then stays
        // unused in the service.
        if (!probe->session().accept(QJsonObject{{QStringLiteral("data"), tokens}}))
            return false;
        probe->session().checkProfile();
        // The profile answer arrives through the event loop, which qWaitFor keeps running. After
        // 10 seconds without an active session the result is false.
        return QTest::qWaitFor([this] { return probe->session().active(); }, 10000);
    }

    // Saves the window when DWEX_PICTURE_DIR names a folder, for a look,
    // once the fading picture of the previous page is gone.
    void picture(const QString& name)
    {
        const QString folder = qEnvironmentVariable("DWEX_PICTURE_DIR");
        // The folder is tested first, so an ordinary run never waits here. If the fading picture
        // is still there after 5 seconds, nothing is saved.
        if (!folder.isEmpty() && QTest::qWaitFor([this] { return probe->pageSnapshot().isNull(); }, 5000))
            window->grab().save(QDir(folder).filePath(name + QStringLiteral(".png")));
    }

    // The order of these members matters: they are built from top to bottom and destroyed from
    // bottom to top, so the window always finds the store, the folder and the service alive.
    StoreSandbox store;
    QTemporaryDir settingsFolder;
    FakeService service;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<MainWindowProbe> probe;
};
