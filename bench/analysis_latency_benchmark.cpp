// How long a value price takes from the streamed snapshot that reveals it to the "start_bet" task:
// a race's analysis thread (woken by the snapshot, the reading of the newest snapshot, the default
// handler over 20 runners and 10 bookmakers) runs on its own thread with the real clock, and each
// iteration routes one snapshot to the race as the streaming consumer does (onto the race's
// routing queue, then the race's signal), at a random moment of the thread's idle second, and
// waits for the task. Counters: mean_ms, p50_ms, p99_ms and max_ms over every iteration.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/shared_state.h"
#include "exchange/analysis/race_analysis.h"
#include "exchange/analysis/race_bet_type_handlers.h"
#include "util/clock.h"

namespace orvanta::exchange {
namespace {

using namespace std::chrono_literals;

constexpr char kRace[] = "14:30 Kempton";
constexpr char kMarket[] = "1.1";
constexpr int kRunners = 20;
constexpr int kBookmakers = 10;

std::string bookmaker_name(int i) { return "Bookmaker " + std::to_string(i); }

core::RaceRecord race_with_prices(LocalTime now) {
  core::RaceRecord race;
  race.event_type = "Racing";
  race.race_type = "GB";
  race.status = "active";
  auto& exchange = race.exchange["WIN"];
  exchange.market_id = kMarket;
  auto& sportsbook = race.sportsbook["WIN"];
  sportsbook.odds_received = true;
  sportsbook.required_exchange_markets = {"WIN"};
  for (int r = 0; r < kRunners; ++r) {
    const std::string name = "Runner " + std::to_string(r);
    exchange.runners[100 + r].runner_name = name;
    auto& runner = sportsbook.runners[name];
    runner.selection_id = 100 + r;
    for (int b = 0; b < kBookmakers; ++b) {
      runner.bookmakers[bookmaker_name(b)] = core::BookmakerOdds{6.0, {}, {}, {}, {}, now};
    }
  }
  return race;
}

// Every runner at the same lay price: 9.0 shows no value against 6.0, 5.4 shows 6.54 percent.
MarketSnapshot snapshot(double lay) {
  MarketSnapshot s;
  s.market_id = kMarket;
  s.status = "OPEN";
  s.inplay = false;
  for (int r = 0; r < kRunners; ++r) {
    RunnerSnapshot runner;
    runner.selection_id = 100 + r;
    runner.available_to_back.push_back({lay - 0.1, 50});
    runner.available_to_lay.push_back({lay, 50});
    s.runners.push_back(runner);
  }
  return s;
}

double quantile_ms(std::vector<double> seconds, double q) {
  if (seconds.empty()) return 0;
  std::sort(seconds.begin(), seconds.end());
  return seconds[static_cast<size_t>(q * static_cast<double>(seconds.size() - 1) + 0.5)] * 1000;
}

void BM_SnapshotToStartBet(benchmark::State& st) {
  core::SharedState state(core::ServiceConfig{}, platform::Paths{}, default_clock_ptr());
  state.current_races.with(
      [&](auto& races) { races[kRace] = race_with_prices(state.clock().local_now()); });
  state.bookmakers.selected_bookmakers.set({{bookmaker_name(3), core::SelectedBookmaker{}}});
  CurrentStreams streams;
  StreamTaskQueue tasks;
  const RaceAnalysisDeps deps{
      state, streams, tasks, race_bet_type_handlers(), [] { return 0.05; }, random_shuffle()};
  auto routing = std::make_shared<RoutingQueue>();
  auto race_signal = state.race_signals.signal(kRace);
  streams.insert(kMarket, RoutingEntry{routing, state.clock().local_now(), race_signal});
  const auto route = [&](MarketSnapshot s) {
    routing->put({state.clock().local_now(), std::move(s)});
    race_signal->raise();
  };
  RaceAnalysis analysis(
      kRace, [] { return false; }, deps);
  analysis.start();

  const auto best_lay_is = [&](double lay) {
    return state.current_races.with([&](auto& races) {
      return races.at(kRace).exchange.at("WIN").runners.at(100).best_lay == lay;
    });
  };
  std::mt19937 random(7);
  std::uniform_int_distribution<int> phase(0, 999);
  std::vector<double> seconds;
  for (auto _ : st) {
    // No value on the exchange, and no bet yet.
    route(snapshot(9.0));
    while (!best_lay_is(9.0)) std::this_thread::sleep_for(1ms);
    state.current_races.with([&](auto& races) { races.at(kRace).bets.clear(); });
    state.queues.automation_task_queue.drain();
    // Snapshots arrive at any moment of the thread's idle second.
    std::this_thread::sleep_for(std::chrono::microseconds(phase(random) * 10));

    const auto sent = std::chrono::steady_clock::now();
    route(snapshot(5.4));
    if (!state.queues.automation_task_queue.get(2s)) {
      st.SkipWithError("no start_bet task");
      break;
    }
    seconds.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count());
    st.SetIterationTime(seconds.back());
  }
  st.counters["mean_ms"] = seconds.empty() ? 0
                                           : std::accumulate(seconds.begin(), seconds.end(), 0.0) *
                                                 1000 / static_cast<double>(seconds.size());
  st.counters["p50_ms"] = quantile_ms(seconds, 0.50);
  st.counters["p99_ms"] = quantile_ms(seconds, 0.99);
  st.counters["max_ms"] = quantile_ms(seconds, 1.0);
}
BENCHMARK(BM_SnapshotToStartBet)->UseManualTime()->Iterations(1000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvanta::exchange

BENCHMARK_MAIN();
