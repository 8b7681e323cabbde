/*
 * Finds out whether the pointer is on a virtual monitor and, if so, puts it on the closest point
 * of a real work area. A loop repeats this check until told to stop and keeps going when a check
 * throws.
 */
#include "windows/cursor_guard.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "core/logging.h"
#include "platform/thread_name.h"

namespace orvanta::windows {
namespace {

auto log() { return core::logger("cursor_guard"); }

}  // namespace

bool ensure_cursor_on_real_display(const WindowsContext& ctx) {
  const platform::Point cursor = ctx.desktop.cursor_position();
  bool on_virtual = false;
  std::vector<platform::Rect> real_areas;
  for (const ActiveDisplay& display : ctx.displays.active_displays()) {
    try {
      if (display.is_virtual) {
        if (ctx.displays.monitor_rect(display.name).contains(cursor.x, cursor.y)) on_virtual = true;
      } else {
        real_areas.push_back(ctx.displays.work_area(display.name));
      }
    } catch (const std::exception&) {
      // A display whose monitor cannot be looked up is left out.
    }
  }
  // With no real work area there is nowhere to move to, so the pointer stays.
  if (!on_virtual || real_areas.empty()) return false;

  platform::Point best;
  long long best_distance = std::numeric_limits<long long>::max();
  for (const platform::Rect& area : real_areas) {
    // Right and bottom lie outside the area, hence the - 1. For a work area ending at (1920,
    // 1040), the pointer (2500, 1060) becomes (1919, 1039).
    platform::Point p{std::clamp(cursor.x, area.left, area.right - 1),
                      std::clamp(cursor.y, area.top, area.bottom - 1)};
    long long dx = p.x - cursor.x, dy = p.y - cursor.y;
    // Squared distances order the same way as real ones, and on a tie the earlier display wins.
    if (dx * dx + dy * dy < best_distance) {
      best_distance = dx * dx + dy * dy;
      best = p;
    }
  }
  ctx.desktop.set_cursor_position(best);
  log()->info("Moved cursor from virtual display ({}, {}) to real display ({}, {})", cursor.x,
              cursor.y, best.x, best.y);
  return true;
}

void cursor_guard(const WindowsContext& ctx, const core::StopPredicate& stop) {
  platform::set_current_thread_name("CursorGuard");
  log()->info("CursorGuard thread started");
  while (!stop()) {
    try {
      ensure_cursor_on_real_display(ctx);
    } catch (const std::exception& e) {
      log()->error("Unable to check cursor display: {}", e.what());
    }
    // In milliseconds: whole seconds divided by 20 would be no wait at all.
    const auto step_wait = std::chrono::milliseconds(kCursorCheckInterval) / 20;
    // The 2 s are slept in 20 steps of 100 ms with stop checked before each, so a stop request is
    // noticed within about one step.
    for (int step = 0; step < 20 && !stop(); ++step) ctx.state.clock().sleep(step_wait);
  }
  log()->info("CursorGuard thread stopped");
}

}  // namespace orvanta::windows
