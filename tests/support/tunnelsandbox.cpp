/*
 * Builds a throwaway runtime folder and bin folder, points the environment and TunnelRuntime's
 * settings at them, and reads back what the fakes logged. The file steps of the constructor are
 * chained into one result, so a test should check valid() first. On the reading side
 * helperEvents() parses the log, helperLines() reduces the events to input lines, and
 * helperRequests() keeps those that look like JSON objects. The environment belongs to the whole
 * process, so sandboxes that overlap must end in reverse order.
 */
#include "tunnelsandbox.h"

#include "tunneladapter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

namespace {

// A log that does not exist yet reads as an empty list, the same as one with no entries.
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

// Mode 0755: everyone may read and run the file, but only its owner may write it.
const QFile::Permissions TunnelSandbox::Executable = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                     | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther
                                                     | QFile::ExeOther;

bool TunnelSandbox::writeFile(const QString &path, const QByteArray &bytes, QFile::Permissions permissions)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        return false;
    file.close();
    return permissions == QFile::Permissions{} || file.setPermissions(permissions);
}

bool TunnelSandbox::installFake(const char *name, const QString &to)
{
    QDir().mkpath(QFileInfo(to).absolutePath());
    // QFile::copy() refuses to overwrite, so an earlier fake has to go first.
    QFile::remove(to);
    return QFile::copy(QStringLiteral(DWEX_SOURCE_DIR "/tests/support/tunnel/") + QLatin1String(name), to)
           && QFile(to).setPermissions(Executable);
}

QString TunnelSandbox::rootOnlyTemplate(const QString &name)
{
    // For root, the name "x" gives "/run/x-XXXXXX"; QTemporaryDir replaces the X's with random
    // letters.
    const QString folder = RootTests::runningAsRoot() ? QStringLiteral("/run") : QDir::tempPath();
    return folder + u'/' + name + QStringLiteral("-XXXXXX");
}

// The initializers save the old values before the body changes any of them.
TunnelSandbox::TunnelSandbox()
    : originalPath(qgetenv("PATH"))
    , originalRuntime(qgetenv("DWEX_RUNTIME_DIR"))
    , hadRuntime(qEnvironmentVariableIsSet("DWEX_RUNTIME_DIR"))
    , originalSandboxInfoFile(TunnelRuntime::sandboxInfoFile())
    , originalHelperExitWaitMs(TunnelRuntime::helperExitWaitMs())
{
    runtime = root.filePath(QStringLiteral("runtime"));
    bin = root.filePath(QStringLiteral("bin"));
    ready = root.isValid();
    // After one failure, ready stays false and the remaining files are not written.
    for (const char *kind : {"xray", "sing-box", "awg-quick", "openvpn"})
        ready = ready && writeFile(runtime + QStringLiteral("/core/") + QLatin1String(kind), "#!/bin/sh\nexit 0\n",
                                   Executable);
    ready = ready
            && installFake("fake-tunnel-helper.py", runtime + QStringLiteral("/tunnel-helper.py"))
            && installFake("fake-pkexec", bin + QStringLiteral("/pkexec"));
    qputenv("DWEX_RUNTIME_DIR", runtime.toUtf8());
    // The old PATH is replaced rather than extended: "pkexec" resolves to the fake, and other
    // tools come from the system folders only.
    qputenv("PATH", bin.toUtf8() + ":/usr/bin:/bin");
    // Nothing in this class creates that file, so the setting does not point at one of the
    // machine's own.
    TunnelRuntime::setSandboxInfoFile(root.filePath(QStringLiteral("no-sandbox-here")));
    TunnelRuntime::setHelperExitWaitMs(80000);
}

TunnelSandbox::~TunnelSandbox()
{
    TunnelRuntime::setSandboxInfoFile(originalSandboxInfoFile);
    TunnelRuntime::setHelperExitWaitMs(originalHelperExitWaitMs);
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

QList<QJsonObject> TunnelSandbox::helperEvents() const
{
    QList<QJsonObject> events;
    // A line that is not a JSON object still adds an empty object, which helperLines() then passes
    // over.
    for (const QByteArray &line : lines(helperLog()))
        events << QJsonDocument::fromJson(line).object();
    return events;
}

QStringList TunnelSandbox::helperLines() const
{
    QStringList found;
    for (const QJsonObject &event : helperEvents()) {
        // An event with neither field, such as the helper's start, adds no line.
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
    // The document travels as base64 text inside the request; a missing "config" gives an empty
    // object.
    return QJsonDocument::fromJson(
               QByteArray::fromBase64(request.value(QStringLiteral("config")).toString().toLatin1()))
        .object();
}

QList<QStringList> TunnelSandbox::launcherCalls() const
{
    QList<QStringList> calls;
    // Each log line is one JSON array, so ["a","b"] becomes one call with two arguments.
    for (const QByteArray &line : lines(launcherLog())) {
        QStringList call;
        for (const QJsonValue &value : QJsonDocument::fromJson(line).array())
            call << value.toString();
        calls << call;
    }
    return calls;
}
