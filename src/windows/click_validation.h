// Click validation: whether a `click` message from the browser extension may be delivered, and
// where on the screen it lands.
//
// A click must come from the task that its profile is running (same `source`, same `task_id`,
// matching `bet_info`), must be meant for the page shown in the profile's own browser window, and
// must land inside that window, its display and the display's work area. The page position (CSS
// pixels in the viewport) becomes a screen position through the page zoom, the browser's own
// toolbar and borders (the outer size less the zoomed viewport: half the width difference on the
// left, the whole height difference on top) and the desktop's scale (DPI / 96). Every refusal is a
// ClickValidationError carrying the system's message. Stateless; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "platform/desktop.h"
#include "windows/windows_context.h"

namespace orvanta::windows {

class ClickValidationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How far the zoomed viewport may exceed the outer window size, in pixels.
inline constexpr double kWindowDimensionTolerance = 16;

struct ClickTask {
  std::string profile_name;
  nlohmann::json source;
  std::string task_id;
};

struct ValidatedClick {
  int x = 0;  // screen pixels
  int y = 0;
  double page_x = 0;  // the message's x, y
  double page_y = 0;
  double window_inner_width = 0;
  double window_inner_height = 0;
  double window_outer_width = 0;
  double window_outer_height = 0;
  double zoom = 1;
  double scale = 1;     // desktop pixels per unzoomed CSS pixel
  platform::Rect rect;  // the browser window's rectangle
  platform::WindowId hwnd = 0;
  platform::WindowId point_hwnd = 0;  // the window under (x, y); 0 when none
  std::string display_id;
  std::string profile_name;
  std::string task_id;
  nlohmann::json source;
};

// Rounds to the nearest integer, an exact half to the even neighbour.
int round_half_even(double value);

// The task identity check alone.
ClickTask validate_click_task(const WindowsContext& ctx, const nlohmann::json& message);

// The full check; the validated click's x, y are screen pixels.
ValidatedClick validate_click(const WindowsContext& ctx, const nlohmann::json& message);

}  // namespace orvanta::windows
