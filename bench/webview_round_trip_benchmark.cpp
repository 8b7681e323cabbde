// How long a page method call takes from the page's side: a page of the program calls
// `orvanta.api.ping()` and awaits the answer, which goes page → binding → DevTools pipe → the
// program's call thread → Runtime.callFunctionOn → the page's promise. The page times each round
// trip with performance.now() in batches of kBatch calls, one after another; the benchmark reports
// the batch time per call and the p50 and p99 over every call (counters, in milliseconds). Needs
// Chromium (/usr/lib/chromium/chromium or ORVANTA_CHROME); runs headless.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gui/webview/chromium_page_window.h"

namespace orvanta::gui {
namespace {

namespace fs = std::filesystem;

constexpr int kBatch = 200;

constexpr const char* kPageScript = R"js(
window.roundTrips = async function (n) {
  const times = [];
  for (let i = 0; i < n; i++) {
    const start = performance.now();
    await orvanta.api.ping(i);
    times.push(performance.now() - start);
  }
  return times;
};
)js";

void write_text(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

void BM_PageMethodRoundTrip(benchmark::State& state) {
  const char* configured = std::getenv("ORVANTA_CHROME");
  fs::path browser = configured && *configured ? configured : "/usr/lib/chromium/chromium";
  if (::access(browser.c_str(), X_OK) != 0) {
    state.SkipWithError("Chromium is not installed");
    return;
  }
  std::string dir_name = (fs::temp_directory_path() / "orvanta-webview-bench-XXXXXX").string();
  if (::mkdtemp(dir_name.data()) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const fs::path dir = dir_name;
  fs::create_directories(dir / "pages/js");
  fs::copy_file(fs::path(ORVANTA_SOURCE_DIR) / "pages/js/bridge.js", dir / "pages/js/bridge.js");
  write_text(dir / "pages/bench/page.html",
             "<!doctype html><html><head><title>Bench</title>"
             "<script src=\"../js/bridge.js\"></script><script src=\"page.js\"></script>"
             "</head><body></body></html>");
  write_text(dir / "pages/bench/page.js", kPageScript);

  std::vector<double> all;
  {
    ChromiumSetup setup;
    setup.browser = browser;
    setup.pages_dir = dir / "pages";
    setup.profile_dir = dir / "profile";
    setup.headless = true;
    ChromiumPageWindow window(setup, WindowOptions{"Bench", 800, 600, "bench/page.html"},
                              std::make_shared<RealClock>());
    window.expose("ping", [](const Json& args) { return args; });
    // The page's script must have run before it is called: wait for the page to load.
    std::mutex mutex;
    std::condition_variable changed;
    bool loaded = false;
    window.on_page_loaded([&](const std::string&) {
      std::lock_guard lock(mutex);
      loaded = true;
      changed.notify_all();
    });
    window.show();
    {
      std::unique_lock lock(mutex);
      if (!changed.wait_for(lock, std::chrono::seconds(30), [&] { return loaded; })) {
        state.SkipWithError("the page did not load");
        return;
      }
    }
    window.call("roundTrips", {kBatch});  // warm-up
    for (auto _ : state) {
      Json times = window.call("roundTrips", {kBatch});
      double total = 0;
      for (const auto& t : times) {
        all.push_back(t.get<double>());
        total += t.get<double>();
      }
      state.SetIterationTime(total / 1000.0 / kBatch);
    }
    window.close();
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (all.empty()) return;
  std::sort(all.begin(), all.end());
  auto at = [&](double q) { return all[std::min(all.size() - 1, size_t(q * all.size()))]; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  state.counters["max_ms"] = all.back();
  state.counters["calls"] = static_cast<double>(all.size());
}
BENCHMARK(BM_PageMethodRoundTrip)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvanta::gui

BENCHMARK_MAIN();
