#include "privatekeyring.h"

#include <QProcess>

namespace PrivateKeyring {

bool inside()
{
    return qEnvironmentVariableIsSet("DWEX_PRIVATE_KEYRING")
        && qEnvironmentVariable("DWEX_PRIVATE_KEYRING") == qEnvironmentVariable("XDG_RUNTIME_DIR");
}

int run(QByteArray* output)
{
    const QString source = qEnvironmentVariable("DWEX_SOURCE_DIR");
    if (source.isEmpty()) {
        *output = "DWEX_SOURCE_DIR is not set";
        return -1;
    }
    QProcess child;
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QStringLiteral("bash"), {source + QStringLiteral("/scripts/with-test-env.sh"), QStringLiteral("bash"),
                                         source + QStringLiteral("/tests/support/private-keyring.sh"),
                                         QCoreApplication::applicationFilePath()});
    const bool finished = child.waitForFinished(120000);
    *output = child.readAll();
    if (!finished || child.exitStatus() != QProcess::NormalExit)
        return -1;
    return child.exitCode();
}

bool lockDefaultCollection()
{
    if (!inside())
        return false;
    QProcess gdbus;
    gdbus.start(QStringLiteral("gdbus"),
                {QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("--dest"),
                 QStringLiteral("org.freedesktop.secrets"), QStringLiteral("--object-path"),
                 QStringLiteral("/org/freedesktop/secrets"), QStringLiteral("--method"),
                 QStringLiteral("org.freedesktop.Secret.Service.Lock"),
                 QStringLiteral("['/org/freedesktop/secrets/aliases/default']")});
    return gdbus.waitForFinished(20000) && gdbus.exitStatus() == QProcess::NormalExit && gdbus.exitCode() == 0;
}

} // namespace PrivateKeyring
