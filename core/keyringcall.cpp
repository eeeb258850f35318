// GLib first: its headers use the word "signals", which Qt defines.
#include <gio/gio.h>

#include "keyringcall.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace {

// What the waiting thread and the worker share; the last of them frees it.
struct CallState
{
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    bool abandoned = false;
    void* result = nullptr;
    KeyringCall::Late late;
};

// Calls given up at their limit that have not ended yet.
std::atomic<int> abandonedCalls{0};

void* callOnOwnContext(const KeyringCall::Work& work)
{
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    void* result = work();
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return result;
}

void deliver(CallState& state, void* result)
{
    std::unique_lock<std::mutex> lock(state.mutex);
    if (!state.abandoned) {
        state.result = result;
        state.done = true;
        state.ended.notify_one();
        return;
    }
    lock.unlock();
    if (state.late)
        state.late(result);
    --abandonedCalls;
}

} // namespace

void* KeyringCall::run(Work work, Late late, int limitMs)
{
    if (abandonedCallWaits())
        return nullptr;
    auto state = std::make_shared<CallState>();
    state->late = std::move(late);
    std::thread([state, work = std::move(work)] { deliver(*state, callOnOwnContext(work)); }).detach();

    std::unique_lock<std::mutex> lock(state->mutex);
    if (state->ended.wait_for(lock, std::chrono::milliseconds(limitMs), [&] { return state->done; }))
        return std::exchange(state->result, nullptr);
    state->abandoned = true;
    ++abandonedCalls;
    return nullptr;
}

bool KeyringCall::abandonedCallWaits()
{
    return abandonedCalls > 0;
}
