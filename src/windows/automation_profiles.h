// AutomationProfiles: the shared map of automation profiles, one per Chrome window that runs
// automation tasks (a bookmaker's name with background operation on, the single "all" with it off).
//
// A profile holds its display, its Chrome window, the task it is running and the last click
// delivered for that task. Thread-safe: the map has its own lock and every call is one short
// indivisible operation; callers work on copies.
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/desktop.h"
#include "util/guarded.h"

namespace orvanta::windows {

// The last click delivered for a task, in screen pixels.
struct LastClick {
  std::string task_id;
  double x = 0;
  double y = 0;
};

struct AutomationProfile {
  std::optional<std::string> display_id;  // the display its window is placed on
  platform::WindowId chrome_hwnd = 0;     // its own top-level Chrome window; 0: none
  nlohmann::json current_task;            // the running task record; null when idle
  std::optional<LastClick> last_click;

  // The running task's "task_id", "" when idle or without one.
  std::string current_task_id() const;
};

class AutomationProfiles {
 public:
  bool exists(const std::string& name) const;
  std::optional<AutomationProfile> get(const std::string& name) const;
  // Creates the profile with nothing assigned when it is missing; false when it existed.
  bool create(const std::string& name);
  void erase(const std::string& name);
  // Runs `change` on the profile under the lock; false when there is no such profile.
  bool update(const std::string& name, const std::function<void(AutomationProfile&)>& change);
  // Runs `change` on every profile under the lock.
  void update_all(const std::function<void(const std::string&, AutomationProfile&)>& change);
  std::vector<std::string> names() const;
  std::vector<std::pair<std::string, AutomationProfile>> snapshot() const;

 private:
  Guarded<std::map<std::string, AutomationProfile>> profiles_;
};

}  // namespace orvanta::windows
