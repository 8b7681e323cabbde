#include "windows/program_window.h"

#include <chrono>

#include "core/logging.h"

namespace orvanta::windows {
namespace {

using namespace std::chrono_literals;

auto log() { return core::logger("chrome_windows"); }

// How long the activation is watched after the request, and how often.
constexpr auto kSettleTime = 1s;
constexpr auto kSettlePoll = 100ms;
constexpr int kMaxRequests = 3;

}  // namespace

std::optional<platform::WindowId> find_program_window(
    const WindowsContext& ctx, const ProgramProcessTest& is_program_process) {
  if (!is_program_process) return std::nullopt;
  for (platform::WindowId window : ctx.desktop.top_level_windows()) {
    if (!ctx.desktop.window_visible(window) || ctx.desktop.window_minimised(window)) continue;
    const int pid = ctx.desktop.window_pid(window);
    if (pid != 0 && is_program_process(pid)) return window;
  }
  return std::nullopt;
}

std::optional<platform::WindowId> bring_program_window_to_front(
    const WindowsContext& ctx, const ProgramProcessTest& is_program_process) {
  std::optional<platform::WindowId> window;
  try {
    window = find_program_window(ctx, is_program_process);
    if (!window) return std::nullopt;
    Clock& clock = ctx.state.clock();
    int requests = 0;
    const MonotonicTime settled_at = clock.monotonic() + kSettleTime;
    // Asked once even when it is the active window already: activating also raises it above a
    // window that opened over it without taking the focus.
    while (true) {
      if (requests == 0 || ctx.desktop.active_window() != *window) {
        if (requests == kMaxRequests) {
          log()->warn("The program's window {} did not stay in front", *window);
          break;
        }
        ++requests;
        if (!ctx.desktop.activate_window(*window)) {
          log()->warn("Unable to bring the program's window {} to the front", *window);
          break;
        }
      }
      if (clock.monotonic() >= settled_at) break;
      clock.sleep(kSettlePoll);
    }
  } catch (const platform::DesktopError& e) {
    log()->warn("Unable to bring the program's window to the front: {}", e.what());
  }
  return window;
}

}  // namespace orvanta::windows
