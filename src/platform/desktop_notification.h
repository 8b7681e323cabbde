// Desktop notification: a short message in the desktop's notification area (through
// notify-send), seen even while the program's window is hidden.
//
// Title and text are passed as arguments of their own, never through a shell. The sender runs
// detached; the call does not wait for it. Thread-safe.
#pragma once

#include <string>

namespace orvanta::platform {

// Shows the notification, marked urgent. False when the desktop has no sender (notify-send is
// not installed) or it cannot be started.
bool show_desktop_notification(const std::string& title, const std::string& text);

}  // namespace orvanta::platform
