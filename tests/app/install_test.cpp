// cmake --install lays the program out so that it starts from a desktop
// menu and finds its helper.

#include "tunneladapter.h"
#include "tunnelsandbox.h"

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

class InstallTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(prefix.isValid());
        // As a root whose umask lets the group write.
        QProcess install;
        install.setProcessChannelMode(QProcess::MergedChannels);
        install.start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("umask 002; exec cmake --install \"$0\" --prefix \"$1\""),
                                             QStringLiteral(DWEX_BINARY_DIR), prefix.path()});
        QVERIFY(install.waitForFinished(120000));
        QVERIFY2(install.exitCode() == 0, install.readAll().constData());
    }

    void layout_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("executable");
        QTest::newRow("program") << "bin/dwexvpn" << true;
        QTest::newRow("interface tool") << "bin/peerctl" << true;
        QTest::newRow("helper") << "lib/dwexvpn/tunnel-helper.py" << true;
        QTest::newRow("DNS hook") << "lib/dwexvpn/openvpn-dns" << true;
        QTest::newRow("menu entry") << "share/applications/org.dwexvpn.desktop" << false;
        QTest::newRow("scalable icon") << "share/icons/hicolor/scalable/apps/org.dwexvpn.svg" << false;
    }

    void layout()
    {
        QFETCH(QString, path);
        QFETCH(bool, executable);
        const QFileInfo file(prefix.filePath(path));
        QVERIFY2(file.isFile(), qPrintable(path));
        QCOMPARE(file.isExecutable(), executable);
    }

    void programFindsItsHelper()
    {
        const QString bin = prefix.filePath(QStringLiteral("bin"));
        QCOMPARE(QFileInfo(TunnelRuntime::findHelperScript(QString(), bin)).canonicalFilePath(),
                 QFileInfo(prefix.filePath(QStringLiteral("lib/dwexvpn/tunnel-helper.py"))).canonicalFilePath());
    }

    // The desktop starts only a helper that root alone can change.
    void installedHelperPassesTheDesktopsCheck()
    {
        if (::geteuid() != 0)
            QSKIP("the helper belongs to root only when root installs it");
        const QString helper =
            QFileInfo(prefix.filePath(QStringLiteral("lib/dwexvpn/tunnel-helper.py"))).canonicalFilePath();
        QCOMPARE(TunnelRuntime::unprotectedHelperPath(helper, QString()), QString());
    }

    void menuEntryStartsTheProgram()
    {
        QSettings entry(prefix.filePath(QStringLiteral("share/applications/org.dwexvpn.desktop")),
                        QSettings::IniFormat);
        entry.beginGroup(QStringLiteral("Desktop Entry"));
        QCOMPARE(entry.value(QStringLiteral("Type")).toString(), QStringLiteral("Application"));
        QCOMPARE(entry.value(QStringLiteral("Name")).toString(), QStringLiteral("Dwex VPN"));
        QCOMPARE(entry.value(QStringLiteral("Exec")).toString(), prefix.filePath(QStringLiteral("bin/dwexvpn")));
        QCOMPARE(entry.value(QStringLiteral("Icon")).toString(), QStringLiteral("org.dwexvpn"));
    }

    void menuEntryIsValid()
    {
        QProcess validate;
        validate.setProcessChannelMode(QProcess::MergedChannels);
        validate.start(QStringLiteral("desktop-file-validate"),
                       {prefix.filePath(QStringLiteral("share/applications/org.dwexvpn.desktop"))});
        QVERIFY2(validate.waitForFinished(30000), "desktop-file-validate (desktop-file-utils) did not run");
        const QByteArray complaints = validate.readAll();
        QVERIFY2(validate.exitCode() == 0 && complaints.isEmpty(), complaints.constData());
    }

    void iconSizes_data()
    {
        QTest::addColumn<int>("size");
        for (int size : {48, 64, 128, 256, 512})
            QTest::addRow("%dx%d", size, size) << size;
    }

    void iconSizes()
    {
        QFETCH(int, size);
        const QImage icon(prefix.filePath(QStringLiteral("share/icons/hicolor/%1x%1/apps/org.dwexvpn.png").arg(size)));
        QCOMPARE(icon.size(), QSize(size, size));
    }

    void installedProgramRuns()
    {
        QTemporaryDir home;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), home.path());
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        QProcess run;
        run.setProcessEnvironment(environment);
        run.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        run.start(prefix.filePath(QStringLiteral("bin/dwexvpn")), {QStringLiteral("--smoke-test")});
        QVERIFY(run.waitForFinished(15000));
        QCOMPARE(run.exitCode(), 0);
        QVERIFY(!QImage(prefix.filePath(QStringLiteral("bin/smoke.png"))).isNull());
    }

private:
    QTemporaryDir prefix{TunnelSandbox::rootOnlyTemplate(QStringLiteral("dwex-install-test"))};
};

QTEST_GUILESS_MAIN(InstallTest)
#include "install_test.moc"
