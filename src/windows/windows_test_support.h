// A desktop for the windows tests: a fake clock, the shared state, a fake desktop with one real
// monitor (0,0 1920x1080, work area without a 40-pixel panel at the bottom) and one virtual
// monitor to its right, and the profiles.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/automation_profiles.h"
#include "core/shared_state.h"
#include "platform/fake_desktop.h"
#include "windows/windows_context.h"

namespace orvanta::windows::testing {

inline const platform::Rect kRealMonitor{0, 0, 1920, 1080};
inline const platform::Rect kRealWorkArea{0, 0, 1920, 1040};
inline const platform::Rect kVirtualMonitor{1920, 0, 3840, 1080};

// A running task with this source and id.
inline core::AutomationTask running_task(const nlohmann::json& source, const std::string& task_id) {
  core::AutomationTask task;
  task.task_id = task_id;
  task.source = core::TaskSource::from_json(source);
  return task;
}

struct WindowsFixture {
  WindowsFixture() {
    ctx.displays.active_displays = [this] { return displays; };
    ctx.displays.monitor_rect = [](const std::string& name) {
      if (name == "REAL-1") return kRealMonitor;
      if (name == "ORVANTA-VIRTUAL-1") return kVirtualMonitor;
      throw std::runtime_error("Unable to find display " + name);
    };
    ctx.displays.work_area = [this](const std::string& name) {
      if (name == "REAL-1") return kRealWorkArea;
      if (name == "ORVANTA-VIRTUAL-1") return virtual_work_area;
      throw std::runtime_error("Unable to find working area for display " + name);
    };
    ctx.displays.monitor_for_window = [](platform::WindowId) {
      return platform::MonitorInfo{"REAL-1", kRealMonitor, kRealWorkArea, true};
    };
    ctx.displays.first_real_display = [] { return std::string("REAL-1"); };
    ctx.displays.ensure_bookmaker_display = [this](const std::string& name) {
      profiles.update(name, [](core::AutomationProfile& p) { p.display_id = "ORVANTA-VIRTUAL-1"; });
      return std::string("ORVANTA-VIRTUAL-1");
    };
    ctx.displays.ensure_display_manager_started = [this] { ++manager_starts; };
    ctx.displays.shutdown_display_manager = [this] {
      ++manager_shutdowns;
      displays = {{"REAL-1", false}};
    };
  }

  // A browser window titled "<title> - Chromium".
  platform::WindowId add_chrome(const std::string& title, platform::Rect rect) {
    return desktop->add_window({"Chromium-browser", title + " - Chromium", rect});
  }

  // A running task of `profile` with this source and id.
  void set_task(const std::string& profile, const nlohmann::json& source,
                const std::string& task_id) {
    profiles.update(profile, [&](core::AutomationProfile& p) {
      p.current_task = running_task(source, task_id);
    });
  }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  core::SharedState state{core::ServiceConfig{}, platform::Paths{}, clock};
  std::shared_ptr<platform::FakeDesktop> desktop = std::make_shared<platform::FakeDesktop>();
  core::AutomationProfiles& profiles = state.automation_profiles;
  std::vector<ActiveDisplay> displays{{"REAL-1", false}, {"ORVANTA-VIRTUAL-1", true}};
  platform::Rect virtual_work_area = kVirtualMonitor;
  int manager_starts = 0;
  int manager_shutdowns = 0;
  WindowsContext ctx{state, *desktop, profiles, {}, {}};
};

}  // namespace orvanta::windows::testing
