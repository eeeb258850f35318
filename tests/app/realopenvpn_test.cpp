// The real window on a real OpenVPN server: Debian's openvpn serves in a
// network namespace of its own, joined to the test's own namespace by a veth
// pair, and the window connects to it from the service's managed OpenVPN
// profile through the project's tunnel helper, started by the stand-in pkexec.
#include "connectionfixtures.h"
#include "fakeprofiles.h"
#include "privatenetwork.h"
#include "tunnelsandbox.h"
#include "windowrig.h"

#include "trafficwidget.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QLabel>
#include <QNetworkDatagram>
#include <QProcess>
#include <QScopeGuard>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Resolved by the hosts entry that initTestCase() writes. The server script gets the same name, so
// both sides agree on it.
const QString ServerName = QStringLiteral("vpn.dwex.test");
const QHostAddress ServerTunnelAddress(QStringLiteral("198.19.77.1"));
const quint16 EchoPort = 7007;
// User and password go to the server script and into the managed profile, and have to match for a
// connection.
const QString User = QStringLiteral("0123456789abcdef01234567");
const QString Password = QStringLiteral("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
const QString ConnectedText = QStringLiteral("Connected \u00b7 OpenVPN UDP");
// Expected when an attempt ends before the tunnel is up, whether through the certificate or
// through the DNS change.
const QString WrongServerText =
    QStringLiteral("VPN connection failed. Check server availability and system DNS support.");
// Expected when an established tunnel loses its helper.
const QString HelperGoneText =
    QStringLiteral("VPN could not stay connected. Check administrator authorization, engine version, server "
                   "availability and system DNS support.");
// Milliseconds, as an upper bound for waiting; the polls return as soon as their condition holds.
const int Patience = 20000;
const QString TunnelFolders = QStringLiteral("/run/dwexvpn");

// Empty on success, otherwise a text with the command and its error output. A program that cannot
// be started, runs for more than 30 s, crashes or exits with a code other than 0 counts as failed.
QString runProgram(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return QStringLiteral("%1 %2 failed: %3")
            .arg(program, arguments.join(u' '), QString::fromLocal8Bit(process.readAllStandardError()));
    return QString();
}

// Why this machine cannot run the test, or empty.
QString missingPiece()
{
    if (!PrivateNetwork::inside())
        return QStringLiteral("could not enter a private network and mount namespace");
    // Opened for reading and writing, because the device node can exist and still be refused.
    const int tun = ::open("/dev/net/tun", O_RDWR);
    if (tun < 0)
        return QStringLiteral("/dev/net/tun cannot be opened");
    ::close(tun);
    // The folders are given explicitly: the search path of an account may leave out the sbin ones,
    // where openvpn and ip are often installed.
    for (const char* program : {"openvpn", "openssl", "unshare", "ip"})
        if (QStandardPaths::findExecutable(QLatin1String(program), {"/usr/sbin", "/usr/bin", "/sbin", "/bin"})
                .isEmpty())
            return QStringLiteral("%1 is not installed").arg(QLatin1String(program));
    return QString();
}

// A file that cannot be opened reads as empty. The process search depends on this, since a process
// can end between being listed and being read.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The real server, on its own network namespace (see openvpn-server-host.py).
class ServerHost
{
public:
    // Runs a small dialogue over the child's pipes: it reports "pid N", the link into its
    // namespace is laid, it is told "linked" and answers "serving". The order matters, as the pid
    // is needed for the link and the server needs its end of the link. On failure the reason is
    // left in error.
    bool start(const QString& folder)
    {
        process.setProgram(QStringLiteral("unshare"));
        // With -n, unshare gives the script a network namespace of its own, which starts without
        // any link to this one.
        process.setArguments({QStringLiteral("-n"), QStringLiteral("python3"),
                              QStringLiteral(DWEX_SOURCE_DIR "/tests/support/tunnel/openvpn-server-host.py"), folder,
                              ServerName, User, Password});
        // Error output goes straight to the test's own, so the lines read here are those the
        // script prints as answers.
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start();
        if (!process.waitForStarted(30000))
            return fail("unshare did not start: " + process.errorString().toUtf8());
        const QByteArray pid = readLine();
        if (!pid.startsWith("pid "))
            return fail("no pid: " + pid);
        // Cuts off the four characters of "pid ", so "pid 4321" gives "4321".
        const QString problem = linkTo(QString::fromLatin1(pid.mid(4).trimmed()));
        if (!problem.isEmpty())
            return fail(problem.toUtf8());
        process.write("linked\n");
        const QByteArray serving = readLine();
        return serving == "serving" || fail("not serving: " + serving);
    }

    ~ServerHost()
    {
        // The closed input is the script's signal to finish. It gets 15 s for that before it is
        // killed.
        process.closeWriteChannel();
        if (!process.waitForFinished(15000))
            process.kill();
        // After a kill this collects the ended process; if it has already finished, the call
        // returns at once.
        process.waitForFinished(5000);
    }

    QByteArray error;

private:
    // Waits in steps of 500 ms, so the end of the process or the 30 s limit is noticed soon. With
    // no line to read the result is empty, which the callers treat as a failed step.
    QByteArray readLine()
    {
        QElapsedTimer clock;
        clock.start();
        while (!process.canReadLine() && clock.elapsed() < 30000 && process.state() == QProcess::Running)
            process.waitForReadyRead(500);
        return process.readLine().trimmed();
    }

    // Returns false so that a caller can record the reason and give up in one statement.
    bool fail(const QByteArray& text)
    {
        error = text;
        return false;
    }

    // A veth pair between the test's namespace ("c0") and the server's ("s0").
    static QString linkTo(const QString& pid)
    {
        for (const QStringList& arguments :
             {QStringList{"link", "add", "c0", "type", "veth", "peer", "name", "s0", "netns", pid},
              QStringList{"addr", "add", "198.18.77.2/30", "dev", "c0"}, QStringList{"link", "set", "c0", "up"}}) {
            const QString problem = runProgram(QStringLiteral("ip"), arguments);
            if (!problem.isEmpty())
                return problem;
        }
        return QString();
    }

    QProcess process;
};

bool interfaceExists()
{
    // sysfs lists the interfaces of the network namespace it was mounted in, which is why
    // initTestCase() calls showOwnInterfaces() before any test asks.
    return QFileInfo::exists(QStringLiteral("/sys/class/net/DwexVPN"));
}

// "mnt:[inode]" of a process's mount namespace.
QByteArray mountNamespace(const QString& process)
{
    // readlink() adds no terminator, so the returned length decides how much is used. A process
    // that is gone gives an empty result.
    char target[64] = {};
    const ssize_t length = ::readlink(QFile::encodeName(process + "/ns/mnt").constData(), target, sizeof target - 1);
    return length > 0 ? QByteArray(target, length) : QByteArray();
}

// Processes of this test's mount namespace whose command line names the given text.
QList<qint64> processesNaming(const QByteArray& text)
{
    // /proc may list processes that have nothing to do with this test; comparing mount namespaces
    // leaves them out.
    const QByteArray ownMounts = mountNamespace(QStringLiteral("/proc/self"));
    QList<qint64> found;
    QDirIterator entries(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (entries.hasNext()) {
        entries.next();
        bool isNumber = false;
        const qint64 pid = entries.fileName().toLongLong(&isNumber);
        // Entries such as "self" are not numbers and are passed over, and so is the test process.
        // Arguments in cmdline are separated by zero bytes, so the text must lie within a single
        // argument.
        if (isNumber && pid != ::getpid() && mountNamespace(entries.filePath()) == ownMounts
            && readFile(entries.filePath() + "/cmdline").contains(text))
            found << pid;
    }
    return found;
}

bool copyExecutable(const QString& from, const QString& to)
{
    // QFile::copy() does not overwrite, so an existing target makes this fail and has to be
    // removed beforehand.
    return QFile::copy(from, to) && QFile(to).setPermissions(TunnelSandbox::Executable);
}

}  // namespace

// The server and the sandbox with the helper are made once for the run, while the window, its fake
// service and its profiles are new for each test. Both parts share one resolver file and one run
// folder, so a test has to leave these as it found them.
class RealOpenVpnTest : public QObject
{
    Q_OBJECT

private:
    // Filled by initTestCase(); init() then skips the tests one by one with this text.
    QString skipReason;
    // The server script is given this folder, and the certificates and the tls-crypt key are read
    // back from it.
    QTemporaryDir keys;
    // The resolver file before any tunnel, for comparison after a tunnel has gone.
    QByteArray originalResolver;
    std::unique_ptr<ServerHost> server;
    std::unique_ptr<TunnelSandbox> sandbox;
    std::unique_ptr<WindowRig> rig;
    // Works on the service inside rig, so it has to be released before rig is.
    std::unique_ptr<FakeProfiles> profiles;
    QString profileId;

    // Starts from the stock OpenVPN profile and replaces the fields that lead to the server of
    // this test. The certificate authority is a parameter, so a test can hand out one that does
    // not fit.
    QString managedUri(const QByteArray& ca)
    {
        QJsonObject profile = ConnectionFixtures::managedProfile(QStringLiteral("openvpn"));
        const QByteArray tlsCrypt = readFile(keys.filePath(QStringLiteral("tls-crypt.key")));
        profile.insert(QStringLiteral("host"), ServerName);
        profile.insert(QStringLiteral("port"), 1194);
        profile.insert(QStringLiteral("username"), User);
        profile.insert(QStringLiteral("password"), Password);
        profile.insert(QStringLiteral("ca"), QString::fromLatin1(ca));
        // The key file may have comment lines at its top; the profile gets the text from the BEGIN
        // line on.
        profile.insert(QStringLiteral("tlsCrypt"), QString::fromLatin1(tlsCrypt.mid(tlsCrypt.indexOf("-----BEGIN"))));
        return ConnectionFixtures::managedUri(profile);
    }

    QJsonObject connectionsWith(const QString& caFile)
    {
        const QString uri = managedUri(readFile(keys.filePath(caFile)));
        return {{QStringLiteral("connections"),
                 QJsonArray{QJsonObject{{QStringLiteral("id"), QStringLiteral("openvpn")}, {QStringLiteral("uri"), uri}}}}};
    }

    MainWindowProbe& probe() { return *rig->probe; }
    VpnController& vpn() { return probe().vpn(); }

    // The server list, the profile and the saved protocol are prepared before the sign-in, after
    // which the window loads its data.
    void openWindow()
    {
        rig = std::make_unique<WindowRig>();
        rig->service.always("GET", QStringLiteral("/servers"),
                            FakeReply::json(200, QJsonObject{{"data", QJsonArray{QJsonObject{
                                                                  {"id", "srv-1"},
                                                                  {"name", "Amsterdam 1"},
                                                                  {"endpoint", ServerName + ":1194"},
                                                                  {"countryCode", "NL"},
                                                                  {"city", "Amsterdam"}}}}}));
        profiles = std::make_unique<FakeProfiles>(rig->service, QStringLiteral("dev-1"));
        profileId = profiles->add(connectionsWith(QStringLiteral("ca.pem"))).value("id").toString();
        QSettings().setValue(QStringLiteral("vpnProtocol"), QStringLiteral("openvpn"));
        rig->window->resize(1180, 780);
        rig->window->show();
        QVERIFY(QTest::qWaitForWindowExposed(rig->window.get()));
        QVERIFY(rig->signIn());
        QTRY_COMPARE_WITH_TIMEOUT(probe().servers().size(), 1, Patience);
        // Chosen only now, because the list arrives some time after the sign-in.
        probe().selectedServerId() = QStringLiteral("srv-1");
    }

    // Starts from a disconnected window, as the same call would otherwise disconnect. A failed
    // check returns from this helper and not from the test that called it.
    void connectWindow()
    {
        probe().connectOrDisconnect();
        // Running alone is not enough: the controller must also have finished its change of state
        // before the label is read.
        QTRY_VERIFY_WITH_TIMEOUT(vpn().running() && !vpn().busy(), Patience);
        QCOMPARE(probe().connectionStatusLabel()->text(), ConnectedText);
        QVERIFY(interfaceExists());
        // The server's tunnel address as nameserver shows that the DNS settings of the tunnel
        // reached the machine's resolver file.
        QVERIFY(readFile(QStringLiteral("/etc/resolv.conf")).contains("nameserver 198.19.77.1\n"));
    }

    // Everything that a tunnel leaves on the machine is gone again.
    void verifyNothingLeft()
    {
        // The window can report the end before the helper has finished tidying up, so the
        // interface and the processes are polled. The folder and the resolver file are compared
        // once, after those processes have gone.
        QTRY_VERIFY_WITH_TIMEOUT(!interfaceExists(), Patience);
        // Tunnel folders start with "dwexvpn-", so this finds processes that were given a path
        // inside one.
        QTRY_VERIFY_WITH_TIMEOUT(processesNaming(TunnelFolders.toUtf8() + "/dwexvpn-").isEmpty(), Patience);
        // Hidden and special files count as well, such as a socket left behind.
        QCOMPARE(QDir(TunnelFolders).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot),
                 {});
        QCOMPARE(readFile(QStringLiteral("/etc/resolv.conf")), originalResolver);
    }

    // Does nothing unless DWEX_PICTURE_DIR names a folder.
    void keepPicture(const QString& name)
    {
        const QString folder = qEnvironmentVariable("DWEX_PICTURE_DIR");
        if (!folder.isEmpty())
            rig->window->grab().save(QDir(folder).filePath(name + QStringLiteral(".png")));
    }

private slots:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("DwexVPNTests"));
        QCoreApplication::setApplicationName(QStringLiteral("RealOpenVpnTest"));
        SKIP_UNLESS_ROOT("needs root for network namespaces, a tunnel device and a helper that belongs to root");
        skipReason = missingPiece();
        if (!skipReason.isEmpty())
            return;
        QVERIFY(PrivateNetwork::showOwnInterfaces());
        originalResolver = PrivateNetwork::privateResolverFile();
        QVERIFY(!originalResolver.isEmpty());
        // Points the server's name at the far end of the veth pair.
        QVERIFY(PrivateNetwork::setHosts("198.18.77.1 " + ServerName.toLatin1() + "\n"));
        QVERIFY(keys.isValid());
        // The helper keeps its tunnel folders in /run/dwexvpn.
        QVERIFY(PrivateNetwork::ownRunFolder());
        server = std::make_unique<ServerHost>();
        // On failure the message carries the step of the dialogue that went wrong.
        QVERIFY2(server->start(keys.path()), server->error.constData());

        // The real helper beside its DNS hook, the real engine, the stand-in pkexec.
        // Copies: root runs the helper only from folders that root alone can
        // write, wherever the build tree lies.
        sandbox = std::make_unique<TunnelSandbox>();
        QVERIFY(sandbox->valid());
        const QString runtime = sandbox->runtimeFolder();
        // The sandbox brings a helper of its own, which has to make way because the copy would not
        // replace it.
        QVERIFY(QFile::remove(runtime + QStringLiteral("/tunnel-helper.py")));
        for (const QString &name : {QStringLiteral("tunnel-helper.py"), QStringLiteral("openvpn-dns")})
            QVERIFY(copyExecutable(QStringLiteral(DWEX_BINARY_DIR "/lib/dwexvpn/") + name, runtime + u'/' + name));
        QVERIFY(QFile::remove(runtime + QStringLiteral("/core/openvpn")));
        // A link cannot take the place of an existing file either, so the sandbox's engine was
        // removed first.
        QVERIFY(QFile::link(QStandardPaths::findExecutable(QStringLiteral("openvpn"), {"/usr/sbin", "/sbin"}),
                            runtime + QStringLiteral("/core/openvpn")));
    }

    void init()
    {
        if (!skipReason.isEmpty())
            QSKIP(qPrintable(skipReason));
        openWindow();
    }

    void cleanup()
    {
        // The profiles refer to the service in rig and go first. Both may already be empty after a
        // test that released them itself, and a second reset does no harm.
        profiles.reset();
        rig.reset();
    }

    void cleanupTestCase()
    {
        sandbox.reset();
        server.reset();
    }

    void connectsEchoesAndDisconnects()
    {
        connectWindow();

        QUdpSocket socket;
        const QByteArray echo = "dwex echo through the tunnel";
        // The echo address exists inside the tunnel, so an answer shows that packets pass in both
        // directions.
        QCOMPARE(socket.writeDatagram(echo, ServerTunnelAddress, EchoPort), echo.size());
        QVERIFY(socket.waitForReadyRead(5000));
        QCOMPARE(socket.receiveDatagram().data(), echo);

        // Traffic while the chart samples its counters.
        TrafficWidget* chart = probe().trafficWidget();
        QVERIFY(chart->isVisible());
        const QByteArray block(1200, 'x');
        QElapsedTimer clock;
        clock.start();
        // Both rates must begin with a digit other than 0. "Download 24.0 KB/s, upload 24.0 KB/s"
        // matches, while a rate of 0 on either side does not.
        const QRegularExpression rates(R"(\ADownload [1-9][0-9.]* [KMG]?B/s, upload [1-9][0-9.]* [KMG]?B/s\z)");
        while (!rates.match(chart->accessibleDescription()).hasMatch() && clock.elapsed() < Patience) {
            // 20 blocks of 1200 bytes make 24000 bytes a round; with the 50 ms pause that is at
            // most about 480 kB/s each way.
            for (int i = 0; i < 20; ++i)
                socket.writeDatagram(block, ServerTunnelAddress, EchoPort);
            // Keeps the event loop running, without which the chart would take no samples.
            QTest::qWait(50);
            // Takes the echoes off the socket so that its receive buffer does not fill up.
            while (socket.hasPendingDatagrams())
                socket.receiveDatagram();
        }
        QVERIFY2(rates.match(chart->accessibleDescription()).hasMatch(), qPrintable(chart->accessibleDescription()));
        keepPicture(QStringLiteral("real-openvpn-connected"));

        // The same call that connected now disconnects, because the tunnel is running.
        probe().connectOrDisconnect();
        QTRY_VERIFY_WITH_TIMEOUT(!vpn().running() && !vpn().busy(), Patience);
        QCOMPARE(probe().connectionStatusLabel()->text(), QStringLiteral("Not connected"));
        verifyNothingLeft();
    }

    // A server that the CA does not vouch for ends the attempt at once, not after a minute.
    void wrongCertificateAuthorityFailsFast()
    {
        // Replaces the profile before the first attempt, so the server's certificate is checked
        // against an authority that did not sign it.
        profiles->update(profileId, connectionsWith(QStringLiteral("other-ca.pem")));
        QElapsedTimer clock;
        clock.start();
        probe().connectOrDisconnect();
        QTRY_COMPARE_WITH_TIMEOUT(probe().connectionError()->text(), WrongServerText, Patience);
        // Tighter than the 20 s of the poll above, so a slow failure is reported as such.
        QVERIFY2(clock.elapsed() < 15000, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(!vpn().running());
        verifyNothingLeft();
    }

    // Pushed DNS servers that cannot be applied fail the tunnel instead of connecting without them.
    void dnsThatCannotBeAppliedFailsTheTunnel()
    {
        QVERIFY(PrivateNetwork::setResolverReadOnly(true));
        // Makes the file writable again even if a check returns early, since later tests need to
        // change it.
        const auto writableAgain = qScopeGuard([] { PrivateNetwork::setResolverReadOnly(false); });
        probe().connectOrDisconnect();
        QTRY_COMPARE_WITH_TIMEOUT(probe().connectionError()->text(), WrongServerText, Patience);
        QVERIFY(!vpn().running());
        // Includes the resolver file, which must still have its first content.
        verifyNothingLeft();
    }

    // The helper ended by a signal takes its tunnel, its DNS change and its documents along.
    void helperEndedBySignalCleansUp()
    {
        connectWindow();
        const QList<qint64> helpers = processesNaming(sandbox->runtimeFolder().toUtf8() + "/tunnel-helper.py");
        // Exactly one match makes sure that the signal below goes to the helper and to nothing
        // else.
        QCOMPARE(helpers.size(), 1);
        const qint64 helper = helpers.first();
        // The signal comes from outside, so the window learns of the end only through its helper
        // stopping.
        QCOMPARE(::kill(pid_t(helper), SIGTERM), 0);
        QTRY_COMPARE_WITH_TIMEOUT(probe().connectionError()->text(), HelperGoneText, Patience);
        verifyNothingLeft();
    }

    void programEndedWhileConnectedCleansUp()
    {
        connectWindow();
        // Destroys the window without disconnecting first, as when the program ends. The tunnel
        // must then go by itself.
        profiles.reset();
        rig.reset();
        verifyNothingLeft();
    }
};

int main(int argc, char** argv)
{
    // On Linux a new thread inherits the namespaces of the one that starts it, so they are entered
    // before QApplication can start any. If entering fails, missingPiece() notices and the tests
    // are skipped.
    PrivateNetwork::enter();
    QApplication app(argc, argv);
    RealOpenVpnTest test;
    return RootTests::exitCode(QTest::qExec(&test, argc, argv));
}

#include "realopenvpn_test.moc"
