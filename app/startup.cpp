/*
 * Takes the program from its command line to the event loop. run() reads the options, picks the
 * settings store by naming the application, prepares that store, and only then creates the window
 * and hands it to presentWindow(). A normal start moves secrets and old settings over first, while
 * a smoke run clears a store of its own, saves a picture of the window and quits by itself. The
 * order matters, since each step relies on the names and settings left by the ones before.
 */
#include "startup.h"

#include "mainwindow.h"
#include "signalquit.h"
#include "typography.h"

#include <QApplication>
#include <QLocale>
#include <QMessageBox>
#include <QSettings>
#include <QTimer>

namespace {

// The equals sign is part of the prefix, so what follows it is the value:
// "--website-shot=map-light" gives "map-light".
const QString WebsiteShotOption = QStringLiteral("--website-shot=");
const QString CaptureDirectoryOption = QStringLiteral("--capture-directory=");
constexpr int FirstRunGuideDelayMs = 350;
constexpr int SmokePictureDelayMs = 1000;
// Has to stay above the picture delay; now it leaves 250 ms for taking and saving the picture.
constexpr int SmokeQuitDelayMs = 1250;

} // namespace

namespace Startup {

void choosePlatform()
{
    // With this list Qt tries Wayland first and falls back to xcb. A variable that is set but
    // empty counts as not chosen.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "wayland;xcb");
}

Options readOptions(const QStringList& arguments)
{
    Options options;
    options.smokeTest = arguments.contains(QStringLiteral("--smoke-test"));
    options.smokeMaximized = arguments.contains(QStringLiteral("--smoke-maximized"));
    // When an option is given twice, the last one wins.
    for (const QString& argument : arguments) {
        if (argument.startsWith(WebsiteShotOption))
            options.websiteScene = argument.mid(WebsiteShotOption.size());
        if (argument.startsWith(CaptureDirectoryOption))
            options.captureDirectory = argument.mid(CaptureDirectoryOption.size());
    }
    // The preview switches have no effect outside a smoke run.
    options.preview = options.smokeTest
        && (arguments.contains(QStringLiteral("--preview-profile"))
            || arguments.contains(QStringLiteral("--preview-guided-tour")));
    return options;
}

QString desktopFileName()
{
    // Inside a Flatpak the desktop file carries the sandbox's application id, and the desktop
    // matches windows to it by that name.
    const QString flatpakId = qEnvironmentVariable("FLATPAK_ID");
    return flatpakId.isEmpty() ? QStringLiteral("org.dwexvpn") : flatpakId;
}

void setNames(const Options& options)
{
    // Smoke runs get an organisation name of their own, so the clear() in prepareSmokeSettings()
    // cannot reach the user's settings.
    if (!options.smokeTest) {
        QCoreApplication::setOrganizationName(QStringLiteral("DwexVPN"));
        QCoreApplication::setApplicationName(QStringLiteral("DwexVPN"));
    } else {
        QCoreApplication::setOrganizationName(QStringLiteral("DwexVPNTests"));
        QCoreApplication::setApplicationName(options.websiteScene.isEmpty() ? QStringLiteral("SmokeTest")
                                                                            : QStringLiteral("WebsiteAssets"));
    }
    QCoreApplication::setApplicationVersion(QStringLiteral("0.10.0"));
}

void prepareSmokeSettings(const Options& options)
{
    QSettings settings;
    settings.clear();
    if (!options.websiteScene.isEmpty()) {
        // Any scene name containing "light" gets the light look, every other one the dark.
        settings.setValue(QStringLiteral("theme"), options.websiteScene.contains(QLatin1String("light"))
                                                       ? QStringLiteral("light")
                                                       : QStringLiteral("dark"));
        settings.setValue(QStringLiteral("accent"), QStringLiteral("#87d6c2"));
        settings.setValue(QStringLiteral("guidedTourSeen"), true);
    }
    settings.sync();
}

bool migrateSecretStore(const SecretMigration& migrate)
{
    QString error;
    if (migrate(&error))
        return true;
    // The error can carry the secret service's own words: never markup.
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Dwex VPN"), error, QMessageBox::Ok);
    box.setTextFormat(Qt::PlainText);
    box.exec();
    return false;
}

// A key present in both stores keeps its current value: with theme set to light here and dark in
// the old store, light stays, while an accent found only in the old store is copied.
void copyLegacySettings(QSettings& current, QSettings& legacy)
{
    const QString flag = QStringLiteral("legacySettingsMigrated");
    if (current.value(flag, false).toBool())
        return;
    const QStringList keys = legacy.allKeys();
    for (const QString& key : keys) {
        if (!current.contains(key))
            current.setValue(key, legacy.value(key));
    }
    // Set after the copying, so a run that ends halfway repeats it next time; keys already copied
    // are then skipped.
    current.setValue(flag, true);
    current.sync();
}

void presentWindow(MainWindow& window, const Options& options, const QString& pictureDirectory)
{
    if (options.smokeTest && !options.smokeMaximized)
        window.show();
    else
        window.showMaximized();

    if (!options.smokeTest) {
        // The window is the timer's context, so the call is dropped if the window is gone by then.
        if (!QSettings().value(QStringLiteral("guidedTourSeen"), false).toBool())
            QTimer::singleShot(FirstRunGuideDelayMs, &window, &MainWindow::prepareFirstRunGuide);
        return;
    }
    if (options.preview)
        window.previewProfileForSmoke();
    if (!options.websiteScene.isEmpty() && !options.captureDirectory.isEmpty())
        window.previewWebsiteShot(options.websiteScene, options.captureDirectory);

    const QString picture = pictureDirectory
        + (options.preview ? QStringLiteral("/smoke-profile.png") : QStringLiteral("/smoke.png"));
    // The path is captured by value because this function has returned when the timer fires.
    QTimer::singleShot(SmokePictureDelayMs, &window, [&window, picture] { window.grab().save(picture); });
    // Armed only now, with the picture's timer: a slow start must not reach
    // the quit before the picture.
    QTimer::singleShot(SmokeQuitDelayMs, QCoreApplication::instance(), &QCoreApplication::quit);
}

int run(QApplication& application, const SecretMigration& migrate)
{
    // Lives until run() returns and so covers the whole event loop.
    const SignalQuit signalQuit;
    QGuiApplication::setDesktopFileName(desktopFileName());
    initializeTypography(application);
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    const Options options = readOptions(QCoreApplication::arguments());
    // Must come before the first QSettings object, whose default constructor finds its store
    // through these names.
    setNames(options);

    if (options.smokeTest) {
        prepareSmokeSettings(options);
    } else {
        // A failed migration ends the program with exit code 1 before a window exists.
        if (!migrateSecretStore(migrate))
            return 1;
        QSettings current;
        QSettings legacy(QStringLiteral("Halmek"), QStringLiteral("Halmek"));
        copyLegacySettings(current, legacy);
    }

    // Created after the settings are in place, so whatever it reads from them is already migrated
    // or preset.
    MainWindow window;
    presentWindow(window, options, QCoreApplication::applicationDirPath());
    return application.exec();
}

} // namespace Startup
