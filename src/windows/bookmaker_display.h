// Giving an automation profile a virtual display of its own (background operation).
//
// ensure_bookmaker_display() keeps the profile's display when it is still an active virtual
// display no other profile holds; else assigns the first free active virtual display; else, below
// the safety limit (real displays + selected bookmakers + 2 active displays), asks the broker for
// one more and waits up to 10 s, polling every 0.2 s, for exactly one new virtual display to
// appear. Two profiles never share a display. It takes no lock of its own: it runs on the thread
// that starts automation, and reads and writes the shared profile map through short calls (one
// snapshot of every profile, then one update of this profile's display).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "core/automation_profiles.h"
#include "platform/monitors.h"
#include "util/clock.h"
#include "windows/displays.h"

namespace orvanta::windows {

inline constexpr auto kDisplayCreationTimeout = std::chrono::seconds(10);
inline constexpr auto kDisplayPollInterval = std::chrono::milliseconds(200);

struct BookmakerDisplayDeps {
  core::AutomationProfiles* profiles = nullptr;
  platform::Monitors* monitors = nullptr;
  // How many bookmakers the user has selected.
  std::function<size_t()> selected_bookmaker_count;
  // Asks the display broker for one more virtual display (DisplayManager::run_display_manager).
  std::function<void()> create_virtual_display;
  std::shared_ptr<Clock> clock;
};

// The display assigned to `profile`, creating a virtual display when needed. Throws DisplayError
// (no such profile, safety limit, several new displays), DisplayTimeoutError, or what creating a
// display threw; the profile then has no display.
std::string ensure_bookmaker_display(const std::string& profile, const BookmakerDisplayDeps& deps);

}  // namespace orvanta::windows
