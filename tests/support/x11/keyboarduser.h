#pragma once

#include <xcb/xcb.h>

#include <QString>

// Presses keys and moves the pointer on an X display through the XTEST
// extension, as a user at the keyboard would: the events reach whichever
// window has the focus (with no window manager, the one under the pointer).
class KeyboardUser
{
public:
    explicit KeyboardUser(xcb_connection_t* connection);

    void movePointer(int x, int y);
    void click();
    // Keys typed without Shift on a US keyboard: lower-case letters, digits,
    // "-".
    void type(const QString& text);
    // One key, named by its keysym.
    void press(uint32_t keysym);

private:
    void fakeInput(uint8_t type, uint8_t detail, int16_t x = 0, int16_t y = 0);
    uint8_t keycodeOf(uint32_t keysym) const;

    xcb_connection_t* connection;
    xcb_window_t root;
};
