// Orvanta: the main program.
#include <cstdlib>

#include "core/logging.h"
#include "core/startup.h"

int main() {
  orvanta::platform::ProcessEnvironment env;
  auto dialogs = orvanta::platform::make_desktop_dialogs(env);
  orvanta::core::StartupDeps deps;
  deps.env = &env;
  deps.dialogs = dialogs.get();
  deps.clock = std::make_shared<orvanta::RealClock>();
  int status = orvanta::core::run_startup(deps);
  orvanta::core::flush_logs();
  // Workers are background threads: the process ends at once, without waiting for them.
  std::_Exit(status);
}
