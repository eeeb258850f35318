#include "tunnelsandbox.h"

#include "tunneladapter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

namespace {

const QFile::Permissions Executable = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                      | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;

bool writeFile(const QString &path, const QByteArray &bytes, QFile::Permissions permissions = {})
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        return false;
    file.close();
    return permissions == QFile::Permissions{} || file.setPermissions(permissions);
}

bool copyExecutable(const QString &from, const QString &to)
{
    QDir().mkpath(QFileInfo(to).absolutePath());
    QFile::remove(to);
    return QFile::copy(from, to) && QFile(to).setPermissions(Executable);
}

QString supportFile(const char *name)
{
    return QStringLiteral(DWEX_SOURCE_DIR "/tests/support/tunnel/") + QLatin1String(name);
}

QList<QByteArray> lines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QList<QByteArray> found;
    for (const QByteArray &line : file.readAll().split('\n'))
        if (!line.isEmpty())
            found << line;
    return found;
}

} // namespace

TunnelSandbox::TunnelSandbox()
    : originalPath(qgetenv("PATH"))
    , originalRuntime(qgetenv("DWEX_RUNTIME_DIR"))
    , hadRuntime(qEnvironmentVariableIsSet("DWEX_RUNTIME_DIR"))
{
    runtime = root.filePath(QStringLiteral("runtime"));
    bin = root.filePath(QStringLiteral("bin"));
    ready = root.isValid();
    for (const char *kind : {"xray", "sing-box", "awg-quick", "openvpn"})
        ready = ready && writeFile(runtime + QStringLiteral("/core/") + QLatin1String(kind), "#!/bin/sh\nexit 0\n",
                                   Executable);
    ready = ready
            && copyExecutable(supportFile("fake-tunnel-helper.py"), runtime + QStringLiteral("/tunnel-helper.py"))
            && copyExecutable(supportFile("fake-pkexec"), bin + QStringLiteral("/pkexec"));
    qputenv("DWEX_RUNTIME_DIR", runtime.toUtf8());
    qputenv("PATH", bin.toUtf8() + ":/usr/bin:/bin");
    TunnelRuntime::setSandboxInfoFile(root.filePath(QStringLiteral("no-sandbox-here")));
    TunnelRuntime::setHelperExitWaitMs(80000);
}

TunnelSandbox::~TunnelSandbox()
{
    qputenv("PATH", originalPath);
    if (hadRuntime)
        qputenv("DWEX_RUNTIME_DIR", originalRuntime);
    else
        qunsetenv("DWEX_RUNTIME_DIR");
}

bool TunnelSandbox::setScenario(const QByteArray &json)
{
    return writeFile(runtime + QStringLiteral("/scenario.json"), json);
}

QStringList TunnelSandbox::helperLines() const
{
    QStringList found;
    for (const QByteArray &line : lines(runtime + QStringLiteral("/helper.log"))) {
        const QJsonObject event = QJsonDocument::fromJson(line).object();
        if (event.contains(QStringLiteral("line")))
            found << event.value(QStringLiteral("line")).toString();
        else if (event.contains(QStringLiteral("eof")))
            found << QStringLiteral("(eof)");
    }
    return found;
}

QList<QJsonObject> TunnelSandbox::helperRequests() const
{
    QList<QJsonObject> requests;
    for (const QString &line : helperLines())
        if (line.startsWith(QLatin1Char('{')))
            requests << QJsonDocument::fromJson(line.toUtf8()).object();
    return requests;
}

QJsonObject TunnelSandbox::documentOf(const QJsonObject &request)
{
    return QJsonDocument::fromJson(
               QByteArray::fromBase64(request.value(QStringLiteral("config")).toString().toLatin1()))
        .object();
}

int TunnelSandbox::launcherCalls() const
{
    return int(lines(bin + QStringLiteral("/launcher.log")).size());
}
