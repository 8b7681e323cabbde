// Throughput of bet updates through gui_queue: the tracker's "gui_bet_update" requests are taken
// by a running GuiThread, turned into bet item statuses and handed to a page that answers at once.
// The target is 1,000 updates a second without a growing backlog; items_per_second shows the
// rate the GUI side sustains, and max_backlog the most requests ever waiting at the end of a
// batch.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/settings.h"
#include "core/shared_state.h"
#include "gui/gui_session.h"
#include "platform/dialogs.h"
#include "util/clock.h"

namespace orvanta::gui {
namespace {

// A page that answers every call at once and counts the bet item updates.
class CountingPage : public PageWindow {
 public:
  void expose(const std::string&, PageMethod) override {}
  void load(const std::string&) override {}
  Json call(const std::string& function, const Json&) override {
    if (function == "update_bet_item") {
      std::lock_guard lock(mutex_);
      ++updates_;
      changed_.notify_all();
    }
    return Json();
  }
  Json run_script(const std::string&) override { return Json(); }
  std::vector<Cookie> cookies() override { return {}; }
  void on_page_loaded(std::function<void(const std::string&)>) override {}
  void on_close_requested(std::function<bool()>) override {}
  void close() override {}
  void wait_closed() override {}

  void wait_for(long count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return updates_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  long updates_ = 0;
};

void BM_GuiQueueBetUpdates(benchmark::State& bench) {
  const int batch = static_cast<int>(bench.range(0));
  auto clock = std::make_shared<FakeClock>();
  platform::Paths paths;
  paths.home =
      std::filesystem::temp_directory_path() / ("orvanta-gui-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(paths.home);
  core::SharedState state(core::ServiceConfig{}, paths, clock);
  core::Settings settings(paths.settings_file(), state.bookmakers, *clock);
  settings.load_settings();
  platform::ScriptedDialogs dialogs;
  CountingPage* page = nullptr;
  GuiSession session(
      state, settings, dialogs,
      [&](const WindowOptions&) {
        auto window = std::make_unique<CountingPage>();
        page = window.get();
        return window;
      },
      GuiCallbacks{});
  session.loaded().page_ready.store(true);

  std::atomic<bool> stop{false};
  auto worker = session.gui_worker();
  std::thread gui([&] { worker.run([&] { return stop.load(); }); });

  const nlohmann::json row = {
      {"bet_identifier", "14:30 Kempton,O'Brien's Star,Betfred,2025-03-01T14:00:00"},
      {"bet_type", "EACH_WAY"},
      {"bookmaker_status", "bet_submitted"},
      {"exchange_lay", R"({"win": {"lay_status": "queued"}, "place": {"lay_status": "queued"}})"}};
  long sent = 0;
  size_t max_backlog = 0;
  for (auto _ : bench) {
    for (int i = 0; i < batch; ++i) {
      state.queues.gui_queue.put({{"method", "gui_bet_update"}, {"entry", row}});
    }
    sent += batch;
    page->wait_for(sent);
    max_backlog = std::max(max_backlog, state.queues.gui_queue.size());
  }
  stop = true;
  gui.join();
  bench.SetItemsProcessed(sent);
  bench.counters["max_backlog"] = static_cast<double>(max_backlog);
  std::error_code ignored;
  std::filesystem::remove_all(paths.home, ignored);
}
BENCHMARK(BM_GuiQueueBetUpdates)->Arg(1)->Arg(100)->Arg(1000)->UseRealTime();

}  // namespace
}  // namespace orvanta::gui

BENCHMARK_MAIN();
