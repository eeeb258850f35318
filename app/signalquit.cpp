#include "signalquit.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int quitSignals[] = {SIGTERM, SIGINT};

// Set before the handler is installed and cleared after it is removed.
volatile sig_atomic_t wakeDescriptor = -1;

// Only async-signal-safe calls: one write, errno kept.
void wakeEventLoop(int)
{
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(wakeDescriptor, &byte, 1);
    errno = saved;
}

} // namespace

SignalQuit::SignalQuit(QObject* parent)
    : QObject(parent)
{
    if (::pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    wakeDescriptor = pipeEnds[1];
    notifier = new QSocketNotifier(pipeEnds[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &SignalQuit::quit);
    struct sigaction action = {};
    action.sa_handler = wakeEventLoop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    for (int signal : quitSignals)
        ::sigaction(signal, &action, nullptr);
}

SignalQuit::~SignalQuit()
{
    if (!notifier)
        return;
    for (int signal : quitSignals)
        std::signal(signal, SIG_DFL);
    wakeDescriptor = -1;
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
}

// exit() rather than quit(): quit() first asks the windows, and a window
// that hides to the tray or asks about a running tunnel would refuse it.
void SignalQuit::quit()
{
    char bytes[16];
    while (::read(pipeEnds[0], bytes, sizeof bytes) > 0) {
    }
    QCoreApplication::exit(0);
}
