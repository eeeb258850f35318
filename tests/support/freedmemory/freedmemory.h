#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// Watches every heap block the process frees (and every block realloc gives
// up) while it lives, and counts the blocks that still hold one of the probe
// byte strings at the moment they are released. A secret that was wiped
// before its buffer went back to the allocator is never counted. Linking this
// file replaces free and realloc for the whole test program; outside a watch
// they pass straight through. One watch at a time.
class FreedMemoryWatch
{
public:
    explicit FreedMemoryWatch(const QList<QByteArray> &probes);
    ~FreedMemoryWatch();
    FreedMemoryWatch(const FreedMemoryWatch &) = delete;
    FreedMemoryWatch &operator=(const FreedMemoryWatch &) = delete;

    // Blocks released so far that held a probe.
    int hits() const;
    // Ends the watch early (the destructor does it too).
    void stop();

    // Probes for a text as it may sit in memory: its Latin-1 bytes and its
    // UTF-16 code units.
    static QList<QByteArray> textForms(const QByteArray &latin1);
};
