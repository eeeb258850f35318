#pragma once

#include <QString>
#include <QStringList>

#include <functional>

class MainWindow;
class QApplication;
class QSettings;

// The steps of the program's start, from the platform choice to the event
// loop; main() only creates the application object between them.
namespace Startup {

struct Options
{
    bool smokeTest = false;
    bool smokeMaximized = false;
    bool preview = false;
    QString websiteScene;
    QString captureDirectory;
};

// Before the application object exists: Wayland first on a Wayland session
// unless the user chose a platform.
void choosePlatform();

Options readOptions(const QStringList& arguments);
QString desktopFileName();
// Organisation and application names, and with them the settings store.
void setNames(const Options& options);

// Smoke runs start from an empty store; a website scene presets its look.
void prepareSmokeSettings(const Options& options);

using SecretMigration = std::function<bool(QString* error)>;
// Shows the error box and returns false when the migration fails.
bool migrateSecretStore(const SecretMigration& migrate);
// Copies once the keys the current store lacks; never overwrites.
void copyLegacySettings(QSettings& current, QSettings& legacy);

// Shows the window and arranges the guide, the preview scenes and, in a smoke
// run, the picture (into pictureDirectory) and the quit.
void presentWindow(MainWindow& window, const Options& options, const QString& pictureDirectory);

int run(QApplication& application, const SecretMigration& migrate);

} // namespace Startup
