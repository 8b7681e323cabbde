// orvanta-sandbox: local stand-ins for the outside services, for the demo and the tests.
//
// Starts each service on 127.0.0.1: the vendor web service, the exchange (betting and account
// JSON-RPC), its identity service and its stream, and the bookmaker site, all playing one seeded
// racing day that begins when the sandbox starts. Prints one line per service ("<name> service
// listening on <address>") and, with --ports-file, writes {"vendor": origin, "exchange": origin,
// "identity": origin, "stream": "127.0.0.1:port", "bookmaker": origin, "app_key": key} to that
// file atomically once every service listens.
// With --record FILE, every market change of the day is also written to FILE in the exchange's
// historical stream format. The vendor's accounts service serves the exchange account's vendor
// client id with the day's races linked to the bookmaker site (its brands' race pages, a login, a
// bet slip and an admin view of the bets at /bookmaker/admin); --account-not-agreed and
// --account-details-needed start that account at the terms or details step of the login. With
// --auto-login the identity service's login form, filled in with the demo account, submits itself
// (unattended runs). --flight-recordings failed|all makes the account data's flight-recording
// policy record (and upload) failed or all automation tasks; the default, off, records none.
// --log-sync-seconds sets the delay the diagnostics log service asks between log syncs.
// --session-ttl SECONDS makes an exchange session that is not kept alive within that time expire
// (default: sessions never expire). The exchange's admin routes inject faults: lost or late
// placeOrders answers, slow listCurrentOrders, sessions expired at once, and the exchange going
// away for a while (exchange_service.h).
// Runs until SIGINT or SIGTERM, then stops the services and exits 0.
#include <pthread.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bookmaker_site.h"
#include "core/version.h"
#include "exchange_outage.h"
#include "exchange_scenario.h"
#include "exchange_service.h"
#include "identity_service.h"
#include "sessions.h"
#include "stream_recorder.h"
#include "stream_server.h"
#include "util/clock.h"
#include "util/files.h"
#include "vendor_service.h"

namespace {

using namespace orvanta::sandbox;

// The application key the sandbox exchange accepts unless --app-key says otherwise.
constexpr const char* kSandboxAppKey = "SandboxAppKey001";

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
                 "write the services' addresses here (JSON) once listening");

  ScenarioOptions day;
  int start_offset = static_cast<int>(day.start_offset.count());
  int race_spacing = static_cast<int>(day.race_spacing.count());
  std::string app_key = kSandboxAppKey;
  std::string record_file;
  ExchangeServiceOptions exchange;
  IdentityServiceOptions identity;
  StreamServerOptions stream;
  app.add_option("--seed", day.seed, "seed of the racing day");
  app.add_option("--start-offset", start_offset, "seconds from start to the first race")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--race-spacing", race_spacing, "seconds between races")
      ->check(CLI::PositiveNumber);
  app.add_option("--speed", day.speed, "how many times faster than real time the day runs")
      ->check(CLI::PositiveNumber);
  app.add_option("--horse-races", day.horse_races, "number of horse races")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--greyhound-races", day.greyhound_races, "number of greyhound races")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--balance", day.balance, "the exchange account's starting balance")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--app-key", app_key, "exchange application key the sandbox accepts");
  app.add_option("--record", record_file, "write the day's stream to FILE (historical format)");
  app.add_option("--exchange-port", exchange.port, "exchange JSON-RPC port (0: any free port)")
      ->check(CLI::Range(0, 65535));
  app.add_option("--identity-port", identity.port, "identity service port (0: any free port)")
      ->check(CLI::Range(0, 65535));
  app.add_option("--stream-port", stream.port, "exchange stream port (0: any free port)")
      ->check(CLI::Range(0, 65535));
  bool account_not_agreed = false;
  app.add_flag("--account-not-agreed", account_not_agreed,
               "the account has not agreed to the terms and privacy notice yet");
  app.add_flag("--account-details-needed", vendor.accounts.details_needed,
               "the account has not given its details yet");
  app.add_flag("--auto-login", identity.auto_login,
               "the identity login form submits the demo account by itself");
  BookmakerSiteOptions bookmaker;
  app.add_option("--bookmaker-port", bookmaker.port, "bookmaker site port (0: any free port)")
      ->check(CLI::Range(0, 65535));
  app.add_flag("--bookmaker-scripted-input", bookmaker.allow_scripted_input,
               "the bookmaker's bet slip also takes clicks made by page scripts");
  std::string flight_recordings = "off";
  app.add_option("--flight-recordings", flight_recordings,
                 "flight recordings the account data allows: off, failed (failed tasks, uploaded) "
                 "or all (every task)")
      ->check(CLI::IsMember({"off", "failed", "all"}));
  double session_ttl = 0;
  app.add_option("--session-ttl", session_ttl,
                 "seconds an exchange session lives without a keepAlive (default: for ever)")
      ->check(CLI::PositiveNumber);
  app.add_option("--log-sync-seconds", vendor.diagnostics.log_sync_seconds,
                 "seconds between log syncs that the diagnostics service asks for")
      ->check(CLI::PositiveNumber);
  CLI11_PARSE(app, argc, argv);
  vendor.diagnostics.flight_recordings = *flight_recording_policy(flight_recordings);

  day.start_offset = std::chrono::seconds(start_offset);
  day.race_spacing = std::chrono::seconds(race_spacing);
  if (!update_package.empty()) vendor.update_package = update_package;
  if (!update_signing_key.empty()) vendor.update_signing_key = update_signing_key;
  vendor.tracker.clients = {day.vendor_client_id};
  vendor.accounts.clients = {day.vendor_client_id};
  vendor.accounts.terms_agreed = !account_not_agreed;

  sigset_t stop_signals = block_stop_signals();

  try {
    std::shared_ptr<orvanta::Clock> clock = orvanta::default_clock_ptr();
    ExchangeScenario scenario(day, clock);
    vendor.accounts.races = [&scenario, clock] { return scenario_races(scenario, *clock); };
    BookmakerSite bookmaker_site(
        bookmaker, [&scenario] { return scenario.markets(); }, clock);
    bookmaker_site.start();
    vendor.accounts.bookmaker_origin = bookmaker_site.origin();
    VendorService vendor_service(vendor);
    vendor_service.start();

    std::optional<std::chrono::milliseconds> ttl;
    if (session_ttl > 0) {
      ttl = std::chrono::milliseconds(static_cast<int64_t>(session_ttl * 1000));
    }
    Sessions sessions(app_key, ttl, clock.get());
    ExchangeService exchange_service(scenario, sessions, exchange);
    IdentityService identity_service(sessions, identity);
    MarketSource markets = [&scenario](const std::vector<std::string>& ids) {
      return ids.empty() ? scenario.markets() : scenario.markets(ids);
    };
    StreamServer stream_server(stream, sessions, markets, *clock);
    // Declared after the services it stops, so it ends first.
    ExchangeOutage outage(exchange_service, stream_server, sessions);
    exchange_service.on_go_away([&outage](std::chrono::milliseconds away, bool forget) {
      return outage.go_away(away, forget);
    });
    exchange_service.start();
    identity_service.start();
    stream_server.start();
    std::optional<StreamRecorder> recorder;
    if (!record_file.empty()) {
      StreamRecorderOptions recording;
      recording.path = record_file;
      // One look per second of the day, however fast the day runs.
      recording.interval =
          std::max(std::chrono::milliseconds(5),
                   std::chrono::milliseconds(static_cast<int64_t>(1000 / day.speed)));
      recorder.emplace(recording, markets, *clock);
      recorder->start();
    }

    const std::string stream_address = "127.0.0.1:" + std::to_string(stream_server.port());
    std::vector<std::pair<std::string, std::string>> listening = {
        {"vendor", vendor_service.origin()},     {"exchange", exchange_service.origin()},
        {"identity", identity_service.origin()}, {"stream", stream_address},
        {"bookmaker", bookmaker_site.origin()},
    };
    nlohmann::json ports = nlohmann::json::object();
    for (const auto& [name, origin] : listening) {
      std::cout << name << " service listening on " << origin << std::endl;
      ports[name] = origin;
    }
    ports["app_key"] = app_key;
    if (!ports_file.empty()) orvanta::write_file_atomic(ports_file, ports.dump(2) + "\n");

    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    std::cout << "stopping on signal " << signal_number << std::endl;
    if (recorder) recorder->stop();
    outage.end();
    stream_server.stop();
    identity_service.stop();
    exchange_service.stop();
    vendor_service.stop();
    bookmaker_site.stop();
  } catch (const std::exception& e) {
    std::cerr << "orvanta-sandbox: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
