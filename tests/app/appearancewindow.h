#pragma once

// A real MainWindow for the theme, settings and protocol-catalogue tests,
// with its own settings folder and store, and a probe into its members.

#include "appearancecombo.h"
#include "fakeservice.h"
#include "mainwindow.h"
#include "storesandbox.h"
#include "themestyle.h"
#include "trafficwidget.h"
#include "worldmap.h"

#include <QFile>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include <memory>

class MainWindowProbe
{
public:
    explicit MainWindowProbe(MainWindow& window) : window(window) {}

    AppearanceCombo* themeCombo() const { return window.themeCombo; }
    AppearanceCombo* accentCombo() const { return window.accentCombo; }
    AppearanceCombo* protocolCombo() const { return window.protocolCombo; }
    QWidget* settingsPanel() const { return window.settingsPanel; }
    QLabel* settingsError() const { return window.settingsError; }
    QStackedWidget* pages() const { return window.pages; }
    QWidget* revealCover() const { return window.themeRevealCover.data(); }
    QPushButton* themeToggle() const { return window.themeToggleButton; }
    QPointer<QLabel>& pageSnapshot() { return window.pageSnapshot; }
    quint64& sessionEpoch() { return window.sessionEpoch; }
    ApiClient& api() { return window.api; }
    Session& session() { return window.session; }
    VpnController& vpn() { return window.vpn; }
    QString baseSheet() const { return window.baseStyleSheet; }
    QList<QWidget*> paintedReceivers() const
    {
        return {window.locationsMap, window.signInMap, window.trafficWidget};
    }

private:
    MainWindow& window;
};

inline QString baseStyleSheetText()
{
    QFile file(QStringLiteral(":/style/base.qss"));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("no base sheet in the resources");
    return QString::fromUtf8(file.readAll());
}

// Expected window sheets are kept as files beside the tests.
inline QString expectedSheet(const QString& name)
{
    QFile file(QStringLiteral(DWEX_SOURCE_DIR "/tests/app/fixtures/") + name + QStringLiteral(".qss"));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing expected sheet %s", qPrintable(name));
    return QString::fromUtf8(file.readAll());
}

// Settings in a folder of the test's own; the window is built on demand so
// a test can store values first.
struct AppearanceWindow
{
    AppearanceWindow()
    {
        // The window's own-place lookup goes to a closed loopback port, never out.
        qputenv("DWEX_TEST_GEOLOCATION_URL", "http://127.0.0.1:1/");
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsFolder.path());
        QSettings().clear();
    }

    // With a service address the window talks to that fake service; without
    // one, to a closed loopback port.
    MainWindow& build(const QUrl& service = QUrl())
    {
        QSettings().setValue(QStringLiteral("apiUrl"),
                             service.isValid() ? service.toString() : QStringLiteral("http://127.0.0.1:1"));
        window = std::make_unique<MainWindow>();
        probe = std::make_unique<MainWindowProbe>(*window);
        return *window;
    }

    // Confirms a session against the fake service the window was built
    // for, as a sign-in would.
    bool signIn(FakeService& service)
    {
        device = QStringLiteral("dev-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
        service.always("GET", QStringLiteral("/me"),
                       FakeReply::json(200, QJsonObject{{"id", "user-1"}, {"email", "user@example.com"},
                                                        {"currentDeviceId", device}}));
        if (!probe->session().accept(QJsonObject{{"accessToken", "access-token"},
                                                 {"refreshToken", "refresh-token"},
                                                 {"deviceId", device}}))
            return false;
        probe->session().checkProfile();
        return QTest::qWaitFor([this] { return probe->session().active(); }, 10000);
    }

    QTemporaryDir settingsFolder;
    StoreSandbox store;
    QString device;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<MainWindowProbe> probe;
};
