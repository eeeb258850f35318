/*
 * Builds XTEST requests by hand and sends them through libxcb's low-level interface. Every action
 * ends in fakeInput(), which sends one event and flushes it; keys first pass through keycodeOf(),
 * which asks the server for its keyboard mapping each time. The connection is borrowed and must
 * outlive this object.
 */
#include "keyboarduser.h"

#include <xcb/xcbext.h>

#include <cstdlib>
#include <sys/uio.h>

namespace {

// The XTEST FakeInput request; libxcb fills in the first four bytes.
struct FakeInputRequest
{
    uint8_t majorOpcode;
    uint8_t minorOpcode;
    uint16_t length;
    uint8_t type;
    uint8_t detail;
    uint8_t pad0[2];
    uint32_t time;
    xcb_window_t root;
    uint8_t pad1[8];
    int16_t rootX;
    int16_t rootY;
    uint8_t pad2[7];
    uint8_t deviceId;
};
// The struct goes out byte for byte, so padding would break the request.
static_assert(sizeof(FakeInputRequest) == 36);

// Not const, because libxcb stores the extension's id in the second field.
xcb_extension_t xtestExtension = {"XTEST", 0};
constexpr uint8_t fakeInputOpcode = 2;

} // namespace

KeyboardUser::KeyboardUser(xcb_connection_t* connection)
    : connection(connection)
    , root(xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root)
{
}

void KeyboardUser::fakeInput(uint8_t type, uint8_t detail, int16_t x, int16_t y)
{
    FakeInputRequest request{};
    request.type = type;
    request.detail = detail;
    request.root = root;
    request.rootX = x;
    request.rootY = y;
    // libxcb uses the two entries before the pointer it is given, so the request starts at index
    // 2.
    iovec parts[4];
    parts[2].iov_base = &request;
    parts[2].iov_len = sizeof request;
    parts[3].iov_base = nullptr;
    parts[3].iov_len = 0;
    xcb_protocol_request_t protocol = {2, &xtestExtension, fakeInputOpcode, 1};
    xcb_send_request(connection, 0, parts + 2, &protocol);
    xcb_flush(connection);
}

void KeyboardUser::movePointer(int x, int y)
{
    // For motion, detail 0 means absolute coordinates.
    fakeInput(XCB_MOTION_NOTIFY, 0, int16_t(x), int16_t(y));
}

void KeyboardUser::click()
{
    fakeInput(XCB_BUTTON_PRESS, 1);
    fakeInput(XCB_BUTTON_RELEASE, 1);
}

uint8_t KeyboardUser::keycodeOf(uint32_t keysym) const
{
    const xcb_setup_t* setup = xcb_get_setup(connection);
    // Keycodes 8 to 255, for example, give 248.
    const int count = setup->max_keycode - setup->min_keycode + 1;
    xcb_get_keyboard_mapping_reply_t* mapping = xcb_get_keyboard_mapping_reply(
        connection, xcb_get_keyboard_mapping(connection, setup->min_keycode, uint8_t(count)), nullptr);
    uint8_t found = 0;
    if (mapping) {
        const xcb_keysym_t* symbols = xcb_get_keyboard_mapping_keysyms(mapping);
        for (int code = 0; code < count && !found; ++code) {
            // Compares only the first, unshifted keysym of each keycode.
            if (symbols[code * mapping->keysyms_per_keycode] == keysym)
                found = uint8_t(setup->min_keycode + code);
        }
    }
    std::free(mapping);
    // X keycodes start at 8, so 0 can mean "not found".
    return found;
}

void KeyboardUser::press(uint32_t keysym)
{
    const uint8_t code = keycodeOf(keysym);
    fakeInput(XCB_KEY_PRESS, code);
    fakeInput(XCB_KEY_RELEASE, code);
}

void KeyboardUser::type(const QString& text)
{
    // Latin-1 characters have keysyms equal to their Unicode values: "a" is 0x61.
    for (const QChar character : text)
        press(character.toLower().unicode());
}
