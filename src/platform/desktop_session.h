// The kind of graphical session the program runs in, read from the environment.
//
// Under Wayland (WAYLAND_DISPLAY set and not empty, or XDG_SESSION_TYPE "wayland") the program's
// X clients talk to XWayland, whose X screen follows the compositor's outputs and cannot grow:
// the virtual monitors of background operation have no room there.
#pragma once

#include "platform/environment.h"

namespace orvanta::platform {

bool is_wayland_session(const Environment& env);

}  // namespace orvanta::platform
