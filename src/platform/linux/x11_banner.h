// The X11 banner: an override-redirect window on its own connection to the X server, drawn with
// Xft into an off-screen picture that is copied to the window whenever the server says a part of
// it became visible. Its input region is empty (SHAPE), so the pointer's clicks go to the windows
// below it, and it never asks for the keyboard focus. It carries no WM_CLASS, so the desktop does
// not list it among the browser's pop-ups.
//
// Thread-safety: one banner is used by one thread; banners do not share their connections.
#pragma once

#include <memory>
#include <string>

#include "platform/desktop.h"

namespace orvanta::platform {

// A new, hidden banner on the X server named `display`. Throws DesktopError when the server
// cannot be reached or lacks the SHAPE extension (a banner there would take the user's clicks).
std::unique_ptr<BannerWindow> open_x11_banner(const std::string& display);

}  // namespace orvanta::platform
