#pragma once

#include <functional>

// Runs one blocking Secret Service call on a thread of its own, with a main
// context of its own, while the calling thread waits for it up to a limit.
// libsecret's synchronous calls wait without limit while an unlock prompt
// shows, and cancelling one then often never returns; so the caller stops
// waiting instead. A call that outlives the limit counts as failed: it is
// left to end on its own and whatever it returns then goes to its drop
// function. The thread is detached, so leaving the program never waits for
// it.
class KeyringCall
{
public:
    // The call; its result is an owned pointer, or a flag cast to one; null
    // means failure.
    using Work = std::function<void*()>;
    // Releases a result nobody takes any more; it wipes a secret.
    using Drop = void (*)(void* result);

    // The call's result, or null when it failed or did not end within
    // limitMs milliseconds.
    static void* run(Work work, Drop drop, int limitMs);
};
