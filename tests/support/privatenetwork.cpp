/*
 * Moves the test process into its own network and mount namespaces with unshare(), then reshapes
 * them with mounts and the ip program. The entered flag turns true only when enter() has finished
 * all its steps, and the later calls depend on it, directly or through resolverCopy. The two
 * stored paths tell those calls and the exit handler which files lie under the mounts.
 */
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
QByteArray resolverCopy; // the file mounted over /etc/resolv.conf

bool run(const QStringList& arguments)
{
    return QProcess::execute(QStringLiteral("ip"), arguments) == 0;
}

void removeCopies()
{
    for (const QByteArray& copy : {hostsCopy, resolverCopy})
        if (!copy.isEmpty())
            ::unlink(copy.constData());
}

// Mounts a new file, holding bytes, over target; its name goes to copy.
bool mountCopy(const char* target, const QByteArray& bytes, QByteArray& copy)
{
    // mkstemp() writes the final name over the X's, so this must be a writable array.
    char name[] = "/tmp/dwex-test-copy.XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
    ::close(fd);
    // The static initializer runs once, so two copies still register one exit handler.
    static const bool cleanedAtExit = std::atexit(removeCopies) == 0;
    Q_UNUSED(cleanedAtExit);
    // Stored before the mount is tried, so the file is removed at exit even if mounting fails.
    copy = name;
    return written && ::mount(name, target, nullptr, MS_BIND, nullptr) == 0;
}

} // namespace

namespace PrivateNetwork {

bool enter()
{
    // unshare() moves the calling thread; threads and child processes started afterwards, such as
    // ip, inherit the new namespaces.
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
        return false;
    // Mounts may propagate between namespaces by default; making the whole tree private first
    // keeps the ones below out of the host's.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 || !mountCopy("/etc/hosts", {}, hostsCopy))
        return false;
    // Loopback starts down in a new network namespace.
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

bool showOwnInterfaces()
{
    return entered && ::mount("sysfs", "/sys", "sysfs", 0, nullptr) == 0;
}

QByteArray privateResolverFile()
{
    QFile original(QStringLiteral("/etc/resolv.conf"));
    if (!entered || !original.open(QIODevice::ReadOnly))
        return {};
    for (const char* tool : {"/usr/sbin/resolvconf", "/sbin/resolvconf", "/usr/bin/resolvectl", "/bin/resolvectl"})
        if (::access(tool, F_OK) == 0 && ::mount("/dev/null", tool, nullptr, MS_BIND, nullptr) != 0)
            return {};
    const QByteArray bytes = original.readAll();
    return mountCopy("/etc/resolv.conf", bytes, resolverCopy) ? bytes : QByteArray();
}

bool setResolverReadOnly(bool readOnly)
{
    // With MS_BIND, a remount changes the flags of this one mount and not of the file system
    // beneath it.
    const unsigned long flags = MS_REMOUNT | MS_BIND | (readOnly ? MS_RDONLY : 0);
    return !resolverCopy.isEmpty() && ::mount(nullptr, "/etc/resolv.conf", nullptr, flags, nullptr) == 0;
}

bool ownRunFolder()
{
    return entered && ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") == 0;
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
