// What the day archive costs the hot paths: the odds intake storing one bookmaker's prices for a
// 20-runner race (the odds road), the stream's hand-over of one market change line, and a
// bet-type handler pass of a 20-runner race priced by 10 bookmakers (the analysis pass) while the
// archive's writer compresses a busy day beside it. Each is timed with the archive off (arg 0)
// and on (arg 1); the archive writes under a temporary folder.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "bridge/odds_intake.h"
#include "core/shared_state.h"
#include "exchange/analysis/default_handler.h"
#include "util/clock.h"

namespace orvanta {
namespace {

constexpr char kRace[] = "14:30 Kempton";
constexpr int kRunners = 20;
constexpr int kBookmakers = 10;

// A typical market change line: a WIN market's best offers for every runner.
std::string stream_line() {
  std::string line =
      R"({"op":"mcm","id":2,"clk":"AAAA","pt":1767355200000,"mc":[{"id":"1.234","rc":[)";
  for (int r = 0; r < kRunners; ++r) {
    if (r) line += ',';
    line +=
        R"({"id":)" + std::to_string(1000 + r) +
        R"(,"batb":[[0,4.1,12.5],[1,4.0,30.2],[2,3.95,80]],"batl":[[0,4.2,10],[1,4.3,22.1],[2,4.4,5]]})";
  }
  return line + "]}]}";
}

struct ArchiveFixture {
  explicit ArchiveFixture(bool on)
      : folder(std::filesystem::temp_directory_path() /
               ("orvanta-archive-bench-" + std::to_string(::getpid()))),
        clock(std::make_shared<RealClock>()),
        state(core::ServiceConfig{}, platform::Paths{}, clock) {
    if (on) state.day_archive.start(folder, core::DayArchiveSettings{}, clock);
    core::RaceRecord race;
    race.event_type = "Racing";
    race.race_type = "GB";
    race.status = "active";
    race.start_time = clock->utc_now() + std::chrono::hours(1);
    auto& win = race.exchange["WIN"];
    win.market_id = "1.234";
    win.status = "OPEN";
    auto& sportsbook = race.sportsbook["WIN"];
    sportsbook.required_exchange_markets = {"WIN"};
    for (int r = 0; r < kRunners; ++r) {
      const std::string name = "Runner " + std::to_string(r);
      const double lay = 4.0 + r / 2.0;
      win.runners[r] = core::ExchangeRunner{name, lay - 0.1, lay, clock->local_now()};
      sportsbook.runners[name].selection_id = r;
      for (int b = 0; b < kBookmakers; ++b) {
        core::BookmakerOdds& odds =
            sportsbook.runners[name].bookmakers["Bookmaker " + std::to_string(b)];
        odds.odds = lay - 0.2;
        odds.last_updated = clock->local_now();
      }
    }
    sportsbook.odds_received = true;
    state.current_races.with([&](auto& races) { races[kRace] = race; });
    state.bookmakers.selected_bookmakers.with([](auto& selected) {
      for (int b = 0; b < kBookmakers; ++b) selected["Bookmaker " + std::to_string(b)] = {};
    });
  }
  ~ArchiveFixture() {
    state.day_archive.stop();
    std::filesystem::remove_all(folder);
  }

  std::filesystem::path folder;
  std::shared_ptr<Clock> clock;
  core::SharedState state;
};

nlohmann::json odds_message(int bookmaker) {
  nlohmann::json runners = nlohmann::json::array();
  for (int r = 0; r < kRunners; ++r)
    runners.push_back({"Runner " + std::to_string(r), 3.5 + r / 2.0});
  return {{"method", "bookmaker_odds"},
          {"bookmaker", "Bookmaker " + std::to_string(bookmaker)},
          {"race_name", kRace},
          {"odds", {{"WIN", runners}}}};
}

void BM_OddsIntake(benchmark::State& bench) {
  ArchiveFixture fixture(bench.range(0) != 0);
  const nlohmann::json message = odds_message(3);
  for (auto _ : bench) benchmark::DoNotOptimize(bridge::bookmaker_odds(fixture.state, message));
  bench.counters["dropped"] = static_cast<double>(fixture.state.day_archive.dropped());
}

void BM_StreamLineHandOver(benchmark::State& bench) {
  ArchiveFixture fixture(bench.range(0) != 0);
  const std::string line = stream_line();
  for (auto _ : bench) fixture.state.day_archive.record_stream_line(line);
  bench.SetBytesProcessed(bench.iterations() * static_cast<int64_t>(line.size()));
  bench.counters["dropped"] = static_cast<double>(fixture.state.day_archive.dropped());
}

// The handler pass while another thread feeds the archive 200 stream lines and 100 price lists a
// second (a busy day), so that the writer compresses beside the pass.
void BM_AnalysisPassBesideTheArchive(benchmark::State& bench) {
  ArchiveFixture fixture(bench.range(0) != 0);
  std::atomic<bool> done{false};
  std::thread feeder([&] {
    const std::string line = stream_line();
    const nlohmann::json message = odds_message(1);
    while (!done) {
      for (int i = 0; i < 20; ++i) fixture.state.day_archive.record_stream_line(line);
      for (int i = 0; i < 10; ++i) fixture.state.day_archive.record("odds", message);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  const exchange::Shuffle in_order = [](std::vector<std::string>&) {};
  exchange::AnalysisContext context{fixture.state, 0.05, in_order};
  core::Queue& tasks = fixture.state.queues.automation_task_queue;
  fixture.state.current_races.with([&](auto& races) {
    core::RaceRecord& race = races.at(kRace);
    for (auto _ : bench) exchange::default_handler(context, race, kRace, "WIN", tasks);
    if (!race.bets.empty()) bench.SkipWithError("a bet without a value price");
  });
  done = true;
  feeder.join();
}

BENCHMARK(BM_OddsIntake)->Arg(0)->Arg(1);
BENCHMARK(BM_StreamLineHandOver)->Arg(0)->Arg(1);
BENCHMARK(BM_AnalysisPassBesideTheArchive)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
}  // namespace orvanta

BENCHMARK_MAIN();
