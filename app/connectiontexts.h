#pragma once

#include <QString>

// Texts of the connection card that follow the controller's state.

// "Connected · …" for a tunnel up for the given whole seconds.
QString connectedDurationText(qint64 seconds);

// The Connect button's text; the first state that holds wins.
QString connectButtonText(bool disconnecting, bool busy, bool switchPending, bool running);
