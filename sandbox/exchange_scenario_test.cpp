/*
 * Drives a whole simulated betting day through a fake clock and checks what the exchange shows and
 * what it does with the account's money. Each test builds its own day, moves the clock to an
 * instant and reads markets, orders or funds there. Markets depend on seed and elapsed time alone,
 * so a test can jump to the end to learn a race's result, jump back and bet on it knowingly. Later
 * tests rely on this: they look up the withdrawn runner or the dead heat first, then place orders
 * before the off. Several expectations hold only for the default seed.
 */
#include "exchange_scenario.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "price_ladder.h"

namespace orvanta::sandbox {
namespace {

using namespace std::chrono_literals;

// A day on a fake clock. Seed 1 is pinned: it has a dead heat, withdrawn runners and both kinds
// of place-market names.
struct Day {
  // The scenario is built from `clock`, so `clock` must stay declared above `scenario`: members
  // are initialised in declaration order, and the other way round the scenario would receive an
  // empty pointer.
  explicit Day(ScenarioOptions options = {}) : scenario(options, clock) {}
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  ExchangeScenario scenario;

  // Takes an absolute time and may go backwards; markets read afterwards look as they did at that
  // time.
  void at(UtcTime t) { clock->set_utc(t); }
  // The identifier must belong to this day. An unknown one yields an empty optional, and
  // dereferencing that is undefined behaviour.
  SimMarket market(const std::string& id) { return *scenario.market(id); }
  // The markets as they stand when the whole day is over.
  std::vector<SimMarket> final_markets() {
    // Keeps the caller's time and puts it back before returning, so a test can learn the results
    // and still bet before the off. 24 hours is ample for the default day, whose last race starts
    // 5 + 19 * 3 = 62 minutes in.
    const UtcTime now = clock->utc_now();
    clock->advance(24h);
    auto out = scenario.markets();
    clock->set_utc(now);
    return out;
  }
};

// Flattens the visible state into text so that two days compare with one string comparison. An
// absent projected or reconciled starting price is written as 0.
std::string fingerprint(const std::vector<SimMarket>& markets) {
  std::ostringstream out;
  for (const SimMarket& m : markets) {
    out << m.market_id << m.market_name << m.event_id << m.event_name << m.venue << m.status
        << m.version << m.total_matched << m.number_of_active_runners
        << m.start.time_since_epoch().count() << "\n";
    for (const SimRunner& r : m.runners) {
      out << r.selection_id << r.name << r.status << r.total_matched << r.sp_near.value_or(0)
          << r.bsp.value_or(0);
      for (const auto& level : r.back) out << "b" << level.price << "/" << level.size;
      for (const auto& level : r.lay) out << "l" << level.price << "/" << level.size;
      out << "\n";
    }
  }
  return out.str();
}

// Counts exact matches of the status text. Two "WINNER" runners in a WIN market are how the tests
// recognise a dead heat.
int count_status(const SimMarket& m, const std::string& status) {
  int n = 0;
  for (const SimRunner& r : m.runners) n += r.status == status ? 1 : 0;
  return n;
}

TEST(ExchangeScenario, SameSeedGivesTheSameDayAndAnotherSeedAnother) {
  Day a, b, c(ScenarioOptions{.seed = 2});
  // The steps fall around the first off at 5 minutes: day start, one minute before, one minute
  // after, then mid-day, and finally long after the last start at 62 minutes.
  for (std::chrono::minutes step : {0min, 4min, 6min, 40min, 180min}) {
    for (Day* day : {&a, &b, &c}) day->at(a.scenario.start_time() + step);
    EXPECT_EQ(fingerprint(a.scenario.markets()), fingerprint(b.scenario.markets())) << step.count();
    EXPECT_NE(fingerprint(a.scenario.markets()), fingerprint(c.scenario.markets()));
  }
}

TEST(ExchangeScenario, DayLayout) {
  Day day;
  const auto markets = day.scenario.markets();
  ASSERT_EQ(markets.size(), 40u);  // 10 horse and 10 greyhound races, two markets each
  std::set<int64_t> selections;
  std::map<std::string, std::string> venue_of_event;
  bool multi_word_venue = false;
  // Markets come in pairs, so i / 2 is the race number. For i = 6 that is race 3: odd, hence
  // greyhounds, starting 5 + 3 * 3 = 14 minutes into the day.
  for (size_t i = 0; i < markets.size(); i += 2) {
    const SimMarket& win = markets[i];
    const SimMarket& place = markets[i + 1];
    const bool greyhound = (i / 2) % 2 == 1;  // types alternate, horses first
    SCOPED_TRACE(win.market_id);
    EXPECT_EQ(win.market_type, "WIN");
    EXPECT_EQ(place.market_type, "PLACE");
    EXPECT_EQ(win.event_type_id, greyhound ? "4339" : "7");
    EXPECT_EQ(win.start, day.scenario.start_time() + 5min + static_cast<int>(i / 2) * 3min);
    EXPECT_EQ(place.start, win.start);
    EXPECT_EQ(win.turn_in_play_enabled, !greyhound);
    if (greyhound) {
      EXPECT_EQ(win.runners.size(), 6u);
      EXPECT_EQ(win.country_code, "GB");
      EXPECT_EQ(place.market_name, "2 TBP");
    } else {
      EXPECT_GE(win.runners.size(), 5u);
      EXPECT_LE(win.runners.size(), 16u);
      EXPECT_THAT(win.country_code, ::testing::AnyOf("GB", "IE"));
    }
    // One event per meeting, named by the venue's first word and the day.
    auto [known, fresh] = venue_of_event.emplace(win.event_id, win.venue);
    // emplace keeps the venue stored first for an event, so a later race of the same event at a
    // different venue fails here.
    EXPECT_EQ(known->second, win.venue);
    // With a one-word venue find returns npos and substr keeps the whole name. The date is the day
    // on which the fake clock starts, so a different starting day changes this text.
    EXPECT_EQ(win.event_name, win.venue.substr(0, win.venue.find(' ')) + " 4th Oct");
    multi_word_venue = multi_word_venue || win.venue.find(' ') != std::string::npos;
    ASSERT_EQ(win.runners.size(), place.runners.size());
    for (size_t r = 0; r < win.runners.size(); ++r) {
      EXPECT_EQ(win.runners[r].selection_id, place.runners[r].selection_id);
      EXPECT_EQ(win.runners[r].name, place.runners[r].name);
      // Selection ids must be unique over the whole day, not just within a race. Only the WIN
      // market's are inserted, because its place market repeats the same ones.
      EXPECT_TRUE(selections.insert(win.runners[r].selection_id).second);
    }
  }
  // Without a venue of several words the first-word rule above would pass untested.
  EXPECT_TRUE(multi_word_venue);
  EXPECT_EQ(venue_of_event.size(), 5u);  // three horse and two greyhound meetings
}

TEST(ExchangeScenario, PlaceMarketsNameTheirPlacesOrLeaveThemToNumberOfWinners) {
  Day day;
  int named = 0, unnamed = 0;
  for (const SimMarket& m : day.scenario.markets()) {
    if (m.market_type != "PLACE") continue;
    const int field = static_cast<int>(m.runners.size());
    // The number of places follows the listed field: 7 runners give 2 places, 8 and 15 give 3, 16
    // gives 4; greyhounds have 2 whatever the field.
    const int expected = m.event_type_id == "4339" ? 2 : field <= 7 ? 2 : field <= 15 ? 3 : 4;
    EXPECT_EQ(m.number_of_winners, expected) << m.market_id;
    if (m.market_name == "To Be Placed") {
      ++unnamed;
    } else {
      ++named;
      EXPECT_EQ(m.market_name, std::to_string(expected) + " TBP");
    }
  }
  // Both naming styles must occur, otherwise one branch of the loop would never have been checked.
  EXPECT_GT(named, 0);
  EXPECT_GT(unnamed, 0);
}

// The status sequence of a market, second by second from now until it has closed.
std::vector<std::string> life_of(Day& day, const std::string& market_id, UtcTime until,
                                 std::vector<int64_t>* versions = nullptr) {
  // The walk begins at the day's start wherever the clock stands, and leaves the clock at the last
  // second visited. `versions`, when given, receives one entry per recorded state, taken at the
  // first second of that state.
  std::vector<std::string> states;
  int64_t last_version = 0;
  for (UtcTime t = day.scenario.start_time(); t <= until; t += 1s) {
    day.at(t);
    SimMarket m = day.market(market_id);
    std::string state = m.status + (m.in_play ? "/in play" : "");
    // Repeated states collapse into one entry. Sampling is once a second, so a state that lasts
    // less can slip through unseen.
    if (states.empty() || states.back() != state) {
      states.push_back(state);
      if (versions) versions->push_back(m.version);
    } else {
      // A withdrawal also bumps the version while the status stays the same, so this helper suits
      // only markets that lose no runner during the walk.
      EXPECT_EQ(m.version, last_version) << "a version change without a state change";
    }
    last_version = m.version;
  }
  return states;
}

TEST(ExchangeScenario, HorseRaceLivesThroughEveryStatus) {
  Day day;
  const SimMarket first = day.scenario.markets().front();  // R1 of a horse meeting
  ASSERT_EQ(first.event_type_id, "7");
  std::vector<int64_t> versions;
  // Ten minutes past the off is enough to reach the close: the run takes at most 4 minutes and
  // settling 1.
  EXPECT_THAT(life_of(day, first.market_id, first.start + 10min, &versions),
              ::testing::ElementsAre("OPEN", "SUSPENDED", "OPEN/in play", "SUSPENDED/in play",
                                     "CLOSED/in play"));
  // Sorted and free of duplicates together mean strictly increasing: 1, 2, 2 is sorted, but its
  // set has only two elements.
  EXPECT_TRUE(std::is_sorted(versions.begin(), versions.end()));
  EXPECT_EQ(std::set<int64_t>(versions.begin(), versions.end()).size(), versions.size());

  day.at(first.start - 1s);
  SimMarket m = day.market(first.market_id);
  EXPECT_FALSE(m.bsp_reconciled);
  EXPECT_FALSE(m.runners[0].bsp);
  EXPECT_TRUE(m.runners[0].sp_near && m.runners[0].sp_far);
  // Taken one second before the off and compared exactly with the reconciled price below, so the
  // projection must not move in that last second.
  const double projected = *m.runners[0].sp_near;
  day.at(first.start);
  m = day.market(first.market_id);
  EXPECT_EQ(m.status, "SUSPENDED");
  EXPECT_TRUE(m.bsp_reconciled);
  EXPECT_EQ(m.runners[0].bsp, projected);  // reconciled at the last projection
  EXPECT_TRUE(m.runners[0].back.empty());
  day.at(first.start + 20s);
  m = day.market(first.market_id);
  EXPECT_EQ(m.bet_delay, 1);
  EXPECT_FALSE(m.runners[0].back.empty());
  day.at(first.start + 10min);
  m = day.market(first.market_id);
  ASSERT_TRUE(m.settled_time);
  EXPECT_EQ(m.number_of_active_runners, 0);
  // At least one rather than exactly one, since a dead heat has two winners. The sum below then
  // proves that no runner is left in another status.
  EXPECT_GE(count_status(m, "WINNER"), 1);
  EXPECT_EQ(count_status(m, "WINNER") + count_status(m, "LOSER") + count_status(m, "REMOVED"),
            static_cast<int>(m.runners.size()));
  SimMarket place = day.market(day.scenario.markets()[1].market_id);
  EXPECT_EQ(count_status(place, "WINNER"), place.number_of_winners);
}

TEST(ExchangeScenario, GreyhoundRaceNeverGoesInPlay) {
  Day day;
  const SimMarket dogs = day.scenario.markets()[2];
  ASSERT_EQ(dogs.event_type_id, "4339");
  EXPECT_THAT(life_of(day, dogs.market_id, dogs.start + 10min),
              ::testing::ElementsAre("OPEN", "SUSPENDED", "CLOSED"));
}

TEST(ExchangeScenario, SpeedShortensEveryDuration) {
  Day day(ScenarioOptions{.speed = 10});
  const auto markets = day.scenario.markets();
  // Durations are divided by the speed: 5 minutes is 300 s, so 30 s here. The second race, at
  // index 2 because each race has two markets, starts at (300 + 180) / 10 = 48 s.
  EXPECT_EQ(markets[0].start, day.scenario.start_time() + 30s);
  EXPECT_EQ(markets[2].start, day.scenario.start_time() + 48s);
  day.at(markets[0].start + 2s);  // in play 20 scenario seconds after the off
  EXPECT_TRUE(day.market(markets[0].market_id).in_play);
  day.at(markets[0].start + 1min);  // run (at most 4 min) and settling (1 min), scaled
  EXPECT_EQ(day.market(markets[0].market_id).status, "CLOSED");
}

TEST(ExchangeScenario, PricesStayOnTheLadderBackBelowLayAndMatchedGrows) {
  Day day;
  std::map<std::string, double> matched;
  // In 40 minutes the races due at 5, 8 and so on up to 38 minutes go off, so the samples meet
  // markets before the off, in play and closed.
  for (auto t = day.scenario.start_time(); t < day.scenario.start_time() + 40min; t += 13s) {
    day.at(t);
    for (const SimMarket& m : day.scenario.markets()) {
      // A market not seen before reads as 0 from the map, so its first sample passes with any
      // amount that is not negative.
      ASSERT_GE(m.total_matched, matched[m.market_id]) << m.market_id;
      matched[m.market_id] = m.total_matched;
      // Suspended markets offer no prices, and withdrawn runners are skipped below, so the demand
      // for three levels a side applies only where betting is possible.
      if (m.status != "OPEN") continue;
      for (const SimRunner& r : m.runners) {
        if (r.status != "ACTIVE") continue;
        ASSERT_EQ(r.back.size(), 3u);
        ASSERT_EQ(r.lay.size(), 3u);
        // Index 0 is the best price on either side. Backs fall and lays rise from there, so this
        // one comparison keeps all the levels from crossing.
        ASSERT_LT(r.back[0].price, r.lay[0].price) << m.market_id << " " << r.selection_id;
        for (size_t i = 0; i < 3; ++i) {
          ASSERT_TRUE(on_ladder(r.back[i].price)) << r.back[i].price;
          ASSERT_TRUE(on_ladder(r.lay[i].price)) << r.lay[i].price;
          ASSERT_GT(r.back[i].size, 0);
          if (i > 0) {
            ASSERT_LT(r.back[i].price, r.back[i - 1].price);
            ASSERT_GT(r.lay[i].price, r.lay[i - 1].price);
          }
        }
      }
    }
  }
  // The prices moved.
  Day other;
  // The last market's race is still about an hour away, so it stays open through the 40 samples,
  // which span 39 * 3 = 117 seconds.
  const std::string id = other.scenario.markets().back().market_id;
  std::set<double> best_backs;
  for (int i = 0; i < 40; ++i) {
    other.at(other.scenario.start_time() + i * 3s);
    best_backs.insert(other.market(id).runners[0].back[0].price);
  }
  EXPECT_GT(best_backs.size(), 2u);
}

TEST(ExchangeScenario, WithdrawnRunnerAndDeadHeatOnThePinnedSeed) {
  Day day;
  std::optional<SimMarket> withdrawn, dead_heat;
  for (const SimMarket& m : day.final_markets()) {
    if (m.market_type != "WIN") continue;
    // Exactly one withdrawal is required, because the checks below compare counts of 0 before it
    // and 1 after it.
    if (!withdrawn && count_status(m, "REMOVED") == 1) withdrawn = m;
    if (!dead_heat && count_status(m, "WINNER") == 2) dead_heat = m;
  }
  ASSERT_TRUE(withdrawn);
  ASSERT_TRUE(dead_heat);
  // A dead heat adds a second WINNER runner but leaves the market's stated number of winners at 1.
  EXPECT_EQ(dead_heat->number_of_winners, 1);

  // Points into `withdrawn`, which must therefore stay alive and unchanged while the pointer is
  // used.
  const SimRunner* removed = nullptr;
  for (const SimRunner& r : withdrawn->runners) {
    if (r.status == "REMOVED") removed = &r;
  }
  ASSERT_TRUE(removed && removed->removal_date && removed->adjustment_factor);
  EXPECT_FALSE(removed->bsp);
  const UtcTime when = *removed->removal_date;
  EXPECT_LT(when, withdrawn->start);
  // Brackets the withdrawal: one second earlier the runner is still active, and at the removal
  // time itself it is already gone.
  day.at(when - 1s);
  const SimMarket before = day.market(withdrawn->market_id);
  day.at(when);
  const SimMarket after = day.market(withdrawn->market_id);
  EXPECT_EQ(after.number_of_active_runners, before.number_of_active_runners - 1);
  EXPECT_GT(after.version, before.version);
  EXPECT_EQ(count_status(before, "REMOVED"), 0);
  EXPECT_EQ(count_status(after, "REMOVED"), 1);
  // The place market of the race loses the runner too.
  const SimMarket place = day.scenario.markets(
      std::vector<std::string>{withdrawn->market_id.substr(0, withdrawn->market_id.size() - 1) +
                               std::to_string(withdrawn->market_id.back() - '0' + 1)})[0];
  // The identifier above was made by raising the last digit of the WIN market's by one, for
  // instance 4 to 5, so that digit must be below 9. This confirms it really names a place market.
  EXPECT_EQ(place.market_type, "PLACE");
  EXPECT_EQ(count_status(place, "REMOVED"), 1);
}

TEST(ExchangeScenario, MarketsAskedForComeInTheirOrderWithoutUnknownOnes) {
  Day day;
  const auto all = day.scenario.markets();
  // The unknown identifier sits in the middle to show that it is dropped without leaving a gap,
  // and the known ones are asked for against their start order.
  auto some = day.scenario.markets({all[3].market_id, "1.999", all[0].market_id});
  ASSERT_EQ(some.size(), 2u);
  EXPECT_EQ(some[0].market_id, all[3].market_id);
  EXPECT_EQ(some[1].market_id, all[0].market_id);
  EXPECT_FALSE(day.scenario.market("1.999"));
}

// ---- orders ----

OrderInstruction moc(int64_t selection, const std::string& side, double liability) {
  // Builds a valid order without a customer order reference. For a BACK the amount is the stake,
  // although it travels in the liability field.
  return OrderInstruction{"MARKET_ON_CLOSE", selection, side, liability, std::nullopt};
}

// A refused placement with the errors it must give. The order is a function because market and
// runner ids exist only once a day is built, and because a case may move that day's clock first.
// `instruction_errors` holds one entry per instruction, in order.
struct Refusal {
  const char* name;
  std::function<std::pair<std::string, std::vector<OrderInstruction>>(Day&)> order;
  const char* execution_error;
  std::vector<const char*> instruction_errors;
};

TEST(ExchangeScenario, RefusedPlacementsPlaceNothing) {
  auto first_market = [](Day& day) { return day.scenario.markets().front(); };
  const std::vector<Refusal> cases = {
      {"unknown market",
       [](Day&) { return std::make_pair(std::string("1.999"), std::vector{moc(1, "LAY", 10)}); },
       "INVALID_MARKET_ID",
       {"ERROR_IN_ORDER"}},
      {"after the off",
       [&](Day& day) {
         auto m = first_market(day);
         // The market is read while still open, then the clock goes to the exact start, which
         // already counts as too late.
         day.at(m.start);
         return std::make_pair(m.market_id, std::vector{moc(m.runners[0].selection_id, "LAY", 10)});
       },
       "BET_ACTION_ERROR",
       {"MARKET_NOT_OPEN_FOR_BSP_BETTING"}},
      {"unknown runner",
       [&](Day& day) {
         // One bad instruction sinks the whole placement: the valid lay is reported as
         // ERROR_IN_ORDER and only the culprit carries the specific error.
         auto m = first_market(day);
         return std::make_pair(m.market_id, std::vector{moc(m.runners[0].selection_id, "LAY", 10),
                                                        moc(42, "LAY", 10)});
       },
       "BET_ACTION_ERROR",
       {"ERROR_IN_ORDER", "INVALID_RUNNER"}},
      {"limit order",
       [&](Day& day) {
         auto m = first_market(day);
         // All else in the order is valid, so the type alone can cause the refusal.
         auto in = moc(m.runners[0].selection_id, "BACK", 10);
         in.order_type = "LIMIT";
         return std::make_pair(m.market_id, std::vector{in});
       },
       "BET_ACTION_ERROR",
       {"INVALID_ORDER_TYPE"}},
      {"no liability",
       [&](Day& day) {
         auto m = first_market(day);
         return std::make_pair(m.market_id, std::vector{moc(m.runners[0].selection_id, "LAY", 0)});
       },
       "BET_ACTION_ERROR",
       {"INVALID_BET_SIZE"}},
      {"customer order reference over 32 characters",
       [&](Day& day) {
         auto m = first_market(day);
         auto in = moc(m.runners[0].selection_id, "LAY", 10);
         // One character over the limit of 32.
         in.customer_order_ref = std::string(33, 'a');
         return std::make_pair(m.market_id, std::vector{in});
       },
       "BET_ACTION_ERROR",
       {"INVALID_CUSTOMER_ORDER_REF"}},
      {"more than the balance together",
       [&](Day& day) {
         // Either lay fits the balance of 1000 alone, but together they need 1100. No single
         // instruction is at fault, so both get the general error.
         auto m = first_market(day);
         return std::make_pair(m.market_id,
                               std::vector{moc(m.runners[0].selection_id, "LAY", 600),
                                           moc(m.runners[1].selection_id, "LAY", 500)});
       },
       "INSUFFICIENT_FUNDS",
       {"ERROR_IN_ORDER", "ERROR_IN_ORDER"}},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    // A new day per case, so a clock moved by one case cannot affect the next.
    Day day;
    auto [market_id, instructions] = c.order(day);
    PlacementOutcome out = day.scenario.place(market_id, instructions);
    EXPECT_EQ(out.status, "FAILURE");
    EXPECT_EQ(out.error, c.execution_error);
    ASSERT_EQ(out.instructions.size(), c.instruction_errors.size());
    for (size_t i = 0; i < out.instructions.size(); ++i) {
      EXPECT_EQ(out.instructions[i].status, "FAILURE");
      EXPECT_EQ(out.instructions[i].error, c.instruction_errors[i]);
      EXPECT_TRUE(out.instructions[i].bet_id.empty());
    }
    // A refusal must leave the money untouched, so these amounts are compared exactly.
    EXPECT_EQ(day.scenario.funds().available_to_bet, 1000.0);
    EXPECT_EQ(day.scenario.funds().exposure, 0.0);
  }
}

// A placement repeated with its customer reference inside 60 seconds is refused and places
// nothing; the reference of a refused placement is not remembered; another reference, or the same
// one after the window, places again.
TEST(ExchangeScenario, CustomerReferenceDeduplicatesPlacementsForSixtySeconds) {
  Day day;
  const SimMarket m = day.scenario.markets().front();
  const std::vector lay = {moc(m.runners[0].selection_id, "LAY", 10)};
  const std::vector too_much = {moc(m.runners[0].selection_id, "LAY", 5000)};
  // The same reference succeeds on the next line at the same instant, which shows that only
  // accepted placements are remembered.
  EXPECT_EQ(day.scenario.place(m.market_id, too_much, "refused").error, "INSUFFICIENT_FUNDS");
  EXPECT_EQ(day.scenario.place(m.market_id, lay, "refused").status, "SUCCESS");

  EXPECT_EQ(day.scenario.place(m.market_id, lay, "lay-1").status, "SUCCESS");
  day.clock->advance(59s);
  PlacementOutcome repeat = day.scenario.place(m.market_id, lay, "lay-1");
  EXPECT_EQ(repeat.status, "FAILURE");
  EXPECT_EQ(repeat.error, "DUPLICATE_TRANSACTION");
  ASSERT_EQ(repeat.instructions.size(), 1u);
  EXPECT_EQ(repeat.instructions[0].error, "ERROR_IN_ORDER");
  // Neither a missing nor an empty reference takes part in the check, so the empty one can be used
  // twice in a row.
  EXPECT_EQ(day.scenario.place(m.market_id, lay, std::nullopt).status, "SUCCESS");
  EXPECT_EQ(day.scenario.place(m.market_id, lay, "").status, "SUCCESS");
  EXPECT_EQ(day.scenario.place(m.market_id, lay, "").status, "SUCCESS");
  // Now exactly 60 seconds after the accepted placement, which is outside the window. The refused
  // repeat at 59 seconds did not extend it.
  day.clock->advance(1s);
  EXPECT_EQ(day.scenario.place(m.market_id, lay, "lay-1").status, "SUCCESS");
  // Six placements succeeded: the retry after the refusal, "lay-1" twice, one without a reference
  // and two with an empty one. At 10 each the exposure is -60.
  EXPECT_EQ(day.scenario.current_orders().size(), 6u);
  EXPECT_EQ(day.scenario.funds().exposure, -60.0);
}

// Current orders keep their customer order reference, wait for the starting price before the off
// and are matched at it after; once their market closes they are cleared, reference and all.
TEST(ExchangeScenario, CurrentOrdersUntilTheMarketSettles) {
  Day day;
  const SimMarket m = day.scenario.markets().front();
  auto lay = moc(m.runners[0].selection_id, "LAY", 20);
  lay.customer_order_ref = "order-ref-1";
  auto back = moc(m.runners[1].selection_id, "BACK", 5);
  ASSERT_EQ(day.scenario.place(m.market_id, {lay, back}).status, "SUCCESS");

  auto current = day.scenario.current_orders();
  ASSERT_EQ(current.size(), 2u);
  EXPECT_EQ(current[0].customer_order_ref, "order-ref-1");
  EXPECT_EQ(current[1].customer_order_ref, std::nullopt);
  EXPECT_EQ(current[0].status, "EXECUTABLE");
  EXPECT_EQ(current[0].selection_id, m.runners[0].selection_id);
  EXPECT_EQ(current[0].side, "LAY");
  EXPECT_EQ(current[0].amount, 20.0);
  EXPECT_FALSE(current[0].price_matched);

  day.at(m.start);
  current = day.scenario.current_orders();
  ASSERT_EQ(current.size(), 2u);
  // Visits the end of the day and returns to the off. `current` was fetched before the trip, so it
  // still describes the orders at the off.
  const double bsp = *day.final_markets().front().runners[0].bsp;
  EXPECT_EQ(current[0].status, "EXECUTION_COMPLETE");
  EXPECT_EQ(current[0].price_matched, bsp);
  EXPECT_EQ(current[0].matched, m.start);
  // A lay's liability is the stake times (price - 1), so the stake is found by dividing: 20 at a
  // price of 5 matches 20 / 4 = 5. A back, checked next, matches its stake unchanged.
  EXPECT_NEAR(current[0].size_matched, 20 / (bsp - 1), 0.005);
  EXPECT_EQ(current[1].size_matched, 5.0);

  day.clock->advance(24h);
  EXPECT_TRUE(day.scenario.current_orders().empty());
  const auto cleared = day.scenario.cleared_orders();
  ASSERT_EQ(cleared.size(), 2u);
  EXPECT_EQ(cleared[0].customer_order_ref, "order-ref-1");
}

TEST(ExchangeScenario, WithdrawnRunnerRefusesOrdersAndVoidsEarlierOnes) {
  Day day;
  std::optional<SimMarket> withdrawn;
  for (const SimMarket& m : day.final_markets()) {
    if (!withdrawn && m.market_type == "WIN" && count_status(m, "REMOVED") == 1) withdrawn = m;
  }
  ASSERT_TRUE(withdrawn);
  const SimRunner* removed = nullptr;
  for (const SimRunner& r : withdrawn->runners) {
    if (r.status == "REMOVED") removed = &r;
  }
  // The last second in which the runner still accepts an order; from the removal time on, the same
  // order is refused.
  day.at(*removed->removal_date - 1s);
  auto placed = day.scenario.place(withdrawn->market_id, {moc(removed->selection_id, "LAY", 20)});
  ASSERT_EQ(placed.status, "SUCCESS");
  EXPECT_EQ(day.scenario.funds().available_to_bet, 980.0);
  day.at(*removed->removal_date);
  auto refused = day.scenario.place(withdrawn->market_id, {moc(removed->selection_id, "LAY", 20)});
  EXPECT_EQ(refused.instructions[0].error, "RUNNER_REMOVED");

  // The void order is looked for once the market has closed. It carries no outcome, and the 20
  // held for it is available again.
  day.at(*withdrawn->settled_time);
  auto cleared = day.scenario.cleared_orders();
  ASSERT_EQ(cleared.size(), 1u);
  EXPECT_EQ(cleared[0].bet_status, "VOIDED");
  EXPECT_EQ(cleared[0].profit, 0.0);
  EXPECT_FALSE(cleared[0].outcome);
  EXPECT_EQ(day.scenario.funds().available_to_bet, 1000.0);
  EXPECT_EQ(day.scenario.funds().exposure, 0.0);
}

// Settles one MOC order per case on the pinned seed's dead-heat race and checks the money.
TEST(ExchangeScenario, SettlementAtTheStartingPrice) {
  // Used only to find the race. Each case below runs on its own day with the same seed, so ids,
  // times and prices found here hold there too.
  Day probe;
  std::optional<SimMarket> race;
  for (const SimMarket& m : probe.final_markets()) {
    if (!race && m.market_type == "WIN" && count_status(m, "WINNER") == 2 &&
        count_status(m, "REMOVED") == 0) {
      race = m;
    }
  }
  ASSERT_TRUE(race);
  std::vector<const SimRunner*> winners, losers;
  // Everything that is not a WINNER lands in `losers`, which is why the race must have no
  // withdrawn runner. The pointers refer into `race`.
  for (const SimRunner& r : race->runners) (r.status == "WINNER" ? winners : losers).push_back(&r);
  // One bet and its expected result. A null `outcome` means that the sign of the settled profit
  // decides between WON and LOST, since a dead heat can go either way depending on the price.
  struct Case {
    const char* name;
    const SimRunner* runner;
    const char* side;
    double amount;
    std::function<double(double price, double amount)> profit;  // gross
    const char* outcome;
  };
  const std::vector<Case> cases = {
      {"lay on a loser wins its stake", losers[0], "LAY", 25,
       [](double p, double l) { return l / (p - 1); }, "WON"},
      {"back on a loser loses its stake", losers[0], "BACK", 10,
       [](double, double s) { return -s; }, "LOST"},
      {"dead heat: lay settles half as a winner", winners[0], "LAY", 25,
       [](double p, double l) {
         // Half the stake is won and the other half pays out at the price. With a liability of 25
         // at 6.0 the stake is 25 / 5 = 5, so the result is 2.5 - 2.5 * 5 = -10.
         double stake = l / (p - 1);
         return stake / 2 - (stake / 2) * (p - 1);
       },
       nullptr},
      {"dead heat: back settles half as a winner", winners[1], "BACK", 10,
       [](double p, double s) { return (s / 2) * (p - 1) - s / 2; }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Day day;
    day.at(race->start - 1min);
    auto placed =
        day.scenario.place(race->market_id, {moc(c.runner->selection_id, c.side, c.amount)});
    ASSERT_EQ(placed.status, "SUCCESS");
    // Both sides tie up exactly the given amount: the liability for a lay, the stake for a back.
    EXPECT_EQ(day.scenario.funds().exposure, -c.amount);
    EXPECT_EQ(day.scenario.funds().available_to_bet, 1000.0 - c.amount);
    // Settlement is due at the settled time itself: nothing is cleared one second earlier.
    day.at(*race->settled_time - 1s);
    EXPECT_TRUE(day.scenario.cleared_orders().empty());
    day.at(*race->settled_time);
    auto cleared = day.scenario.cleared_orders();
    ASSERT_EQ(cleared.size(), 1u);
    const ClearedOrder& o = cleared[0];
    const double price = *c.runner->bsp;
    // The expected profit is rounded to two decimals, like money, before it is compared.
    const double profit = std::round(c.profit(price, c.amount) * 100) / 100;
    EXPECT_EQ(o.bet_status, "SETTLED");
    EXPECT_EQ(o.bet_id, placed.instructions[0].bet_id);
    EXPECT_EQ(o.price_matched, price);
    EXPECT_EQ(o.price_requested, std::string(c.side) == "LAY" ? 1000.0 : 1.01);
    EXPECT_NEAR(o.profit, profit, 0.005);
    EXPECT_NEAR(o.size_settled, std::string(c.side) == "LAY" ? c.amount / (price - 1) : c.amount,
                0.005);
    EXPECT_EQ(o.outcome, c.outcome ? c.outcome : (o.profit > 0 ? "WON" : "LOST"));
    EXPECT_EQ(o.settled, *race->settled_time);
    EXPECT_EQ(o.matched, race->start);
    // Winnings pay 5% commission; losses are taken whole.
    const double commission = o.profit > 0 ? std::round(o.profit * 5) / 100 : 0;
    // Multiplying by 5 and dividing by 100 after rounding gives 5% to the nearest hundredth. A
    // back of 10 in the dead heat at 6.0 earns 5 * 5 - 5 = 20, pays 1 and leaves 1019.
    EXPECT_NEAR(day.scenario.funds().available_to_bet, 1000.0 + o.profit - commission, 0.005);
    EXPECT_EQ(day.scenario.funds().exposure, 0.0);
  }
}

TEST(ExchangeScenario, RejectsNonsenseOptions) {
  auto clock = std::make_shared<FakeClock>();
  // Durations are divided by the speed, so zero has to be rejected at construction.
  EXPECT_THROW(ExchangeScenario(ScenarioOptions{.speed = 0}, clock), std::invalid_argument);
  EXPECT_THROW(ExchangeScenario(ScenarioOptions{.horse_races = -1}, clock), std::invalid_argument);
}

}  // namespace
}  // namespace orvanta::sandbox
