// The built program's smoke-test run, black-box: a copy in a scratch folder
// with fresh XDG folders, under Xvfb and offscreen.

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

// Copies the built program into a scratch folder, starts it with --smoke-test once per platform
// row, and judges it from outside: by its exit, the picture it leaves beside its executable and
// the settings under its config folder. A settings file is planted before the start, so the last
// checks show whether the run cleared it. HOME and the config, data and cache folders point into
// the scratch folder, which is removed when the row ends.
class SmokeRunTest : public QObject
{
    Q_OBJECT

private slots:
    void smokeRun_data()
    {
        QTest::addColumn<QString>("platform");
        QTest::newRow("offscreen") << "offscreen";
        QTest::newRow("xcb") << "xcb";
    }

    void smokeRun()
    {
        QFETCH(QString, platform);
        if (platform == QLatin1String("xcb") && qEnvironmentVariableIsEmpty("DISPLAY"))
            QSKIP("no X display (run under scripts/with-test-env.sh for Xvfb)");

        QTemporaryDir scratch;
        QVERIFY(scratch.isValid());
        const QString program = scratch.filePath(QStringLiteral("dwexvpn"));
        QVERIFY(QFile::copy(QStringLiteral(DWEX_BINARY_DIR "/app/dwexvpn"), program));
        const QString home = scratch.filePath(QStringLiteral("home"));
        const QString config = home + QStringLiteral("/.config");
        QVERIFY(QDir().mkpath(config));

        // An earlier run's leftovers must not reach this picture.
        {
            // The block ends this object's life before the program starts, and its destructor
            // writes the two keys to disk; otherwise the run might find no file to clear.
            QSettings earlier(config + QStringLiteral("/DwexVPNTests/SmokeTest.conf"), QSettings::NativeFormat);
            earlier.setValue(QStringLiteral("planted"), 1);
            earlier.setValue(QStringLiteral("theme"), QStringLiteral("light"));
        }

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), home);
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
        environment.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
        environment.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/.cache"));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));

        QProcess run;
        run.setProcessEnvironment(environment);
        run.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QElapsedTimer clock;
        clock.start();
        run.start(program, {QStringLiteral("--smoke-test")});
        QVERIFY(run.waitForStarted());
        const bool finished = run.waitForFinished(5000);
        const qint64 elapsed = clock.elapsed();
        // Ends a hung program and waits for it before the check below can return, so that no child
        // still runs in the scratch folder when that is removed.
        if (!finished) {
            run.kill();
            run.waitForFinished();
        }
        QVERIFY2(finished, qPrintable(QStringLiteral("still running after %1 ms").arg(elapsed)));
        QCOMPARE(run.exitStatus(), QProcess::NormalExit);
        QCOMPARE(run.exitCode(), 0);

        const QImage picture(scratch.filePath(QStringLiteral("smoke.png")));
        QVERIFY(!picture.isNull());
        QCOMPARE(picture.size(), QSize(1180, 780));

        // This folder would hold a normal run's settings; a smoke run keeps to its own names and
        // must not create it.
        QVERIFY(!QFileInfo::exists(config + QStringLiteral("/DwexVPN")));
        QSettings after(config + QStringLiteral("/DwexVPNTests/SmokeTest.conf"), QSettings::NativeFormat);
        QVERIFY(!after.contains(QStringLiteral("planted")));
        QVERIFY(!after.contains(QStringLiteral("theme")));
    }
};

// The test process itself needs no display, as only the child opens the platform named in the row.
QTEST_GUILESS_MAIN(SmokeRunTest)
#include "smokerun_test.moc"
