// Orvanta: the main program.
#include <cstdlib>
#include <filesystem>

#include "core/logging.h"
#include "core/startup.h"
#include "relay/native_host_install.h"

#ifndef ORVANTA_BUILT_PIPE_PROXY
#error "ORVANTA_BUILT_PIPE_PROXY (the relay program of this build) must be defined by the build"
#endif

namespace {

// The relay program: beside this program when installed, else the one built with it.
std::filesystem::path pipe_proxy_path() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto beside = self.parent_path() / "pipe_proxy";
    if (std::filesystem::is_regular_file(beside, ec)) return beside;
  }
  return ORVANTA_BUILT_PIPE_PROXY;
}

}  // namespace

int main() {
  orvanta::platform::ProcessEnvironment env;
  auto dialogs = orvanta::platform::make_desktop_dialogs(env);
  orvanta::core::StartupDeps deps;
  deps.env = &env;
  deps.dialogs = dialogs.get();
  deps.clock = std::make_shared<orvanta::RealClock>();
  deps.install_native_host = [&env] {
    return orvanta::relay::install_native_host(env, pipe_proxy_path());
  };
  int status = orvanta::core::run_startup(deps);
  orvanta::core::flush_logs();
  // Workers are background threads: the process ends at once, without waiting for them.
  std::_Exit(status);
}
