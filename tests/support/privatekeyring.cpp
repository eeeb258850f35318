/*
 * Lets a test program run itself again under a private keyring and, once there, control and query
 * that keyring's session. run() starts the child through shell scripts, inside() tells the child
 * where it is, and the other calls go over the session bus through the gdbus tool.
 */
#include "privatekeyring.h"

#include <QProcess>

#include <cstdio>

namespace PrivateKeyring {

bool inside()
{
    // Both variables unset would compare equal as empty strings, so the first must be set. The
    // comparison also rejects a value inherited into a session with another runtime directory.
    return qEnvironmentVariableIsSet("DWEX_PRIVATE_KEYRING")
        && qEnvironmentVariable("DWEX_PRIVATE_KEYRING") == qEnvironmentVariable("XDG_RUNTIME_DIR");
}

// Returns the child's exit code, or -1 if the source directory is unknown or the child failed to
// start, crashed or ran past two minutes. The output is filled in each case.
int run(QByteArray* output, const QStringList& testFunctions, Prompt prompt)
{
    const QString source = qEnvironmentVariable("DWEX_SOURCE_DIR");
    if (source.isEmpty()) {
        *output = "DWEX_SOURCE_DIR is not set";
        return -1;
    }
    QProcess child;
    child.setProcessChannelMode(QProcess::MergedChannels);
    QStringList arguments{source + QStringLiteral("/scripts/with-test-env.sh"), QStringLiteral("bash"),
                          source + QStringLiteral("/tests/support/private-keyring.sh")};
    if (prompt == Prompt::Unanswered)
        arguments.append(QStringLiteral("--unanswered-prompt"));
    // The flag must precede the program path, since what follows the path are the test functions
    // to run.
    arguments += QStringList{QCoreApplication::applicationFilePath()} + testFunctions;
    child.start(QStringLiteral("bash"), arguments);
    const bool finished = child.waitForFinished(120000);
    *output = child.readAll();
    const int exitCode = finished && child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
    // A failure message shows only the start of the output; this is all of it.
    if (exitCode != 0)
        std::fputs(output->constData(), stderr);
    return exitCode;
}

namespace {

// Calls a method on the session bus through gdbus; its printed answer, or
// nothing when the call failed.
QByteArray sessionCall(const QString& destination, const QString& objectPath, const QString& method,
                       const QStringList& arguments)
{
    QProcess gdbus;
    gdbus.start(QStringLiteral("gdbus"), QStringList{QStringLiteral("call"), QStringLiteral("--session"),
                                                     QStringLiteral("--dest"), destination,
                                                     QStringLiteral("--object-path"), objectPath,
                                                     QStringLiteral("--method"), method}
                                             + arguments);
    if (!gdbus.waitForFinished(20000) || gdbus.exitStatus() != QProcess::NormalExit || gdbus.exitCode() != 0)
        return {};
    return gdbus.readAllStandardOutput().trimmed();
}

} // namespace

bool lockDefaultCollection()
{
    // Outside the private session this would lock the user's own keyring, so it refuses.
    if (!inside())
        return false;
    // A successful call prints its result tuple, so empty output means failure.
    return !sessionCall(QStringLiteral("org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets"),
                        QStringLiteral("org.freedesktop.Secret.Service.Lock"),
                        {QStringLiteral("['/org/freedesktop/secrets/aliases/default']")})
                .isEmpty();
}

// gdbus prints a true boolean as "(true,)"; a failed call gives empty text and so counts as not
// running.
bool prompterRuns()
{
    return sessionCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                       QStringLiteral("org.freedesktop.DBus.NameHasOwner"),
                       {QStringLiteral("org.gnome.keyring.SystemPrompter")})
        == "(true,)";
}

} // namespace PrivateKeyring
