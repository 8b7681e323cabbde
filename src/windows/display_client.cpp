/*
 * Binds the display query functions to one monitor source and one display manager. Most queries
 * read the monitors afresh when called; the bookmaker query may also switch on a virtual monitor
 * through the broker.
 */
#include "windows/display_client.h"

#include "windows/bookmaker_display.h"
#include "windows/displays.h"
#include "windows/monitors.h"

namespace orvanta::windows {
namespace {

// The factory runs when a session is first needed, so a missing broker program is reported then
// and not while the client is constructed. It keeps a reference to `state`, which must outlive the
// manager.
DisplayManager::SessionFactory session_factory(core::SharedState& state,
                                               std::filesystem::path broker) {
  return [&state, broker = std::move(broker)]() -> std::unique_ptr<DisplayManagerSession> {
    if (broker.empty()) throw DisplayManagerError("The display manager program is not available");
    return std::make_unique<DisplayManagerSession>(broker, state.paths.runtime_dir,
                                                   state.clock_ptr());
  };
}

}  // namespace

DisplayClient::DisplayClient(core::SharedState& state, std::unique_ptr<platform::Monitors> monitors,
                             std::filesystem::path broker)
    : state_(state),
      monitors_(std::move(monitors)),
      manager_(session_factory(state, std::move(broker))) {}

DisplayQueries DisplayClient::queries(platform::Desktop& desktop) {
  // The lambdas capture the object this reference names, not the local name, so they stay valid
  // after the function returns.
  platform::Monitors& monitors = *monitors_;
  DisplayQueries q;
  q.active_displays = [&monitors] { return get_active_displays(monitors); };
  q.monitor_rect = [&monitors](const std::string& display) {
    return get_monitor_info_for_display(monitors, display).rect;
  };
  q.work_area = [&monitors](const std::string& display) {
    return get_display_work_area(monitors, display);
  };
  // The monitor is chosen from the window's rectangle at the time of the call, so a moved window
  // gives a new answer.
  q.monitor_for_window = [&monitors, &desktop](platform::WindowId window) {
    return get_monitor_info_for_window(monitors, desktop.window_rect(window));
  };
  q.first_real_display = [&monitors] { return get_first_real_display(monitors); };
  // The dependencies are put together on each call, and the number of selected bookmakers is read
  // when asked for.
  q.ensure_bookmaker_display = [this](const std::string& profile) {
    BookmakerDisplayDeps deps;
    deps.profiles = &state_.automation_profiles;
    deps.monitors = monitors_.get();
    deps.selected_bookmaker_count = [this] {
      return state_.bookmakers.selected_bookmakers.with(
          [](const auto& selected) { return selected.size(); });
    };
    deps.create_virtual_display = [this] { manager_.run_display_manager(true); };
    deps.clock = state_.clock_ptr();
    return ensure_bookmaker_display(profile, deps);
  };
  q.ensure_display_manager_started = [this] { manager_.ensure_display_manager_started(); };
  q.shutdown_display_manager = [this] { manager_.shutdown_display_manager(); };
  return q;
}

}  // namespace orvanta::windows
