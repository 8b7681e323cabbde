// Browser windows: finding the browser's top-level windows on the desktop and placing one.
//
// A browser window is a visible top-level window whose class is the browser's and whose title
// contains the browser's name. Placing one restores it, moves it onto a display's work area,
// maximises it and, when asked, brings it to the front, always in that order; or restores it and
// gives it an area of its own (beside the program's window). Stateless; safe from
// any thread (the desktop is thread-safe).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "windows/windows_context.h"

namespace orvanta::windows {

// Visible browser windows, topmost first, whose title also contains `title_part` when given.
std::vector<platform::WindowId> get_chrome_windows(
    const WindowsContext& ctx, const std::optional<std::string>& title_part = std::nullopt);

// True for a window that exists and has the browser's class.
bool is_chrome_window(const WindowsContext& ctx, platform::WindowId window);

// Moves the window onto the display's work area.
void move_chrome_to_display(const WindowsContext& ctx, platform::WindowId window,
                            const std::string& display);

// Brings the window to the front unless it is already the active one, restoring it first when it
// is minimised. A refusal is logged, not thrown.
void ensure_chrome_foreground(const WindowsContext& ctx, platform::WindowId window);

// Restore, move to `display` (when given), maximise, and bring to the front when `foreground`.
void prepare_chrome_window(const WindowsContext& ctx, platform::WindowId window,
                           const std::optional<std::string>& display, bool foreground);

// Restore and place the window on `area` (its frame included), not maximised.
void place_chrome_window(const WindowsContext& ctx, platform::WindowId window,
                         const platform::Rect& area);

}  // namespace orvanta::windows
