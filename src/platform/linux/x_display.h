// Connections to the X server. Every part of the program that talks to X opens its connection
// here, so that the process-wide error handlers are in place first:
//  - a protocol error (a window that vanished, a refused request) is noted for the connection it
//    came on (take_x_error) instead of ending the program, as Xlib's default handler would; each
//    connection sees only its own errors, whatever other threads do on theirs;
//  - a lost connection (the X server ended) ends the program at once with status 1, as Xlib's
//    default handler does, but without running the process's exit handlers: other threads still
//    use what those would tear down.
// Thread-safe.
#pragma once

#include <X11/Xlib.h>

#include <string>

namespace orvanta::platform {

// The display `name` ("" = $DISPLAY); nullptr when it cannot be opened.
::Display* open_x_display(const std::string& name = {});

// Closes a connection from open_x_display and forgets its errors.
void close_x_display(::Display* display);

// The error code of the last protocol error on `display` since the previous call (0: none), and
// forgets it.
int take_x_error(::Display* display);

}  // namespace orvanta::platform
