// The main program's start-up sequence, from the single-instance check through the login to the
// GUI and its workers.
//
// run_startup() performs the steps in order and returns the process's exit status; it never
// calls exit() itself, so a test can run it in-process with fakes. The OS-facing pieces it needs
// (environment, dialogs, clock, process start, the end of the process) come in through
// StartupDeps, and what lies above the core (the login window, the exchange, the workers of the
// other subsystems, the GUI window) through ProgramParts, which the program's own wiring makes.
//
// After the login, gui_start runs `after_loading_screen` on its own thread (settings again, the
// race catalogue, the constant threads) while the GUI window runs on the calling thread; when the
// window's loop ends the App's exit runs. Ctrl-C, SIGTERM or SIGHUP closes the program the way
// the window's confirmed close does, after the pending lays when there are any
// (App::request_close).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app.h"
#include "core/settings.h"
#include "core/shared_state.h"
#include "core/update_check.h"
#include "core/vendor_client.h"
#include "platform/dialogs.h"
#include "platform/environment.h"
#include "util/clock.h"

namespace orvanta::core {

// What start-up has made by the time the program's upper parts are built.
struct StartupContext {
  SharedState& state;
  Settings& settings;
  VendorClient& vendor;
  platform::Dialogs& dialogs;
};

// The program above the core, as start-up drives it. Made once the settings are loaded; lives
// until the process ends.
class ProgramParts {
 public:
  virtual ~ProgramParts() = default;
  // Runs `work` (the update download) while the GUI's loading page shows.
  virtual void with_loading_page(const std::function<void()>& work) { work(); }
  // The exchange login window; true when logged in.
  virtual bool interactive_login() = 0;
  // The hooks the App needs of the other subsystems.
  virtual AppHooks app_hooks() = 0;
  // Registers the constant and automation workers on `app`, in table order.
  virtual void register_workers(App& app) = 0;
  // Builds the race catalogue; the number of races.
  virtual size_t build_race_catalogue() = 0;
  // Reads the active displays (virtual-display support); nothing by default.
  virtual void read_displays() {}
  // Opens the GUI window and returns when its loop has ended.
  virtual void run_gui(App& app) = 0;
  // Ends what the workers cannot end by their stop flags (the loopback server). Only reached when
  // the process does not end at the App's exit (in-process tests).
  virtual void shutdown() {}
};

struct StartupDeps {
  const platform::Environment* env = nullptr;
  platform::Dialogs* dialogs = nullptr;
  std::shared_ptr<Clock> clock;
  // Starts a verified update installer; empty: a detached process.
  InstallerLauncher launch_installer;
  // The package of the system's package manager that installed this program, if one did; empty:
  // none. Such a program is updated through its package manager: an announced update is not
  // downloaded, the user is told how to get it (update_through_package_manager_text) and the
  // program ends.
  std::function<std::optional<std::string>()> installing_package;
  // Redirects standard error into the log (off in in-process tests).
  bool redirect_stderr = true;
  // Registers the native-messaging relay with the browsers once Chrome is found; returns the host
  // manifests written and throws with the reason when it cannot. Empty: no registration.
  std::function<std::vector<std::filesystem::path>()> install_native_host;
  // Makes the program's upper parts. Empty: start-up stops at the login step.
  std::function<std::unique_ptr<ProgramParts>(const StartupContext&)> make_program_parts;
  // Ends the process at once with the code (the App's exit). Empty: flush the log and _Exit.
  std::function<void(int)> exit_process;
  // Ctrl-C, SIGTERM and SIGHUP close the program (App::request_close; off in in-process tests).
  bool handle_signals = true;
};

// Exit status of a second instance (the system's -1).
inline constexpr int kExitAlreadyRunning = 255;
// Exit status when start-up cannot go on (bad configuration, unusable settings).
inline constexpr int kExitStartupFailed = 1;

int run_startup(const StartupDeps& deps);

// What a program installed by the package manager says when `version` is announced.
std::string update_through_package_manager_text(const std::string& version,
                                                const std::string& package);

// GUI start: `after_loading_screen` on its own thread, the request to close leftover bookmaker
// windows, the GUI window until it closes, then "exit - gui ended" and the App's exit. Returns
// only when the exit hook returns (tests); the loader thread has then been joined.
void gui_start(App& app, SharedState& state, Settings& settings, ProgramParts& parts);

// The set-up behind the loading page: settings again (the account's bookmakers are known now),
// the race catalogue, the displays, then the constant threads.
void after_loading_screen(App& app, Settings& settings, ProgramParts& parts);

}  // namespace orvanta::core
