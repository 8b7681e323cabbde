// One bet-type handler pass over a 20-runner race priced by 10 bookmakers: the work a race's
// analysis thread does for each bookmaker market about ten times a second. The steady state is a
// pass where no price clears the value threshold; the "Value" variants have one bookmaker price
// that clears it, so the pass also stores a bet and queues its task (the bet is removed again,
// untimed, before the next pass). Each-way prices are analysed only after an exchange update;
// its passes are timed both ways.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "core/shared_state.h"
#include "exchange/analysis/default_handler.h"
#include "exchange/analysis/each_way_handler.h"
#include "util/clock.h"

namespace orvanta::exchange {
namespace {

constexpr char kRace[] = "14:30 Kempton";
constexpr int kRunners = 20;
constexpr int kBookmakers = 10;

std::string bookmaker_name(int i) { return "Bookmaker " + std::to_string(i); }

// Exchange lays of 4.0 + r / 2 on WIN and a quarter of that margin on PLACE_3; every bookmaker
// prices each runner a little under the lay, so no value unless `value_runner` is set, whose
// first bookmaker then offers well over the lay.
core::RaceRecord race_with_prices(LocalTime now, bool each_way, int value_runner) {
  core::RaceRecord race;
  race.event_type = "Racing";
  race.race_type = "GB";
  race.status = "active";
  for (const char* name : {"WIN", "PLACE_3"}) {
    auto& market = race.exchange[name];
    market.market_id = std::string("1.") + name;
    market.status = "OPEN";
    market.number_of_active_runners = kRunners;
  }
  const std::string bet_type = each_way ? "EACH_WAY" : "WIN";
  auto& sportsbook = race.sportsbook[bet_type];
  sportsbook.odds_received = true;
  sportsbook.required_exchange_markets =
      each_way ? std::vector<std::string>{"WIN", "PLACE_3"} : std::vector<std::string>{"WIN"};
  for (int r = 0; r < kRunners; ++r) {
    const std::string name = "Runner " + std::to_string(r);
    const double win_lay = 4.0 + r / 2.0;
    const double place_lay = (win_lay - 1) / 4 + 1;
    race.exchange["WIN"].runners[r] = core::ExchangeRunner{name, win_lay - 0.1, win_lay, now};
    race.exchange["PLACE_3"].runners[r] =
        core::ExchangeRunner{name, place_lay - 0.05, place_lay, now};
    auto& runner = sportsbook.runners[name];
    runner.selection_id = r;
    for (int b = 0; b < kBookmakers; ++b) {
      core::BookmakerOdds& odds = runner.bookmakers[bookmaker_name(b)];
      const double price = (r == value_runner && b == 0) ? win_lay * 1.5 : win_lay - 0.2;
      odds.last_updated = now;
      if (each_way) {
        odds.win_odds = price;
        odds.place_terms = 4;
        odds.places = 3;
        odds.place_odds = (price - 1) / 4 + 1;
      } else {
        odds.odds = price;
      }
    }
  }
  return race;
}

// Forgets when each-way prices were last analysed, so that the next pass analyses them all again
// as it does after an exchange update.
void forget_last_analysed(core::RaceRecord& race) {
  for (auto& [runner, bookmakers] : race.results["EACH_WAY"]) {
    for (auto& [bookmaker, result] : bookmakers) result.last_analysed.reset();
  }
}

enum class Pass {
  steady,     // no price clears the threshold
  value,      // one price clears it: a bet and its task
  unchanged,  // each-way only: the exchange has not moved since the last analysis
};

void run_pass(benchmark::State& bench, bool each_way, Pass pass) {
  auto clock = std::make_shared<FakeClock>();
  core::SharedState state{core::ServiceConfig{}, platform::Paths{}, clock};
  state.bookmakers.selected_bookmakers.with([](auto& selected) {
    for (int b = 0; b < kBookmakers; ++b) selected[bookmaker_name(b)] = {};
  });
  const Shuffle shuffle = random_shuffle();
  AnalysisContext context{state, 0.05, shuffle};
  core::RaceRecord race =
      race_with_prices(clock->local_now(), each_way, pass == Pass::value ? 7 : -1);
  core::Queue& tasks = state.queues.automation_task_queue;
  const BetTypeHandler handler =
      each_way ? BetTypeHandler(each_way_handler) : BetTypeHandler(default_handler);
  const std::string bet_type = each_way ? "EACH_WAY" : "WIN";
  handler(context, race, kRace, bet_type, tasks);  // the result entries exist from then on
  race.bets.clear();
  tasks.drain();

  for (auto _ : bench) {
    if (each_way && pass != Pass::unchanged) {
      bench.PauseTiming();
      forget_last_analysed(race);
      bench.ResumeTiming();
    }
    handler(context, race, kRace, bet_type, tasks);
    if (pass == Pass::value) {
      bench.PauseTiming();
      if (race.bets.size() != 1) bench.SkipWithError("the value price made no bet");
      race.bets.clear();
      tasks.drain();
      bench.ResumeTiming();
    } else if (!race.bets.empty()) {
      bench.SkipWithError("a bet without a value price");
    }
  }
  bench.SetItemsProcessed(bench.iterations() * kRunners * kBookmakers);
}

void BM_DefaultHandlerPass(benchmark::State& bench) { run_pass(bench, false, Pass::steady); }
void BM_DefaultHandlerPassWithValue(benchmark::State& bench) {
  run_pass(bench, false, Pass::value);
}
void BM_EachWayHandlerPass(benchmark::State& bench) { run_pass(bench, true, Pass::steady); }
void BM_EachWayHandlerPassWithValue(benchmark::State& bench) { run_pass(bench, true, Pass::value); }
void BM_EachWayHandlerPassExchangeUnchanged(benchmark::State& bench) {
  run_pass(bench, true, Pass::unchanged);
}

BENCHMARK(BM_DefaultHandlerPass);
BENCHMARK(BM_DefaultHandlerPassWithValue);
BENCHMARK(BM_EachWayHandlerPass);
BENCHMARK(BM_EachWayHandlerPassWithValue);
BENCHMARK(BM_EachWayHandlerPassExchangeUnchanged);

}  // namespace
}  // namespace orvanta::exchange

BENCHMARK_MAIN();
