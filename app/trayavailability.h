#pragma once

#include <functional>

// Whether the desktop offers a system tray; tests put their own answer here.
namespace TrayAvailability {

bool available();

// Replaces the platform's answer; an empty function brings it back.
void setOverride(std::function<bool()> answer);

} // namespace TrayAvailability
