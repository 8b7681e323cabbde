// The program's own windows on the desktop, and bringing them back in front of the automation
// browser.
//
// The program's windows are the page windows of the browsers it runs as its own child processes
// (the main window, the login window, the loading window); the automation browser is started
// detached, so none of its windows is ever taken for one of them. A window is recognised by the
// process that made it (_NET_WM_PID), asked of `is_program_process`. Stateless; safe from any
// thread (the desktop is thread-safe).
#pragma once

#include <functional>
#include <optional>

#include "platform/desktop.h"
#include "windows/windows_context.h"

namespace orvanta::windows {

// Whether a process is one of the program's own browsers (platform::is_child_of_this_process).
using ProgramProcessTest = std::function<bool(int pid)>;

// The program's topmost visible, not minimised window; nullopt when it shows none.
std::optional<platform::WindowId> find_program_window(const WindowsContext& ctx,
                                                      const ProgramProcessTest& is_program_process);

// Raises and activates the program's topmost window, and does so again while, for a moment
// afterwards, another window takes the activation back (a browser window that has just opened may
// still be given the focus by the window manager). Returns the window, or nullopt when the program
// shows none. A refusal is logged, not thrown.
std::optional<platform::WindowId> bring_program_window_to_front(
    const WindowsContext& ctx, const ProgramProcessTest& is_program_process);

}  // namespace orvanta::windows
