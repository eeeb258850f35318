/*
 * Listens on a port that the kernel picks, then spends the only place in the accept queue on a
 * connection of its own.
 */
#include "silentlistener.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

SilentListener::SilentListener(bool everyAddress)
{
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(everyAddress ? INADDR_ANY : INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), length);
    ::listen(listener, 0);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    listenPort = ntohs(address.sin_port);
    // The listener may be bound to every address, but the filler always dials loopback, with the
    // port that getsockname() left here.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    filler = ::socket(AF_INET, SOCK_STREAM, 0); // fills the queue of one
    ::connect(filler, reinterpret_cast<sockaddr*>(&address), length);
}

SilentListener::~SilentListener()
{
    ::close(filler);
    ::close(listener);
}
