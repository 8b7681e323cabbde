// The main program's start-up sequence, from the single-instance check to the login step.
//
// run_startup() performs the steps in order and returns the process's exit status; it never
// calls exit() itself, so a test can run it in-process with fakes. The OS-facing pieces it needs
// (environment, dialogs, clock, process start) come in through StartupDeps.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/update_check.h"
#include "platform/dialogs.h"
#include "platform/environment.h"
#include "util/clock.h"

namespace orvanta::core {

struct StartupDeps {
  const platform::Environment* env = nullptr;
  platform::Dialogs* dialogs = nullptr;
  std::shared_ptr<Clock> clock;
  // Starts a verified update installer; empty: a detached process.
  InstallerLauncher launch_installer;
  // Redirects standard error into the log (off in in-process tests).
  bool redirect_stderr = true;
  // Registers the native-messaging relay with the browsers once Chrome is found; returns the host
  // manifests written and throws with the reason when it cannot. Empty: no registration.
  std::function<std::vector<std::filesystem::path>()> install_native_host;
};

// Exit status of a second instance (the system's -1).
inline constexpr int kExitAlreadyRunning = 255;
// Exit status when start-up cannot go on (bad configuration, unusable settings).
inline constexpr int kExitStartupFailed = 1;

int run_startup(const StartupDeps& deps);

}  // namespace orvanta::core
