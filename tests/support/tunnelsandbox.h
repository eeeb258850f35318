#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// Lets a real LinuxTunnel run against the fake launcher and the fake helper
// of tests/support/tunnel: a runtime folder with stub engines and the helper
// script, and a bin folder holding "pkexec" first on PATH. The environment
// and the tunnel seams come back when the sandbox ends.
class TunnelSandbox
{
public:
    TunnelSandbox();
    ~TunnelSandbox();
    TunnelSandbox(const TunnelSandbox &) = delete;
    TunnelSandbox &operator=(const TunnelSandbox &) = delete;

    bool valid() const { return ready; }
    QString runtimeFolder() const { return runtime; }

    // The fake helper's script (see fake-tunnel-helper.py), read at its start.
    bool setScenario(const QByteArray &json);

    // Every line the helper read, in order; "(eof)" marks the end of input.
    QStringList helperLines() const;
    // The lines that were tunnel requests, parsed.
    QList<QJsonObject> helperRequests() const;
    // The engine document of one request.
    static QJsonObject documentOf(const QJsonObject &request);
    // How often the launcher was started.
    int launcherCalls() const;

private:
    QTemporaryDir root;
    QString runtime;
    QString bin;
    QByteArray originalPath;
    QByteArray originalRuntime;
    bool hadRuntime = false;
    bool ready = false;
};
