/*
 * Builds the window's shell (tray icon, rail and page stack), connects the session and VPN signals
 * to it, and decides what closing and quitting do. The constructor fills the page stack, connects
 * the signals, settles the service address and then queues the session restore for the event loop.
 * Errors land in the label of the page in front. A close hides the window when there is a tray;
 * requestQuit sets a flag that makes closeEvent quit instead, and both hold back while the VPN is
 * busy. The free functions make labels, buttons and colours.
 */
#include "mainwindow.h"

#include "dashboard.h"
#include "deployment.h"
#include "navbutton.h"
#include "trayavailability.h"
#include "uiicons.h"
#include "windowwidgets.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFile>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QStackedWidget>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

namespace {

constexpr int LatencyIntervalMs = 30000;
const QString BaseStyleSheetResource = QStringLiteral(":/style/base.qss");

// A minimized window comes back maximized, whatever size it had before; any other state is kept.
// Raising puts it above other windows, and activating asks for the keyboard focus.
void bringUp(QWidget* window)
{
    if (window->isMinimized())
        window->showMaximized();
    else
        window->show();
    window->raise();
    window->activateWindow();
}

// Returns an empty string when the resource cannot be opened, so the window still starts, without
// the base style.
QString readBaseStyleSheet()
{
    QFile file(BaseStyleSheetResource);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

// The cast is unchecked, so button() must return a NavButton here. The button has no text: its
// name serves as both tooltip and accessible name.
NavButton* railButton(QLayout* layout, QObject* context, std::function<void()> callback, const QString& iconName,
                      const QColor& colour, int iconSize, const QString& name)
{
    auto* made = static_cast<NavButton*>(button(QString(), layout, context, std::move(callback),
                                                QStringLiteral("railButton")));
    icon(made, iconName, colour, iconSize);
    made->setFixedSize(44, 44);
    made->setToolTip(name);
    made->setAccessibleName(name);
    return made;
}

} // namespace

// Plain text format shows markup in the text literally instead of rendering it. The style becomes
// the object name, which style sheet selectors can match. With a null layout the label has no
// parent, and the caller must place or delete it.
QLabel* textLabel(const QString& text, QLayout* layout, const QString& style)
{
    auto* made = new QLabel(text);
    made->setTextFormat(Qt::PlainText);
    made->setWordWrap(true);
    if (!style.isEmpty())
        made->setObjectName(style);
    if (layout)
        layout->addWidget(made);
    return made;
}

QPushButton* action(const QString& text, QLayout* layout, QObject* context, std::function<void()> callback,
                    const QString& style)
{
    auto* made = new QPushButton(text);
    if (!style.isEmpty())
        made->setObjectName(style);
    if (layout)
        layout->addWidget(made);
    // The context object bounds the connection: once it is destroyed, the callback no longer runs,
    // so it may capture that object.
    QObject::connect(made, &QPushButton::clicked, context, [callback = std::move(callback)] {
        // Calling an empty std::function throws, so a button made without a callback just does
        // nothing.
        if (callback)
            callback();
    });
    return made;
}

// Percent is the share of the first colour and must lie in 0 to 100 to keep channels in range.
// With 25 percent, channels 200 and 100 give (25 * 200 + 75 * 100) / 100 = 125. Integer division
// drops fractions, and the result is opaque whatever alpha came in.
QColor blendColor(const QColor& first, const QColor& second, int percent)
{
    const auto mix = [percent](int a, int b) { return (percent * a + (100 - percent) * b) / 100; };
    return QColor(mix(first.red(), second.red()), mix(first.green(), second.green()),
                  mix(first.blue(), second.blue()), 255);
}

// Members are built in the order the header declares them, not the order written here: api and
// tunnel must stay declared before the session and controller that receive them.
MainWindow::MainWindow()
    : session(api, this)
    , tunnel(this)
    , vpn(api, tunnel, this)
    , googleLogin(this)
{
    setWindowTitle(QStringLiteral("Dwex VPN"));
    resize(1180, 780);
    setWindowIcon(QIcon(QStringLiteral(":/app/dwexvpn.ico")));

    // Shell: tray
    trayIcon = new QSystemTrayIcon(windowIcon(), this);
    trayIcon->setToolTip(QStringLiteral("Dwex VPN"));
    auto* trayMenu = new QMenu(this);
    connect(trayMenu->addAction(QStringLiteral("Open Dwex VPN")), &QAction::triggered, this,
            [this] { bringUp(this); });
    connect(trayMenu->addAction(QStringLiteral("Quick guide")), &QAction::triggered, this, [this] {
        bringUp(this);
        showWelcomeGuide();
    });
    trayMenu->addSeparator();
    connect(trayMenu->addAction(QStringLiteral("Quit")), &QAction::triggered, this, &MainWindow::requestQuit);
    trayIcon->setContextMenu(trayMenu);
    // Single and double clicks open the window; other activation reasons, such as the one for the
    // context menu, are ignored.
    connect(trayIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
            bringUp(this);
    });
    // The tray may appear only later; closeEvent then shows the icon before it hides the window.
    if (TrayAvailability::available())
        trayIcon->show();

    baseStyleSheet = readBaseStyleSheet();
    applyTheme();

    auto* shell = new QWidget;
    shell->setObjectName(QStringLiteral("shell"));
    auto* shellLayout = new QHBoxLayout(shell);
    shellLayout->setContentsMargins(0, 0, 0, 0);
    shellLayout->setSpacing(0);
    setCentralWidget(shell);

    // Shell: rail
    rail = new QFrame;
    rail->setObjectName(QStringLiteral("rail"));
    // 76 less the two side margins of 16 leaves 44, the fixed width of the rail buttons; change
    // these numbers together.
    rail->setFixedWidth(76);
    auto* railLayout = new QVBoxLayout(rail);
    railLayout->setContentsMargins(16, 24, 16, 24);
    railLayout->setSpacing(16);
    QLabel* logo = label(QString(), railLayout, QStringLiteral("logo"));
    logo->setProperty("dwexvpnIcon", QStringLiteral("brand-logo"));
    logo->setProperty("dwexvpnIconSize", 25);
    logo->setFixedSize(44, 44);
    logo->setPixmap(uiIcon(QStringLiteral("brand-logo"), QColor(), 28).pixmap(28, 28));
    logo->setAlignment(Qt::AlignCenter);
    railLayout->setAlignment(logo, Qt::AlignHCenter);
    railLayout->addSpacing(24);

    connectionNavButton = railButton(
        railLayout, this,
        [this] {
            if (session.active())
                transitionToPage(PageLocations);
        },
        QStringLiteral("globe"), QColor(QStringLiteral("#a8e4d2")), 22, QStringLiteral("Connection"));
    connectionNavButton->setProperty("dwexvpnNavTab", QStringLiteral("connection"));
    accountNavButton = railButton(
        railLayout, this, [this] { openProfile(); }, QStringLiteral("user-round"),
        QColor(QStringLiteral("#9aacae")), 22, QStringLiteral("My account"));
    accountNavButton->setProperty("dwexvpnNavTab", QStringLiteral("account"));
    // A second pointer to the same button, not another widget.
    profileButton = accountNavButton;
    railLayout->addStretch();
    NavButton* website = railButton(
        railLayout, this, [] { QDesktopServices::openUrl(QUrl(Deployment::WebsiteUrl)); },
        QStringLiteral("external-link"), QColor(QStringLiteral("#9aacae")), 21, Deployment::WebsiteDomain);
    // Replaces the accessible name railButton took from the domain; the tooltip still shows the
    // domain.
    website->setAccessibleName(QStringLiteral("Open website"));
    settingsNavButton = railButton(
        railLayout, this,
        [this] {
            // Settings need a session: signed out, the click leaves the page as it is and explains
            // why in the sign-in error label.
            if (session.active())
                transitionToPage(PageSettings);
            else
                showInlineError(signInError, QStringLiteral("Sign in to change settings."));
        },
        QStringLiteral("settings-2"), QColor(QStringLiteral("#9aacae")), 22, QStringLiteral("Settings"));
    settingsNavButton->setProperty("dwexvpnNavTab", QStringLiteral("settings"));
    shellLayout->addWidget(rail, 0);

    pages = new QStackedWidget;
    shellLayout->addWidget(pages, 1);
    // QStackedWidget numbers its pages as they are added, and the Page values are used as indexes,
    // so these calls must follow the order of the enum.
    makeAuth();
    makeProfile();
    makeAccountPanel();
    makeSettingsPanel();

    // Applies the style first, so that its fonts and paddings count in the minimum size measured
    // next.
    ensurePolished();
    fitMinimumSize();

    // The indicator is a child of the rail but sits in no layout, so it can be moved freely. It
    // lets mouse events through and lies below the buttons, so it does not take their clicks.
    navIndicator = new QFrame(rail);
    navIndicator->setObjectName(QStringLiteral("navIndicator"));
    navIndicator->setAttribute(Qt::WA_TransparentForMouseEvents);
    navIndicator->hide();
    navIndicator->lower();

    // Shell: wiring
    connect(pages, &QStackedWidget::currentChanged, this, &MainWindow::updateNavigation);
    connect(&vpn, &VpnController::changed, this, &MainWindow::updateConnection);
    connect(&vpn, &VpnController::status, this, [this](const QString& text) {
        if (connectionStatusLabel)
            connectionStatusLabel->setText(text);
    });
    connect(&vpn, &VpnController::error, this, &MainWindow::showError);
    // The request goes straight back to the controller, which switches servers without the window
    // taking part.
    connect(&vpn, &VpnController::serverChangeRequired, &vpn, &VpnController::switchServer);
    connect(&vpn, &VpnController::startFailed, this, &MainWindow::showError);
    connect(&session, &Session::changed, this, &MainWindow::sessionChanged);
    connect(&session, &Session::profile, this, [this](const QJsonObject& user) {
        if (accountEmailLabel)
            accountEmailLabel->setText(user.value(QLatin1String("email")).toString());
    });
    // Enables the sign-in form before showing the error, so the user can try again.
    connect(&session, &Session::error, this, [this](const QString& text) {
        if (signInColumn)
            signInColumn->setEnabled(true);
        showError(text);
    });

    // Shell: service base URL
    QSettings settings;
    QString stored = settings.value(QStringLiteral("apiUrl")).toString();
    // An empty or development address is replaced by the production one and written back together
    // with its flag. Any other stored address is kept; if no flag is stored beside it, it counts
    // as not production.
    if (stored.isEmpty() || stored == Deployment::LocalDevelopmentApiUrl
        || stored == Deployment::NumericDevelopmentApiUrl) {
        stored = Deployment::ProductionApiUrl;
        settings.setValue(QStringLiteral("apiUrl"), stored);
        settings.setValue(QStringLiteral("production"), true);
    }
    apiBaseUrl = stored;
    const bool production = settings.value(QStringLiteral("production"), false).toBool();
    api.setBaseUrl(QUrl(apiBaseUrl, QUrl::TolerantMode), production);

    auto* latencyTimer = new QTimer(this);
    latencyTimer->setInterval(LatencyIntervalMs);
    // A round that falls due while signed out, during a VPN operation or before the last round has
    // ended is skipped, not postponed; the next chance comes 30 seconds later.
    connect(latencyTimer, &QTimer::timeout, this, [this] {
        if (session.active() && !vpn.busy() && !latencyRoundRunning())
            measureServerLatencies();
    });
    latencyTimer->start();

    pages->setCurrentIndex(PageSignIn);
    updateConnection();
    // The pages did not exist at the first call, so the theme is applied again now that they do.
    applyTheme();
    // Called by hand because the stack emits no currentChanged when the requested page is already
    // in front.
    updateNavigation(PageSignIn);
    resolveMyLocation();

    // Without a valid address nothing is restored. The zero timer lets the constructor finish
    // first, and the call is dropped if the session is destroyed before it.
    if (Models::validApiUrl(QUrl(apiBaseUrl, QUrl::TolerantMode), production))
        QTimer::singleShot(0, &session, &Session::restore);
}

MainWindow::~MainWindow() = default;

// The order of the checks matters: a requested quit comes before the tray, or the window would
// hide instead of quitting. The questions about the VPN are reached only without a tray, where
// closing really ends the window.
void MainWindow::closeEvent(QCloseEvent* event)
{
    if (quitRequested) {
        if (vpn.busy()) {
            event->ignore();
            return;
        }
        event->accept();
        QCoreApplication::quit();
        return;
    }
    if (TrayAvailability::available()) {
        // A tray that came up after start has no icon yet: without one the
        // hidden window could not be brought back.
        if (trayIcon && !trayIcon->isVisible())
            trayIcon->show();
        // Hiding leaves the program and its VPN running, and ignoring the event stops Qt from
        // carrying out the close.
        hide();
        event->ignore();
        return;
    }
    if (vpn.busy()) {
        showError(QStringLiteral("Please wait for the connection operation to finish."));
        event->ignore();
        return;
    }
    if (vpn.running()) {
        // No is the default button, so a hasty Enter keeps the connection.
        const auto answer = QMessageBox::question(
            this, QStringLiteral("Close Dwex VPN?"),
            QStringLiteral("Closing this window will disconnect the VPN. Close anyway?"),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        if (answer != QMessageBox::Yes) {
            event->ignore();
            return;
        }
    }
    event->accept();
}

void MainWindow::requestQuit()
{
    // The flag stays set when the quit is refused, so a later close, once the VPN is idle, quits
    // even if a tray is available.
    quitRequested = true;
    if (trayIcon)
        trayIcon->hide();
    // quit() asks only shown windows whether they may close: from the tray
    // the quit would end a VPN operation half-way. Refuse it the way a close
    // is refused, with the window in reach for the close that then quits.
    if (vpn.busy()) {
        bringUp(this);
        return;
    }
    QCoreApplication::quit();
}

// An empty text hides the label, which is how clearErrors works. A label that has not been built
// yet is skipped.
void MainWindow::showInlineError(QLabel* label, const QString& text)
{
    if (!label)
        return;
    label->setText(text);
    label->setVisible(!text.isEmpty());
}

void MainWindow::showError(const QString& text)
{
    // The connection label serves the locations page and is also the fallback before the page
    // stack exists.
    QLabel* target = connectionError;
    if (pages) {
        switch (pages->currentIndex()) {
        case PageAccount:
            target = accountError;
            break;
        case PageSignIn:
            target = signInError;
            break;
        case PageSettings:
            target = settingsError;
            break;
        default:
            break;
        }
    }
    showInlineError(target, text);
}

void MainWindow::clearErrors()
{
    for (QLabel* label : {signInError, connectionError, accountError, settingsError})
        showInlineError(label, QString());
}

// 640 x 480, or more where the pages' layouts need it (the sign-in form
// beside its map, a long server name beside the Connect button): below that
// their widgets overlap and leave the window. Texts change what they need.
void MainWindow::fitMinimumSize()
{
    // Takes the larger value for each side: a hint of 700 x 400 gives 700 x 480.
    const QSize fitting = minimumSizeHint().expandedTo(QSize(640, 480));
    if (minimumSize() != fitting)
        setMinimumSize(fitting);
}

bool MainWindow::event(QEvent* event)
{
    // The base class handles the event first and its result is passed on; the layout request is
    // only observed here, to follow changed texts.
    const bool handled = QMainWindow::event(event);
    if (event->type() == QEvent::LayoutRequest)
        fitMinimumSize();
    return handled;
}
