// The cursor guard: keeps the pointer off the virtual monitors, where the user cannot see it.
//
// ensure_cursor_on_real_display moves a pointer that is on a virtual monitor to the nearest point
// of a real monitor's work area; CursorGuard runs it every 2 s. Both only read displays and set
// the pointer, so they may run at the same time on different threads.
#pragma once

#include <chrono>

#include "core/worker_thread.h"
#include "windows/windows_context.h"

namespace orvanta::windows {

inline constexpr std::chrono::seconds kCursorCheckInterval{2};

// True when the pointer was on a virtual monitor and has been moved.
bool ensure_cursor_on_real_display(const WindowsContext& ctx);

// The thread body "CursorGuard": checks every 2 s until `stop` holds.
void cursor_guard(const WindowsContext& ctx, const core::StopPredicate& stop);

}  // namespace orvanta::windows
