#include "display_broker/virtual_display_cleanup.h"

#include <chrono>
#include <string>

namespace orvanta::display_broker {

using namespace std::chrono_literals;

namespace {

uint32_t unreachable(const CleanupDeps& deps) {
  deps.log->write_line("Virtual-display cleanup cannot reach the X server; nothing was counted");
  return kDesktopUnreachable;
}

}  // namespace

uint32_t cleanup_virtual_displays(const CleanupDeps& deps) {
  std::optional<int> counted = deps.count_virtual_displays();
  if (!counted) return unreachable(deps);
  int active = *counted;
  deps.log->write_line("Virtual-display cleanup started; active count=" + std::to_string(active));
  for (int attempt = 1; attempt <= active; ++attempt) {
    uint32_t result = deps.run_device_installer(false);
    deps.log->write_line("enableidd 0 attempt " + std::to_string(attempt) + "/" +
                         std::to_string(active) + " returned " + std::to_string(result));
    if (result != 0) return result;
    deps.clock->sleep(250ms);
  }
  MonotonicTime deadline = deps.clock->monotonic() + 10s;
  while (deps.clock->monotonic() < deadline) {
    std::optional<int> now = deps.count_virtual_displays();
    if (!now) return unreachable(deps);
    if (*now == 0) {
      deps.log->write_line("Virtual-display cleanup completed");
      return 0;
    }
    deps.clock->sleep(100ms);
  }
  std::optional<int> remaining = deps.count_virtual_displays();
  if (!remaining) return unreachable(deps);
  deps.log->write_line("Virtual-display cleanup timed out; remaining count=" +
                       std::to_string(*remaining));
  return *remaining != 0 ? kTimeout : 0;
}

}  // namespace orvanta::display_broker
