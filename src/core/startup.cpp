#include "core/startup.h"

#include <iostream>

#include "core/logging.h"
#include "core/settings.h"
#include "core/shared_state.h"
#include "core/vendor_client.h"
#include "platform/chrome.h"
#include "platform/instance_lock.h"
#include "platform/paths.h"

namespace orvanta::core {
namespace {

constexpr const char* kChromeMissing =
    "Google Chrome is not installed.\n\n"
    "Orvanta uses Google Chrome to open bookmakers' websites, read odds data, and place bets.\n\n"
    "Please install Google Chrome to continue.";

auto log() { return logger("main"); }

enum class LogState { closed, open, owns_stderr };

// Tells the user why start-up cannot go on: in the log when it is open, and on the terminal
// (standard output once standard error feeds the log).
int fail_startup(const std::string& message, LogState log_state) {
  if (log_state != LogState::closed) {
    log()->error("{}", message);
    flush_logs();
  }
  (log_state == LogState::owns_stderr ? std::cout : std::cerr) << message << std::endl;
  return kExitStartupFailed;
}

}  // namespace

int run_startup(const StartupDeps& deps) {
  const platform::Environment& env = *deps.env;
  Clock& clock = *deps.clock;

  // Resolution of the display scale is the display server's business here: nothing to do.

  platform::Paths paths;
  std::unique_ptr<platform::InstanceLock> instance;
  try {
    paths = platform::resolve_paths(env);
    platform::ensure_private_dir(paths.runtime_dir);
    instance = platform::InstanceLock::try_acquire(paths.runtime_dir / "instance.lock");
  } catch (const std::exception& e) {
    return fail_startup(e.what(), LogState::closed);
  }
  if (!instance) {
    std::cout << "App instance already running" << std::endl;
    return kExitAlreadyRunning;
  }

  std::filesystem::path log_file;
  try {
    log_file = init_logging(paths.logs_dir(), clock);
  } catch (const std::exception& e) {
    return fail_startup(e.what(), LogState::closed);
  }
  log()->info("********** APP STARTED **********");
  prune_old_logs(paths.logs_dir(), clock);

  std::unique_ptr<SharedState> state;
  try {
    state = std::make_unique<SharedState>(env, paths, deps.clock);
  } catch (const std::exception& e) {
    return fail_startup(e.what(), LogState::open);
  }
  state->log_filename.set(log_file.string());
  // From here on standard error belongs to the log; configuration errors above still reach the
  // terminal as well.
  if (deps.redirect_stderr) redirect_stderr_to_log("main");

  auto chrome = platform::find_chrome(env);
  if (!chrome) {
    log()->error("Google Chrome is not installed");
    flush_logs();
    deps.dialogs->alert("Orvanta", kChromeMissing, "OK");
    return 0;
  }
  state->chrome_exe_path.set(chrome->string());
  if (deps.install_native_host) {
    try {
      for (const auto& manifest : deps.install_native_host()) {
        log()->info("Native messaging host registered: {}", manifest.string());
      }
    } catch (const std::exception& e) {
      log()->warn("Native messaging host not registered: {}", e.what());
    }
  }

  Settings settings(paths.settings_file(), state->bookmakers, clock);
  try {
    settings.load_settings();
  } catch (const std::exception& e) {
    return fail_startup(e.what(), deps.redirect_stderr ? LogState::owns_stderr : LogState::open);
  }

  VendorClient vendor(VendorClientConfig{state->config.ca_bundle, ""});
  UpdateStatus update =
      check_app_version(vendor, state->endpoints.check_updates_endpoint, state->app_version);
  if (update.update_needed) {
    log()->info("DISABLED VERSION {} - ATTEMPTING TO UPDATE TO VERSION {}", state->app_version,
                update.update_version);
    if (!ask_update(*deps.dialogs)) {
      flush_logs();
      return 0;
    }
    UpdateRunParams params;
    params.working_dir = paths.home;
    params.public_key_file = state->config.update_public_key_file;
    run_update(vendor, update, params,
               deps.launch_installer ? deps.launch_installer : detached_installer_launcher());
    flush_logs();
    return 0;
  }
  if (settings.after_update_pending()) {
    log()->info("First time running after update");
    settings.after_update();
  }

  // The exchange login window opens here once it is part of the program; until then start-up
  // ends at this step.
  const char* stop_message = "Exchange login is not available in this version: stopping at login";
  log()->info("{}", stop_message);
  std::cout << stop_message << std::endl;
  flush_logs();
  return 0;
}

}  // namespace orvanta::core
