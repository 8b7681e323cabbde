// Orvanta: the main program.
//
// Command line: `--autostart` presses Start once the main page is up, as the user would (for
// unattended runs).
#include <CLI/CLI.hpp>
#include <cstdlib>
#include <filesystem>

#include "core/logging.h"
#include "core/startup.h"
#include "platform/process.h"
#include "program/program_parts.h"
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

// Opens the address in the desktop's default browser.
void open_in_browser(const std::string& url) {
  try {
    orvanta::platform::spawn_detached({"xdg-open", url});
  } catch (const std::exception& e) {
    orvanta::core::logger("main")->warn("Unable to open {}: {}", url, e.what());
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli{"Orvanta"};
  bool autostart = false;
  cli.add_flag("--autostart", autostart, "Press Start once the main page is up");
  CLI11_PARSE(cli, argc, argv);

  orvanta::platform::ProcessEnvironment env;
  auto dialogs = orvanta::platform::make_desktop_dialogs(env);
  orvanta::core::StartupDeps deps;
  deps.env = &env;
  deps.dialogs = dialogs.get();
  deps.clock = std::make_shared<orvanta::RealClock>();
  deps.install_native_host = [&env] {
    return orvanta::relay::install_native_host(env, pipe_proxy_path());
  };
  deps.make_program_parts = [autostart](const orvanta::core::StartupContext& context) {
    orvanta::program::ProgramOptions options;
    options.autostart = autostart;
    options.open_in_browser = open_in_browser;
    // The web view's window factory and the GUI (options.make_window, options.start_gui and
    // options.with_loading_page) are connected here once they are part of the program.
    return std::make_unique<orvanta::program::OrvantaProgram>(context, std::move(options));
  };
  int status = orvanta::core::run_startup(deps);
  orvanta::core::flush_logs();
  // Workers are background threads: the process ends at once, without waiting for them.
  std::_Exit(status);
}
