// Click delivery: input for a validated click, sent to the profile's browser window.
//
// With window-message delivery (the normal way) clicks, keys and text are sent as the window's
// own X events straight to the browser window: they reach the page whether or not the window is
// covered, focused or on a visible monitor, and the user's pointer and focus stay where they are.
// The click goes to the page area of the window (its render target: the window less the browser's
// toolbar and borders) at the page position times the device pixels per CSS pixel measured from
// that area's real size. Without window-message delivery the real pointer clicks at the screen
// position. Stateless apart from the desktop; safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "platform/desktop.h"
#include "windows/click_validation.h"
#include "windows/windows_context.h"

namespace orvanta::windows {

// Where page input goes: a window and the part of it that shows the page, in window pixels.
struct RenderTarget {
  platform::WindowId window = 0;
  platform::Rect area;
};

// Remembers (x, y), by default the validated point, as the profile's last click when the profile
// is still running the click's task.
void record_profile_click(const WindowsContext& ctx, const ValidatedClick& click,
                          std::optional<platform::Point> at = std::nullopt);

// Delivers one click at screen point `at` and returns it.
platform::Point perform_click(const WindowsContext& ctx, const ValidatedClick& click,
                              const std::string& bookmaker, platform::Point at);

// The page area under screen point `at`; throws "Chrome no longer owns the click coordinates" when
// another window now holds a point other than the validated one.
RenderTarget click_target(const WindowsContext& ctx, const ValidatedClick& click,
                          platform::Point at);

// The page area of `chrome_window`.
RenderTarget chrome_render_target(const WindowsContext& ctx, const ValidatedClick& click,
                                  platform::WindowId chrome_window);

// The click's point inside the target's page area, moved by `offset` device pixels.
platform::Point render_client_coordinates(const ValidatedClick& click, const RenderTarget& target,
                                          platform::Point offset);

// The target that receives the stake typed after a stake-field click.
RenderTarget stake_input_target(const WindowsContext& ctx, const ValidatedClick& click,
                                platform::Point at);

// Window input. `client` is relative to the target's page area.
void send_window_click(const WindowsContext& ctx, const RenderTarget& target,
                       platform::Point client);
void send_window_key(const WindowsContext& ctx, const RenderTarget& target, platform::Key key);
// Every character of the UTF-8 text, one after the other.
void send_window_text(const WindowsContext& ctx, const RenderTarget& target,
                      const std::string& text);
void send_window_character(const WindowsContext& ctx, const RenderTarget& target,
                           char32_t character);
// End, then Backspace 16 times.
void clear_window_text(const WindowsContext& ctx, const RenderTarget& target);

// Clicks into the browser pop-up (autofill suggestions) that opened near screen point `at`, 30
// pixels below its top edge and horizontally centred; without one, 50 pixels below `at`. Returns
// the screen point clicked.
platform::Point perform_autofill_window_click(const WindowsContext& ctx, platform::Point at);

// A tap of the real pointer at `at` (the desktop has no touch injection; `radius` is unused).
void make_touch(const WindowsContext& ctx, platform::Point at, int radius);

}  // namespace orvanta::windows
