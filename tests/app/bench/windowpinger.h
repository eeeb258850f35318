/*
 * Times a window's answers from outside its process, over a separate X11 connection. A worker
 * thread looks for the window, then alternates between sending pings that are due and collecting
 * replies. Each ping carries its index in the list of sent pings, and the echoed index leads the
 * reply back to its entry. Callers steer the worker through atomics and copy the list under the
 * mutex. start() begins the work; stop() ends it and closes the connection.
 */
#pragma once

#include <xcb/xcb.h>

#include <QtGlobal>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

// The X11 side: finds the largest window of a process and sends it
// _NET_WM_PING every 5 ms. The program answers on its GUI thread, so the
// answer time of each ping is how long that thread was busy.
class Pinger
{
public:
    using Clock = std::chrono::steady_clock;

    struct Ping
    {
        // Taken just before the message goes out, so the difference to the answer covers the whole
        // round trip.
        Clock::time_point sent;
        // Meaningful only once answeredYet is true; until then it is the clock's epoch.
        Clock::time_point answered;
        bool answeredYet = false;
    };

    explicit Pinger(qint64 pid)
        : pid(pid)
    {
    }
    // Destroying a std::thread that is still joinable would terminate the program, so the worker
    // is joined here at the latest.
    ~Pinger() { stop(); }

    bool start()
    {
        connection = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(connection))
            return false;
        // The root window, atoms and event mask are set before the worker exists, so it can read
        // them without a lock. On a failed connection no worker starts, and stop() still releases
        // the connection.
        root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
        protocols = atom("WM_PROTOCOLS");
        ping = atom("_NET_WM_PING");
        pidAtom = atom("_NET_WM_PID");
        // Qt answers a ping to the root window with the masks
        // SubstructureRedirect and StructureNotify; the latter is ours.
        const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(connection, root, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(connection);
        worker = std::thread([this] { run(); });
        return true;
    }

    void stop()
    {
        running = false;
        // The worker uses the connection until it returns, so the join comes before the
        // disconnect. A second call finds no thread and no connection and does nothing.
        if (worker.joinable())
            worker.join();
        if (connection)
            xcb_disconnect(connection);
        connection = nullptr;
    }

    bool windowFound() const { return window.load() != 0; }
    xcb_window_t programWindow() const { return window.load(); }
    void pause(bool paused) { pinging = !paused; }
    std::vector<Ping> pings() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return sent;
    }

private:
    xcb_atom_t atom(const char* name)
    {
        xcb_intern_atom_reply_t* reply =
            xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return value;
    }

    // The largest viewable top-level window of the program's process.
    xcb_window_t findWindow()
    {
        xcb_query_tree_reply_t* tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr);
        if (!tree)
            return 0;
        xcb_window_t best = 0;
        int bestArea = 0;
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
            xcb_get_property_reply_t* owner = xcb_get_property_reply(
                connection, xcb_get_property(connection, 0, children[i], pidAtom, XCB_ATOM_CARDINAL, 0, 1), nullptr);
            // A window without the property gives length 0 and is passed over; four bytes are
            // exactly one 32-bit process id.
            const bool ours = owner && xcb_get_property_value_length(owner) == 4
                && *static_cast<uint32_t*>(xcb_get_property_value(owner)) == uint32_t(pid);
            std::free(owner);
            if (!ours)
                continue;
            xcb_get_window_attributes_reply_t* attributes = xcb_get_window_attributes_reply(
                connection, xcb_get_window_attributes(connection, children[i]), nullptr);
            xcb_get_geometry_reply_t* geometry =
                xcb_get_geometry_reply(connection, xcb_get_geometry(connection, children[i]), nullptr);
            // The comparison is strict, so the first of equally large windows wins and a hidden
            // window never does.
            if (attributes && geometry && attributes->map_state == XCB_MAP_STATE_VIEWABLE
                && geometry->width * geometry->height > bestArea) {
                best = children[i];
                bestArea = geometry->width * geometry->height;
            }
            std::free(attributes);
            std::free(geometry);
        }
        std::free(tree);
        return best;
    }

    void send(uint32_t sequence)
    {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = protocols;
        event.data.data32[0] = ping;
        event.data.data32[1] = sequence;
        event.data.data32[2] = window;
        xcb_send_event(connection, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
        xcb_flush(connection);
    }

    void readAnswers()
    {
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
            // The top bit marks events made with SendEvent: a client message, type 33, arrives as
            // 161, and the mask turns it back into 33.
            if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
                const auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
                const uint32_t sequence = message->data.data32[1];
                std::lock_guard<std::mutex> lock(mutex);
                // Only the first answer to a known ping counts; a repeated one cannot move its
                // time.
                if (message->data.data32[0] == ping && sequence < sent.size() && !sent[sequence].answeredYet) {
                    sent[sequence].answered = Clock::now();
                    sent[sequence].answeredYet = true;
                }
            }
            std::free(event);
        }
    }

    void run()
    {
        // The first window found is kept for good, and the search also ends when stop() clears the
        // flag.
        while (running && !window) {
            window = findWindow();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        Clock::time_point next = Clock::now();
        while (running) {
            if (!pinging) {
                // Moving the due time along during a pause prevents a burst of overdue pings
                // afterwards.
                next = Clock::now();
            } else if (Clock::now() >= next) {
                uint32_t sequence = 0;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    sequence = uint32_t(sent.size());
                    // The entry is stored before the message is sent, so an answer always finds
                    // it. The lock is released before sending, as the X call needs no shared list.
                    sent.push_back({Clock::now(), {}, false});
                }
                send(sequence);
                // Counting from the due time, not from now, keeps the average rate: after a 20 ms
                // delay, about four overdue pings follow in successive passes.
                next += std::chrono::milliseconds(5);
            }
            readAnswers();
            std::this_thread::sleep_for(std::chrono::microseconds(250));
        }
    }

    qint64 pid;
    xcb_connection_t* connection = nullptr;
    xcb_window_t root = 0;
    std::atomic<xcb_window_t> window{0};
    xcb_atom_t protocols = 0;
    xcb_atom_t ping = 0;
    xcb_atom_t pidAtom = 0;
    std::atomic<bool> running{true};
    std::atomic<bool> pinging{true};
    std::thread worker;
    mutable std::mutex mutex;
    std::vector<Ping> sent;
};
