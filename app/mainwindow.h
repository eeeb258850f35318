#pragma once

#include "apiclient.h"
#include "googlelogin.h"
#include "placecache.h"
#include "servercatalogue.h"
#include "session.h"
#include "tunneladapter.h"
#include "vpncontroller.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QMainWindow>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QQueue>
#include <QSet>
#include <QString>

class AppearanceCombo;
class NavButton;
class QAction;
class QFrame;
class QLabel;
class QLineEdit;
class QPropertyAnimation;
class QPushButton;
class QStackedWidget;
class QSystemTrayIcon;
class QTimer;
class QTreeWidgetItem;
class QVBoxLayout;
class RefreshButton;
class ServerTree;
class TrafficWidget;
class WorldMap;

// The program's one window: owns the service objects, the rail and the four
// pages. Its methods are spread over files by the screen or task they serve:
// mainwindow.cpp (shell, tray, closing), signinpage.cpp and accountdialogs.cpp,
// sessionreactions.cpp, navigation.cpp, theme.cpp, locationspage.cpp,
// accountpage.cpp, settingspage.cpp, protocolcatalog.cpp, catalogue.cpp,
// servertreebuild.cpp, serveraddresses.cpp, latencyprobes.cpp, guidedtour.cpp,
// previewscenes.cpp and marketingpreview.cpp (website pictures).
class MainWindow : public QMainWindow
{
    Q_OBJECT
public:
    enum Page { PageSignIn = 0, PageLocations = 1, PageAccount = 2, PageSettings = 3 };

    MainWindow();
    ~MainWindow() override;

    // Shell
    void requestQuit();
    void showInlineError(QLabel* label, const QString& text);
    void showError(const QString& text);
    void clearErrors();

    // Sign-in page and account requests
    void authRequest(const QString& path, const QJsonObject& body, const QString& successText, bool signIn);
    void verification();
    void recovery();
    void startGoogleSignIn();
    void logout();

    // Session and connection reactions
    void sessionChanged(bool signedIn);
    void updateConnection();
    void updateConnectionDuration();
    void showConnectedTime(const QString& text);
    void fitMinimumSize();
    void advancedSettings();

    // Navigation
    void transitionToPage(int index);
    void updateNavigation(int index);

    // Theme
    void applyTheme();
    void changeTheme(const QString& theme, QWidget* origin);

    // Account page
    void openProfile();
    void loadDevices(int page, quint64 generation);
    void renderDevices();
    void removeDevice(const QString& id);

    // Protocol catalogue
    void refreshProtocolCatalog();

    // Server catalogue and tree
    void loadServers(int page, quint64 generation);
    void selectServer(const QString& id);
    void filterServers();
    void quickConnect();
    void rebuildServerTree();

    // Addresses, geolocation and latency
    void resolveServerLocations();
    // Positions in the catalogue: servers that share an id are resolved apart.
    void resolveServerHost(qsizetype position, const QString& host, quint64 generation);
    void resolveServerIp(qsizetype position, const QString& ip, quint64 generation);
    void applyServerGeo(const QString& ip, const QJsonObject& geo, bool persist);
    bool onAddress(const QString& ip, const QString& id) const;
    void startGeoLookups();
    void resolveMyLocation();
    void measureServerLatencies();
    void startLatencyProbes();
    void updateLatencyRows();

    // Guided tour
    void prepareFirstRunGuide();
    void showWelcomeGuide();
    void displayGuidedTourStep();
    void advanceGuidedTour();
    void finishGuidedTour();
    void endGuidedTourUnseen();

    // Preview scenes
    void previewProfileForSmoke();
    void previewWebsiteShot(const QString& scene, const QString& directory);

protected:
    // Tests reach the widgets and state through a probe class of their own.
    friend class MainWindowProbe;

    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    // Page builders, called once from the constructor in index order.
    void makeAuth();
    void makeProfile();
    void makeAccountPanel();
    void makeSettingsPanel();

    // Locations page: the one button that connects, switches and disconnects.
    void connectOrDisconnect();

    // Server catalogue and tree
    void completeServerLoad();
    void showServersOnMap();
    void showServersOnMap(const QSet<QString>& ids);
    void showSelectionTexts(const QString& title, const QString& subtitle, const QString& hint);
    void showSelectedRows(const QString& id);
    QString searchText() const;
    void filterCountryRow(QTreeWidgetItem* country, const QString& text);
    void updateServerRows(const QSet<QString>& ids);
    QTreeWidgetItem* insertServerRow(qsizetype position);
    QString connectedServerId() const;

    // Addresses, geolocation and latency
    void markServersChanged(const QSet<QString>& ids, bool focusSelection);
    void refreshServerViews();
    void updateServerViews(const QSet<QString>& ids);
    void applyMyLocation(const QJsonObject& place);
    void reportLatencyProbe(QObject* socket, const QString& id, int result);
    void showLatencyRows(const QString& id);
    bool latencyRoundRunning() const;

    ApiClient api;
    Session session;
    LinuxTunnel tunnel;
    VpnController vpn;
    GoogleLogin googleLogin;
    QJsonObject pendingGoogleDevice;

    // Addresses and geolocation
    QNetworkAccessManager geoNetwork;
    // The catalogue positions of the servers on an address: ids may repeat, so
    // an address reaches its servers by position.
    QHash<QString, QSet<qsizetype>> ipToIds;
    QSet<QString> geoInFlight;
    QSet<QString> geoRequested;
    QSet<QString> geoQueued;
    QQueue<QString> geoQueue;
    struct HostLookup
    {
        quint64 generation = 0;
        QList<qsizetype> positions; // the servers waiting for the host's address
    };
    QHash<QString, HostLookup> hostLookups;
    PlaceCache placeCache;
    QSet<QString> changedServerIds; // rows and map nodes redone once per event-loop turn
    bool focusSelectionStale = false;
    bool serverViewsRefreshQueued = false;

    QStackedWidget* pages = nullptr;
    QWidget* signInColumn = nullptr;
    QFrame* rail = nullptr;
    QFrame* navIndicator = nullptr;
    QSystemTrayIcon* trayIcon = nullptr;
    QFrame* quickGuideCard = nullptr;
    QPointer<QWidget> tourOverlay;
    QPointer<QPropertyAnimation> navIndicatorAnimation;
    NavButton* connectionNavButton = nullptr;
    NavButton* accountNavButton = nullptr;
    NavButton* settingsNavButton = nullptr;
    QLineEdit* emailEdit = nullptr;
    QLineEdit* passwordEdit = nullptr;
    AppearanceCombo* protocolCombo = nullptr;
    QAction* passwordEyeAction = nullptr;
    QPointer<QLabel> pageSnapshot;
    QLabel* accountEmailLabel = nullptr;
    QLabel* connectionStatusLabel = nullptr;
    QLabel* durationLabel = nullptr;
    QTimer* durationTimer = nullptr;
    TrafficWidget* trafficWidget = nullptr;
    QLabel* signInError = nullptr;
    QLabel* connectionError = nullptr;
    QLabel* accountError = nullptr;
    QLabel* settingsError = nullptr;
    QPushButton* connectButton = nullptr;
    NavButton* profileButton = nullptr;
    RefreshButton* serverRefreshButton = nullptr;
    QLabel* connectionTitle = nullptr;
    QLabel* connectionSubtitle = nullptr;
    QLabel* locationCount = nullptr;
    QLabel* connectionHint = nullptr;
    ServerTree* serverTree = nullptr;
    QLineEdit* searchEdit = nullptr;
    QWidget* accountPanel = nullptr;
    QWidget* settingsPanel = nullptr;
    QVBoxLayout* deviceRows = nullptr;
    QLabel* devicesTitle = nullptr;
    QJsonArray devices;
    quint64 deviceGeneration = 0;
    QPushButton* themeToggleButton = nullptr;
    QPointer<QWidget> themeRevealCover;
    AppearanceCombo* themeCombo = nullptr;
    AppearanceCombo* accentCombo = nullptr;

    // Latency probes
    QPointer<QObject> probeParent;
    QQueue<QJsonObject> probeQueue;
    QHash<QString, int> latencyMs;
    int probesInFlight = 0;

    WorldMap* locationsMap = nullptr;
    WorldMap* signInMap = nullptr;

    // Server catalogue
    ServerCatalogue servers;
    // The pages of a load under way: until it completes, the last complete
    // catalogue stays in force, and a failed load leaves it as it was.
    ServerCatalogue loadingServers;
    QString selectedServerId;
    quint64 serverGeneration = 0; // counts the loads: a page of an older load is dropped
    // Counts the catalogues put in force: address results carry it, so a
    // load under way (or failed) leaves those of the catalogue in force coming.
    quint64 catalogueGeneration = 0;

    QString apiBaseUrl;
    QString baseStyleSheet;
    bool signedInShown = false;
    bool quitRequested = false;
    quint64 sessionEpoch = 0;
    bool tourPending = false;
    int tourStep = 0;
};
