#pragma once

#include "keyboarduser.h"

#include <xcb/xcb.h>

#include <QSet>

#include <functional>
#include <QString>

// A user in front of the keyring's unlock prompt (gcr-prompter) on the X
// display: sees which prompts show, types the password or dismisses one.
// Each user has an X connection of its own, so one can act from another
// thread while the test's thread waits in a keyring call.
class PromptUser
{
public:
    PromptUser();
    ~PromptUser();
    PromptUser(const PromptUser&) = delete;
    PromptUser& operator=(const PromptUser&) = delete;

    // Whether a prompt shows now; every prompt seen is counted.
    bool promptShows();
    // Prompts seen by promptShows() so far.
    int promptsSeen() const;
    // Types the password into the prompt and presses Return; whether a prompt
    // showed and has closed.
    bool answer(const QString& password);
    // Presses Escape in the prompt, as its Cancel button does; whether a
    // prompt showed and has closed.
    bool dismiss();

    // The password of the test environment's keyring.
    static QString keyringPassword();

private:
    xcb_window_t shownPrompt();
    bool actUntilClosed(const std::function<void()>& keys);
    bool pointAt(xcb_window_t window);

    xcb_connection_t* connection;
    KeyboardUser keyboard;
    QSet<xcb_window_t> seen;
};
