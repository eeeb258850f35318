/*
 * Counts the live guards of each thread, so nested guards keep active() true until the outermost
 * one ends.
 */
#include "backgroundkeyringuse.h"

namespace {

thread_local int depth = 0;

} // namespace

BackgroundKeyringUse::BackgroundKeyringUse()
{
    ++depth;
}

BackgroundKeyringUse::~BackgroundKeyringUse()
{
    --depth;
}

bool BackgroundKeyringUse::active()
{
    return depth > 0;
}
