// Automation profiles: one per selected bookmaker when background operation is on (each with its
// own Chrome window on a virtual monitor of its own), or the single profile "all" when it is off.
//
// The profiles live in one shared map keyed by profile name (AutomationProfiles, a Guarded map:
// every call on it is one indivisible operation; thread-safe). The display setup, the window
// placement and the task scheduler read and write its records.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "util/guarded.h"

namespace orvanta::windows {

// The last click delivered for the profile's running task, in screen pixels.
struct LastClick {
  std::string task_id;
  int x = 0;
  int y = 0;
  friend bool operator==(const LastClick&, const LastClick&) = default;
};

struct AutomationProfile {
  // The monitor (XRandR monitor name) the profile's Chrome window is placed on when background
  // operation is on.
  std::optional<std::string> display_id;
  // The profile's own top-level Chrome window (X window id).
  std::optional<uint64_t> chrome_window;
  // The automation task record the profile is running.
  std::optional<nlohmann::json> current_task;
  std::optional<LastClick> last_click;
};

using AutomationProfiles = Guarded<std::map<std::string, AutomationProfile>>;

}  // namespace orvanta::windows
