// cmake --install lays the program out so that it starts from a desktop
// menu and finds its helper.

#include "roottests.h"
#include "tunneladapter.h"
#include "tunnelsandbox.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Each install run from this build folder writes its file list here anew, so the list describes
// just the latest install. A test has to read it right after its own install() call.
const QString Manifest = QStringLiteral(DWEX_BINARY_DIR "/install_manifest.txt");
// Used as both user and group id. What the test relies on is only that the manifest's owner is not
// root.
const uid_t NobodyId = 65534;

// Installs the build under the given umask, through the wrapper when one is
// given; the output when it fails.
QString install(const QString &prefix, const QString &umask, const QStringList &wrapper = {})
{
    // cmake's errors and normal output are merged, so the string returned on failure holds both in
    // the order they came.
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    // With sh -c, the first argument after the script becomes $0 and the rest become "$@". So
    // "002" lands in $0 and sets the umask, and the command line, with the wrapper in front when
    // there is one, runs under it. exec puts that command in the shell's place, so the exit code
    // checked below is its own.
    process.start(QStringLiteral("sh"), QStringList{QStringLiteral("-c"), QStringLiteral("umask \"$0\"; exec \"$@\""),
                                                    umask}
                                            + wrapper
                                            + QStringList{QStringLiteral("cmake"), QStringLiteral("--install"),
                                                          QStringLiteral(DWEX_BINARY_DIR), QStringLiteral("--prefix"),
                                                          prefix});
    // The limit is in milliseconds, two minutes. The wait also returns false when the shell could
    // not be started.
    if (!process.waitForFinished(120000))
        return QStringLiteral("cmake --install did not end");
    const QString output = QString::fromLocal8Bit(process.readAll());
    // The exit code means something only after a normal exit, so the status is tested first.
    // Callers take an empty string as success.
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0 ? QString() : output;
}

// Returns the manifest's paths in sorted order, or an empty list when the file cannot be opened,
// which makes the callers' checks fail.
QStringList manifestLines()
{
    QFile file(Manifest);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Skipping empty parts drops the piece that a closing newline would leave. Sorting lets the
    // list be compared with paths gathered in folder order.
    QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
    lines.sort();
    return lines;
}

} // namespace

// One install into prefix serves the tests that only look at the result. The tests that depend on
// umask or ownership install into temporary folders of their own and leave prefix as it was.
class InstallTest : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this once before the other tests and runs none of them when it fails, so they
    // can take a complete install for granted.
    void initTestCase()
    {
        QVERIFY(prefix.isValid());
        // As a root whose umask lets the group write.
        const QString failure = install(prefix.path(), QStringLiteral("002"));
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
    }

    // Folders the install makes are 0755 and files readable by all, whatever
    // the umask; the manifest lists every file, the menu entry among them.
    void modesAndManifestUnderAnyUmask_data()
    {
        // The two umasks err in opposite ways. Under 002 a new folder would come out as 0775, too
        // open; under 077 a new file would come out as 0600, too closed. Only modes set explicitly
        // give 0755 and 0644 in both rows.
        QTest::addColumn<QString>("umask");
        QTest::newRow("group may write") << "002";
        QTest::newRow("owner only") << "077";
    }

    void modesAndManifestUnderAnyUmask()
    {
        QFETCH(QString, umask);
        QTemporaryDir area;
        // A prefix that the install itself has to make.
        const QString root = area.filePath(QStringLiteral("usr/local"));
        const QString failure = install(root, umask);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));

        QStringList files;
        QStringList wrongModes;
        // The iterator yields only what lies below root, so the two folders the install had to
        // make on the way there are added by hand. The temporary folder itself is left out,
        // because the install did not make it.
        QStringList folders{area.filePath(QStringLiteral("usr")), root};
        // Hidden and system entries are included so that a stray file or a broken link also
        // reaches the comparison with the manifest.
        QDirIterator entries(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                             QDirIterator::Subdirectories);
        while (entries.hasNext()) {
            const QString path = entries.next();
            struct stat info;
            // lstat describes a link itself and not its target, so a symbolic link shows up below
            // as something other than a regular file.
            QVERIFY(::lstat(QFile::encodeName(path).constData(), &info) == 0);
            if (S_ISDIR(info.st_mode)) {
                folders << path;
                continue;
            }
            files << path;
            // The owner's execute bit decides which of the two modes is expected. A program left
            // at 0775 has that bit, so 0755 is wanted and "775" is reported with its path. The
            // mask 07777 also catches set-id and sticky bits.
            const mode_t wanted = info.st_mode & S_IXUSR ? 0755 : 0644;
            if (!S_ISREG(info.st_mode) || (info.st_mode & 07777) != wanted)
                wrongModes << QStringLiteral("%1 %2").arg(info.st_mode & 07777, 0, 8).arg(path);
        }
        for (const QString &folder : folders) {
            struct stat info;
            QVERIFY(::lstat(QFile::encodeName(folder).constData(), &info) == 0);
            if ((info.st_mode & 07777) != 0755)
                wrongModes << QStringLiteral("%1 %2").arg(info.st_mode & 07777, 0, 8).arg(folder);
        }
        QCOMPARE(wrongModes, QStringList());
        files.sort();
        // Both lists hold absolute paths and are sorted. Folders are kept out of files because the
        // manifest names none, so a file missing on either side fails the test.
        QCOMPARE(manifestLines(), files);
        QVERIFY(files.contains(root + QStringLiteral("/share/applications/org.dwexvpn.desktop")));
    }

    // A user's own install after root installed from the same build folder:
    // the manifest there belongs to root, and the user can neither write it
    // nor change its mode. Here it belongs to another user, and root gives up
    // its power over other users' files.
    void manifestOfAnotherUserIsReplaced()
    {
        SKIP_UNLESS_ROOT("needs root to leave a manifest that belongs to another user");
        QFile manifest(Manifest);
        // Opening for writing creates the manifest if needed and empties it, so whatever is read
        // from it later was written by the install below.
        QVERIFY(manifest.open(QIODevice::WriteOnly | QIODevice::Truncate));
        manifest.close();
        QCOMPARE(::chown(QFile::encodeName(Manifest).constData(), NobodyId, NobodyId), 0);
        // Root without dac_override is held to a file's permission bits, and without fowner it
        // cannot change the mode of a file it does not own. cmake, started by setpriv, therefore
        // meets the manifest much as an ordinary user would.
        const QStringList asUser{QStringLiteral("setpriv"), QStringLiteral("--bounding-set"),
                                 QStringLiteral("-dac_override,-fowner")};
        QTemporaryDir home;
        const QString failure = install(home.filePath(QStringLiteral(".local")), QStringLiteral("022"), asUser);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        QVERIFY(manifestLines().contains(home.filePath(QStringLiteral(".local/bin/dwexvpn"))));
        // Writing into the existing file would have kept NobodyId as its owner. Owner 0 shows that
        // a new file took its place.
        QCOMPARE(QFileInfo(Manifest).ownerId(), 0u);
    }

    void layout_data()
    {
        // The executable column is checked both ways: a menu entry or an icon with an execute bit
        // fails just as a program without one does.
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
        // Checked before the execute bit so that a missing file is reported by its path.
        QVERIFY2(file.isFile(), qPrintable(path));
        QCOMPARE(file.isExecutable(), executable);
    }

    void programFindsItsHelper()
    {
        const QString bin = prefix.filePath(QStringLiteral("bin"));
        // The first argument is empty, so the helper has to be found from the bin folder alone.
        // Canonical paths are compared because the same file may be reached through a differently
        // spelt path.
        QCOMPARE(QFileInfo(TunnelRuntime::findHelperScript(QString(), bin)).canonicalFilePath(),
                 QFileInfo(prefix.filePath(QStringLiteral("lib/dwexvpn/tunnel-helper.py"))).canonicalFilePath());
    }

    // The desktop starts only a helper that root alone can change.
    void installedHelperPassesTheDesktopsCheck()
    {
        SKIP_UNLESS_ROOT("needs root: the helper belongs to root only when root installs it");
        const QString helper =
            QFileInfo(prefix.filePath(QStringLiteral("lib/dwexvpn/tunnel-helper.py"))).canonicalFilePath();
        // An empty result means that no path was objected to; otherwise the returned path appears
        // in the failure message.
        QCOMPARE(TunnelRuntime::unprotectedHelperPath(helper, QString()), QString());
    }

    void menuEntryStartsTheProgram()
    {
        // A desktop entry has the group and key=value form of an INI file, so QSettings can read
        // it.
        QSettings entry(prefix.filePath(QStringLiteral("share/applications/org.dwexvpn.desktop")),
                        QSettings::IniFormat);
        entry.beginGroup(QStringLiteral("Desktop Entry"));
        QCOMPARE(entry.value(QStringLiteral("Type")).toString(), QStringLiteral("Application"));
        QCOMPARE(entry.value(QStringLiteral("Name")).toString(), QStringLiteral("Dwex VPN"));
        // Exec must be the full path below the prefix chosen at install time, so the entry works
        // when that bin folder is not on the PATH.
        QCOMPARE(entry.value(QStringLiteral("Exec")).toString(), prefix.filePath(QStringLiteral("bin/dwexvpn")));
        QCOMPARE(entry.value(QStringLiteral("Icon")).toString(), QStringLiteral("org.dwexvpn"));
    }

    void menuEntryIsValid()
    {
        QProcess validate;
        validate.setProcessChannelMode(QProcess::MergedChannels);
        validate.start(QStringLiteral("desktop-file-validate"),
                       {prefix.filePath(QStringLiteral("share/applications/org.dwexvpn.desktop"))});
        // This fails as well when the tool is not installed, which the message points to.
        QVERIFY2(validate.waitForFinished(30000), "desktop-file-validate (desktop-file-utils) did not run");
        const QByteArray complaints = validate.readAll();
        // Output with exit code 0, such as a warning, also counts as a failure.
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
        // arg() fills in both places marked %1, so 48 gives the folder 48x48. A missing or
        // unreadable image has size 0x0 and fails the comparison.
        const QImage icon(prefix.filePath(QStringLiteral("share/icons/hicolor/%1x%1/apps/org.dwexvpn.png").arg(size)));
        QCOMPARE(icon.size(), QSize(size, size));
    }

    void installedProgramRuns()
    {
        // A fresh home and XDG folders keep the run away from the settings of whoever runs the
        // tests, and the offscreen platform lets it run without a display.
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
        // The image is looked for beside the installed program. It is null when the file is
        // missing or cannot be decoded.
        QVERIFY(!QImage(prefix.filePath(QStringLiteral("bin/smoke.png"))).isNull());
    }

private:
    // As a member it outlives every test function, and its destructor removes the whole install.
    QTemporaryDir prefix{TunnelSandbox::rootOnlyTemplate(QStringLiteral("dwex-install-test"))};
};

ROOT_AWARE_GUILESS_MAIN(InstallTest)
#include "install_test.moc"
