#pragma once

// A main window on the loopback fake service, with its own settings folder
// and secret-store folder, and a probe into its private members. Included by
// the window tests (one executable each).

#include "fakeservice.h"
#include "mainwindow.h"
#include "securestore.h"
#include "storesandbox.h"
#include "trayavailability.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QStackedWidget>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>

class MainWindowProbe
{
public:
    explicit MainWindowProbe(MainWindow& window) : w(window) {}

    Session& session() { return w.session; }
    VpnController& vpn() { return w.vpn; }
    GoogleLogin& google() { return w.googleLogin; }
    QStackedWidget* pages() { return w.pages; }
    QWidget* signInColumn() { return w.signInColumn; }
    QFrame* rail() { return w.rail; }
    QFrame* navIndicator() { return w.navIndicator; }
    QPointer<QPropertyAnimation> navIndicatorAnimation() { return w.navIndicatorAnimation; }
    QPointer<QLabel> pageSnapshot() { return w.pageSnapshot; }
    NavButton* connectionNav() { return w.connectionNavButton; }
    NavButton* accountNav() { return w.accountNavButton; }
    NavButton* settingsNav() { return w.settingsNavButton; }
    NavButton* profileButton() { return w.profileButton; }
    QLineEdit* emailEdit() { return w.emailEdit; }
    QLineEdit* passwordEdit() { return w.passwordEdit; }
    QAction* passwordEye() { return w.passwordEyeAction; }
    QLabel*& signInError() { return w.signInError; }
    QLabel*& connectionError() { return w.connectionError; }
    QLabel*& accountError() { return w.accountError; }
    QLabel*& settingsError() { return w.settingsError; }
    QLabel*& durationLabel() { return w.durationLabel; }
    QTimer*& durationTimer() { return w.durationTimer; }
    QPushButton*& connectButton() { return w.connectButton; }
    QJsonObject& pendingGoogleDevice() { return w.pendingGoogleDevice; }
    QString apiBaseUrl() const { return w.apiBaseUrl; }
    QString& selectedServerId() { return w.selectedServerId; }
    quint64 sessionEpoch() const { return w.sessionEpoch; }
    bool signedInShown() const { return w.signedInShown; }
    bool& quitRequested() { return w.quitRequested; }
    QPointer<QWidget>& themeRevealCover() { return w.themeRevealCover; }
    QSystemTrayIcon* trayIcon() { return w.trayIcon; }
    QFrame* quickGuideCard() { return w.quickGuideCard; }
    bool& tourPending() { return w.tourPending; }

private:
    MainWindow& w;
};

// Everything one window test needs; build() makes the window.
struct ShellRig
{
    ShellRig()
    {
        keepGeolocationOnLoopback();
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsFolder.path());
        QSettings settings;
        settings.clear();
        settings.setValue(QStringLiteral("apiUrl"), service.url().toString());
        settings.setValue(QStringLiteral("production"), false);
        settings.setValue(QStringLiteral("guidedTourSeen"), true);
        settings.sync();
        // What the signed-in pages ask for: empty lists, so nothing here
        // depends on those pages.
        const QJsonObject emptyList{{QStringLiteral("data"), QJsonArray()}};
        for (const QString& path : {QStringLiteral("/servers*"), QStringLiteral("/devices*"),
                                    QStringLiteral("/vpn-protocols*")})
            service.always("GET", path, FakeReply::json(200, emptyList));
    }

    ~ShellRig()
    {
        window.reset();
        TrayAvailability::setOverride({});
    }

    // The window looks up its own place at start; in tests that lookup goes
    // to a closed loopback port, never out.
    static void keepGeolocationOnLoopback()
    {
        qputenv("DWEX_TEST_GEOLOCATION_URL", "http://127.0.0.1:1/");
    }

    void build()
    {
        window = std::make_unique<MainWindow>();
        probe = std::make_unique<MainWindowProbe>(*window);
    }

    static QJsonObject tokens(const QString& device = QStringLiteral("d1"))
    {
        return {{QStringLiteral("data"),
                 QJsonObject{{QStringLiteral("accessToken"), QStringLiteral("access-1")},
                             {QStringLiteral("refreshToken"), QStringLiteral("refresh-1")},
                             {QStringLiteral("deviceId"), device}}}};
    }

    static QJsonObject me(const QString& email = QStringLiteral("user@example.com"),
                          const QString& device = QStringLiteral("d1"))
    {
        return {{QStringLiteral("user"), QJsonObject{{QStringLiteral("_id"), QStringLiteral("u1")},
                                                     {QStringLiteral("email"), email},
                                                     {QStringLiteral("currentDeviceId"), device}}}};
    }

    // A session left by an earlier run, confirmed by the next "/me".
    bool storeSession()
    {
        service.enqueue("GET", QStringLiteral("/me"), FakeReply::json(200, me()));
        const QJsonObject record = tokens().value(QStringLiteral("data")).toObject();
        return SecureStore::write(QStringLiteral("session"), QJsonDocument(record).toJson(QJsonDocument::Compact));
    }

    // A window that restored a stored session and shows the locations page.
    bool buildSignedIn()
    {
        if (!storeSession())
            return false;
        build();
        return QTest::qWaitFor([this] { return probe->session().active() && probe->pages()->currentIndex() == 1; },
                               10000);
    }

    // The visible push button under the widget whose text is text.
    static QPushButton* buttonNamed(QWidget* under, const QString& text)
    {
        for (QPushButton* candidate : under->findChildren<QPushButton*>()) {
            if (candidate->text() == text)
                return candidate;
        }
        return nullptr;
    }

    QPushButton* signInButton(const QString& text) { return buttonNamed(probe->signInColumn(), text); }

    // Runs action once the next modal dialog or box is up.
    static void whenModal(std::function<void(QWidget*)> action)
    {
        auto* poll = new QTimer(qApp);
        QObject::connect(poll, &QTimer::timeout, poll, [poll, action] {
            if (QWidget* modal = QApplication::activeModalWidget()) {
                poll->stop();
                poll->deleteLater();
                action(modal);
            }
        });
        poll->start(20);
    }

    QTemporaryDir settingsFolder;
    StoreSandbox store;
    FakeService service;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<MainWindowProbe> probe;
};
