#pragma once

// A signed-in window against the loopback fake service, and the probe that
// reaches the catalogue's members. Shared by the catalogue and tree tests.

#include "fakeservice.h"
#include "jsonfixture.h"
#include "mainwindow.h"
#include "refreshbutton.h"
#include "securestore.h"
#include "serverlist.h"
#include "storesandbox.h"
#include "worldmap.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QSettings>
#include <QStackedWidget>
#include <QTest>
#include <QUrlQuery>

#include <memory>

class MainWindowProbe
{
public:
    explicit MainWindowProbe(MainWindow& window)
        : w(window)
    {
    }

    // The page widgets the catalogue writes to, made here when the
    // locations page does not make them.
    void ensurePageWidgets()
    {
        if (!w.serverTree)
            w.serverTree = new ServerTree(w.pages);
        if (!w.searchEdit)
            w.searchEdit = new QLineEdit(w.pages);
        if (!w.serverRefreshButton)
            w.serverRefreshButton = new RefreshButton(w.pages);
        if (!w.locationsMap)
            w.locationsMap = new WorldMap(w.pages);
        for (QLabel** label : {&w.locationCount, &w.connectionTitle, &w.connectionSubtitle, &w.connectionHint,
                               &w.connectionError}) {
            if (!*label)
                *label = new QLabel(w.pages);
        }
    }

    ApiClient& api() { return w.api; }
    Session& session() { return w.session; }
    VpnController& vpn() { return w.vpn; }
    ServerCatalogue& servers() { return w.servers; }
    QString& selectedServerId() { return w.selectedServerId; }
    quint64 serverGeneration() const { return w.serverGeneration; }
    QString apiBaseUrl() const { return w.apiBaseUrl; }
    ServerTree* tree() { return w.serverTree; }
    QLineEdit* searchEdit() { return w.searchEdit; }
    RefreshButton* refreshButton() { return w.serverRefreshButton; }
    QLabel* locationCount() { return w.locationCount; }
    QLabel* title() { return w.connectionTitle; }
    QLabel* subtitle() { return w.connectionSubtitle; }
    QLabel* hint() { return w.connectionHint; }
    QLabel* connectionError() { return w.connectionError; }
    WorldMap* map() { return w.locationsMap; }
    int currentPage() const { return w.pages->currentIndex(); }
    // What the repeating latency timer runs.
    void measureLatencies() { w.measureServerLatencies(); }

private:
    MainWindow& w;
};

// The server row of an id in the tree, or null.
inline QTreeWidgetItem* serverRow(ServerTree* tree, const QString& id)
{
    for (int top = 0; top < tree->topLevelItemCount(); ++top) {
        QTreeWidgetItem* country = tree->topLevelItem(top);
        for (int child = 0; child < country->childCount(); ++child) {
            if (country->child(child)->data(0, ServerIdRole).toString() == id)
                return country->child(child);
        }
    }
    return nullptr;
}

// One server object as the service sends it, on a loopback endpoint so no
// later step (name resolution, latency probe) leaves the machine.
inline QJsonObject catalogueServer(const QString& id, const QString& name, const QString& host)
{
    return QJsonObject{{QStringLiteral("id"), id},
                       {QStringLiteral("name"), name},
                       {QStringLiteral("endpoint"), host + QStringLiteral(":443")}};
}

// A window signed in as account "u1" on device "d1" of the fake service,
// whose "/servers" list is served page by page.
struct SignedInWindow
{
    static inline const QString Account = QStringLiteral("u1");
    static inline const QString Device = QStringLiteral("d1");

    SignedInWindow()
    {
        // Anything not scripted by a test answers with an empty list, so no
        // other request's failure text lands in the error line under test.
        service.always("GET", QStringLiteral("/*"), FakeReply::json(200, json(R"({"data":[]})")));
        // The window's own-place lookup goes to a closed loopback port.
        qputenv("DWEX_TEST_GEOLOCATION_URL", "http://127.0.0.1:1/");
        QSettings().setValue(QStringLiteral("apiUrl"), service.url().toString());
        service.always("GET", QStringLiteral("/me"),
                       FakeReply::json(200, json(R"({"user":{"_id":"u1","email":"a@b.c","currentDeviceId":"d1"}})")));
        window = std::make_unique<MainWindow>();
        probe = std::make_unique<MainWindowProbe>(*window);
        probe->ensurePageWidgets();
        probe->api().setBaseUrl(service.url(), false);
    }

    void serve(const QJsonArray& servers) { service.servePages(QStringLiteral("/servers"), servers); }

    // The record the controller reads for this account at sign-in.
    bool storeVpnRecord(const QJsonObject& local, const QJsonObject& pending)
    {
        const QByteArray key = (probe->apiBaseUrl() + QLatin1Char('|') + Account + QLatin1Char('|') + Device).toUtf8();
        const QString storeKey = QStringLiteral("vless_device_")
                                 + QString::fromLatin1(QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex());
        const QJsonObject record{{QStringLiteral("local"), local}, {QStringLiteral("pendingProfile"), pending}};
        return SecureStore::write(storeKey, QJsonDocument(record).toJson(QJsonDocument::Compact));
    }

    // Signs in as a sign-in reply and the "/me" check that follows it do; the
    // window then loads the catalogue by itself.
    bool signIn()
    {
        const QJsonObject tokens{{QStringLiteral("accessToken"), QStringLiteral("access-1")},
                                 {QStringLiteral("refreshToken"), QStringLiteral("refresh-1")},
                                 {QStringLiteral("deviceId"), Device}};
        if (!probe->session().accept(QJsonObject{{QStringLiteral("data"), tokens}}))
            return false;
        probe->session().checkProfile();
        // Errors go to the line of the page shown, so wait for the page.
        return QTest::qWaitFor(
            [this] {
                return probe->session().active() && probe->currentPage() == MainWindow::PageLocations;
            },
            10000);
    }

    // Starts a load as the refresh button does (ignored while one runs) and
    // waits until the load has ended.
    bool load()
    {
        window->loadServers(1, 0);
        return loaded();
    }

    bool loaded()
    {
        return QTest::qWaitFor([this] { return !probe->refreshButton()->isRefreshing(); }, 30000);
    }

    bool signInAndLoad(const QJsonArray& servers)
    {
        serve(servers);
        return signIn() && load();
    }

    // The page numbers of every "/servers" request, in order.
    QList<int> requestedPages() const
    {
        QList<int> pages;
        for (const FakeRequest& request : service.requests("GET", QStringLiteral("/servers")))
            pages.append(QUrlQuery(request.query()).queryItemValue(QStringLiteral("page")).toInt());
        return pages;
    }

    StoreSandbox sandbox;
    FakeService service;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<MainWindowProbe> probe;
};
