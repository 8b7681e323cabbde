#include "program/program_parts.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "bridge/bridge.h"
#include "core/account_refresh.h"
#include "core/logging.h"
#include "diagnostics/diagnostics_parts.h"
#include "exchange/analysis/bet_type_handler.h"
#include "exchange/analysis/race_analysis.h"
#include "exchange/analysis/race_bet_type_handlers.h"
#include "exchange/catalogue/race_catalogue.h"
#include "exchange/catalogue/race_manager.h"
#include "exchange/laying/lay_exchange.h"
#include "exchange/laying/laying.h"
#include "exchange/streaming/current_streams.h"
#include "exchange/streaming/market_streaming.h"
#include "exchange/streaming/stream_link.h"
#include "exchange/streaming/stream_task.h"
#include "exchange/trading.h"
#include "tracker/results_exchange.h"
#include "tracker/tracker.h"

namespace orvanta::program {
namespace {

auto log() { return core::logger("main"); }

bridge::BridgeSeams bridge_seams(int messaging_port, core::SharedState& state,
                                 diagnostics::DiagnosticsParts& diagnostics) {
  bridge::BridgeSeams seams;
  seams.loopback.port = messaging_port;
  diagnostics::FlightRecordings& recordings = diagnostics.recordings();
  seams.loopback.recording_permission = [&recordings] {
    bridge::RecordingPermission permission;
    permission.snapshot = recordings.snapshot(/*authenticated=*/true);
    permission.legacy_policy = recordings.legacy_policy(permission.snapshot);
    return permission;
  };
  seams.handlers["flight_recording"] = [&recordings](const nlohmann::json& message, core::Queues&,
                                                     const bridge::UploadedFiles& files) {
    auto recording = files.find("recording");
    return recordings.flight_recording(
        message, recording == files.end() ? nullptr : &recording->second.content);
  };
  seams.raise_recording_generation = [&state] { state.recording_permission.raise_generation(); };
  diagnostics::DiagnosticUploads& uploads = diagnostics.uploads();
  seams.status.diagnostic_upload_allowed = [&uploads] {
    return uploads.diagnostic_upload_allowed();
  };
  seams.status.post_diagnostic = [&uploads](const bridge::DiagnosticPost& post) {
    try {
      auto response = uploads.post_diagnostic(
          post.url, post.fields,
          {{post.file_field, post.file.filename, post.file.content_type, post.file.content}},
          post.time_limit);
      return bridge::DiagnosticReply{response.status, response.body};
    } catch (const diagnostics::Cancelled&) {
      throw bridge::UploadCancelled();
    }
  };
  return seams;
}

}  // namespace

struct OrvantaProgram::Impl {
  Impl(const core::StartupContext& context, ProgramOptions opts)
      : state(context.state),
        settings(context.settings),
        vendor(context.vendor),
        dialogs(context.dialogs),
        options(std::move(opts)),
        trading(state.config),
        account(state, settings, vendor),
        refresher(state, account),
        diagnostics(state, settings, vendor),
        bridge(state, bridge_seams(options.messaging_port, state, diagnostics)),
        results_exchange(trading),
        tracker(state, results_exchange, vendor, dialogs,
                [this] { settings.write_betting_bookmakers(); }),
        catalogue(state, dialogs, exchange::exchange_catalogue_seams(trading, state)),
        analysis{state,
                 current_streams,
                 stream_tasks,
                 exchange::race_bet_type_handlers(),
                 [this] { return settings.commission(); },
                 exchange::random_shuffle()},
        race_manager(state, catalogue, exchange::race_analysis_factory(analysis)),
        lay_exchange(trading),
        laying(state, lay_exchange, [this] { return settings.commission(); }) {
    // Start-up: the recording clean-up and the consent worker run from here on.
    diagnostics.start();
  }

  // The GUI's Start, pressed once when `autostart` asks for it.
  void main_page_up(std::function<void()> press_start) {
    if (!options.autostart || autostarted.exchange(true)) return;
    std::lock_guard lock(autostart_mutex);
    autostart_thread = std::thread([press_start = std::move(press_start)] {
      log()->info("autostart: pressing Start");
      press_start();
    });
  }

  // The GUI queue's consumer while the program has no window: logs each request; the first
  // "start_main" counts as the main page being up.
  void windowless_gui_thread(core::App& app, const core::StopPredicate& stop) {
    while (!stop()) {
      auto item = state.queues.gui_queue.get(std::chrono::milliseconds(100));
      if (!item) continue;
      const std::string method = item->value("method", "");
      log()->debug("GUI request without a window: {}", method);
      if (method == "start_main") main_page_up([&app] { app.app_start(); });
    }
  }

  core::SharedState& state;
  core::Settings& settings;
  core::VendorClient& vendor;
  platform::Dialogs& dialogs;
  ProgramOptions options;

  exchange::Trading trading;
  gui::AccountData account;
  core::AccountRefresher refresher;
  diagnostics::DiagnosticsParts diagnostics;
  bridge::Bridge bridge;
  tracker::TradingResultsExchange results_exchange;
  tracker::Tracker tracker;
  exchange::RaceCatalogue catalogue;
  exchange::CurrentStreams current_streams;
  exchange::StreamTaskQueue stream_tasks;
  exchange::RaceAnalysisDeps analysis;
  exchange::RaceManager race_manager;
  exchange::TradingLayExchange lay_exchange;
  exchange::Laying laying;

  GuiParts gui;
  std::atomic<bool> autostarted{false};
  std::mutex autostart_mutex;
  std::thread autostart_thread;  // guarded by autostart_mutex
};

OrvantaProgram::OrvantaProgram(const core::StartupContext& context, ProgramOptions options)
    : impl_(std::make_unique<Impl>(context, std::move(options))) {}

OrvantaProgram::~OrvantaProgram() {
  std::lock_guard lock(impl_->autostart_mutex);
  if (impl_->autostart_thread.joinable()) impl_->autostart_thread.join();
}

void OrvantaProgram::with_loading_page(const std::function<void()>& work) {
  if (impl_->options.with_loading_page) {
    impl_->options.with_loading_page(work);
  } else {
    work();
  }
}

bool OrvantaProgram::interactive_login() {
  gui::LoginDeps deps{impl_->state, impl_->account, impl_->trading.api(),
                      impl_->options.open_in_browser};
  if (!deps.open_in_browser) deps.open_in_browser = [](const std::string&) {};
  deps.start_at_once = impl_->options.autostart;
  return gui::interactive_login(deps, impl_->options.make_window);
}

core::AppHooks OrvantaProgram::app_hooks() {
  Impl& p = *impl_;
  core::AppHooks hooks;
  hooks.race_count = [&p] {
    return p.state.current_races.with([](const auto& races) { return races.size(); });
  };
  hooks.build_race_catalogue = [this] { return build_race_catalogue(); };
  hooks.available_to_bet = [&p] {
    return p.trading.api().get_account_funds().availableToBetBalance;
  };
  hooks.stop_background_workers = [&p] { p.diagnostics.stop(); };
  return hooks;
}

void OrvantaProgram::register_workers(core::App& app) {
  Impl& p = *impl_;
  if (p.options.start_gui) {
    p.gui = p.options.start_gui(GuiContext{
        app, p.state, p.settings, p.account, p.trading, p.dialogs, p.options.make_window,
        [&p](std::function<void()> press_start) { p.main_page_up(std::move(press_start)); },
        [&p](bool enable) { return p.diagnostics.toggle().toggle(enable); }});
  }
  if (!p.gui.gui_thread) {
    p.gui.gui_thread = [&p, &app](const core::StopPredicate& stop) {
      p.windowless_gui_thread(app, stop);
    };
  }

  app.add_constant_worker(
      {"account_refresh", [&p](core::StopPredicate stop) { p.refresher.run(stop); }});
  app.add_constant_worker(p.bridge.messaging_worker());
  app.add_constant_worker(p.bridge.pipe_server_worker());
  app.add_constant_worker({"gui", [&p](core::StopPredicate stop) { p.gui.gui_thread(stop); }});
  app.add_constant_worker({"tracker", [&p](core::StopPredicate stop) { p.tracker.run(stop); }});
  app.add_constant_worker({"stream_handler", [&p](core::StopPredicate stop) {
                             exchange::MarketStreaming streaming(
                                 stop, p.stream_tasks, p.current_streams,
                                 exchange::trading_stream_links(p.trading), p.state.clock());
                             streaming.run();
                           }});
  app.add_constant_worker({"diagnostics", [&p](core::StopPredicate stop) {
                             p.diagnostics.run_uploader(
                                 stop, [&p] { p.account.load_account_data(false); });
                           }});

  app.add_automation_worker({"race_manager", [&p](core::StopPredicate stop) {
                               p.race_manager.race_manager_thread(stop);
                             }});
  app.add_automation_worker(
      {"lay_request", [&p](core::StopPredicate stop) { p.laying.run(stop); }});
}

size_t OrvantaProgram::build_race_catalogue() {
  impl_->catalogue.setup_current_races();
  return impl_->state.current_races.with([](const auto& races) { return races.size(); });
}

void OrvantaProgram::run_gui(core::App& app) {
  if (impl_->gui.run_window) {
    impl_->gui.run_window();
    return;
  }
  log()->info("No GUI window in this build: running until closed");
  while (!app.stop_all_requested()) impl_->state.clock().sleep(std::chrono::milliseconds(200));
}

void OrvantaProgram::shutdown() { impl_->bridge.stop(); }

gui::AccountData& OrvantaProgram::account() { return impl_->account; }

exchange::Trading& OrvantaProgram::trading() { return impl_->trading; }

int OrvantaProgram::messaging_port() const {
  return impl_->bridge.messaging_serving() ? impl_->bridge.messaging_port() : 0;
}

}  // namespace orvanta::program
