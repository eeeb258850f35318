#include "privatenetwork.h"

#include <QFile>
#include <QProcess>

#include <cstdlib>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace {

bool entered = false;
QByteArray hostsCopy; // the file mounted over /etc/hosts

bool run(const QStringList& arguments)
{
    return QProcess::execute(QStringLiteral("ip"), arguments) == 0;
}

void removeHostsCopy()
{
    if (!hostsCopy.isEmpty())
        ::unlink(hostsCopy.constData());
}

bool mountHostsCopy()
{
    char name[] = "/tmp/dwex-test-hosts.XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0)
        return false;
    ::close(fd);
    hostsCopy = name;
    std::atexit(removeHostsCopy);
    return ::mount(name, "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
}

} // namespace

namespace PrivateNetwork {

bool enter()
{
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
        return false;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 || !mountHostsCopy())
        return false;
    entered = run({QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"), QStringLiteral("up")});
    return entered;
}

bool inside()
{
    return entered;
}

bool addLocalAddress(const QString& address)
{
    return entered
        && run({QStringLiteral("addr"), QStringLiteral("add"), address, QStringLiteral("dev"), QStringLiteral("lo")});
}

bool setHosts(const QByteArray& text)
{
    if (!entered)
        return false;
    // Written in place: the mount holds this very file.
    QFile file(QString::fromLocal8Bit(hostsCopy));
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
}

} // namespace PrivateNetwork
