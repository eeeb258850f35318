#pragma once

#include <QByteArray>
#include <QString>

// A network of the test's own: a network namespace with only loopback (so no
// packet can leave the machine, whatever address a test dials) and a private
// mount namespace in which /etc/hosts is a file the test writes. Needs root;
// every call returns false elsewhere, and tests skip.
namespace PrivateNetwork {

// Call first in main(), before any thread starts.
bool enter();
bool inside();

// Makes an address or a prefix ("198.51.100.0/24") local on loopback.
bool addLocalAddress(const QString& address);

// The name lookups' hosts file, replaced as a whole.
bool setHosts(const QByteArray& text);

// Mounts a sysfs of this network namespace over /sys, so that
// /sys/class/net shows its own interfaces rather than the host's.
bool showOwnInterfaces();

// Puts a copy of /etc/resolv.conf over it, which a test may let be changed,
// and masks resolvconf and resolvectl, so that nothing reaches the host's
// resolver; returns the original bytes (empty on failure).
QByteArray privateResolverFile();

// Makes that copy read-only, or writable again.
bool setResolverReadOnly(bool readOnly);

// Mounts an empty /run of this namespace (root's alone, as the host's), so
// that what a root program keeps there never reaches the host's.
bool ownRunFolder();

} // namespace PrivateNetwork
