#pragma once

// Marks the Secret Service calls made on this thread while it lives as work
// the user did not start, such as a token refresh: once the user dismissed an
// unlock prompt, they fail at once while the keyring stays locked, instead of
// asking again.
class BackgroundKeyringUse
{
public:
    BackgroundKeyringUse();
    ~BackgroundKeyringUse();
    BackgroundKeyringUse(const BackgroundKeyringUse&) = delete;
    BackgroundKeyringUse& operator=(const BackgroundKeyringUse&) = delete;

    static bool active();
};
