#pragma once

#include "roottests.h"

#include <QByteArray>
#include <QFile>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// For a test that brings a tunnel up through the stand-in helper: the desktop
// starts only a helper that root owns and alone can change, and the stand-in
// belongs to whoever runs the tests.
#define SKIP_UNLESS_THE_HELPER_RUNS()                                                                                  \
    SKIP_UNLESS_ROOT("needs root: the desktop starts only a helper that belongs to root, and the stand-in helper "     \
                     "belongs to the user running the tests")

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
    // The sandbox's own temporary folder, which holds "runtime" and "bin".
    QString path() const { return root.path(); }
    QString filePath(const QString &name) const { return root.filePath(name); }
    QString runtimeFolder() const { return runtime; }
    QString binFolder() const { return bin; }
    QString helperLog() const { return runtime + QStringLiteral("/helper.log"); }
    QString launcherLog() const { return bin + QStringLiteral("/launcher.log"); }

    // The fake helper's script (see fake-tunnel-helper.py), read at its start.
    bool setScenario(const QByteArray &json);

    // Every event the helper logged (its start, each line read, end of input).
    QList<QJsonObject> helperEvents() const;
    // Every line the helper read, in order; "(eof)" marks the end of input.
    QStringList helperLines() const;
    // The lines that were tunnel requests, parsed.
    QList<QJsonObject> helperRequests() const;
    // The engine document of one request.
    static QJsonObject documentOf(const QJsonObject &request);
    // The argument list of every launcher start, in order.
    QList<QStringList> launcherCalls() const;

    static const QFile::Permissions Executable;
    // Writes a file, making its folder first; sets the permissions when given.
    static bool writeFile(const QString &path, const QByteArray &bytes, QFile::Permissions permissions = {});
    // Puts an executable copy of one of the fakes of tests/support/tunnel at to.
    static bool installFake(const char *name, const QString &to);
    // A QTemporaryDir template in a folder that root alone can write (for
    // root): root runs no helper from the shared, sticky temporary folder.
    static QString rootOnlyTemplate(const QString &name);

private:
    QTemporaryDir root{rootOnlyTemplate(QStringLiteral("dwex-tunnel-sandbox"))};
    QString runtime;
    QString bin;
    QByteArray originalPath;
    QByteArray originalRuntime;
    bool hadRuntime = false;
    QString originalSandboxInfoFile;
    int originalHelperExitWaitMs = 0;
    bool ready = false;
};
