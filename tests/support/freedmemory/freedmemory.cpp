/*
 * Replaces the program's free and realloc so that, during a watch, each block is searched for the
 * probes before glibc gets it back. The constructor fills static tables and then turns the hooks
 * on; they read those tables and add to an atomic counter, which hits() reports.
 */
#include "freedmemory.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstring>

extern "C" {
// glibc's own entry points, which let the hooks reach the real allocator without calling
// themselves.
void __libc_free(void *block);
void *__libc_malloc(size_t size);
void *__libc_realloc(void *block, size_t size);
}

namespace {

// Fixed storage: the allocator hooks must not allocate.
constexpr int MaxProbes = 8;
constexpr size_t MaxProbeSize = 8192;
char probeBytes[MaxProbes][MaxProbeSize];
size_t probeSizes[MaxProbes];
int probeCount = 0;
std::atomic<bool> watching{false};
std::atomic<int> hitCount{0};

// Searches the full usable size, which can exceed what was requested. A block counts once, however
// many probes it holds.
void examine(void *block)
{
    const size_t size = malloc_usable_size(block);
    for (int i = 0; i < probeCount; ++i) {
        if (memmem(block, size, probeBytes[i], probeSizes[i])) {
            hitCount.fetch_add(1);
            return;
        }
    }
}

} // namespace

extern "C" void free(void *block)
{
    if (block && watching.load())
        examine(block);
    __libc_free(block);
}

// While watching, every resize moves the block, so the old one is always
// released and examined (glibc may or may not move it).
extern "C" void *realloc(void *block, size_t size)
{
    if (!block || size == 0 || !watching.load())
        return __libc_realloc(block, size);
    void *moved = __libc_malloc(size);
    // As realloc requires, the old block stays valid when no new one can be had.
    if (!moved)
        return nullptr;
    memcpy(moved, block, std::min(size, malloc_usable_size(block)));
    // Goes through the hook above, which does the examining.
    free(block);
    return moved;
}

FreedMemoryWatch::FreedMemoryWatch(const QList<QByteArray> &probes)
{
    probeCount = 0;
    for (const QByteArray &probe : probes) {
        if (probeCount == MaxProbes || probe.isEmpty() || size_t(probe.size()) > MaxProbeSize)
            qFatal("FreedMemoryWatch: at most %d probes of 1 to %zu bytes", MaxProbes, MaxProbeSize);
        memcpy(probeBytes[probeCount], probe.constData(), size_t(probe.size()));
        probeSizes[probeCount] = size_t(probe.size());
        ++probeCount;
    }
    hitCount.store(0);
    // Comes last, so the hooks never see half-filled tables.
    watching.store(true);
}

FreedMemoryWatch::~FreedMemoryWatch()
{
    stop();
}

int FreedMemoryWatch::hits() const
{
    return hitCount.load();
}

void FreedMemoryWatch::stop()
{
    watching.store(false);
}

QList<QByteArray> FreedMemoryWatch::textForms(const QByteArray &latin1)
{
    const QString text = QString::fromLatin1(latin1);
    // Two bytes per code unit in the machine's byte order, without a terminator.
    return {latin1, QByteArray(reinterpret_cast<const char *>(text.utf16()), text.size() * 2)};
}
