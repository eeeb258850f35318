#pragma once

#include <QString>
#include <QtGlobal>

// A TCP listener whose accept queue is full and never drained: the kernel
// drops every further SYN, so a connection to it neither succeeds nor fails.
// On loopback, or on every local address (inside a private network).
class SilentListener
{
public:
    explicit SilentListener(bool everyAddress = false);
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    quint16 port() const { return listenPort; }
    QString endpoint() const { return QStringLiteral("127.0.0.1:%1").arg(listenPort); }

private:
    int listener = -1;
    int filler = -1;
    quint16 listenPort = 0;
};
