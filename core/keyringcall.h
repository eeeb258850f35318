#pragma once

#include <functional>

// Runs one blocking Secret Service call on a thread of its own, with a main
// context of its own, while the calling thread waits for it up to a limit.
// libsecret's synchronous calls wait without limit while an unlock prompt
// shows, and cancelling one then often never returns; so the caller stops
// waiting instead. A call that outlives the limit counts as failed: it is
// left to end on its own and whatever it returns then, null included, goes
// to its late function. While such a call still waits, most likely on a
// prompt the user has not answered, no further call starts: it fails at once
// instead of raising another prompt and waiting out the limit again. The
// thread is detached, so leaving the program never waits for it.
class KeyringCall
{
public:
    // The call; its result is an owned pointer, or a flag cast to one; null
    // means failure.
    using Work = std::function<void*()>;
    // Takes the result of a call that ended after its limit; it wipes a
    // secret, or undoes a store nobody took. No further call starts before it
    // returns.
    using Late = std::function<void(void* result)>;

    // The call's result, or null when it failed, did not end within limitMs
    // milliseconds, or could not start because an earlier call still waits.
    static void* run(Work work, Late late, int limitMs);

    // Whether a call given up at its limit has not ended yet.
    static bool abandonedCallWaits();
};
