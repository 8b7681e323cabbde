// orvanta-sandbox: local stand-ins for the outside services, for the demo and the tests.
//
// Starts each service on 127.0.0.1, prints one line per service ("<name> service listening on
// <origin>") and, with --ports-file, writes {"<name>": "<origin>", ...} to that file atomically
// once every service listens. Runs until SIGINT or SIGTERM, then stops the services and exits 0.
#include <pthread.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "core/version.h"
#include "util/files.h"
#include "vendor_service.h"

namespace {

using orvanta::sandbox::SandboxError;
using orvanta::sandbox::VendorService;
using orvanta::sandbox::VendorServiceOptions;

// Blocks SIGINT and SIGTERM in this thread and every thread started after it, so that the main
// thread alone takes them with sigwait().
sigset_t block_stop_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"orvanta-sandbox: local stand-ins for the services Orvanta talks to"};

  VendorServiceOptions vendor;
  vendor.announce_version = orvanta::core::kAppVersion;
  std::string ports_file;
  std::string update_package;
  std::string update_signing_key;

  app.add_option("--vendor-port", vendor.port, "vendor service port (0: any free port)")
      ->check(CLI::Range(0, 65535));
  app.add_option("--announce-version", vendor.announce_version,
                 "version announced by /files/checkUpdates.json (default: this build's)");
  app.add_option("--update-package", update_package, "file served as the update installer")
      ->check(CLI::ExistingFile);
  app.add_option("--update-signing-key", update_signing_key,
                 "PEM private key that signs the update package")
      ->check(CLI::ExistingFile);
  app.add_flag("--corrupt-signature", vendor.corrupt_signature,
               "serve a signature that does not verify");
  app.add_option("--ports-file", ports_file,
                 "write {\"vendor\": \"http://127.0.0.1:PORT\"} here once listening");
  CLI11_PARSE(app, argc, argv);

  if (!update_package.empty()) vendor.update_package = update_package;
  if (!update_signing_key.empty()) vendor.update_signing_key = update_signing_key;

  sigset_t stop_signals = block_stop_signals();

  try {
    VendorService vendor_service(vendor);
    vendor_service.start();

    std::vector<std::pair<std::string, std::string>> listening = {
        {"vendor", vendor_service.origin()},
    };
    nlohmann::json ports = nlohmann::json::object();
    for (const auto& [name, origin] : listening) {
      std::cout << name << " service listening on " << origin << std::endl;
      ports[name] = origin;
    }
    if (!ports_file.empty()) orvanta::write_file_atomic(ports_file, ports.dump(2) + "\n");

    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    std::cout << "stopping on signal " << signal_number << std::endl;
    vendor_service.stop();
  } catch (const std::exception& e) {
    std::cerr << "orvanta-sandbox: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
