// The program's start: platform choice, options and identity, the settings
// migrations, the smoke-run store and picture, and the failed secret-store
// migration.

#include "startup.h"

#include "mainwindow.h"
#include "storesandbox.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QFrame>
#include <QImage>
#include <QLocale>
#include <QMessageBox>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <optional>

// Calls the Startup functions inside the test process and checks what they leave behind in the
// environment, the application names, the settings stores, the message box and the saved picture.
// Names and settings paths are shared by the whole process, so init() resets them before each row,
// and tests that vary an environment variable restore it through EnvironmentVariable. The later
// tests run an event loop, two of them around a real MainWindow whose settings have to be stored
// before it is built.
Q_DECLARE_METATYPE(Startup::Options)

namespace {

using Values = QMap<QString, QVariant>;

// Sets or unsets an environment variable for one scope.
class EnvironmentVariable
{
public:
    // The old value is read in the initialiser list, before apply() overwrites it in the body. An
    // unset variable is remembered as nullopt and one set to an empty string as an empty array, so
    // each comes back as it was.
    EnvironmentVariable(const char* name, std::optional<QByteArray> value)
        : name(name)
        , previous(qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt)
    {
        apply(value);
    }
    // Restores without looking at the present value, so whatever the tested code wrote to the
    // variable in between is undone too.
    ~EnvironmentVariable() { apply(previous); }

private:
    void apply(const std::optional<QByteArray>& value)
    {
        if (value)
            qputenv(name, *value);
        else
            qunsetenv(name);
    }

    // Kept as a bare pointer, so the text must outlive the object; the callers pass string
    // literals.
    const char* name;
    std::optional<QByteArray> previous;
};

// Gives nullopt a fixed type, because a data row has to stream exactly the type its column was
// declared with.
std::optional<QByteArray> unset()
{
    return std::nullopt;
}

// Reads the whole store, with grouped keys under their full path, such as "group/key". The map
// sorts by key, so the key lists of two Values can be compared whatever order the keys were
// written in.
Values contents(QSettings& settings)
{
    Values values;
    for (const QString& key : settings.allKeys())
        values.insert(key, settings.value(key));
    return values;
}

// Adds to what the store already holds and does not clear it first. The sync() writes the file at
// once, so the values are on disk while this object is still alive.
void fill(QSettings& settings, const Values& values)
{
    for (auto it = values.begin(); it != values.end(); ++it)
        settings.setValue(it.key(), it.value());
    settings.sync();
}

} // namespace

// Holds only a reference, so the window must outlive the probe. The card it hands out is the
// window's own pointer: the probe may be a temporary, but the pointer is good only while the
// window keeps the card.
class MainWindowProbe
{
public:
    explicit MainWindowProbe(MainWindow& window) : w(window) {}
    QFrame* quickGuideCard() { return w.quickGuideCard; }

private:
    MainWindow& w;
};

class StartupTest : public QObject
{
    Q_OBJECT

private slots:
    // Runs once, before the first init(), and is not put back, so each window built later in this
    // process sees the variable.
    void initTestCase()
    {
        // The window looks up its own place at start: keep it on a closed
        // loopback port.
        qputenv("DWEX_TEST_GEOLOCATION_URL", "http://127.0.0.1:1/");
    }

    // Runs before each data row, because setNames() and run() leave other application names
    // behind. The paths have to be set before a test opens its first store: setPath() has no
    // effect on QSettings objects that already exist.
    void init()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("DwexVPNTests"));
        QCoreApplication::setApplicationName(QStringLiteral("StartupTest"));
        settingsFolder = std::make_unique<QTemporaryDir>();
        QVERIFY(settingsFolder->isValid());
        // Each format has its own path, so both are redirected. Stores opened without arguments
        // use the native one.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsFolder->path());
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsFolder->path());
    }

    // Here nullopt means unset and "" means set but empty. On Wayland both count as no choice and
    // give "wayland;xcb", while a chosen "xcb" is kept. An empty WAYLAND_DISPLAY counts as no
    // Wayland, so an unset platform stays unset.
    void platformChoice_data()
    {
        QTest::addColumn<std::optional<QByteArray>>("platform");
        QTest::addColumn<std::optional<QByteArray>>("wayland");
        QTest::addColumn<std::optional<QByteArray>>("expected");

        using V = std::optional<QByteArray>;
        QTest::newRow("unset on Wayland") << unset() << V("wayland-0") << V("wayland;xcb");
        QTest::newRow("empty on Wayland") << V("") << V("wayland-0") << V("wayland;xcb");
        QTest::newRow("chosen on Wayland") << V("xcb") << V("wayland-0") << V("xcb");
        QTest::newRow("unset without Wayland") << unset() << unset() << unset();
        QTest::newRow("empty Wayland display") << unset() << V("") << unset();
        QTest::newRow("chosen without Wayland") << V("offscreen") << unset() << V("offscreen");
    }

    void platformChoice()
    {
        QFETCH(std::optional<QByteArray>, platform);
        QFETCH(std::optional<QByteArray>, wayland);
        QFETCH(std::optional<QByteArray>, expected);
        EnvironmentVariable platformVariable("QT_QPA_PLATFORM", platform);
        EnvironmentVariable waylandVariable("WAYLAND_DISPLAY", wayland);
        Startup::choosePlatform();
        // Checked apart from the value, because qgetenv() returns an empty array both for an unset
        // variable and for an empty one.
        QCOMPARE(qEnvironmentVariableIsSet("QT_QPA_PLATFORM"), expected.has_value());
        if (expected)
            QCOMPARE(qgetenv("QT_QPA_PLATFORM"), *expected);
    }

    // The names follow from two options. Without --smoke-test they are the user's, even if a scene
    // is given; with it the organisation is the tests' one, and the application is "WebsiteAssets"
    // for a non-empty scene and "SmokeTest" otherwise. The preview options likewise count only
    // beside --smoke-test, before or after it.
    void optionsAndIdentity_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("smoke");
        QTest::addColumn<bool>("maximized");
        QTest::addColumn<bool>("preview");
        QTest::addColumn<QString>("scene");
        QTest::addColumn<QString>("capture");
        QTest::addColumn<QString>("organisation");
        QTest::addColumn<QString>("application");

        const QString user = QStringLiteral("DwexVPN");
        const QString tests = QStringLiteral("DwexVPNTests");
        QTest::newRow("plain") << QStringList{"dwexvpn"} << false << false << false << QString() << QString() << user
                               << user;
        QTest::newRow("smoke") << QStringList{"dwexvpn", "--smoke-test"} << true << false << false << QString()
                               << QString() << tests << "SmokeTest";
        QTest::newRow("options are case-sensitive") << QStringList{"dwexvpn", "--Smoke-Test"} << false << false
                                                    << false << QString() << QString() << user << user;
        QTest::newRow("whole words only") << QStringList{"dwexvpn", "--smoke-test=1"} << false << false << false
                                          << QString() << QString() << user << user;
        QTest::newRow("website shot without smoke") << QStringList{"dwexvpn", "--website-shot=hero"} << false
                                                    << false << false << "hero" << QString() << user << user;
        QTest::newRow("website shot") << QStringList{"dwexvpn", "--smoke-test", "--website-shot=hero",
                                                     "--capture-directory=/tmp/out"}
                                      << true << false << false << "hero" << "/tmp/out" << tests << "WebsiteAssets";
        QTest::newRow("empty scene") << QStringList{"dwexvpn", "--smoke-test", "--website-shot="} << true << false
                                     << false << QString() << QString() << tests << "SmokeTest";
        // A value is everything after the first equals sign, untrimmed, and a later option
        // replaces an earlier one: "a" gives way to "b=c", and "x" to " y" with its leading space.
        QTest::newRow("last one wins") << QStringList{"dwexvpn", "--website-shot=a", "--smoke-test",
                                                      "--website-shot=b=c", "--capture-directory=x",
                                                      "--capture-directory= y"}
                                       << true << false << false << "b=c" << " y" << tests << "WebsiteAssets";
        // The list is read from its first entry, so an option standing in the program name's place
        // is still taken.
        QTest::newRow("program name counts") << QStringList{"--website-shot=self", "--smoke-test"} << true << false
                                             << false << "self" << QString() << tests << "WebsiteAssets";
        QTest::newRow("maximized") << QStringList{"dwexvpn", "--smoke-test", "--smoke-maximized"} << true << true
                                   << false << QString() << QString() << tests << "SmokeTest";
        QTest::newRow("preview profile") << QStringList{"dwexvpn", "--smoke-test", "--preview-profile"} << true
                                         << false << true << QString() << QString() << tests << "SmokeTest";
        QTest::newRow("preview tour") << QStringList{"dwexvpn", "--preview-guided-tour", "--smoke-test"} << true
                                      << false << true << QString() << QString() << tests << "SmokeTest";
        QTest::newRow("preview needs smoke") << QStringList{"dwexvpn", "--preview-profile"} << false << false
                                             << false << QString() << QString() << user << user;
    }

    void optionsAndIdentity()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, smoke);
        QFETCH(bool, maximized);
        QFETCH(bool, preview);
        QFETCH(QString, scene);
        QFETCH(QString, capture);
        QFETCH(QString, organisation);
        QFETCH(QString, application);

        const Startup::Options options = Startup::readOptions(arguments);
        QCOMPARE(options.smokeTest, smoke);
        QCOMPARE(options.smokeMaximized, maximized);
        QCOMPARE(options.preview, preview);
        QCOMPARE(options.websiteScene, scene);
        QCOMPARE(options.captureDirectory, capture);
        // Changes the names for the whole process, so it has to come after readOptions() and
        // before the checks of QCoreApplication below.
        Startup::setNames(options);
        QCOMPARE(QCoreApplication::organizationName(), organisation);
        QCOMPARE(QCoreApplication::applicationName(), application);
        // The version is spelled out here, so raising the program's version means changing this
        // line as well.
        QCOMPARE(QCoreApplication::applicationVersion(), QStringLiteral("0.10.0"));
        QCoreApplication::setOrganizationName(QStringLiteral("DwexVPNTests"));
        QCoreApplication::setApplicationName(QStringLiteral("StartupTest"));
    }

    // An empty FLATPAK_ID counts like an unset one and gives the built-in name; any other value is
    // used as it is.
    void desktopFileName_data()
    {
        QTest::addColumn<std::optional<QByteArray>>("flatpakId");
        QTest::addColumn<QString>("expected");
        QTest::newRow("native") << unset() << "org.dwexvpn";
        QTest::newRow("empty") << std::optional<QByteArray>("") << "org.dwexvpn";
        QTest::newRow("flatpak") << std::optional<QByteArray>("com.example.Vpn") << "com.example.Vpn";
    }

    void desktopFileName()
    {
        QFETCH(std::optional<QByteArray>, flatpakId);
        QFETCH(QString, expected);
        EnvironmentVariable variable("FLATPAK_ID", flatpakId);
        QCOMPARE(Startup::desktopFileName(), expected);
    }

    // The scene's name picks the theme by a case-sensitive search: "hero-light" contains "light"
    // and expects the light theme, while "hero-Light" does not and expects the dark one. An empty
    // scene expects a store with no keys.
    void smokeStoreStartsEmpty_data()
    {
        QTest::addColumn<QString>("scene");
        QTest::newRow("smoke") << QString();
        QTest::newRow("light scene") << "hero-light";
        QTest::newRow("capital L is dark") << "hero-Light";
    }

    void smokeStoreStartsEmpty()
    {
        QFETCH(QString, scene);
        Values expected;
        if (!scene.isEmpty()) {
            expected = {{"accent", "#87d6c2"},
                        {"guidedTourSeen", true},
                        {"theme", scene.contains(QLatin1String("light")) ? "light" : "dark"}};
        }
        Startup::Options options;
        options.smokeTest = true;
        options.websiteScene = scene;
        {
            // Plants keys under the names the code under test will use, one of them inside a
            // group, so that clearing only the top level would be noticed. The block closes this
            // store before the next one is opened.
            QSettings earlier;
            fill(earlier, {{"planted", 1}, {"theme", "light"}, {"group/key", "x"}});
        }
        Startup::prepareSmokeSettings(options);
        QSettings settings;
        const Values found = contents(settings);
        // Comparing the full key lists catches planted keys that survived as well as missing ones;
        // looking up the expected keys alone would miss the leftovers.
        QCOMPARE(found.keys(), expected.keys());
        // Compared as text, since a value read back from a settings file may be a string where the
        // expected one is a bool: true and "true" both give "true".
        for (const QString& key : expected.keys())
            QCOMPARE(found.value(key).toString(), expected.value(key).toString());
    }

    // In the first row theme is in both stores and stays "light", accent and geo/a are only in the
    // legacy store and get copied, and the flag is added. A flag that is true stops the copy, so
    // accent stays out; one that is false does not, and ends up true.
    void legacySettingsCopy_data()
    {
        QTest::addColumn<Values>("current");
        QTest::addColumn<Values>("legacy");
        QTest::addColumn<Values>("expected");

        QTest::newRow("copies what is missing")
            << Values{{"theme", "light"}} << Values{{"theme", "dark"}, {"accent", "#ff0000"}, {"geo/a", 1}}
            << Values{{"theme", "light"}, {"accent", "#ff0000"}, {"geo/a", 1}, {"legacySettingsMigrated", true}};
        QTest::newRow("empty legacy store still sets the flag")
            << Values{{"theme", "light"}} << Values() << Values{{"theme", "light"}, {"legacySettingsMigrated", true}};
        QTest::newRow("runs once") << Values{{"legacySettingsMigrated", true}} << Values{{"accent", "#ff0000"}}
                                   << Values{{"legacySettingsMigrated", true}};
        QTest::newRow("flag false runs") << Values{{"legacySettingsMigrated", false}} << Values{{"accent", "#ff0000"}}
                                         << Values{{"accent", "#ff0000"}, {"legacySettingsMigrated", true}};
    }

    void legacySettingsCopy()
    {
        QFETCH(Values, current);
        QFETCH(Values, legacy);
        QFETCH(Values, expected);
        // Two explicit INI files stand for the two stores, so neither depends on the application
        // names.
        QSettings currentStore(settingsFolder->filePath("current.ini"), QSettings::IniFormat);
        QSettings legacyStore(settingsFolder->filePath("legacy.ini"), QSettings::IniFormat);
        fill(currentStore, current);
        fill(legacyStore, legacy);
        Startup::copyLegacySettings(currentStore, legacyStore);
        QCOMPARE(contents(currentStore).keys(), expected.keys());
        for (const QString& key : expected.keys())
            QCOMPARE(currentStore.value(key).toString(), expected.value(key).toString());
        QSettings reread(settingsFolder->filePath("current.ini"), QSettings::IniFormat);
        QVERIFY(reread.value("legacySettingsMigrated").toBool());
    }

    // Shows why the flag is needed. After the removal accent is missing from the current store and
    // present in the legacy one, just the case in which a first run copies; only the flag set by
    // the first call keeps the key from coming back.
    void removedKeysAreNotCopiedAgain()
    {
        QSettings currentStore(settingsFolder->filePath("current.ini"), QSettings::IniFormat);
        QSettings legacyStore(settingsFolder->filePath("legacy.ini"), QSettings::IniFormat);
        fill(legacyStore, {{"accent", "#ff0000"}});
        Startup::copyLegacySettings(currentStore, legacyStore);
        QCOMPARE(currentStore.value("accent").toString(), QStringLiteral("#ff0000"));
        currentStore.remove("accent");
        Startup::copyLegacySettings(currentStore, legacyStore);
        QVERIFY(!currentStore.contains("accent"));
    }

    // Startup::run() gets a migration callback that fails and must then show the error, return 1
    // and build no window. The box blocks inside run(), so a timer set up beforehand has to read
    // it and press OK from within the box's own event loop.
    void failedSecretMigrationShowsTheBoxAndEndsWithoutAWindow()
    {
        StoreSandbox store;
        auto* application = qobject_cast<QApplication*>(QCoreApplication::instance());
        QVERIFY(application);
        QString title;
        QString text;
        QMessageBox::StandardButtons buttons;
        Qt::TextFormat format = Qt::AutoText;
        auto* poll = new QTimer(this);
        // The lambda writes to this function's locals by reference, so the timer must be gone
        // before they are.
        connect(poll, &QTimer::timeout, poll, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box)
                return;
            // Stopped before the click, so that no further tick reads the box again while it
            // closes.
            poll->stop();
            title = box->windowTitle();
            text = box->text();
            buttons = box->standardButtons();
            format = box->textFormat();
            box->button(QMessageBox::Ok)->click();
        });
        poll->start(20);
        bool asked = false;
        // The callback reports failure through its return value and the reason through the
        // pointer. The tags in that reason matter: the checks below expect them to reach the box
        // unchanged.
        const int status = Startup::run(*application, [&asked](QString* error) {
            asked = true;
            *error = QStringLiteral("Could not migrate credentials. <b>org.freedesktop.Secret.Error</b>");
            return false;
        });
        delete poll;
        QVERIFY(asked);
        QCOMPARE(status, 1);
        // The identity came first: a normal run's names, locale and desktop file name.
        QCOMPARE(QCoreApplication::organizationName(), QStringLiteral("DwexVPN"));
        QCOMPARE(QCoreApplication::applicationName(), QStringLiteral("DwexVPN"));
        QCOMPARE(QLocale().name(), QStringLiteral("en_US"));
        QCOMPARE(QGuiApplication::desktopFileName(), Startup::desktopFileName());
        QCOMPARE(title, QStringLiteral("Dwex VPN"));
        QCOMPARE(text, QStringLiteral("Could not migrate credentials. <b>org.freedesktop.Secret.Error</b>"));
        // With plain text the tags are shown as typed; under AutoText, the value this variable
        // starts with, Qt could take them for formatting.
        QCOMPARE(format, Qt::PlainText);
        QCOMPARE(buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        // The box has closed by now, so a main window made by run() and still alive would show up
        // in this list.
        for (QWidget* widget : QApplication::topLevelWidgets())
            QVERIFY(!qobject_cast<MainWindow*>(widget));
        // Nothing of the normal start ran: no legacy copy marker.
        QVERIFY(!QSettings().contains(QStringLiteral("legacySettingsMigrated")));
    }

    // The preview flag changes only the name under which the picture is saved; the timing and size
    // checks are the same for both rows.
    void smokePictureComesBeforeTheQuitAfterASlowStart_data()
    {
        QTest::addColumn<bool>("preview");
        QTest::addColumn<QString>("picture");
        QTest::newRow("smoke") << false << "smoke.png";
        QTest::newRow("preview") << true << "smoke-profile.png";
    }

    void smokePictureComesBeforeTheQuitAfterASlowStart()
    {
        QFETCH(bool, preview);
        QFETCH(QString, picture);
        StoreSandbox store;
        QTemporaryDir pictures;
        // Stored before the window is built, so its constructor already finds the closed port.
        QSettings().setValue(QStringLiteral("apiUrl"), QStringLiteral("http://127.0.0.1:1"));
        Startup::Options options;
        options.smokeTest = true;
        options.preview = preview;
        MainWindow window;
        // A start slower than the quit's delay.
        QElapsedTimer slow;
        // Spends 1500 ms while still delivering events, which is longer than the 1250 ms quit
        // delay. A delay counted from the window's construction would have run out before
        // presentWindow() is called.
        slow.start();
        while (slow.elapsed() < 1500)
            QCoreApplication::processEvents();
        // Started just before presentWindow(), so the time measured covers the presenting itself
        // as well as the wait in exec().
        QElapsedTimer armed;
        armed.start();
        Startup::presentWindow(window, options, pictures.path());
        QVERIFY(window.isVisible());
        QVERIFY(!window.isMaximized());
        // This loop ends through the quit that presentWindow() arranged; nothing in the test would
        // end it.
        QCOMPARE(QApplication::exec(), 0);
        // The quit comes 1250 ms after the window is presented: the margin
        // is for the picture taken on the way and a busy machine (a parallel
        // build has stretched it past 1.5 s); a quit timed from elsewhere
        // lands below 1250 or seconds later.
        const qint64 quitAfter = armed.elapsed();
        // The upper bound is exclusive: 1250 and 2249 pass, 1249 and 2250 fail, and the measured
        // time is printed on failure.
        QVERIFY2(quitAfter >= 1250 && quitAfter < 1250 + 1000, qPrintable(QString::number(quitAfter)));
        const QImage saved(pictures.filePath(picture));
        QVERIFY(!saved.isNull());
        // The picture is measured in device pixels and the window in logical ones: at a ratio of
        // 2, a window 1000 wide has to give a picture 2000 wide.
        QCOMPARE(saved.size(), window.size() * window.devicePixelRatio());
    }

    // The guide is expected in just one case, a normal run whose guidedTourSeen is false. The
    // smoke row leaves that flag false too, so there only the smoke option can hold the guide
    // back.
    void firstRunGuideOnlyInANormalRun_data()
    {
        QTest::addColumn<bool>("smoke");
        QTest::addColumn<bool>("seen");
        QTest::addColumn<bool>("guide");
        QTest::newRow("normal, not seen") << false << false << true;
        QTest::newRow("normal, seen") << false << true << false;
        QTest::newRow("smoke, not seen") << true << false << false;
    }

    void firstRunGuideOnlyInANormalRun()
    {
        QFETCH(bool, smoke);
        QFETCH(bool, seen);
        QFETCH(bool, guide);
        StoreSandbox store;
        QSettings settings;
        settings.setValue(QStringLiteral("apiUrl"), QStringLiteral("http://127.0.0.1:1"));
        settings.setValue(QStringLiteral("guidedTourSeen"), seen);
        Startup::Options options;
        options.smokeTest = smoke;
        QTemporaryDir pictures;
        MainWindow window;
        // Fetched before the window is presented, so the card must exist from construction on,
        // whether or not it is ever shown.
        QFrame* card = MainWindowProbe(window).quickGuideCard();
        QVERIFY(card);
        Startup::presentWindow(window, options, pictures.path());
        if (smoke) {
            // The smoke run's own quit ends this loop.
            QApplication::exec();
        }
        // The guide need not be up when presentWindow() returns, so this polls for up to 5000 ms
        // and goes on as soon as the card shows. isHidden() asks about the card's own state, not
        // whether its parents are on screen.
        if (guide)
            QTRY_VERIFY_WITH_TIMEOUT(!card->isHidden(), 5000);
        else {
            // An absence cannot be polled for, as the card is hidden at first in any case. The
            // wait keeps events running for a full second, to give a delayed guide time to appear
            // before the check.
            QTest::qWait(1000);
            QVERIFY(card->isHidden());
        }
    }

private:
    // Assigning a new folder in init() deletes the one from the row before, so files do not carry
    // over between rows.
    std::unique_ptr<QTemporaryDir> settingsFolder;
};

// Makes the QApplication that the widgets need and that the secret-store test fetches through
// instance().
QTEST_MAIN(StartupTest)
#include "startup_test.moc"
