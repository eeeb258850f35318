/*
 * Drives the Linux tunnel adapter in two ways: whole tunnels that run against a scripted helper
 * process, and free functions of TunnelRuntime called directly with tables of inputs. init()
 * builds a new TunnelSandbox for each test and data row, and cleanup() tears it down. In a tunnel
 * test a JSON scenario scripts the helper's answers, startTunnel() and stopTunnel() set the
 * adapter going, and a Recorder turns its signals into a list of texts. The test compares that
 * list, then reads the launcher and helper logs to see what crossed the process border. A plain
 * comparison right after a call means the signal must come before the call returns, while a QTRY
 * comparison runs the event loop until the helper has answered.
 */
#include "connectionfixtures.h"
#include "freedmemory.h"
#include "tunneladapter.h"
#include "tunnelsandbox.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace TunnelRuntime;

namespace {

// Expected status once realityLink() runs. It must agree with the "vless tcp" row of
// connectedStatusLabels. The middle dot is escaped, so the source file's encoding does not matter.
const QString RealityStatus = QStringLiteral("Connected \u00b7 VLESS + REALITY");
const QString NotConnectedText = QStringLiteral("Not connected");
// Expected when the helper is still alive but reports STOPPED although nobody asked for a stop.
const QString ConnectionFailed =
    QStringLiteral("VPN connection failed. Check server availability and system DNS support.");
// Expected when the helper process itself is lost: it exited, the launcher refused it, or the
// launcher could not be executed.
const QString CouldNotStay =
    QStringLiteral("VPN could not stay connected. Check administrator authorization, engine version, server "
                   "availability and system DNS support.");

// The base connection of most tunnel tests. expectedRealityOutbound() repeats these values by
// hand, so a change here needs the same change there. With network "tcp" and no managed object,
// engineDocument() builds its document around realityOutbound().
Models::Connection realityLink()
{
    Models::Connection connection;
    connection.protocol = QStringLiteral("vless");
    connection.network = QStringLiteral("tcp");
    connection.address = QStringLiteral("203.0.113.7");
    connection.port = 8443;
    connection.userId = QStringLiteral("6f1c9a52-2d55-4c1e-9b43-0f7d1c2e8a10");
    connection.flow = QStringLiteral("xtls-rprx-vision");
    connection.serverName = QStringLiteral("www.example.com");
    connection.fingerprint = QStringLiteral("chrome");
    connection.publicKey = QStringLiteral("Zq3yX0pS2c8Yw1cJ0bC4mD7eF9gH2iJ4kL6mN8oP0qQ");
    connection.shortId = QStringLiteral("a1b2c3d4");
    return connection;
}

// Written out by hand and not computed from realityLink(), so a field that lands in the wrong
// place shows up as a difference. The link's network "tcp" appears here as "raw". The order of
// members does not matter when two QJsonObject values are compared.
QJsonObject expectedRealityOutbound()
{
    const QJsonObject user{{"id", "6f1c9a52-2d55-4c1e-9b43-0f7d1c2e8a10"}, {"encryption", "none"},
                           {"flow", "xtls-rprx-vision"}};
    const QJsonObject server{{"address", "203.0.113.7"}, {"port", 8443}, {"users", QJsonArray{user}}};
    const QJsonObject reality{{"serverName", "www.example.com"}, {"fingerprint", "chrome"},
                              {"publicKey", "Zq3yX0pS2c8Yw1cJ0bC4mD7eF9gH2iJ4kL6mN8oP0qQ"}, {"shortId", "a1b2c3d4"}};
    return {{"tag", "proxy"},
            {"protocol", "vless"},
            {"settings", QJsonObject{{"vnext", QJsonArray{server}}}},
            {"streamSettings", QJsonObject{{"network", "raw"}, {"security", "reality"}, {"realitySettings", reality}}}};
}

// Changes the protocol alone and leaves the other fields as they are in the REALITY link. It
// therefore suits tests about which engine is chosen, not tests of what a document for that
// protocol contains.
Models::Connection withProtocol(const QString &protocol)
{
    Models::Connection connection = realityLink();
    connection.protocol = protocol;
    return connection;
}

// A managed OpenVPN connection as a successful parse fills it.
Models::Connection openvpnProfile()
{
    Models::Connection connection;
    connection.protocol = QStringLiteral("openvpn");
    connection.address = QStringLiteral("vpn.example.com");
    connection.port = 1194;
    connection.endpoint = QStringLiteral("vpn.example.com:1194");
    // Host and port are held here as well as in the plain fields above, so keep both in step. The
    // document made from this object has one "up" and one "down" line naming the DNS hook, which
    // the hook tests count.
    connection.managed = QJsonObject{
        {"protocol", "openvpn"},
        {"host", "vpn.example.com"},
        {"port", 1194},
        {"username", "0123456789abcdef01234567"},
        {"password", "6f1c9a52-2d55-4c1e-9b43-0f7d1c2e8a10"},
        {"ca", "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIU\n-----END CERTIFICATE-----\n"},
        {"tlsCrypt", "-----BEGIN OpenVPN Static key V1-----\n0123456789abcdef\n-----END OpenVPN Static key V1-----\n"}};
    return connection;
}

// Gives an empty array when the file cannot be opened, so a caller cannot tell a missing file from
// an empty one. DWEX_SOURCE_DIR has to be a string literal, because it is joined to the path at
// compile time.
QByteArray testData(const char *name)
{
    QFile file(QStringLiteral(DWEX_SOURCE_DIR "/tests/core/data/") + QLatin1String(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A managed OpenVPN profile whose CA is an RSA-4096 certificate, as real
// services hand out: its request line is well above 4096 bytes.
Models::Connection openvpnWithLargeCa()
{
    // Only the certificate of the fixture profile is exchanged. The profile is then encoded as a
    // URI and parsed again, so the connection is filled by the real parser and not by hand.
    QJsonObject profile = ConnectionFixtures::managedProfile(QStringLiteral("openvpn"));
    profile.insert(QStringLiteral("ca"), QString::fromLatin1(testData("openvpn-ca-rsa4096.pem")));
    auto connection = Models::Connection::parseManaged(ConnectionFixtures::managedUri(profile));
    // A profile the parser refuses becomes a default connection instead of a crash. The caller
    // checks the protocol first to notice that.
    return connection ? Models::Connection(std::move(*connection)) : Models::Connection();
}

// Finds the inbound tagged "probe". Without one the result is an empty object, whose port reads as
// 0 and so fails the range check of the caller that looks at it.
QJsonObject probeInbound(const QJsonObject &document)
{
    for (const QJsonValue &inbound : document.value(QStringLiteral("inbounds")).toArray())
        if (inbound[QStringLiteral("tag")] == QStringLiteral("probe"))
            return inbound.toObject();
    return {};
}

// Every signal of a tunnel as one text, in the order it came.
class Recorder : public QObject
{
public:
    // The recorder is the context object of each connection, so the connections end with whichever
    // of the two objects dies first. A recorder that outlives its tunnel also catches signals sent
    // from the tunnel's destructor. The class has no signals or slots of its own and so needs no
    // Q_OBJECT.
    explicit Recorder(TunnelAdapter *tunnel)
    {
        connect(tunnel, &TunnelAdapter::busyChanged, this,
                [this](bool busy) { events << QStringLiteral("busy:%1").arg(busy ? "true" : "false"); });
        // Text and flag are stored together, so a right text with a wrong running flag still
        // fails. For example, a finished start gives "state:", the status text and ":true".
        connect(tunnel, &TunnelAdapter::stateChanged, this, [this](const QString &text, bool running) {
            events << QStringLiteral("state:%1:%2").arg(text, running ? "true" : "false");
        });
        connect(tunnel, &TunnelAdapter::failed, this,
                [this](const QString &message) { events << QStringLiteral("failed:") + message; });
    }
    // Open to the tests, which clear it between phases so that a later comparison covers the new
    // events alone.
    QStringList events;
};

// Must build the same text as the stateChanged handler in Recorder. Passing both values in one
// arg() call keeps a percent sign in the status text from being taken for a place marker.
QString state(const QString &text, bool running)
{
    return QStringLiteral("state:%1:%2").arg(text, running ? "true" : "false");
}

// Counterpart of the failed handler in Recorder. Joining with + leaves a message that contains
// "%1" as it is.
QString failedEvent(const QString &text)
{
    return QStringLiteral("failed:") + text;
}

// The place marker takes the first path that fails the ownership check, which may be the script or
// one of the folders above it. The text is the same for a wrong owner, loose permissions or a
// wrong file type.
const QString HelperNotRootOnly = QStringLiteral(
    "The VPN helper is not installed safely: %1 must belong to root and be writable by root alone. Install Dwex "
    "VPN as root, for example with sudo cmake --install build-run --prefix /usr/local, and start the installed "
    "program.");

// The sandbox's question to the host about the helper script and its folders.
QStringList hostStatCall(const QString &script)
{
    // Owner id and raw mode are the two values an EntryFacts holds. The "--" ends the options, so
    // no path can be read as one. Script and folders are asked about in a single call, which is
    // why the launcher log gains just one entry.
    return QStringList{"flatpak-spawn", "--host", "/usr/bin/stat", "--format=%u %f", "--"}
           + pathAndFolders(script);
}

using FactList = QList<std::optional<EntryFacts>>;

} // namespace

// Lets test columns carry a FactList, since Qt Test stores column values by their meta-type. The
// macro specialises a Qt template and so has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(FactList)

class TunnelAdapterTest : public QObject
{
    Q_OBJECT

private:
    // Owns the folders, logs and scenario of the current test. It is replaced for each test, so
    // paths taken from an earlier one are no longer valid.
    std::unique_ptr<TunnelSandbox> sandbox;
    // Folder with tunnel-helper.py and the engines under core/. A test that renames it has to set
    // DWEX_RUNTIME_DIR again, because this string keeps the old path.
    QString runtime;
    // Folder on the search path that holds the pkexec used by the tests. Tests of the Flatpak
    // route add a flatpak-spawn here.
    QString bin;
    // Taken when the test object is built, before a test can change the current folder.
    QString originalCurrent = QDir::currentPath();

    // A failing QVERIFY leaves only this function. The failure is recorded, but the calling test
    // goes on with the scenario that was there before.
    void setScenario(const QByteArray &json) { QVERIFY(sandbox->setScenario(json)); }

    // The index counts the lines the helper has read, "stop" and "quit" included. After one start
    // and one stop, the second request is therefore at 2. A line that is not there, or is not
    // JSON, gives an empty object.
    QJsonObject requestAt(int index) const
    {
        return QJsonDocument::fromJson(sandbox->helperLines().value(index).toUtf8()).object();
    }

    // Resolves links and "..", as the adapter does for paths it hands to the helper. The result is
    // empty for a path that does not exist, so call it while the file is in place.
    static QString canonical(const QString &path) { return QFileInfo(path).canonicalFilePath(); }

    // Starts a tunnel and waits until the helper answered with READY.
    void startRunning(LinuxTunnel &tunnel, Recorder &recorder, const QString &name)
    {
        // Remembers how many events came earlier, so the comparison covers this start alone and
        // the caller need not clear the list first.
        const qsizetype before = recorder.events.size();
        tunnel.startTunnel(name, realityLink());
        QTRY_COMPARE(recorder.events.mid(before),
                     (QStringList{"busy:true", "busy:false", state(RealityStatus, true)}));
    }

private slots:
    // Runs before each test and each data row. The two folder strings have to be read again here,
    // because they belong to the new sandbox.
    void init()
    {
        sandbox = std::make_unique<TunnelSandbox>();
        QVERIFY(sandbox->valid());
        runtime = sandbox->runtimeFolder();
        bin = sandbox->binFolder();
    }

    void cleanup()
    {
        // Some tests make a temporary folder the current one. Going back comes first, so the
        // process does not stand in a folder that is about to be removed.
        QDir::setCurrent(originalCurrent);
        sandbox.reset();
    }

    // Follows one start from end to end: the launcher's arguments, the raw request line, the
    // decoded request, and the engine document inside it.
    void startSendsOneRequestLineThroughTheLauncher()
    {
        SKIP_UNLESS_THE_HELPER_RUNS();
        LinuxTunnel tunnel;
        Recorder recorder(&tunnel);
        startRunning(tunnel, recorder, QStringLiteral("dwex-a"));

        const QString script = canonical(runtime + QStringLiteral("/tunnel-helper.py"));
        // Comparing the whole list proves two things at once: the launcher was called a single
        // time, and it got the interpreter and the script by full path.
        QCOMPARE(sandbox->launcherCalls(),
                 (QList<QStringList>{{"pkexec", "/usr/bin/python3", script, "--run"}}));
        const QList<QJsonObject> events = sandbox->helperEvents();
        QCOMPARE(events.value(0).value("argv").toArray().first().toString(), script);

        // The raw line is checked before it is parsed, because parsing would hide spaces, member
        // order and characters that do not belong in base64.
        const QString line = sandbox->helperLines().value(0);
        // One object without spaces, members in alphabetical order, the document as base64 with
        // its padding last. The engine path here contains no quotes, so a simple class is enough;
        // escaping is tested in requestLineCarriesAndWipesTheDocument.
        static const QRegularExpression shape(
            QRegularExpression::anchoredPattern(QStringLiteral("\\{\"backend\":\"xray\",\"config\":\"[A-Za-z0-9+/]+=*\",\"engine\":\"[^\"]+\"\\}")));
        QVERIFY2(shape.match(line).hasMatch(), qPrintable(line));
        const QJsonObject request = requestAt(0);
        QCOMPARE(request.keys(), (QStringList{"backend", "config", "engine"}));
        QCOMPARE(request.value("engine").toString(), canonical(runtime + QStringLiteral("/core/xray")));

        const QJsonObject document = TunnelSandbox::documentOf(request);
        // The proxy outbound has to come first in the list, not merely be present.
        QCOMPARE(document.value("outbounds").toArray().first().toObject(), expectedRealityOutbound());
        const QJsonObject probe = probeInbound(document);
        // A missing member reads as 0, which the range check below refuses along with ports that
        // are too large.
        const int port = probe.value("port").toInt();
        QVERIFY(port >= 1 && port <= 65535);
        const QJsonObject account = probe["settings"]["accounts"][0].toObject();
        QCOMPARE(account.value("user").toString(), QStringLiteral("dwexvpn"));
        // The probe's password is a lower-case UUID without braces. It differs from start to
        // start, so the form is checked and not the value; oneHelperServesSeveralTunnels checks
        // that it changes.
        static const QRegularExpression uuid(
            QRegularExpression::anchoredPattern(R"([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})"));
        QVERIFY(uuid.match(account.value("pass").toString()).hasMatch());
    }

    // Nothing reads the helper's diagnostics, so they must not pile up in a pipe.
    void helperStandardErrorIsDiscarded()
    {
        SKIP_UNLESS_THE_HELPER_RUNS();
        LinuxTunnel tunnel;
        Recorder recorder(&tunnel);
        startRunning(tunnel, recorder, QStringLiteral("dwex-err"));
        // The first helper event tells where the process's standard error leads, so the
        // redirection is seen from the helper's side.
        QCOMPARE(sandbox->helperEvents().value(0).value("stderr").toString(), QStringLiteral("/dev/null"));
    }

    // Three protocols have an engine of their own and the rest fall to xray. The last row shows
    // that this includes a known protocol in another spelling: "TUIC" gives xray, not sing-box.
    void engineKindFollowsTheProtocol_data()
    {
        QTest::addColumn<QString>("protocol");
        QTest::addColumn<QString>("kind");
        QTest::newRow("vless") << "vless" << "xray";
        QTest::newRow("hysteria2") << "hysteria2" << "xray";
        QTest::newRow("vmess") << "vmess" << "xray";
        QTest::newRow("trojan") << "trojan" << "xray";
        QTest::newRow("shadowsocks") << "shadowsocks" << "xray";
        QTest::newRow("wireguard") << "wireguard" << "xray";
        QTest::newRow("amneziawg") << "amneziawg" << "awg-quick";
        QTest::newRow("openvpn") << "openvpn" << "openvpn";
        QTest::newRow("tuic") << "tuic" << "sing-box";
        QTest::newRow("case matters") << "TUIC" << "xray";
    }

    // Checks each row twice: the pure mapping first, then the request a real start sends. The same
    // word serves as the backend's name and as the engine's file name under core/.
    void engineKindFollowsTheProtocol()
    {
        QFETCH(QString, protocol);
        QFETCH(QString, kind);
        // Stands before the skip, so the mapping is tested even where the helper cannot run.
        QCOMPARE(engineKind(protocol), kind);

        SKIP_UNLESS_THE_HELPER_RUNS();
        LinuxTunnel tunnel;
        Recorder recorder(&tunnel);
        tunnel.startTunnel(QStringLiteral("dwex-kind"), withProtocol(protocol));
        // Waits for the request to arrive and not for the connected state, since the status text
        // differs between the protocols of the table.
        QTRY_COMPARE(sandbox->helperLines().size(), 1);
        const QJsonObject request = requestAt(0);
        QCOMPARE(request.value("backend").toString(), kind);
        QCOMPARE(request.value("engine").toString(), canonical(runtime + QStringLiteral("/core/") + kind));
    }

    // A relative runtime folder is resolved against this process's current folder. pkexec by
    // default starts a program in another folder, where a relative path would lead nowhere, so the
    // paths have to be absolute before they leave the adapter.
    void relativeRuntimeFolderIsMadeAbsoluteForTheHelper()
    {
        SKIP_UNLESS_THE_HELPER_RUNS();
        QVERIFY(QDir::setCurrent(sandbox->path()));
        qputenv("DWEX_RUNTIME_DIR", "runtime");
        LinuxTunnel tunnel;
        Recorder recorder(&tunnel);
        startRunning(tunnel, recorder, QStringLiteral("dwex-relative"));

        // Position 2 is the script, after the launcher and the interpreter.
        QCOMPARE(sandbox->launcherCalls().value(0).value(2), canonical(runtime + "/tunnel-helper.py"));
        QCOMPARE(requestAt(0).value("engine").toString(), canonical(runtime + "/core/xray"));
        // Backs up the comparison above, which would also hold if both sides were empty. An empty
        // path is not absolute.
        QVERIFY(QFileInfo(requestAt(0).value("engine").toString()).isAbsolute());
    }

    void sandboxStartsTheHelperThroughFlatpakSpawn()
    {
        SKIP_UNLESS_THE_HELPER_RUNS();
        const QString info = sandbox->filePath(QStringLiteral("flatpak-info"));
        // The description file is what marks the process as sandboxed. The runtime folder of the
        // test lies outside /app, so its path stays the same on the host side.
        QVERIFY(TunnelSandbox::writeFile(info,
                                         "[Instance]\napp-path=/var/lib/flatpak/app/com.dwex/current/active/files\n"));
        setSandboxInfoFile(info);
        // The launcher script logs its own name and arguments and then runs the rest of the
        // command. One start through flatpak-spawn therefore leaves a flatpak-spawn entry and a
        // pkexec entry in the log.
        QVERIFY(TunnelSandbox::installFake("fake-pkexec", bin + QStringLiteral("/flatpak-spawn")));

        LinuxTunnel tunnel;
        Recorder recorder(&tunnel);
        startRunning(tunnel, recorder, QStringLiteral("dwex-sandbox"));

        const QString script = canonical(runtime + QStringLiteral("/tunnel-helper.py"));
        // The order matters: the host is asked about ownership before anything is started as root.
        // The option --watch-bus ties the host command to the life of flatpak-spawn, so it does
        // not linger on its own.
        QCOMPARE(sandbox->launcherCalls(),
                 (QList<QStringList>{
                     hostStatCall(script),
                     {"flatpak-spawn", "--host", "--watch-bus", "pkexec", "/usr/bin/python3", script, "--run"},
                     {"pkexec", "/usr/bin/python3", script, "--run"}}));
    }

    // The list goes from the file up to "/", and firstUnprotected() reads its facts in the same
    // order. A relative path has no known way up to the root and gives an empty list.
    void pathAndFoldersReachTheRoot()
    {
        QCOMPARE(pathAndFolders(QStringLiteral("/usr/lib/dwexvpn/tunnel-helper.py")),
                 (QStringList{"/usr/lib/dwexvpn/tunnel-helper.py", "/usr/lib/dwexvpn", "/usr/lib", "/usr", "/"}));
        QCOMPARE(pathAndFolders(QStringLiteral("lib/tunnel-helper.py")), QStringList{});
    }

    // The facts belong to "/a/s", "/a" and "/" in that order. The expected value is the first path
    // that someone other than root could change, and an empty string means there is none.
    void onlyRootCanChangeTheHelper_data()
    {
        QTest::addColumn<FactList>("facts");
        QTest::addColumn<QString>("unprotected");
        // An owner id and a full mode, file type included. The type bits count: the rows with a
        // link or a folder in the script's place fail on them.
        const std::optional<EntryFacts> script = EntryFacts{0, S_IFREG | 0755};
        const std::optional<EntryFacts> folder = EntryFacts{0, S_IFDIR | 0755};
        using Facts = FactList;
        QTest::newRow("root's alone") << Facts{script, folder, folder} << QString();
        QTest::newRow("a sticky folder root alone can write")
            << Facts{script, EntryFacts{0, S_IFDIR | S_ISVTX | 0755}, folder} << QString();
        // Others may plant a module beside the script there.
        QTest::newRow("a sticky shared folder") << Facts{script, EntryFacts{0, S_IFDIR | S_ISVTX | 0777}, folder}
                                                << "/a";
        // The sticky bit makes no difference either way. Mode 0775 lets the group write, and that
        // alone is enough to refuse the folder.
        QTest::newRow("a sticky root folder the group can write")
            << Facts{script, folder, EntryFacts{0, S_IFDIR | S_ISVTX | 0775}} << "/";
        QTest::newRow("script of a user") << Facts{EntryFacts{1000, S_IFREG | 0755}, folder, folder} << "/a/s";
        QTest::newRow("script writable by the group") << Facts{EntryFacts{0, S_IFREG | 0775}, folder, folder}
                                                      << "/a/s";
        // In 0757 the last digit carries the write bit for others while the group has none, so
        // this row fails for others alone.
        QTest::newRow("script writable by others") << Facts{EntryFacts{0, S_IFREG | 0757}, folder, folder} << "/a/s";
        QTest::newRow("script is a link") << Facts{EntryFacts{0, S_IFLNK | 0777}, folder, folder} << "/a/s";
        // Owner and permissions are in order here. The entry is refused just because it is not a
        // regular file.
        QTest::newRow("script is a folder") << Facts{folder, folder, folder} << "/a/s";
        QTest::newRow("folder of a user") << Facts{script, EntryFacts{1000, S_IFDIR | 0755}, folder} << "/a";
        QTest::newRow("folder writable by others") << Facts{script, EntryFacts{0, S_IFDIR | 0777}, folder} << "/a";
        QTest::newRow("root folder writable by the group") << Facts{script, folder, EntryFacts{0, S_IFDIR | 0775}}
                                                           << "/";
        // Root's own link with mode 0755 still fails, so the type of a folder entry is checked
        // apart from its permissions.
        QTest::newRow("folder is a link") << Facts{script, EntryFacts{0, S_IFLNK | 0755}, folder} << "/a";
        // An entry without facts counts as unprotected, so a failed examination leads to a
        // refusal.
        QTest::newRow("folder cannot be examined") << Facts{script, std::nullopt, folder} << "/a";
        // Two facts for three paths: the first path without a fact, "/", is reported. A short
        // answer from the host is thus not taken for consent.
        QTest::newRow("facts missing") << Facts{script, folder} << "/";
    }

    void onlyRootCanChangeTheHelper()
    {
        QFETCH(FactList, facts);
        QFETCH(QString, unprotected);
        QCOMPARE(firstUnprotected(QStringList{"/a/s", "/a", "/"}, facts), unprotected);
    }

    // An empty entry means the runtime folder itself and makes folderMode count. With an entry,
    // that file is given to another owner and folderMode is unused.
    void unprotectedHelperIsNeverStarted_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<int>("folderMode");
        QTest::addColumn<bool>("inSandbox");
        // The facts reach the adapter in two ways, directly outside a sandbox and through the
        // host's stat inside one, so each case runs both ways.
        for (const bool inside : {false, true}) {
            const char *where = inside ? "in a sandbox" : "on this machine";
            QTest::addRow("folder writable by all, %s", where) << QString() << 0777 << inside;
            QTest::addRow("sticky folder writable by all, %s", where) << QString() << 01777 << inside;
            QTest::addRow("script of another user, %s", where) << QStringLiteral("tunnel-helper.py") << 0 << inside;
        }
    }

    void unprotectedHelperIsNeverStarted()
    {
        QFETCH(QString, entry);
        QFETCH(int, folderMode);
        QFETCH(bool, inSandbox);
        SKIP_UNLESS_ROOT("needs root to give the helper to root and to another user");
        // Taken in canonical form because the message names the resolved path. When the folder is
        // loosened, the script in it still passes, so the folder is the first entry to fail.
        const QString unprotected = canonical(entry.isEmpty() ? runtime : runtime + u'/' + entry);
        if (entry.isEmpty())
            QCOMPARE(::chmod(QFile::encodeName(unprotected).constData(), mode_t(folderMode)), 0);
        else
            QCOMPARE(::chown(QFile::encodeName(unprotected).constData(), 65534, 65534), 0);
        if (inSandbox) {
            const QString info = sandbox->filePath(QStringLiteral("flatpak-info"));
            QVERIFY(TunnelSandbox::writeFile(info, "[Instance]\napp-path=/var/lib/flatpak/app/dwex/files\n"));
            setSandboxInfoFile(info);
            QVERIFY(TunnelSandbox::installFake("fake-pkexec", bin + QStringLiteral("/flatpak-spawn")));
        }

        LinuxTunnel tunnel;
        Recorder recorder(&tunnel);
        tunnel.startTunnel(QStringLiteral("dwex-unsafe"), openvpnProfile());
        // Compared without waiting: the refusal has to come before startTunnel() returns, and
        // without a busy signal before it.
        QCOMPARE(recorder.events, QStringList{failedEvent(HelperNotRootOnly.arg(unprotected))});
        const QString script = canonical(runtime + QStringLiteral("/tunnel-helper.py"));
        // Inside a sandbox the one permitted call is the question about ownership. Outside,
        // nothing at all may have been launched.
        QCOMPARE(sandbox->launcherCalls(), inSandbox ? QList<QStringList>{hostStatCall(script)} : QList<QStringList>{});
        QVERIFY(!QFile::exists(sandbox->helperLog()));
    }

    // Each row takes one piece away and expects a message that tells the user where it was looked
    // for. The path to remove is relative to the runtime folder, except for pkexec, which lies in
    // the bin folder.
    void missingRuntimePiecesFailWithoutStarting_data()
    {
        QTest::addColumn<QString>("remove");
        QTest::addColumn<QString>("protocol");
        QTest::addColumn<QString>("message");
        // RUNTIME, PROGRAM and PACKAGED stand for this run's folders.
        QTest::newRow("engine") << "core/sing-box" << "tuic"
                                << "VPN runtime is missing (sing-box). No sing-box program was found in "
                                   "RUNTIME/core, PROGRAM/core, PACKAGED/core, the folders of PATH, /usr/sbin or "
                                   "/sbin. Put one, owned by root, into PACKAGED/core.";
        // A runtime folder is set in this row too, yet the message names the packaged path,
        // because that is what findHelperScript() falls back to.
        QTest::newRow("helper script")
            << "tunnel-helper.py" << "amneziawg"
            << "VPN runtime is missing (awg-quick). The tunnel helper was not found at PACKAGED/tunnel-helper.py. "
               "Install Dwex VPN as root, for example with sudo cmake --install build-run --prefix /usr/local, and "
               "start the installed program.";
        QTest::newRow("launcher") << "pkexec" << "vless"
                                  << "VPN runtime is missing (xray). pkexec was not found in the folders of PATH. "
                                     "Install Debian's package pkexec.";
    }

    void missingRuntimePiecesFailWithoutStarting()
    {
        QFETCH(QString, remove);
        QFETCH(QString, protocol);
        QFETCH(QString, message);
        const QString program = QCoreApplication::applicationDirPath();
        // Puts this run's folders into the expected text. The match is case-sensitive, so the
        // words "VPN runtime is missing" keep their "runtime".
        message.replace("RUNTIME", runtime)
            .replace("PROGRAM", program)
            .replace("PACKAGED", QDir::cleanPath(program + "/../lib/dwexvpn"));
        QVERIFY(QFile::remove((remove == "pkexec" ? bin : runtime) + u'/' + remove));
        // A real pkexec elsewhere on the search path must not be found.
        if (remove == "pkexec")
            qputenv("PATH", bin.toUtf8());

        LinuxTunnel tunnel;
        Recorder recorder(&tunnel);
        tunnel.startTunnel(QStringLiteral("dwex-missing"), withProtocol(protocol));
        // The missing piece is found before anything is started, so the failure comes within the
        // call and no busy signal goes ahead of it.
        QCOMPARE(recorder.events, QStringList{failedEvent(message)});
        // Nothing changed: not busy, so a query answers at once.
        tunnel.query(QStringLiteral("dwex-missing"));
        QCOMPARE(recorder.events.last(), state(NotConnectedText, false));
        QVERIFY(!QFile::exists(sandbox->launcherLog()));
    }

    // Debian's openvpn cannot be taken away here; its text is checked alone.
    void missingOpenvpnNamesDebiansPackage()
    {
        // Start and end are compared apart, because the folders listed between them depend on
        // where the test program lies.
        const QString message = runtimeMissing(QStringLiteral("openvpn"), {true, {}, {}});
        QVERIFY2(message.startsWith("VPN runtime is missing (openvpn). No openvpn program was found in "),
                 qPrintable(message));
        QVERIFY2(message.endsWith(", the folders of PATH, /usr/sbin or /sbin. Install Debian's package openvpn."),
                 qPrintable(message));
    }

    // A path with a space cannot be written into the OpenVPN document, so replaceHookPath()
    // refuses it, engineDocument() comes back empty and the start fails within the call. Compare
    // hookPathIsReplaced and openvpnDocumentNamesTheHookBesideTheHelper.
    void unsafeHookFolderRefusesTheDocument()
    {
        SKIP_UNLESS_THE_HELPER_RUNS();
        const QString spaced = sandbox->filePath(QStringLiteral("run time"));
        QVERIFY(QDir().rename(runtime, spaced));
        // The variable has to follow the rename, otherwise the adapter would look for its files in
        // a folder that is gone.
        qputenv("DWEX_RUNTIME_DIR", spaced.toUtf8());
        LinuxTunnel tunnel;
        Recorder recorder(&tunnel);
        tunnel.startTunnel(QStringLiteral("dwex-ovpn"), openvpnProfile());
        QCOMPARE(recorder.events, QStringList{failedEvent("Could not generate the VPN configuration.")});
    }

    // The document is written with the packaged hook path, which has to give way to the hook
    // beside the helper script in use.
    void openvpnRequestNamesTheHookBesideTheHelper()
    {
        SKIP_UNLESS_THE_HELPER_RUNS();
        LinuxTunnel tunnel;
        Recorder recorder(&tunnel);
        tunnel.startTunnel(QStringLiteral("dwex-ovpn"), openvpnProfile());
        QTRY_COMPARE(recorder.events,
                     (QStringList{"busy:true", "busy:false", state("Connected \u00b7 OpenVPN UDP", true)}));
        const QJsonObject request = requestAt(0);
        QCOMPARE(request.value("backend").toString(), QStringLiteral("openvpn"));
        const QByteArray document = QByteArray::fromBase64(request.value("config").toString().toLatin1());
        const QByteArray hook = canonical(runtime).toUtf8() + "/openvpn-dns";
        // The line feed belongs to the search text: it proves the path ends there, and the count
        // proves the line is there once.
        QCOMPARE(document.count("up " + hook + "\n"), 1);
        QCOMPARE(document.count("down " + hook + "\n"), 1);
        QVERIFY(!document.contains("/usr/lib/dwexvpn/openvpn-dns"));
    }

    // A first start hands the request over once the new helper has started, while a reused helper
    // gets it through a pipe that is already open. Both ways have to deliver a long line whole.
    void largeRequestReachesTheHelperWhole_data()
    {
        QTest::addColumn<bool>("reuseHelper");
        QTest::newRow("first start") << false;
        QTest::newRow("reused helper") << true;
    }

    void largeRequestReachesTheHelperWhole()
    {
        SKIP_UNLESS_THE_HELPER_RUNS();
        QFETCH(bool, reuseHelper);
        const Models::Connection connection = openvpnWithLargeCa();
        // A profile that was refused would give a default connection. Without this check the test
        // would go on with the wrong protocol.
        QCOMPARE(connection.protocol, QStringLiteral("openvpn"));
        LinuxTunnel tunnel;
        Recorder recorder(&tunnel);
        if (reuseHelper) {
            startRunning(tunnel, recorder, QStringLiteral("dwex-small"));
            tunnel.stopTunnel(QStringLiteral("dwex-small"));
            // The stop has to be finished before the next start, because a start while the adapter
            // is busy is ignored.
            QTRY_COMPARE(recorder.events.last(), state(NotConnectedText, false));
            recorder.events.clear();
        }
        tunnel.startTunnel(QStringLiteral("dwex-large"), connection);
        QTRY_COMPARE_WITH_TIMEOUT(recorder.events,
                                  (QStringList{"busy:true", "busy:false", state("Connected \u00b7 OpenVPN UDP", true)}),
                                  30000);
        // One launch in both rows: the second row must not start another helper for the large
        // request.
        QCOMPARE(sandbox->launcherCalls().size(), 1);
        const QString line = sandbox->helperLines().last();
        // Linux writes up to 4096 bytes to a pipe in one piece. A line above 4300 is past that and
        // may arrive in parts, which is the case this test needs.
        QVERIFY2(line.size() > 4300, qPrintable(QString::number(line.size())));
        const QJsonObject request = QJsonDocument::fromJson(line.toUtf8()).object();
        QCOMPARE(request.value("backend").toString(), QStringLiteral("openvpn"));
        const QByteArray document = QByteArray::fromBase64(request.value("config").toString().toLatin1());
        // The certificate file's last line break is trimmed, because the document need not keep it
        // in the same form.
        QVERIFY(document.contains(testData("openvpn-ca-rsa4096.pem").trimmed()));
    }

    // The request line is built without a JSON object, a QString or a growing
    // buffer: no copy of the document's encoding is left in freed memory. A
    // growing buffer leaves a copy only when the last append crosses its
    // capacity, which the spare room of a large document hides: small
    // documents of many lengths find that crossing whatever the growth steps.
    void requestLineLeavesNoCopyInFreedMemory_data()
    {
        QTest::addColumn<QByteArray>("source");
        QTest::addColumn<QList<qsizetype>>("lengths");
        const QByteArray large = testData("openvpn-ca-rsa4096.pem");
        QTest::newRow("RSA-4096 document") << large << QList<qsizetype>{large.size()};
        QList<qsizetype> small;
        // Gives 87 lengths from 240 to 756. Six more source bytes are eight more base64
        // characters, so the encodings grow from 320 in steps of 8 and come without padding.
        for (qsizetype length = 240; length <= 760; length += 6)
            small << length;
        QTest::newRow("small documents") << testData("openvpn-client.ovpn") << small;
    }

    // For each length, takes samples of the text, watches freed memory while the line is built and
    // destroyed, and expects no sample to turn up there.
    void requestLineLeavesNoCopyInFreedMemory()
    {
        QFETCH(QByteArray, source);
        QFETCH(QList<qsizetype>, lengths);
        // left() would return fewer bytes than asked from a short file, and the longer lengths
        // would then repeat one and the same document.
        QVERIFY(source.size() >= lengths.last());
        for (const qsizetype length : lengths) {
            const QByteArray original = source.left(length);
            // A deep copy, so that wiping the document does not also wipe the original it was cut
            // from.
            QByteArray document(original.constData(), original.size());
            const QByteArray encoded = original.toBase64();
            // With 240 bytes the encoding has 320 characters and a third of it is 106, so the
            // limit of 96 applies. The sample then covers characters 106 to 201, well inside the
            // text.
            const qsizetype probeSize = qMin<qsizetype>(96, encoded.size() / 3);
            QList<QByteArray> probes = FreedMemoryWatch::textForms(encoded.mid(encoded.size() / 3, probeSize));
            // The document's raw text is searched for as well as its encoding.
            probes << original.mid(original.size() / 3, probeSize);

            // The watch starts after the samples are made. The test's own copies stay alive until
            // it has stopped, so they cannot be counted as freed memory.
            FreedMemoryWatch watch(probes);
            {
                // The inner block ends the line's life while the watch is still on, so the release
                // of its buffer is examined too.
                const SecretBytes line = helperRequest(QStringLiteral("openvpn"),
                                                       QStringLiteral("/usr/sbin/openvpn"), document);
                QVERIFY(line.borrowed().contains(encoded));
            }
            watch.stop();
            QVERIFY2(watch.hits() == 0, qPrintable(QStringLiteral("%1 bytes").arg(length)));
            // The document is emptied in place: its length stays and each byte is zero.
            QCOMPARE(document, QByteArray(original.size(), '\0'));
        }
    }

    // The engine path is resolved before it is sent, so the helper receives the real file and not
    // the link. The link's target is relative and is read from the link's own folder.
    void engineBehindASymbolicLinkIsSentByItsTarget()
    {
        SKIP_UNLESS_THE_HELPER_RUNS();
        const QString link = runtime + QStringLiteral("/core/xray");
        const QString target = runtime + QStringLiteral("/core/xray-1.8.24");
        QVERIFY(QFile::rename(link, target));
        QVERIFY(QFile::link(QStringLiteral("xray-1.8.24"), link));
        LinuxTunnel tunnel;
        Recorder recorder(&tunnel);
        startRunning(tunnel, recorder, QStringLiteral("dwex-link"));
        QCOMPARE(requestAt(0).value("engine").toString(), canonical(target));
    }

    // Each scenario scripts the helper's output after a request. In the raw strings \n stays two
    // characters, which the JSON parser turns into a line feed. The failure text depends on
    // whether the helper reported STOPPED or ended.
    void helperAnswers_data()
    {
        QTest::addColumn<QByteArray>("scenario");
        QTest::addColumn<QStringList>("expected");
        const QString running = state(RealityStatus, true);
        const QString down = state(NotConnectedText, false);
        QTest::newRow("padded READY with carriage return")
            << QByteArray(R"({"request":[[{"write":"  READY \r\n"}]]})")
            << QStringList{"busy:true", "busy:false", running};
        QTest::newRow("other lines first") << QByteArray(R"({"request":[[{"write":"starting xray\nREADY\n"}]]})")
                                           << QStringList{"busy:true", "busy:false", running};
        // "ready" is passed over as an unknown line. The STOPPED after it ends the start, and
        // since the helper is alive the message is the one for a failed connection.
        QTest::newRow("lower case is not READY")
            << QByteArray(R"({"request":[[{"write":"ready\n"},{"sleep":0.2},{"write":"STOPPED\n"}]]})")
            << QStringList{"busy:true", "busy:false", down, failedEvent(ConnectionFailed)};
        // One read can bring several lines, and they are handled in order, so the connected state
        // is reported before it is lost. The second busy:false has no busy:true of its own.
        QTest::newRow("READY and STOPPED in one chunk")
            << QByteArray(R"({"request":[[{"write":"READY\nSTOPPED\n"}]]})")
            << QStringList{"busy:true", "busy:false", running, "busy:false", down, failedEvent(ConnectionFailed)};
        // READY without a line feed is not yet a line and does not count, so the tunnel never
        // reaches the connected state before the helper ends.
        QTest::newRow("partial line then exit")
            << QByteArray(R"({"request":[[{"write":"READY"},{"sleep":0.2},{"exit":0}]]})")
            << QStringList{"busy:true", "busy:false", down, failedEvent(CouldNotStay)};
        // The exit code does not alter the result: 0, 1 and 3 all lead to the same message in this
        // table.
        QTest::newRow("exit while running")
            << QByteArray(R"({"request":[[{"write":"READY\n"},{"sleep":0.2},{"exit":3}]]})")
            << QStringList{"busy:true", "busy:false", running, "busy:false", down, failedEvent(CouldNotStay)};
        QTest::newRow("exit before answering") << QByteArray(R"({"request":[[{"exit":1}]]})")
                                               << QStringList{"busy:true", "busy:false", down, failedEvent(CouldNotStay)};
    }

    void helperAnswers()
    {
        SKIP_UNLESS_THE_HELPER_RUNS();
        QFETCH(QByteArray, scenario);
        QFETCH(QStringList, expected);
        setScenario(scenario);
        LinuxTunnel tunnel;
        Recorder recorder(&tunnel);
        tunnel.startTunnel(QStringLiteral("dwex-answers"), realityLink());
        QTRY_COMPARE(recorder.events, expected);
        // Gives surplus signals time to arrive. The comparison above succeeds at the first match
        // and would not see them.
        QTest::qWait(100);
        QCOMPARE(recorder.events, expected);
    }

    // A tunnel that drops by itself leaves its helper running. The next start has to reuse it,
    // which spares the user a second authorisation.
    void unaskedStoppedKeepsTheHelperForTheNextStart()
    {
        SKIP_UNLESS_THE_HELPER_RUNS();
        // The outer list holds one list of steps for each request: the first tunnel comes up and
        // drops after 0.1 seconds, the second stays up.
        setScenario(R"({"request":[[{"write":"READY\n"},{"sleep":0.1},{"write":"STOPPED\n"}],[{"write":"READY\n"}]]})");
        LinuxTunnel tunnel;
        Recorder recorder(&tunnel);
        tunnel.startTunnel(QStringLiteral("dwex-1"), realityLink());
        QTRY_COMPARE(recorder.events, (QStringList{"busy:true", "busy:false", state(RealityStatus, true), "busy:false",
                                                    state(NotConnectedText, false), failedEvent(ConnectionFailed)}));
        recorder.events.clear();
        startRunning(tunnel, recorder, QStringLiteral("dwex-2"));
        QCOMPARE(sandbox->launcherCalls().size(), 1);
        // Two requests and nothing between them, so the adapter sends no "stop" for a tunnel that
        // has already stopped.
        QCOMPARE(sandbox->helperLines().size(), 2);
    }

    void oneHelperServesSeveralTunnels()
    {
        SKIP_UNLESS_THE_HELPER_RUNS();
        LinuxTunnel tunnel;
        Recorder recorder(&tunnel);
        startRunning(tunnel, recorder, QStringLiteral("dwex-1"));
        recorder.events.clear();
        // The name is not compared when stopping: there is one tunnel at a time, and it is stopped
        // whatever name is given.
        tunnel.stopTunnel(QStringLiteral("another name"));
        QTRY_COMPARE(recorder.events, (QStringList{"busy:true", "busy:false", state(NotConnectedText, false)}));
        recorder.events.clear();
        startRunning(tunnel, recorder, QStringLiteral("dwex-2"));

        QCOMPARE(sandbox->launcherCalls().size(), 1);
        const QStringList lines = sandbox->helperLines();
        QCOMPARE(lines.size(), 3);
        QCOMPARE(lines.value(1), QStringLiteral("stop"));
        const QJsonObject first = probeInbound(TunnelSandbox::documentOf(requestAt(0)));
        const QJsonObject second = probeInbound(TunnelSandbox::documentOf(requestAt(2)));
        // Each start makes a new password for the probe, even when the helper is the same.
        QVERIFY(first["settings"]["accounts"][0]["pass"] != second["settings"]["accounts"][0]["pass"]);
    }

    void endedHelperIsReplacedAtTheNextStart()
    {
        SKIP_UNLESS_THE_HELPER_RUNS();
        setScenario(R"({"request":[[{"write":"READY\n"},{"sleep":0.1},{"exit":0}]]})");
        LinuxTunnel tunnel;
        Recorder recorder(&tunnel);
        tunnel.startTunnel(QStringLiteral("dwex-1"), realityLink());
        // Six events: three for the start that worked and three for the loss. The last one shows
        // that the end of the process was noticed.
        QTRY_COMPARE(recorder.events.size(), 6);
        QCOMPARE(recorder.events.last(), failedEvent(CouldNotStay));
        // The first helper is gone by now. Without a script the new one answers READY, which
        // startRunning() waits for.
        setScenario("{}");
        recorder.events.clear();
        startRunning(tunnel, recorder, QStringLiteral("dwex-2"));
        QCOMPARE(sandbox->launcherCalls().size(), 2);
    }

    // An empty launcher column keeps the ordinary launcher and lets the mode decide. The second
    // row replaces it with a script whose interpreter does not exist, so the system cannot execute
    // it.
    void launcherFailures_data()
    {
        QTest::addColumn<QByteArray>("launcher");
        QTest::addColumn<QString>("mode");
        QTest::newRow("authorisation denied") << QByteArray() << "deny";
        QTest::newRow("launcher cannot start") << QByteArray("#!/nonexistent/interpreter\n") << "run";
    }

    void launcherFailures()
    {
        SKIP_UNLESS_THE_HELPER_RUNS();
        QFETCH(QByteArray, launcher);
        QFETCH(QString, mode);
        if (!launcher.isEmpty())
            QVERIFY(
                TunnelSandbox::writeFile(bin + QStringLiteral("/pkexec"), launcher, TunnelSandbox::Executable));
        QVERIFY(TunnelSandbox::writeFile(bin + QStringLiteral("/launcher.mode"), mode.toUtf8()));

        LinuxTunnel tunnel;
        Recorder recorder(&tunnel);
        // Both rows expect the same events: a refusal and a launcher that does not start look
        // alike to the user.
        const QStringList expected{"busy:true", "busy:false", state(NotConnectedText, false), failedEvent(CouldNotStay)};
        tunnel.startTunnel(QStringLiteral("dwex-denied"), realityLink());
        QTRY_COMPARE(recorder.events, expected);
        // The failed helper is gone: the next start launches a new one.
        recorder.events.clear();
        tunnel.startTunnel(QStringLiteral("dwex-denied"), realityLink());
        QTRY_COMPARE(recorder.events, expected);
        QVERIFY(!QFile::exists(sandbox->helperLog()));
        // The launcher with no interpreter cannot write a log, so only the denied case can be
        // counted. Two calls show that the second start did not reuse the failed process.
        if (launcher.isEmpty())
            QCOMPARE(sandbox->launcherCalls().size(), 2);
    }

    // A second start is dropped without a signal, both while the first is under way and after it
    // has connected. The delay of 0.3 seconds keeps the first start open long enough.
    void startIsIgnoredWhileStartingOrRunning()
    {
        SKIP_UNLESS_THE_HELPER_RUNS();
        setScenario(R"({"request":[[{"sleep":0.3},{"write":"READY\n"}]]})");
        LinuxTunnel tunnel;
        Recorder recorder(&tunnel);
        tunnel.startTunnel(QStringLiteral("dwex-1"), realityLink());
        tunnel.startTunnel(QStringLiteral("dwex-2"), withProtocol(QStringLiteral("tuic")));
        // A single busy:true after two calls proves that the second one changed nothing.
        QCOMPARE(recorder.events, QStringList{"busy:true"});
        QTRY_COMPARE(recorder.events, (QStringList{"busy:true", "busy:false", state(RealityStatus, true)}));
        tunnel.startTunnel(QStringLiteral("dwex-3"), realityLink());
        // Nothing is expected, so there is no event to wait for. A fixed pause gives a wrongly
        // sent request time to show up.
        QTest::qWait(200);
        QCOMPARE(recorder.events.size(), 3);
        QCOMPARE(sandbox->helperLines().size(), 1);
    }

    // Covers the three states a query can meet: idle answers at once, busy stays silent because
    // the pending operation will report, and running answers by name.
    void queryAnswersFromTheOwnRecord()
    {
        SKIP_UNLESS_THE_HELPER_RUNS();
        setScenario(R"({"request":[[{"sleep":0.2},{"write":"READY\n"}]]})");
        LinuxTunnel tunnel;
        Recorder recorder(&tunnel);
        tunnel.query(QStringLiteral("dwex-q"));
        QCOMPARE(recorder.events, QStringList{state(NotConnectedText, false)});
        recorder.events.clear();

        tunnel.startTunnel(QStringLiteral("dwex-q"), realityLink());
        tunnel.query(QStringLiteral("dwex-q"));
        QCOMPARE(recorder.events, QStringList{"busy:true"});
        QTRY_COMPARE(recorder.events.size(), 3);
        recorder.events.clear();

        tunnel.query(QStringLiteral("dwex-q"));
        // Names are compared exactly. "dwex-Q" is not the running "dwex-q" and is reported as not
        // connected.
        tunnel.query(QStringLiteral("dwex-Q"));
        QCOMPARE(recorder.events, (QStringList{state(RealityStatus, true), state(NotConnectedText, false)}));
        // Still just the one request, so queries are answered without asking the helper.
        QCOMPARE(sandbox->helperLines().size(), 1);
    }

    void membersAreUpdatedBeforeEverySignal()
    {
        SKIP_UNLESS_THE_HELPER_RUNS();
        setScenario(R"({"stop":[[{"write":"STOPPED\n"}]]})");
        LinuxTunnel tunnel;
        Recorder recorder(&tunnel);
        // The controller may call back from its handlers; it must see the new state.
        connect(&tunnel, &TunnelAdapter::busyChanged, &tunnel, [&tunnel](bool busy) {
            // This handler was connected after the recorder, so "busy:false" is noted first and
            // the query's answer follows. The adapter's own state signal comes last, which is why
            // the same state appears twice in the expected lists.
            if (!busy)
                tunnel.query(QStringLiteral("dwex-m"));
        });
        tunnel.startTunnel(QStringLiteral("dwex-m"), realityLink());
        QTRY_COMPARE(recorder.events.size(), 4);
        // If the adapter sent busyChanged before it updated its fields, the first state here would
        // read "Not connected", or be missing because the query still found it busy.
        QCOMPARE(recorder.events, (QStringList{"busy:true", "busy:false", state(RealityStatus, true),
                                               state(RealityStatus, true)}));
        recorder.events.clear();
        tunnel.stopTunnel(QStringLiteral("dwex-m"));
        QTRY_COMPARE(recorder.events.size(), 4);
        QCOMPARE(recorder.events, (QStringList{"busy:true", "busy:false", state(NotConnectedText, false),
                                               state(NotConnectedText, false)}));
    }

    // Without a helper there is nobody to ask, so the state comes within the call and without a
    // busy pair.
    void stopWithoutHelperAnswersAtOnce()
    {
        LinuxTunnel tunnel;
        Recorder recorder(&tunnel);
        tunnel.stopTunnel(QStringLiteral("dwex-none"));
        QCOMPARE(recorder.events, QStringList{state(NotConnectedText, false)});
        // Not busy afterwards: a query still answers.
        tunnel.query(QStringLiteral("dwex-none"));
        QCOMPARE(recorder.events.size(), 2);
    }

    // While a stop is pending only STOPPED ends it. A READY that arrives first must not make the
    // tunnel look connected again.
    void readyAfterStopIsIgnored()
    {
        SKIP_UNLESS_THE_HELPER_RUNS();
        setScenario(R"({"stop":[[{"write":"READY\n"},{"sleep":0.1},{"write":"STOPPED\n"}]]})");
        LinuxTunnel tunnel;
        Recorder recorder(&tunnel);
        startRunning(tunnel, recorder, QStringLiteral("dwex-s"));
        recorder.events.clear();
        tunnel.stopTunnel(QStringLiteral("dwex-s"));
        // The stop is announced before the call returns, and the result follows when the helper
        // answers.
        QCOMPARE(recorder.events, QStringList{"busy:true"});
        QTRY_COMPARE(recorder.events, (QStringList{"busy:true", "busy:false", state(NotConnectedText, false)}));
        QTest::qWait(100);
        QCOMPARE(recorder.events.size(), 3);
    }

    void stopWhileStartingIgnoresTheLateReady()
    {
        SKIP_UNLESS_THE_HELPER_RUNS();
        // Long enough that the stop is surely written before READY comes.
        setScenario(R"({"request":[[{"sleep":1.0},{"write":"READY\n"}]]})");
        LinuxTunnel tunnel;
        Recorder recorder(&tunnel);
        tunnel.startTunnel(QStringLiteral("dwex-late"), realityLink());
        // The helper has to hold the request before the stop is sent. Otherwise the adapter would
        // drop the request, which is the case of the next test.
        QTRY_COMPARE(sandbox->helperLines().size(), 1);
        tunnel.stopTunnel(QStringLiteral("dwex-late"));
        // The stop sends its own busy:true although the start was still busy. The start's pair is
        // never closed, so one busy:false ends both.
        QTRY_COMPARE(recorder.events,
                     (QStringList{"busy:true", "busy:true", "busy:false", state(NotConnectedText, false)}));
        QTest::qWait(100);
        QCOMPARE(recorder.events.size(), 4);
        // The first line is compared with itself, so what this fixes is the number of lines and
        // that the second is "stop".
        QCOMPARE(sandbox->helperLines(), (QStringList{sandbox->helperLines().value(0), "stop"}));
    }

    // A stop before the helper has started (and so before it was given the
    // request) drops the request: the helper hears only the stop.
    void stopDuringTheFirstStartDropsTheRequest()
    {
        SKIP_UNLESS_THE_HELPER_RUNS();
        {
            LinuxTunnel tunnel;
            Recorder recorder(&tunnel);
            // No event loop runs between the two calls, so the adapter cannot have learned yet
            // that the launcher has started.
            tunnel.startTunnel(QStringLiteral("dwex-first"), realityLink());
            tunnel.stopTunnel(QStringLiteral("dwex-first"));
            QTRY_COMPARE(recorder.events,
                         (QStringList{"busy:true", "busy:true", "busy:false", state(NotConnectedText, false)}));
            // Long enough for a request sent by mistake to be answered, which would add events to
            // the four.
            QTest::qWait(300);
            QCOMPARE(recorder.events.size(), 4);
            tunnel.query(QStringLiteral("dwex-first"));
            QCOMPARE(recorder.events.last(), state(NotConnectedText, false));
        }
        // The tunnel is gone and its helper has read everything up to "quit".
        QCOMPARE(sandbox->helperLines(), (QStringList{"stop", "quit"}));
    }

    // The tunnel has dropped by itself but the helper is still there, so the stop takes the full
    // way through it and needs its answer. Compare stopWithoutHelperAnswersAtOnce, where no
    // process exists.
    void stopIsAnsweredEvenWithoutATunnel()
    {
        SKIP_UNLESS_THE_HELPER_RUNS();
        setScenario(R"({"request":[[{"write":"READY\n"},{"sleep":0.1},{"write":"STOPPED\n"}]]})");
        LinuxTunnel tunnel;
        Recorder recorder(&tunnel);
        tunnel.startTunnel(QStringLiteral("dwex-1"), realityLink());
        QTRY_COMPARE(recorder.events.size(), 6);
        recorder.events.clear();
        tunnel.stopTunnel(QStringLiteral("dwex-1"));
        QTRY_COMPARE(recorder.events, (QStringList{"busy:true", "busy:false", state(NotConnectedText, false)}));
    }

    // The helper leaves instead of answering STOPPED. During a stop the user asked for, this
    // counts as the answer, so no failed event follows.
    void helperEndingDuringOwnStopIsNoFailure()
    {
        SKIP_UNLESS_THE_HELPER_RUNS();
        setScenario(R"({"stop":[[{"exit":0}]]})");
        LinuxTunnel tunnel;
        Recorder recorder(&tunnel);
        startRunning(tunnel, recorder, QStringLiteral("dwex-e"));
        recorder.events.clear();
        tunnel.stopTunnel(QStringLiteral("dwex-e"));
        QTRY_COMPARE(recorder.events, (QStringList{"busy:true", "busy:false", state(NotConnectedText, false)}));
        QTest::qWait(100);
        QCOMPARE(recorder.events.size(), 3);
    }

    // The first half lets the helper leave at "quit". The second has it ignore the word, so it has
    // to notice that its input was closed.
    void destructorQuitsAndClosesTheInput()
    {
        SKIP_UNLESS_THE_HELPER_RUNS();
        // The wait that holds unless a test sets its own. It is far above the 5 seconds allowed
        // below, so a destructor that sat it out would fail.
        QCOMPARE(helperExitWaitMs(), 80000);
        auto tunnel = std::make_unique<LinuxTunnel>();
        Recorder recorder(tunnel.get());
        startRunning(*tunnel, recorder, QStringLiteral("dwex-d"));
        recorder.events.clear();
        QElapsedTimer timer;
        timer.start();
        tunnel.reset();
        QVERIFY(timer.elapsed() < 5000);
        // The recorder is still alive here and would have noted a signal from the destructor.
        QCOMPARE(recorder.events, QStringList{});
        QCOMPARE(sandbox->helperLines().mid(1), QStringList{"quit"});

        // No steps for "quit": the helper reads on until the end of its input, which it logs as
        // "(eof)".
        setScenario(R"({"quit":[]})");
        tunnel = std::make_unique<LinuxTunnel>();
        Recorder second(tunnel.get());
        QFile::remove(sandbox->helperLog());
        startRunning(*tunnel, second, QStringLiteral("dwex-d"));
        tunnel.reset();
        QCOMPARE(sandbox->helperLines().mid(1), (QStringList{"quit", "(eof)"}));
    }

    // A helper that neither answers nor leaves may hold up the destructor for the set time and no
    // longer.
    void destructorWaitIsBounded()
    {
        SKIP_UNLESS_THE_HELPER_RUNS();
        setScenario(R"({"quit":[{"hang":true}]})");
        setHelperExitWaitMs(400);
        auto tunnel = std::make_unique<LinuxTunnel>();
        Recorder recorder(tunnel.get());
        startRunning(*tunnel, recorder, QStringLiteral("dwex-w"));
        const qint64 pid = sandbox->helperEvents().value(0).value("pid").toInteger();
        // Checked before the kill() below, where 0 or a negative number would address a process
        // group and not the helper.
        QVERIFY(pid > 0);
        QElapsedTimer timer;
        timer.start();
        tunnel.reset();
        const qint64 elapsed = timer.elapsed();
        // The lower bound shows that the helper was given its full 400 ms, the upper one that the
        // wait ended. The room between them is for slow machines.
        QVERIFY2(elapsed >= 400 && elapsed < 5000, qPrintable(QString::number(elapsed)));
        // The helper that outlived the wait was killed with its object.
        QTRY_VERIFY(::kill(pid_t(pid), 0) != 0);
        QCOMPARE(sandbox->helperLines().value(1), QStringLiteral("quit"));
    }

    void destructorWithoutHelperReturnsAtOnce()
    {
        // Set high on purpose: if the destructor waited although no helper exists, it would take
        // 10 seconds and break the limit of one second.
        setHelperExitWaitMs(10000);
        QElapsedTimer timer;
        timer.start();
        {
            LinuxTunnel tunnel;
            tunnel.stopTunnel(QStringLiteral("x"));
        }
        QVERIFY(timer.elapsed() < 1000);
        QVERIFY(!QFile::exists(sandbox->launcherLog()));
    }

    // The pure pieces.

    void findEngineSearchOrder_data()
    {
        // An entry is a path, optionally followed by ":plain" for a file without execute
        // permission or ":dir" for a folder. The expected value is the entry that has to win, or
        // empty when none may.
        QTest::addColumn<QStringList>("present");
        QTest::addColumn<QString>("expected");
        QTest::newRow("runtime folder first") << QStringList{"runtime/core/xray", "program/core/xray", "bin/xray"}
                                              << "runtime/core/xray";
        QTest::newRow("program folder next")
            << QStringList{"program/core/xray", "lib/dwexvpn/core/xray", "bin/xray"} << "program/core/xray";
        // Last of the three core folders, but still ahead of the search path, which also has a
        // match here.
        QTest::newRow("packaged folder last") << QStringList{"lib/dwexvpn/core/xray", "bin/xray"}
                                              << "lib/dwexvpn/core/xray";
        QTest::newRow("not executable is skipped") << QStringList{"runtime/core/xray:plain", "lib/dwexvpn/core/xray"}
                                                   << "lib/dwexvpn/core/xray";
        // Folders usually carry the execute bit as well, so that bit alone would not rule this
        // entry out.
        QTest::newRow("folder is skipped") << QStringList{"runtime/core/xray/:dir", "program/core/xray"}
                                           << "program/core/xray";
        QTest::newRow("search path") << QStringList{"program/core/other", "bin/xray"} << "bin/xray";
        QTest::newRow("nowhere") << QStringList{"bin/xray:plain"} << "";
    }

    void findEngineSearchOrder()
    {
        QFETCH(QStringList, present);
        QFETCH(QString, expected);
        QTemporaryDir area;
        for (const QString &entry : present) {
            // "runtime/core/xray:plain" splits into the path "runtime/core/xray" and the kind
            // "plain". Without a colon the kind is empty and the file is made executable.
            const QString path = area.filePath(entry.section(u':', 0, 0));
            const QString kind = entry.section(u':', 1);
            if (kind == "dir")
                QVERIFY(QDir().mkpath(path));
            else
                QVERIFY(TunnelSandbox::writeFile(path, "#!/bin/sh\n",
                                                 kind == "plain" ? QFile::ReadOwner | QFile::WriteOwner
                                                                 : TunnelSandbox::Executable));
        }
        // The packaged folder is reached through "program/..", and the system can only follow that
        // when the program folder exists, even in rows that put nothing into it.
        QVERIFY(QDir().mkpath(area.filePath("program")));
        // Replaces the search path, so an engine installed on the machine's usual path cannot be
        // found by accident.
        qputenv("PATH", area.filePath("bin").toUtf8());
        const QString found = findEngine(QStringLiteral("xray"), area.filePath("runtime"), area.filePath("program"));
        if (expected.isEmpty()) {
            QCOMPARE(found, QString());
            return;
        }
        // Compared in canonical form, because a hit in the packaged folder is returned with ".."
        // in its path.
        QCOMPARE(canonical(found), canonical(area.filePath(expected)));
        // A hit in the runtime folder has to keep the exact spelling it was given, so here the
        // text itself is compared.
        if (expected.startsWith("runtime"))
            QCOMPARE(found, area.filePath("runtime") + "/core/xray");
        QVERIFY(QFileInfo(found).isAbsolute());
    }

    // A normal Debian user's search path lacks /usr/sbin, where Debian puts openvpn.
    void systemFoldersFollowTheSearchPath_data()
    {
        QTest::addColumn<bool>("onPath");
        QTest::newRow("only in /usr/sbin") << false;
        QTest::newRow("on the search path too") << true;
    }

    // /usr/sbin is searched in addition to the search path and after it: a copy on the path wins,
    // and without one the system's program is found.
    void systemFoldersFollowTheSearchPath()
    {
        QFETCH(bool, onPath);
        QVERIFY2(QFileInfo("/usr/sbin/openvpn").isExecutable(), "Debian's openvpn is a test package (scripts/install-deps.sh)");
        QTemporaryDir area;
        QVERIFY(QDir().mkpath(area.filePath("program")));
        if (onPath)
            QVERIFY(TunnelSandbox::writeFile(area.filePath("bin/openvpn"), "#!/bin/sh\n", TunnelSandbox::Executable));
        // The usual folders of a normal user, without /usr/sbin. The bin folder of the area is in
        // the path in both rows but has a program in only one of them.
        qputenv("PATH", area.filePath("bin").toUtf8() + ":/usr/local/bin:/usr/bin:/bin");
        QCOMPARE(findEngine(QStringLiteral("openvpn"), QString(), area.filePath("program")),
                 onPath ? area.filePath("bin/openvpn") : QStringLiteral("/usr/sbin/openvpn"));
    }

    // findEngine() returns a relative runtime folder as a relative path. Making it absolute is a
    // later step, tested in relativeRuntimeFolderIsMadeAbsoluteForTheHelper.
    void runtimeFolderPathIsKeptAsGiven()
    {
        QTemporaryDir area;
        QVERIFY(TunnelSandbox::writeFile(area.filePath("rt/core/xray"), "#!/bin/sh\n", TunnelSandbox::Executable));
        QVERIFY(QDir::setCurrent(area.path()));
        QCOMPARE(findEngine(QStringLiteral("xray"), QStringLiteral("rt"), area.filePath("program")),
                 QStringLiteral("rt/core/xray"));
    }

    // A set runtime folder takes the program folder out of the search altogether: with the script
    // missing there, the answer is the packaged path even though the program folder has one.
    void findHelperScriptOrder_data()
    {
        QTest::addColumn<bool>("runtimeSet");
        QTest::addColumn<QStringList>("present");
        QTest::addColumn<QString>("expected");
        QTest::newRow("runtime folder") << true << QStringList{"runtime", "program"} << "runtime/tunnel-helper.py";
        QTest::newRow("runtime without script skips the program folder")
            << true << QStringList{"program"} << "program/../lib/dwexvpn/tunnel-helper.py";
        QTest::newRow("program folder") << false << QStringList{"program", "lib/dwexvpn"}
                                        << "program/tunnel-helper.py";
        QTest::newRow("packaged folder") << false << QStringList{"lib/dwexvpn"}
                                         << "program/../lib/dwexvpn/tunnel-helper.py";
        // The packaged path is returned even when no file is there, so that the message about a
        // missing helper can name a place.
        QTest::newRow("missing everywhere") << false << QStringList{}
                                            << "program/../lib/dwexvpn/tunnel-helper.py";
    }

    void findHelperScriptOrder()
    {
        QFETCH(bool, runtimeSet);
        QFETCH(QStringList, present);
        QFETCH(QString, expected);
        QTemporaryDir area;
        QVERIFY(QDir().mkpath(area.filePath("program")));
        for (const QString &folder : present)
            QVERIFY(TunnelSandbox::writeFile(area.filePath(folder + "/tunnel-helper.py"), "# helper\n"));
        // An empty runtime folder means that none is set.
        const QString runtimeFolder = runtimeSet ? area.filePath("runtime") : QString();
        // Compared as text, so the ".." in the packaged path has to be left unresolved.
        QCOMPARE(findHelperScript(runtimeFolder, area.filePath("program")), area.filePath(expected));
    }

    // A null info array means no sandbox. Under /app the prefix is exchanged for the app-path, and
    // an empty result means that the host path cannot be known.
    void hostPathInsideAndOutsideTheSandbox_data()
    {
        QTest::addColumn<QByteArray>("info");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");
        const QByteArray appPath = "[Instance]\napp-path=/var/lib/flatpak/app/x/files\n";
        QTest::newRow("no sandbox") << QByteArray() << "/app/lib/dwexvpn/core/xray" << "/app/lib/dwexvpn/core/xray";
        QTest::newRow("under /app") << appPath << "/app/lib/dwexvpn/core/xray"
                                    << "/var/lib/flatpak/app/x/files/lib/dwexvpn/core/xray";
        // Only paths that begin with "/app/" are translated. The bare folder has no slash after it
        // and stays, whereas "/app/" becomes the app-path with a slash.
        QTest::newRow("bare /app") << appPath << "/app" << "/app";
        QTest::newRow("/app/ itself") << appPath << "/app/" << "/var/lib/flatpak/app/x/files/";
        QTest::newRow("outside /app") << appPath << "/usr/bin/xray" << "/usr/bin/xray";
        QTest::newRow("prefix only") << appPath << "/application/xray" << "/application/xray";
        QTest::newRow("case matters") << appPath << "/App/xray" << "/App/xray";
        // The path would need translating but there is nothing to translate it to. An empty result
        // keeps a sandbox path from being used on the host.
        QTest::newRow("no app-path") << QByteArray("[Instance]\nother=1\n") << "/app/bin/xray" << "";
        QTest::newRow("empty app-path") << QByteArray("[Instance]\napp-path=\n") << "/app/bin/xray" << "";
        QTest::newRow("no app-path, outside") << QByteArray("[Instance]\n") << "/opt/xray" << "/opt/xray";
        // The key counts only in the [Instance] group, so the one under [Application] is passed
        // over.
        QTest::newRow("app-path of another group") << QByteArray("[Application]\napp-path=/x\n[Instance]\nb=2\n")
                                                   << "/app/bin/xray" << "";
        QTest::newRow("comments and spaces") << QByteArray("# made by flatpak\n[Instance]\n app-path = /h/files \n")
                                             << "/app/bin/xray" << "/h/files/bin/xray";
    }

    void hostPathInsideAndOutsideTheSandbox()
    {
        QFETCH(QByteArray, info);
        QFETCH(QString, path);
        QFETCH(QString, expected);
        const QString infoFile = sandbox->filePath(QStringLiteral("flatpak-info"));
        // The test is for null, not for empty, so a row with an empty description would still
        // count as a sandbox.
        if (!info.isNull()) {
            QVERIFY(TunnelSandbox::writeFile(infoFile, info));
            setSandboxInfoFile(infoFile);
        }
        QCOMPARE(inSandbox(), !info.isNull());
        QCOMPARE(hostPath(path), expected);
    }

    // The description is read on each call and not remembered: the second call has to see the new
    // app-path.
    void hostPathReadsTheDescriptionAnew()
    {
        const QString infoFile = sandbox->filePath(QStringLiteral("flatpak-info"));
        setSandboxInfoFile(infoFile);
        QVERIFY(TunnelSandbox::writeFile(infoFile, "[Instance]\napp-path=/one\n"));
        QCOMPARE(hostPath("/app/x"), QStringLiteral("/one/x"));
        QVERIFY(TunnelSandbox::writeFile(infoFile, "[Instance]\napp-path=/two\n"));
        QCOMPARE(hostPath("/app/x"), QStringLiteral("/two/x"));
    }

    // The function picks a port and lets go of it, because the engine has to open that port
    // itself. Listening on it here would fail if it were still held.
    void localPortIsFreeAndNotHeld()
    {
        const std::optional<quint16> port = reserveLocalPort();
        QVERIFY(port.has_value());
        QVERIFY(*port > 0);
        QTcpServer again;
        QVERIFY(again.listen(QHostAddress::LocalHost, *port));
    }

    void realityOutboundMembers()
    {
        QCOMPARE(realityOutbound(realityLink()), expectedRealityOutbound());
    }

    // The fixed port and password make the document repeatable, so it can be compared byte by
    // byte. The helper path plays no part for this engine.
    void realityLinkDocumentWrapsTheOutbound()
    {
        const QByteArray document = engineDocument(realityLink(), 4321, "pw", "/opt/x/tunnel-helper.py");
        QCOMPARE(document, Models::Connection::xrayConfig(4321, "dwexvpn", "pw", true, expectedRealityOutbound()));
    }

    // Each row breaks one of the two conditions for the REALITY document: the first by its
    // network, the second by having a managed object although the network is "tcp".
    void otherConnectionsUseTheirOwnDocument_data()
    {
        QTest::addColumn<QString>("network");
        QTest::addColumn<QJsonObject>("managed");
        QTest::newRow("xhttp share link") << "xhttp" << QJsonObject{};
        QTest::newRow("managed profile") << "tcp"
                                         << QJsonObject{{"protocol", "trojan"},
                                                        {"host", "203.0.113.9"},
                                                        {"port", 443},
                                                        {"serverName", "t.example.com"},
                                                        {"password", "abcdefghijklmnopqrstuvwxyz"}};
    }

    void otherConnectionsUseTheirOwnDocument()
    {
        QFETCH(QString, network);
        QFETCH(QJsonObject, managed);
        Models::Connection connection = realityLink();
        connection.network = network;
        connection.path = QStringLiteral("/x");
        connection.mode = QStringLiteral("auto");
        connection.managed = managed;
        if (!managed.isEmpty())
            connection.protocol = managed.value("protocol").toString();
        const QByteArray expected = connection.config(4321, "dwexvpn", "pw", true);
        // Without this check two empty documents would compare as equal and the test would prove
        // nothing.
        QVERIFY(!expected.isEmpty());
        QCOMPARE(engineDocument(connection, 4321, "pw", "/opt/x/tunnel-helper.py"), expected);
    }

    // The folder goes into a configuration file unquoted, so characters that would split or end
    // the word are refused: spaces, quotes, backslashes and control characters.
    void hookPathIsReplaced_data()
    {
        QTest::addColumn<QByteArray>("document");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QByteArray>("expected");
        QTest::addColumn<bool>("accepted");
        const QByteArray twice = "up /usr/lib/dwexvpn/openvpn-dns\ndown /usr/lib/dwexvpn/openvpn-dns\n";
        QTest::newRow("both lines") << twice << "/opt/dwex/lib/dwexvpn"
                                    << QByteArray("up /opt/dwex/lib/dwexvpn/openvpn-dns\n"
                                                  "down /opt/dwex/lib/dwexvpn/openvpn-dns\n")
                                    << true;
        // The new path is shorter than the old one, so the document has to shrink and not keep
        // leftovers behind the path.
        QTest::newRow("shorter folder") << twice << "/h" << QByteArray("up /h/openvpn-dns\ndown /h/openvpn-dns\n")
                                        << true;
        // Nothing is inserted, so a folder with a space does no harm and is accepted.
        QTest::newRow("no hook in document") << QByteArray("client\nverb 3\n") << "/with space"
                                             << QByteArray("client\nverb 3\n") << true;
        QTest::newRow("space") << twice << "/opt/my folder" << QByteArray() << false;
        QTest::newRow("double quote") << twice << "/opt/a\"b" << QByteArray() << false;
        QTest::newRow("single quote") << twice << "/opt/a'b" << QByteArray() << false;
        QTest::newRow("backslash") << twice << "/opt/a\\b" << QByteArray() << false;
        QTest::newRow("tab") << twice << "/opt/a\tb" << QByteArray() << false;
        // Written as it is, this folder would start a new line and add a directive of its own to
        // the configuration.
        QTest::newRow("line feed") << twice << "/opt/a\nscript-security 3" << QByteArray() << false;
        QTest::newRow("delete") << twice << "/opt/a\x7f" << QByteArray() << false;
        // Bytes above ASCII pass. The folder is written as UTF-8, where the one letter becomes the
        // two bytes c3 a9.
        QTest::newRow("non-ASCII is fine") << QByteArray("up /usr/lib/dwexvpn/openvpn-dns\n") << "/opt/d\u00e9x"
                                           << QByteArray("up /opt/d\xc3\xa9x/openvpn-dns\n") << true;
    }

    void hookPathIsReplaced()
    {
        QFETCH(QByteArray, document);
        QFETCH(QString, folder);
        QFETCH(QByteArray, expected);
        QFETCH(bool, accepted);
        // A deep copy, so wiping the buffer leaves the row's document as it was for the comparison
        // further down.
        QByteArray buffer = QByteArray(document.constData(), document.size());
        // Shares its memory with the buffer. It shows afterwards what became of the old bytes,
        // which an ordinary detached copy would not.
        const QByteArray sharedCopy = buffer;
        QCOMPARE(replaceHookPath(buffer, folder), accepted);
        if (!accepted)
            return;
        QCOMPARE(buffer, expected);
        // When the text changed, the old bytes must have been overwritten where they lay. A
        // document without a hook stays untouched, so there is nothing to check.
        if (document != expected)
            QCOMPARE(sharedCopy, QByteArray(document.size(), '\0'));
    }

    // Both hook lines follow the folder of the helper script. A script path that cannot be written
    // gives an empty document, which startTunnel() reports as a configuration failure.
    void openvpnDocumentNamesTheHookBesideTheHelper()
    {
        const QByteArray document =
            engineDocument(openvpnProfile(), 1, "pw", "/opt/dwex/lib/dwexvpn/tunnel-helper.py");
        QVERIFY(!document.contains("/usr/lib/dwexvpn/openvpn-dns"));
        QCOMPARE(document.count("/opt/dwex/lib/dwexvpn/openvpn-dns"), 2);
        QVERIFY(engineDocument(openvpnProfile(), 1, "pw", "/opt/my dwex/tunnel-helper.py").isEmpty());
    }

    void requestLineCarriesAndWipesTheDocument()
    {
        // The size is given outright: 11 bytes up to the value, 5 for its text because the umlaut
        // takes two in UTF-8, then quote, brace, line feed and the byte 01, which makes 20. Bytes
        // outside ASCII and control bytes show that the document is encoded as raw data.
        QByteArray document("{\"secret\":\"p\u00e4ss\"}\n\x01", 20);
        const QByteArray original(document.constData(), document.size());
        // Shares its memory with the document, so it tells whether the wipe worked on the shared
        // bytes or on a copy of its own.
        const QByteArray sharedCopy = document;
        const SecretBytes line = helperRequest(QStringLiteral("xray"), QStringLiteral("/usr/lib/x \"y\"/xray"), document);
        // The quotes in the engine path have to be escaped as JSON requires, and the closing line
        // feed is what ends a request for the helper.
        QCOMPARE(line.view().toByteArray(), QByteArray("{\"backend\":\"xray\",\"config\":\"") + original.toBase64()
                           + "\",\"engine\":\"/usr/lib/x \\\"y\\\"/xray\"}\n");
        QCOMPARE(document, QByteArray(original.size(), '\0'));
        // The wipe reaches each QByteArray that shares the buffer. A caller that still needs the
        // document has to make a deep copy first.
        QCOMPARE(sharedCopy, QByteArray(original.size(), '\0'));
    }

    // The label depends on the protocol, and on the network only for vless: "xhttp" has a label of
    // its own and any other network gets the REALITY one. Unknown or differently spelled protocols
    // get the bare word.
    void connectedStatusLabels_data()
    {
        QTest::addColumn<QString>("protocol");
        QTest::addColumn<QString>("network");
        QTest::addColumn<QString>("expected");
        const QString with = QStringLiteral("Connected \u00b7 %1");
        QTest::newRow("vless xhttp") << "vless" << "xhttp" << with.arg("VLESS XHTTP TLS");
        QTest::newRow("vless tcp") << "vless" << "tcp" << with.arg("VLESS + REALITY");
        QTest::newRow("vless other") << "vless" << "grpc" << with.arg("VLESS + REALITY");
        QTest::newRow("hysteria2") << "hysteria2" << "tcp" << with.arg("Hysteria 2");
        QTest::newRow("tuic") << "tuic" << "tcp" << with.arg("TUIC");
        QTest::newRow("amneziawg") << "amneziawg" << "tcp" << with.arg("AmneziaWG");
        QTest::newRow("wireguard") << "wireguard" << "tcp" << with.arg("WireGuard");
        QTest::newRow("openvpn") << "openvpn" << "tcp" << with.arg("OpenVPN UDP");
        QTest::newRow("trojan") << "trojan" << "tcp" << with.arg("Trojan TLS");
        QTest::newRow("vmess") << "vmess" << "tcp" << with.arg("VMess TLS");
        QTest::newRow("shadowsocks") << "shadowsocks" << "tcp" << with.arg("Shadowsocks 2022");
        QTest::newRow("unknown") << "socks" << "tcp" << "Connected";
        QTest::newRow("case matters") << "VLESS" << "xhttp" << "Connected";
    }

    void connectedStatusLabels()
    {
        QFETCH(QString, protocol);
        QFETCH(QString, network);
        QFETCH(QString, expected);
        // Only these two fields are set, so a label that began to depend on another field would be
        // noticed here.
        Models::Connection connection;
        connection.protocol = protocol;
        connection.network = network;
        QCOMPARE(connectedStatus(connection), expected);
    }
};

// The test class is declared in this source file, so the code that moc generates for it has to be
// included below, after the full class.
ROOT_AWARE_GUILESS_MAIN(TunnelAdapterTest)
#include "tunneladapter_test.moc"
