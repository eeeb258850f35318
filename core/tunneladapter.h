#pragma once

#include "models.h"
#include "secretbytes.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>

class QProcess;

// The controller's view of a tunnel back end: three operations in, three
// signals out.
class TunnelAdapter : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    virtual void startTunnel(const QString &name, const Models::Connection &connection) = 0;
    virtual void stopTunnel(const QString &name) = 0;
    virtual void query(const QString &name) = 0;

signals:
    void stateChanged(QString text, bool running);
    void failed(QString message);
    void busyChanged(bool busy);
};

// Runs tunnels through one long-lived privileged helper process that speaks
// a line protocol on its standard input and output.
class LinuxTunnel : public TunnelAdapter
{
    Q_OBJECT

public:
    explicit LinuxTunnel(QObject *parent = nullptr);
    ~LinuxTunnel() override;

    void startTunnel(const QString &name, const Models::Connection &connection) override;
    void stopTunnel(const QString &name) override;
    void query(const QString &name) override;

private:
    void fail(QString message);
    void startHelper(const QString &launcher, const QStringList &arguments);
    void writeRequest(SecretBytes &request);
    void readHelperOutput(QProcess *helper);
    void handleHelperLine(const QByteArray &line);
    void processEnded(QProcess *ended, bool startFailure);

    QProcess *process = nullptr;
    bool busy = false;
    bool running = false;
    bool stopping = false;
    QString tunnelName;
    QString statusText;
    // The request line until the helper started by it has been given it.
    SecretBytes pendingRequest;
};

// Engine lookup, host paths, the local port and the engine document that a
// tunnel start needs. Pure helpers of LinuxTunnel, visible for tests.
namespace TunnelRuntime {

inline constexpr const char *NotConnected = "Not connected";

QString engineKind(const QString &protocol);

// DWEX_RUNTIME_DIR when set and not empty.
QString runtimeFolder();
QString programFolder();

// The folders searched for an engine before the executable search path, in order.
QStringList engineFolders(const QString &runtimeFolder, const QString &programFolder);
// Those folders, then the search path, then the system folders outside a normal user's PATH.
QString findEngine(const QString &name, const QString &runtimeFolder, const QString &programFolder);
QString executable(const QString &name);
QString findHelperScript(const QString &runtimeFolder, const QString &programFolder);

// The owner and mode of one directory entry, its final link not followed.
struct EntryFacts {
    uint owner;
    uint mode;
};

// An absolute path and every folder above it, up to "/"; empty for a relative path.
QStringList pathAndFolders(const QString &path);
std::optional<EntryFacts> localFacts(const QString &path);
// The facts as the host sees them, asked through flatpak-spawn; empty when they cannot be had.
QList<std::optional<EntryFacts>> hostFacts(const QString &launcher, const QStringList &chain);
// The first entry of the chain (a program file, then its folders) that someone
// other than root could change, or empty when there is none.
QString firstUnprotected(const QStringList &chain, const QList<std::optional<EntryFacts>> &facts);
// Checks the helper script on this machine, or on the host through the sandbox launcher when one is given.
QString unprotectedHelperPath(const QString &hostScript, const QString &sandboxLauncher);

// The pieces of the runtime a tunnel start did not find.
struct RuntimeGaps {
    bool engine = false;
    QString launcher; // the launcher's name, or empty when it was found
    QString helper;   // the helper script's path, or empty when it was found
};
// The runtime-missing failure: what was not found, where it was looked for and how to get it.
QString runtimeMissing(const QString &kind, const RuntimeGaps &gaps);

bool inSandbox();
QString hostPath(const QString &path);

std::optional<quint16> reserveLocalPort();

QJsonObject realityOutbound(const Models::Connection &connection);
QByteArray engineDocument(const Models::Connection &connection, quint16 localPort, const QString &password,
                          const QString &helperHostPath);
bool replaceHookPath(QByteArray &document, const QString &helperFolder);

// The request line for the helper; zero-fills the document afterwards.
SecretBytes helperRequest(const QString &kind, const QString &engine, QByteArray &document);

QString connectedStatus(const Models::Connection &connection);

// Seams that tests replace; the defaults are those of the real host.
QString sandboxInfoFile();
void setSandboxInfoFile(const QString &path);
int helperExitWaitMs();
void setHelperExitWaitMs(int milliseconds);

} // namespace TunnelRuntime
