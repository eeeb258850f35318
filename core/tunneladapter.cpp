/*
 * Runs a VPN engine through a helper script that root executes, and builds the request the helper
 * reads from its standard input. The TunnelRuntime functions find the engine, launcher and script,
 * check who may change the script, and make the configuration; LinuxTunnel owns the helper
 * process. startTunnel() finishes its checks before it changes state, then hands over one request
 * line, and the helper's READY and STOPPED lines come back through readHelperOutput() as signals.
 * stopTunnel() sends a line without ending the process, so one helper can serve several tunnels in
 * turn. processEnded() resets the shared flags when the helper goes.
 */
#include "tunneladapter.h"

#include "secretbytes.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QFile>
#include <QStandardPaths>
#include <QTcpServer>

#include <cstring>

#include <sys/stat.h>

namespace {

const QString RuntimeMissing = QStringLiteral("VPN runtime is missing (%1).");
const QString EngineNotFound = QStringLiteral("No %1 program was found in %2, the folders of PATH, %3.");
const QString InstallDebianPackage = QStringLiteral("Install Debian's package %1.");
const QString PutEngineInto = QStringLiteral("Put one, owned by root, into %1.");
const QString LauncherNotFound = QStringLiteral("%1 was not found in the folders of PATH.");
const QString HelperNotFound = QStringLiteral("The tunnel helper was not found at %1.");
const QString InstallAsRoot = QStringLiteral(
    "Install Dwex VPN as root, for example with sudo cmake --install build-run --prefix /usr/local, and start the "
    "installed program.");
const QString HostRuntimeMissing = QStringLiteral("Could not locate the Flatpak VPN runtime on the host.");
const QString HelperNotRootOnly =
    QStringLiteral("The VPN helper is not installed safely: %1 must belong to root and be writable by root alone. ")
    + InstallAsRoot;
const QString NoLocalPort = QStringLiteral("Could not reserve the VPN local port.");
const QString NoDocument = QStringLiteral("Could not generate the VPN configuration.");
const QString ConnectionFailed =
    QStringLiteral("VPN connection failed. Check server availability and system DNS support.");
const QString CouldNotStayConnected =
    QStringLiteral("VPN could not stay connected. Check administrator authorization, engine version, server "
                   "availability and system DNS support.");

const QString HelperScriptName = QStringLiteral("tunnel-helper.py");
// Relative to the program's folder: a program in /usr/local/bin gives
// /usr/local/bin/../lib/dwexvpn, which is /usr/local/lib/dwexvpn.
const QString PackagedFolder = QStringLiteral("/../lib/dwexvpn");
// Debian puts root's programs, openvpn among them, where a normal user's PATH
// does not reach.
const QStringList SystemFolders = {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")};
// Engines that Debian packages, by the package's name.
const QHash<QString, QString> DebianEngines = {{QStringLiteral("openvpn"), QStringLiteral("openvpn")}};
const QString PkexecName = QStringLiteral("pkexec");
// The hook path as it stands in a generated configuration; replaceHookPath() swaps it for the one
// beside the helper actually in use.
const QByteArray PackagedHook = QByteArrayLiteral("/usr/lib/dwexvpn/openvpn-dns");
const QString LoopbackUser = QStringLiteral("dwexvpn");

// Returns a reference to a static built at first use, so the setter can assign through the same
// function that the getter reads.
QString &sandboxInfoFileSetting()
{
    static QString path = QStringLiteral("/.flatpak-info");
    return path;
}

// GNU stat: the owner's number and the raw mode in hexadecimal, of the entry itself.
const QStringList HostStat = {QStringLiteral("--host"), QStringLiteral("/usr/bin/stat"),
                              QStringLiteral("--format=%u %f"), QStringLiteral("--")};
// hostFacts() can wait this long twice, once for the answer and once more after killing the
// lookup.
const int HostStatMs = 10000;

// How long the destructor of LinuxTunnel blocks at most while the helper shuts down.
int &helperExitWaitSetting()
{
    static int milliseconds = 80000;
    return milliseconds;
}

// A text as a JSON string literal, quotes included.
QByteArray jsonText(const QString &text)
{
    // Qt writes whole documents, so the text goes into an array of one and the brackets are cut
    // off: ["a\"b"] becomes "a\"b", with its escapes kept.
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

bool isExecutableFile(const QString &path)
{
    // Folders usually carry the execute bit too, hence the test for a file.
    const QFileInfo info(path);
    return info.isFile() && info.isExecutable();
}

// The hook path is pasted into a configuration that root runs; anything that
// could split or quote a word there is refused.
bool safeConfigWord(const QString &text)
{
    // Matches white space, both quotes, the backslash and control characters. "/opt/my
    // vpn/openvpn-dns" is refused for its space.
    static const QRegularExpression unsafe(QStringLiteral(R"([\s"'\\\x00-\x1f\x7f])"));
    return !text.isEmpty() && !unsafe.match(text).hasMatch();
}

// "Instance/app-path" of the sandbox description, read anew every time (a
// QSettings object would serve a cached copy of the file).
QString sandboxAppPath()
{
    QFile file(TunnelRuntime::sandboxInfoFile());
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    QString group;
    while (!file.atEnd()) {
        // The value is all that follows the first equals sign, so app-path=/x/a=b yields /x/a=b.
        // The same key in another group is passed over.
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(u'[') && line.endsWith(u']'))
            group = line.mid(1, line.size() - 2);
        else if (group == QLatin1String("Instance") && line.section(u'=', 0, 0).trimmed() == QLatin1String("app-path"))
            return line.section(u'=', 1).trimmed();
    }
    return {};
}

} // namespace

namespace TunnelRuntime {

// The result serves twice: as the file name of the program to look for and as the "backend" named
// to the helper. A protocol without a case of its own goes to xray.
QString engineKind(const QString &protocol)
{
    if (protocol == QLatin1String("amneziawg"))
        return QStringLiteral("awg-quick");
    if (protocol == QLatin1String("openvpn"))
        return QStringLiteral("openvpn");
    if (protocol == QLatin1String("tuic"))
        return QStringLiteral("sing-box");
    return QStringLiteral("xray");
}

QString runtimeFolder()
{
    return qEnvironmentVariable("DWEX_RUNTIME_DIR");
}

QString programFolder()
{
    return QCoreApplication::applicationDirPath();
}

// The order is the search order, and two callers lean on it: findEngine() takes the first entry
// for the runtime folder when one is set, and runtimeMissing() names the last one as the place to
// put an engine.
QStringList engineFolders(const QString &runtimeFolder, const QString &programFolder)
{
    QStringList folders;
    if (!runtimeFolder.isEmpty())
        folders << runtimeFolder + QStringLiteral("/core");
    folders << programFolder + QStringLiteral("/core") << programFolder + PackagedFolder + QStringLiteral("/core");
    return folders;
}

QString findEngine(const QString &name, const QString &runtimeFolder, const QString &programFolder)
{
    const QStringList folders = engineFolders(runtimeFolder, programFolder);
    for (const QString &folder : folders) {
        const QString candidate = folder + u'/' + name;
        if (!isExecutableFile(candidate))
            continue;
        // A hit in the runtime folder is returned as composed, which may be relative; the others
        // are made absolute here. startTunnel() resolves either kind before use.
        const bool inRuntimeFolder = !runtimeFolder.isEmpty() && folder == folders.first();
        return inRuntimeFolder ? candidate : QFileInfo(candidate).absoluteFilePath();
    }
    // PATH comes before the system folders, so a user's own choice of program wins over the one in
    // /usr/sbin.
    const QString onPath = QStandardPaths::findExecutable(name);
    return onPath.isEmpty() ? QStandardPaths::findExecutable(name, SystemFolders) : onPath;
}

// Builds one message from the gaps found, each followed by its remedy. For openvpn without an
// engine it names the searched folders and then Debian's package; for xray, which is not in
// DebianEngines, it names the folder to put one into.
QString runtimeMissing(const QString &kind, const RuntimeGaps &gaps)
{
    QStringList sentences{RuntimeMissing.arg(kind)};
    if (gaps.engine) {
        QStringList folders;
        for (const QString &folder : engineFolders(runtimeFolder(), programFolder()))
            folders << QDir::cleanPath(folder);
        // All texts are filled in by one call, so a folder with "%1" in its name is not taken for
        // a placeholder.
        sentences << EngineNotFound.arg(kind, folders.join(QStringLiteral(", ")),
                                        SystemFolders.join(QStringLiteral(" or ")));
        sentences << (DebianEngines.contains(kind) ? InstallDebianPackage.arg(DebianEngines.value(kind))
                                                   : PutEngineInto.arg(folders.last()));
    }
    if (!gaps.launcher.isEmpty()) {
        sentences << LauncherNotFound.arg(gaps.launcher);
        if (gaps.launcher == PkexecName)
            sentences << InstallDebianPackage.arg(PkexecName);
    }
    if (!gaps.helper.isEmpty())
        sentences << HelperNotFound.arg(QDir::cleanPath(gaps.helper)) << InstallAsRoot;
    return sentences.join(u' ');
}

QString executable(const QString &name)
{
    return findEngine(name, runtimeFolder(), programFolder());
}

// The first place is returned if the script exists there. The packaged path is returned unchecked,
// so that the caller can name it in its message when nothing is there. With a runtime folder set,
// the program folder itself is not searched.
QString findHelperScript(const QString &runtimeFolder, const QString &programFolder)
{
    const QString first = (runtimeFolder.isEmpty() ? programFolder : runtimeFolder) + u'/' + HelperScriptName;
    if (QFileInfo::exists(first))
        return first;
    return programFolder + PackagedFolder + u'/' + HelperScriptName;
}

// Lists the path and then each folder above it: "/usr/lib/a.py" gives "/usr/lib/a.py", "/usr/lib",
// "/usr" and "/". A path that is not absolute gives an empty list, which unprotectedHelperPath()
// treats as a refusal.
QStringList pathAndFolders(const QString &path)
{
    QStringList chain;
    if (!path.startsWith(u'/'))
        return chain;
    for (QString entry = path;;) {
        chain << entry;
        if (entry == QLatin1String("/"))
            return chain;
        const qsizetype slash = entry.lastIndexOf(u'/');
        // With the slash at position 0 the parent is the root; left(0) would give an empty text,
        // which never equals "/" and so never ends the loop.
        entry = slash == 0 ? QStringLiteral("/") : entry.left(slash);
    }
}

std::optional<EntryFacts> localFacts(const QString &path)
{
    struct stat info;
    // lstat describes a symbolic link itself and not its target, so a link in the chain passes
    // neither as a file nor as a folder. An entry that cannot be examined yields no facts and is
    // refused later.
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return std::nullopt;
    return EntryFacts{info.st_uid, info.st_mode};
}

// Asks the host's stat about the whole chain in one run, for a sandbox cannot see the host's files
// itself. A timeout or an unexpected answer gives an empty list, and firstUnprotected() then
// refuses the first entry.
QList<std::optional<EntryFacts>> hostFacts(const QString &launcher, const QStringList &chain)
{
    QProcess lookup;
    lookup.setStandardErrorFile(QProcess::nullDevice());
    lookup.start(launcher, HostStat + chain, QIODevice::ReadOnly);
    QList<std::optional<EntryFacts>> facts;
    if (!lookup.waitForFinished(HostStatMs)) {
        lookup.kill();
        lookup.waitForFinished(HostStatMs);
        return facts;
    }
    // A missing entry prints no line; any line count but the asked one proves nothing.
    const QList<QByteArray> lines = lookup.readAllStandardOutput().split('\n');
    // Each line ends in a newline, so four entries split into five parts, the last one empty.
    if (lines.size() != chain.size() + 1 || !lines.last().isEmpty())
        return facts;
    for (qsizetype index = 0; index < chain.size(); ++index) {
        const QList<QByteArray> words = lines.at(index).split(' ');
        bool ownerRead = false;
        bool modeRead = false;
        const uint owner = words.value(0).toUInt(&ownerRead);
        const uint mode = words.value(1).toUInt(&modeRead, 16);
        // "0 81ed" reads as owner 0 and mode 0x81ed, octal 100755: a regular file that root alone
        // may write. A line of another shape gives no facts for its entry.
        facts << (words.size() == 2 && ownerRead && modeRead ? std::optional(EntryFacts{owner, mode}) : std::nullopt);
    }
    return facts;
}

// Returns the first entry that fails, or a null text if the whole chain passes. The facts must be
// in the order of the chain, script first.
QString firstUnprotected(const QStringList &chain, const QList<std::optional<EntryFacts>> &facts)
{
    for (qsizetype index = 0; index < chain.size(); ++index) {
        // value() gives an empty optional past the end of the list, so missing facts count as a
        // failure.
        const std::optional<EntryFacts> entry = facts.value(index);
        if (!entry || entry->owner != 0)
            return chain.at(index);
        // Sticky or not: whoever may add an entry to a folder may add a module beside the script.
        const bool othersWrite = entry->mode & (S_IWGRP | S_IWOTH);
        // The first entry must be a regular file and the others folders. Mode 100755 passes for
        // the script, while 100775 fails on the group's write bit.
        const bool protectedEntry = !othersWrite && (index == 0 ? S_ISREG(entry->mode) : S_ISDIR(entry->mode));
        if (!protectedEntry)
            return chain.at(index);
    }
    return QString();
}

// Returns the entry that stands in the way, or an empty text when the script may be run. A path
// that is not absolute is itself the answer, as its folders cannot be listed.
QString unprotectedHelperPath(const QString &hostScript, const QString &sandboxLauncher)
{
    const QStringList chain = pathAndFolders(hostScript);
    if (chain.isEmpty())
        return hostScript;
    QList<std::optional<EntryFacts>> facts;
    if (sandboxLauncher.isEmpty())
        for (const QString &entry : chain)
            facts << localFacts(entry);
    else
        facts = hostFacts(sandboxLauncher, chain);
    return firstUnprotected(chain, facts);
}

bool inSandbox()
{
    return QFileInfo::exists(sandboxInfoFile());
}

// Translates a path inside the sandbox to the one the host knows. Outside a sandbox, or outside
// /app/, the path stays as it is; an empty result means that the sandbox description names no
// app-path.
QString hostPath(const QString &path)
{
    if (!inSandbox() || !path.startsWith(QLatin1String("/app/")))
        return path;
    const QString appPath = sandboxAppPath();
    if (appPath.isEmpty())
        return {};
    // Cuts off "/app" and keeps the slash: "/app/lib/x" with the app-path "/h/files" becomes
    // "/h/files/lib/x".
    return appPath + path.mid(4);
}

std::optional<quint16> reserveLocalPort()
{
    QTcpServer server;
    // Port 0 lets the system pick a free port; the listener is closed again so that the engine can
    // bind to it.
    if (!server.listen(QHostAddress::LocalHost, 0))
        return std::nullopt;
    const quint16 port = server.serverPort();
    server.close();
    return port;
}

// Built from the inside out: the user goes into the server's "users", the server into "vnext".
// engineDocument() uses it for links that are not managed and run over tcp.
QJsonObject realityOutbound(const Models::Connection &connection)
{
    const QJsonObject user{{QStringLiteral("id"), connection.userId},
                           {QStringLiteral("encryption"), QStringLiteral("none")},
                           {QStringLiteral("flow"), connection.flow}};
    const QJsonObject server{{QStringLiteral("address"), connection.address},
                             {QStringLiteral("port"), connection.port},
                             {QStringLiteral("users"), QJsonArray{user}}};
    const QJsonObject reality{{QStringLiteral("serverName"), connection.serverName},
                              {QStringLiteral("fingerprint"), connection.fingerprint},
                              {QStringLiteral("publicKey"), connection.publicKey},
                              {QStringLiteral("shortId"), connection.shortId}};
    return {{QStringLiteral("tag"), QStringLiteral("proxy")},
            {QStringLiteral("protocol"), QStringLiteral("vless")},
            {QStringLiteral("settings"), QJsonObject{{QStringLiteral("vnext"), QJsonArray{server}}}},
            {QStringLiteral("streamSettings"),
             QJsonObject{{QStringLiteral("network"), QStringLiteral("raw")},
                         {QStringLiteral("security"), QStringLiteral("reality")},
                         {QStringLiteral("realitySettings"), reality}}}};
}

// Returns the engine's configuration, or nothing if the hook path cannot be placed in it.
// startTunnel() takes an empty document for a failure.
QByteArray engineDocument(const Models::Connection &connection, quint16 localPort, const QString &password,
                          const QString &helperHostPath)
{
    // Both conditions must hold; a managed connection builds its own document even over tcp.
    const bool realityLink =
        connection.managed.isEmpty() && connection.network == QLatin1String("tcp");
    QByteArray document =
        realityLink
            ? Models::Connection::xrayConfig(localPort, LoopbackUser, password, true, realityOutbound(connection))
            : connection.config(localPort, LoopbackUser, password, true);
    if (connection.protocol == QLatin1String("openvpn")
        && !replaceHookPath(document, QFileInfo(helperHostPath).absolutePath())) {
        // The document was built with the password, so it is wiped before it is given up.
        zeroFill(document);
        return {};
    }
    return document;
}

// Returns true with the document untouched when the hook does not occur in it, and false, also
// untouched, when the new path holds a character that safeConfigWord() refuses.
bool replaceHookPath(QByteArray &document, const QString &helperFolder)
{
    if (!document.contains(PackagedHook))
        return true;
    const QString hook = helperFolder + QStringLiteral("/openvpn-dns");
    if (!safeConfigWord(hook))
        return false;
    const QByteArray replacement = hook.toUtf8();
    // Reserved in full up front so that appending never reallocates and
    // leaves an unwiped copy of the plaintext behind.
    QByteArray result;
    // The packaged path has 28 bytes. With "/usr/local/lib/dwexvpn/openvpn-dns", 34 bytes, two
    // occurrences add 2 * 6 = 12 to the size. A shorter path makes the sum shrink in the same way.
    result.reserve(document.size() + document.count(PackagedHook) * (replacement.size() - PackagedHook.size()));
    qsizetype from = 0;
    // The search runs over the old document and goes on behind each hit, so a new path that itself
    // contains the packaged one is not replaced again.
    for (qsizetype at = document.indexOf(PackagedHook); at >= 0; at = document.indexOf(PackagedHook, from)) {
        result.append(document.constData() + from, at - from);
        result.append(replacement);
        from = at + PackagedHook.size();
    }
    result.append(document.constData() + from, document.size() - from);
    // Wiped before the assignment, which would merely let go of the old buffer.
    zeroFill(document);
    document = result;
    return true;
}

// Makes one line such as {"backend":"xray","config":"...","engine":"/usr/bin/xray"}. The document
// is wiped on the way, so the caller cannot use it afterwards. Base64 holds neither quotes nor
// line breaks, so it needs no escaping and a configuration of many lines still fits the line
// protocol.
SecretBytes helperRequest(const QString &kind, const QString &engine, QByteArray &document)
{
    // Built by hand into one buffer of the final size: a JSON object, a
    // QString or a growing writer buffer would each leave a copy of the
    // document behind in freed memory.
    const QByteArray head = QByteArrayLiteral("{\"backend\":") + jsonText(kind) + QByteArrayLiteral(",\"config\":\"");
    const QByteArray tail = QByteArrayLiteral("\",\"engine\":") + jsonText(engine) + QByteArrayLiteral("}\n");
    // fromRawData() refers to the document's bytes without copying them; the document may be wiped
    // below because the encoded text is a buffer of its own.
    const SecretBytes encoded(QByteArray::fromRawData(document.constData(), document.size()).toBase64());
    SecretBytes line = SecretBytes::withCapacity(head.size() + encoded.size() + tail.size());
    line.append(head);
    line.append(encoded.view());
    line.append(tail);
    zeroFill(document);
    return line;
}

QString connectedStatus(const Models::Connection &connection)
{
    static const QHash<QString, QString> labels{
        {QStringLiteral("hysteria2"), QStringLiteral("Hysteria 2")},
        {QStringLiteral("tuic"), QStringLiteral("TUIC")},
        {QStringLiteral("amneziawg"), QStringLiteral("AmneziaWG")},
        {QStringLiteral("wireguard"), QStringLiteral("WireGuard")},
        {QStringLiteral("openvpn"), QStringLiteral("OpenVPN UDP")},
        {QStringLiteral("trojan"), QStringLiteral("Trojan TLS")},
        {QStringLiteral("vmess"), QStringLiteral("VMess TLS")},
        {QStringLiteral("shadowsocks"), QStringLiteral("Shadowsocks 2022")},
    };
    QString label;
    if (connection.protocol == QLatin1String("vless"))
        label = connection.network == QLatin1String("xhttp") ? QStringLiteral("VLESS XHTTP TLS")
                                                              : QStringLiteral("VLESS + REALITY");
    else
        label = labels.value(connection.protocol);
    if (label.isEmpty())
        return QStringLiteral("Connected");
    return QStringLiteral("Connected \u00b7 %1").arg(label);
}

QString sandboxInfoFile()
{
    return sandboxInfoFileSetting();
}

void setSandboxInfoFile(const QString &path)
{
    sandboxInfoFileSetting() = path;
}

int helperExitWaitMs()
{
    return helperExitWaitSetting();
}

void setHelperExitWaitMs(int milliseconds)
{
    helperExitWaitSetting() = milliseconds;
}

} // namespace TunnelRuntime

using namespace TunnelRuntime;

LinuxTunnel::LinuxTunnel(QObject *parent)
    : TunnelAdapter(parent)
{
}

// Asks the helper to quit and gives it time to take the tunnel down. Blocks the caller for up to
// helperExitWaitMs().
LinuxTunnel::~LinuxTunnel()
{
    if (!process)
        return;
    stopping = true;
    // Waiting below can still deliver the process's signals, and their handlers must not run on an
    // object that is being destroyed.
    disconnect(process, nullptr, this, nullptr);
    process->write("quit\n");
    // The channel closes once the pending bytes are written, so the helper reads "quit" first and
    // then the end of its input.
    process->closeWriteChannel();
    process->waitForFinished(helperExitWaitMs());
}

// Each refusal before busy is set emits failed() alone, with no change of state to take back. A
// call while a tunnel is up or on its way is ignored without a signal.
void LinuxTunnel::startTunnel(const QString &name, const Models::Connection &connection)
{
    if (busy || running)
        return;
    const QString kind = engineKind(connection.protocol);
    const bool sandbox = inSandbox();
    // The engine's own name tells its kind; it is checked before a symbolic
    // link is resolved, since the link's target may carry a version in its
    // name. Paths are made canonical before they reach root: a relative
    // runtime folder would otherwise resolve in the helper's working folder.
    const QString found = executable(kind);
    // A miss ends up empty as well: an empty path has an empty file name, which differs from kind.
    const QString engine = QFileInfo(found).fileName() == kind ? QFileInfo(found).canonicalFilePath() : QString();
    const QString launcherName = sandbox ? QStringLiteral("flatpak-spawn") : PkexecName;
    const QString launcher = QStandardPaths::findExecutable(launcherName);
    const QString scriptFound = findHelperScript(runtimeFolder(), programFolder());
    // Resolving links here also serves the check of the folders below, where a symbolic link would
    // be refused.
    const QString script = QFileInfo(scriptFound).canonicalFilePath();
    if (engine.isEmpty() || launcher.isEmpty() || script.isEmpty()) {
        emit failed(runtimeMissing(kind, {engine.isEmpty(), launcher.isEmpty() ? launcherName : QString(),
                                          script.isEmpty() ? scriptFound : QString()}));
        return;
    }
    // The engine and the script run on the host, so from here on their host paths count. Outside a
    // sandbox both stay the same.
    const QString engineHost = hostPath(engine);
    const QString scriptHost = hostPath(script);
    if (engineHost.isEmpty() || scriptHost.isEmpty()) {
        emit failed(HostRuntimeMissing);
        return;
    }
    // Root runs this script: anyone else who could change it would run as root.
    const QString unprotected = unprotectedHelperPath(scriptHost, sandbox ? launcher : QString());
    if (!unprotected.isEmpty()) {
        emit failed(HelperNotRootOnly.arg(unprotected));
        return;
    }
    const std::optional<quint16> port = reserveLocalPort();
    if (!port) {
        emit failed(NoLocalPort);
        return;
    }
    QByteArray document = engineDocument(connection, *port, Models::requestKey(), scriptHost);
    if (document.isEmpty()) {
        emit failed(NoDocument);
        return;
    }
    SecretBytes request = helperRequest(kind, engineHost, document);

    // Set before the first signal, so that a slot calling startTunnel() again is turned away.
    busy = true;
    running = false;
    stopping = false;
    tunnelName = name;
    statusText = connectedStatus(connection);
    emit busyChanged(true);

    // A helper left from an earlier tunnel takes the new request directly, without going through
    // pkexec again.
    if (process) {
        writeRequest(request);
        return;
    }
    // In a sandbox the launcher is flatpak-spawn, which runs pkexec on the host; --watch-bus ends
    // that command when this program leaves the session bus. Elsewhere the launcher is pkexec
    // itself, so its name is not repeated.
    QStringList arguments;
    if (sandbox)
        arguments << QStringLiteral("--host") << QStringLiteral("--watch-bus") << QStringLiteral("pkexec");
    arguments << QStringLiteral("/usr/bin/python3") << scriptHost << QStringLiteral("--run");
    // Must be in place before the start, because the handler of started() sends it from there.
    pendingRequest = std::move(request);
    startHelper(launcher, arguments);
}

// The process gets its own copy: a QByteArray of 4096 bytes or more would be
// kept by reference and written later, after the caller wiped it.
void LinuxTunnel::writeRequest(SecretBytes &request)
{
    const QByteArrayView line = request.view();
    process->write(line.data(), line.size());
    request.clear();
}

void LinuxTunnel::startHelper(const QString &launcher, const QStringList &arguments)
{
    QProcess *helper = new QProcess(this);
    // The handlers compare their own helper with this member, so it is set before the start;
    // signals of a process already replaced are then ignored.
    process = helper;
    connect(helper, &QProcess::started, this, [this, helper]() {
        if (helper == process && !pendingRequest.isEmpty())
            writeRequest(pendingRequest);
    });
    connect(helper, &QProcess::readyReadStandardOutput, this, [this, helper]() { readHelperOutput(helper); });
    // A failed start brings no finished() signal, so it is handled here. A crash brings both, and
    // is left to finished().
    connect(helper, &QProcess::errorOccurred, this, [this, helper](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            processEnded(helper, true);
    });
    connect(helper, &QProcess::finished, this, [this, helper]() { processEnded(helper, false); });
    // Nothing reads the helper's diagnostics; keeping them would grow without bound.
    helper->setStandardErrorFile(QProcess::nullDevice());
    helper->start(launcher, arguments, QIODevice::ReadWrite);
}

// The name is not looked at, as there is one tunnel at a time. Without a helper the answer comes
// at once; otherwise it comes with STOPPED or with the end of the process.
void LinuxTunnel::stopTunnel(const QString &)
{
    if (!process) {
        emit stateChanged(QString::fromLatin1(NotConnected), false);
        return;
    }
    // A request the helper has not been given yet is dropped: written after
    // the stop it would bring the tunnel up once the stop was answered.
    pendingRequest.clear();
    // From here a late READY is ignored, and the coming STOPPED counts as asked for and not as a
    // failure.
    stopping = true;
    busy = true;
    emit busyChanged(true);
    process->write("stop\n");
}

// Stays silent while busy, because the running start or stop will report its own outcome. Another
// name than the current tunnel's gets the answer "not connected".
void LinuxTunnel::query(const QString &name)
{
    if (busy)
        return;
    if (running && name == tunnelName)
        emit stateChanged(statusText, true);
    else
        emit stateChanged(QString::fromLatin1(NotConnected), false);
}

void LinuxTunnel::fail(QString message)
{
    busy = false;
    emit busyChanged(false);
    emit failed(message);
}

void LinuxTunnel::readHelperOutput(QProcess *helper)
{
    // Handling a line emits signals, after which the helper may no longer be the current one, so
    // this is tested anew for each line. A part of a line stays in the buffer: "REA" waits until
    // "DY" and the newline arrive.
    while (helper == process && helper->canReadLine())
        handleHelperLine(helper->readLine().trimmed());
}

// The flags are reset before the signals, so that a slot calling query() gets the new state. Lines
// other than these two are passed over.
void LinuxTunnel::handleHelperLine(const QByteArray &line)
{
    if (line == "READY" && !stopping) {
        running = true;
        busy = false;
        emit busyChanged(false);
        emit stateChanged(statusText, true);
    } else if (line == "STOPPED") {
        // Kept aside because the flag is reset before it is needed: a STOPPED that nobody asked
        // for also emits failed().
        const bool ownStop = stopping;
        running = false;
        busy = false;
        stopping = false;
        emit busyChanged(false);
        emit stateChanged(QString::fromLatin1(NotConnected), false);
        if (!ownStop)
            emit failed(ConnectionFailed);
    }
}

// Reached from a failed start or from finished(). Clearing process makes a second report of the
// same end return at once, and lets the next startTunnel() launch a new helper.
void LinuxTunnel::processEnded(QProcess *ended, bool startFailure)
{
    if (ended != process)
        return;
    process = nullptr;
    pendingRequest.clear();
    const bool ownStop = stopping;
    running = false;
    busy = false;
    stopping = false;
    // Deleted later, as this runs inside a signal of that very object.
    ended->deleteLater();
    emit busyChanged(false);
    emit stateChanged(QString::fromLatin1(NotConnected), false);
    // An end after a stop request is expected and stays quiet. A helper that never started is
    // reported even then.
    if (!ownStop || startFailure)
        emit failed(CouldNotStayConnected);
}
