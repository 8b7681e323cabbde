// OrvantaDisplayManager: the display broker. The main program starts it with
// "--server <suffix>" and tells it over its private socket to switch virtual monitors on and off;
// it switches every virtual monitor off before it exits. Its outputs are its socket replies, its
// log file beside its executable and its exit code.
#include <errno.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "display_broker/broker_command_line.h"
#include "display_broker/broker_log.h"
#include "display_broker/device_installer.h"
#include "display_broker/display_pipe_server.h"
#include "display_broker/virtual_display_cleanup.h"
#include "platform/display_manager_socket.h"
#include "platform/environment.h"
#include "platform/monitors.h"
#include "platform/paths.h"

namespace {

using namespace orvanta;

// The virtual monitors on the desktop; nullopt when there is no desktop to reach.
std::optional<int> count_virtual_displays(platform::Monitors& monitors) {
  try {
    int count = 0;
    for (const auto& m : monitors.list()) count += platform::is_virtual_monitor(m.name) ? 1 : 0;
    return count;
  } catch (const platform::MonitorError&) {
    return std::nullopt;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || self.parent_path().empty()) return ec ? ec.value() : ENOENT;
  const std::filesystem::path program_dir = self.parent_path();

  auto suffix =
      display_broker::parse_server_suffix(std::vector<std::string>(argv + 1, argv + argc));
  if (!suffix) return display_broker::kInvalidParameter;

  RealClock clock;
  display_broker::BrokerLog log(program_dir, clock);
  std::filesystem::path runtime_dir;
  try {
    platform::ProcessEnvironment env;
    runtime_dir = platform::resolve_paths(env).runtime_dir;
    platform::ensure_private_dir(runtime_dir);
  } catch (const platform::PathsError&) {
    log.write_line("Display-manager broker starting");
    return EACCES;
  }

  auto monitors = platform::make_x11_monitors();
  display_broker::BrokerActions actions;
  actions.run_device_installer = [&](bool on) {
    return display_broker::run_device_installer(program_dir, on);
  };
  display_broker::CleanupDeps cleanup;
  cleanup.count_virtual_displays = [&] { return count_virtual_displays(*monitors); };
  cleanup.run_device_installer = actions.run_device_installer;
  cleanup.log = &log;
  cleanup.clock = &clock;
  actions.cleanup_virtual_displays = [&] {
    return display_broker::cleanup_virtual_displays(cleanup);
  };
  return display_broker::serve_display_pipe(
      platform::display_manager_socket_path(runtime_dir, *suffix), actions, log);
}
