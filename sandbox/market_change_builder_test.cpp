/*
 * Checks the change entries in two ways. Some tests compare the JSON with exact text, so key order
 * and number form count as well as values. Others feed the entries through the project's
 * StreamParser into a MarketCache and compare its snapshot with the SimMarket they came from. The
 * cases start from a hand-built market, change it or a copy through small lambdas, and ask for the
 * change between the two states. The feed test instead makes a series of calls on one object,
 * where each result depends on the calls before it.
 */
#include "market_change_builder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "exchange/stream/market_cache.h"
#include "exchange/stream/stream_message.h"
#include "rebuilt_market_test_support.h"
#include "util/json_text.h"

namespace orvanta::sandbox {
namespace {

using Json = nlohmann::ordered_json;
using exchange::PriceSize;

// A UTC time on one fixed day, so that expected texts can hold literal times: at(9, 5) is
// 2024-05-01T09:05Z.
UtcTime at(int hour, int minute) {
  return UtcTime(std::chrono::sys_days(std::chrono::year(2024) / 5 / 1).time_since_epoch() +
                 std::chrono::hours(hour) + std::chrono::minutes(minute));
}

// Three levels a side, best first and 0.1 apart: a best back of 4.1 gives 4.1, 4.0, 3.9. The sums
// carry floating-point error, which goes away when prices are written to two decimals. Every level
// has its own size, so a level that moves to another index can be recognised in the output.
SimRunner runner(int64_t id, double best_back, double best_lay) {
  SimRunner r;
  r.selection_id = id;
  r.name = "Runner " + std::to_string(id);
  r.sort_priority = static_cast<int>(id % 100);
  r.back = {{best_back, 50}, {best_back - 0.1, 120.5}, {best_back - 0.2, 300}};
  r.lay = {{best_lay, 20}, {best_lay + 0.1, 75.25}, {best_lay + 0.2, 40}};
  r.last_price_traded = best_back;
  r.total_matched = 1000;
  return r;
}

// The common starting state. Each side has exactly three levels, the same number the filters here
// allow, so any level added at the end falls outside them. The active count is set by hand and
// does not follow from `runners`; a test that removes a runner has to change both.
SimMarket race() {
  SimMarket m;
  m.market_id = "1.200000001";
  m.market_name = "R1 1m Hcap";
  m.market_type = "WIN";
  m.event_id = "33000001";
  m.event_type_id = "7";
  m.venue = "Ascot";
  m.country_code = "GB";
  m.start = at(14, 30);
  m.version = 100;
  m.total_matched = 15320.5;
  m.runners = {runner(4001, 4.1, 4.3), runner(4002, 6.0, 6.4), runner(4003, 9.8, 10.5)};
  m.number_of_active_runners = 3;
  return m;
}

// Leaves out last price, traded volume and projected prices, so a change in those alone yields no
// entry under this filter.
MarketDataFilter client_filter() {
  return MarketDataFilter::from_fields({"EX_BEST_OFFERS", "EX_MARKET_DEF"}, 3);
}

// Wraps market changes in an mcm line as the stream sends it and applies it to `cache` through
// the project's own parser.
void apply_line(exchange::MarketCache& cache, std::vector<Json> changes) {
  Json message;
  message["op"] = "mcm";
  message["id"] = 1;
  message["clk"] = "AA";
  // Milliseconds since the epoch, equal to 14:30 UTC on the day at() uses. Every line carries the
  // same value, whatever step it belongs to.
  message["pt"] = 1714573800000;
  message["mc"] = std::move(changes);
  exchange::StreamParser parser;
  auto parsed = parser.parse(json_text::compact_ascii(message) + "\r\n");
  auto* mcm = std::get_if<exchange::MarketChangeMessage>(&parsed);
  // The text after << is evaluated only when the assertion fails, so the parse error is not asked
  // for while the variant holds a message. A failure leaves this helper only; the calling test
  // goes on.
  ASSERT_NE(mcm, nullptr) << std::get<exchange::StreamParseError>(parsed).reason;
  cache.apply(*mcm);
}

// The cache's snapshot shows what the market's state says, the definition's version and bet
// delay included.
void expect_built(const exchange::MarketCache& cache, const SimMarket& market, size_t levels = 3) {
  expect_rebuilt(cache, market, levels);
  auto snapshot = cache.snapshot(market.market_id);
  // Needed although expect_rebuilt asserts the same: a fatal failure there returns from that
  // function only, and the snapshot is dereferenced below.
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->version, market.version);
  EXPECT_EQ(snapshot->bet_delay, market.bet_delay);
}

// One cache lives through all steps and receives an image once, then deltas alone. A level left
// out of a delta or not cleared therefore shows up as a difference from the full state at that
// step.
TEST(MarketChangeBuilderTest, ChangesRebuildEveryStateOfARaceInTheCache) {
  struct Step {
    std::string name;
    std::function<void(SimMarket&)> change;
  };
  // The order matters, since each step changes the state the previous one left. The returning lay
  // level, for example, needs the side emptied just before it, and the removed runner stays
  // removed to the end.
  const std::vector<Step> steps = {
      {"image", [](SimMarket&) {}},
      {"prices move",
       [](SimMarket& m) {
         m.runners[0].back[0] = {4.2, 80};
         m.runners[1].lay[2].size = 99.99;
       }},
      {"a back level disappears", [](SimMarket& m) { m.runners[2].back.pop_back(); }},
      {"every lay level of a runner disappears", [](SimMarket& m) { m.runners[1].lay.clear(); }},
      {"a level comes back",
       [](SimMarket& m) {
         m.runners[1].lay = {{7.0, 12}};
       }},
      {"runner removed and market suspended",
       [](SimMarket& m) {
         // Definition and ladders change together here, so one entry has to carry both. The runner
         // has two back levels left by now and three lay levels, all of which must be cleared in
         // the cache.
         m.status = "SUSPENDED";
         m.version++;
         m.number_of_active_runners = 2;
         m.runners[2].status = "REMOVED";
         m.runners[2].removal_date = at(14, 20);
         m.runners[2].adjustment_factor = 8.5;
         m.runners[2].back.clear();
         m.runners[2].lay.clear();
       }},
      {"reopened",
       [](SimMarket& m) {
         m.status = "OPEN";
         m.version++;
       }},
      {"suspended at the off",
       [](SimMarket& m) {
         m.status = "SUSPENDED";
         m.version++;
       }},
      {"in play",
       [](SimMarket& m) {
         m.status = "OPEN";
         m.in_play = true;
         m.bet_delay = 5;
         m.version++;
         // Goes from three back levels to two, so the delta must replace levels 0 and 1 and also
         // clear level 2.
         m.runners[0].back = {{1.5, 300}, {1.49, 20}};
       }},
      {"closed and settled",
       [](SimMarket& m) {
         m.status = "CLOSED";
         m.number_of_active_runners = 0;
         m.settled_time = at(14, 40);
         m.version++;
         m.runners[0].status = "WINNER";
         m.runners[1].status = "LOSER";
         for (SimRunner& r : m.runners) {
           r.back.clear();
           r.lay.clear();
         }
       }},
  };

  MarketChangeBuilder builder(client_filter());
  exchange::MarketCache cache;
  SimMarket current = race();
  std::optional<SimMarket> last;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change(current);
    // `last` is empty on the first step only, and the null pointer asks for an image.
    auto change = builder.change(last ? &*last : nullptr, current);
    ASSERT_TRUE(change);
    // A delta has no `img` key at all; value() then reads it as false.
    EXPECT_EQ(change->value("img", false), !last);
    apply_line(cache, {*change});
    expect_built(cache, current);
    // Copied only after the entry was applied, so that `last` equals what the cache has been told.
    last = current;
  }
}

// Nearly every input value here exercises one rule of the written form. Names are not part of the
// image, so none are set.
TEST(MarketChangeBuilderTest, ImageIsWrittenAsTheExchangeWritesIt) {
  SimMarket m;
  m.market_id = "1.2";
  m.market_type = "WIN";
  m.event_id = "33";
  m.event_type_id = "4339";
  m.venue = "Romford";
  m.country_code = "GB";
  // The extra microseconds show the cut to milliseconds: .123456 is written as .123.
  m.start = at(9, 5) + std::chrono::microseconds(123456);
  m.number_of_active_runners = 1;
  m.version = 7;
  m.total_matched = 10.004;
  SimRunner r;
  r.selection_id = 11;
  r.sort_priority = 1;
  // The size 0.001 rounds to zero, so the 3.9 level is dropped before levels are numbered and cut.
  // That is why 3.85, fourth in this list, is still sent as level 2.
  r.back = {{4.0, 120}, {3.95, 2.006}, {3.9, 0.001}, {3.85, 7}};
  r.lay = {{4.1, 18.456}};
  r.last_price_traded = 4.0;
  r.total_matched = 5;
  r.sp_near = 4.25;
  // JSON has no number for NaN, so the definition must carry it as text. `sp_far` stays unset and
  // its key is absent from the expected text.
  r.bsp = std::numeric_limits<double>::quiet_NaN();
  m.runners = {r};

  Json image = MarketChangeBuilder(MarketDataFilter::everything(3)).image(m);
  // Whole numbers without a fraction, sizes to the cent, a level with no size left out, levels
  // cut at three, times in the exchange's millisecond form.
  EXPECT_EQ(json_text::compact_ascii(image),
            R"({"id":"1.2","img":true,"tv":10,"marketDefinition":{"status":"OPEN","inPlay":false,)"
            R"("betDelay":0,"bspMarket":true,"bspReconciled":false,"turnInPlayEnabled":true,)"
            R"("complete":true,"numberOfWinners":1,"numberOfActiveRunners":1,)"
            R"("marketTime":"2024-05-01T09:05:00.123Z","suspendTime":"2024-05-01T09:05:00.123Z",)"
            R"("marketType":"WIN","bettingType":"ODDS","marketBaseRate":5,"eventId":"33",)"
            R"("eventTypeId":"4339","countryCode":"GB","venue":"Romford",)"
            R"("timezone":"Europe/London","version":7,)"
            R"("runners":[{"id":11,"sortPriority":1,"status":"ACTIVE","bsp":"NaN"}]},)"
            R"("rc":[{"id":11,"batb":[[0,4,120],[1,3.95,2.01],[2,3.85,7]],"batl":[[0,4.1,18.46]],)"
            R"("ltp":4,"tv":5,"spn":4.25}]})");
}

// Each case applies one change to a copy of race() and states the whole entry expected under its
// own fields.
TEST(MarketChangeBuilderTest, DeltaCarriesOnlyWhatChangedAndTheFilterCovers) {
  struct Case {
    std::string name;
    std::vector<std::string> fields;
    std::function<void(SimMarket&)> change;
    std::string expected;  // "" : no change at all
  };
  const std::vector<std::string> best_and_def = {"EX_BEST_OFFERS", "EX_MARKET_DEF"};
  // When the best back of 4.1 goes, 4.0 moves from level 1 to 0 and 3.9 from 2 to 1. Both are sent
  // again under their new index, and level 2, now empty, is sent as [2,0,0].
  const std::vector<Case> cases = {
      {"nothing", best_and_def, [](SimMarket&) {}, ""},
      {"size moves less than a cent", best_and_def,
       [](SimMarket& m) { m.runners[0].back[0].size += 0.004; }, ""},
      {"one level", best_and_def,
       [](SimMarket& m) {
         m.runners[1].lay[1] = {6.6, 10};
       },
       R"({"id":"1.200000001","rc":[{"id":4002,"batl":[[1,6.6,10]]}]})"},
      {"levels shift up when the best goes", best_and_def,
       [](SimMarket& m) { m.runners[0].back.erase(m.runners[0].back.begin()); },
       R"({"id":"1.200000001","rc":[{"id":4001,"batb":[[0,4,120.5],[1,3.9,300],[2,0,0]]}]})"},
      {"a level beyond ladderLevels", best_and_def,
       [](SimMarket& m) {
         // The fourth level has index 3, while three levels cover indexes 0 to 2.
         m.runners[0].back.push_back({3.5, 10});
       },
       ""},
      {"last price without EX_LTP", best_and_def,
       [](SimMarket& m) { m.runners[0].last_price_traded = 4.0; }, ""},
      {"last price with EX_LTP",
       {"EX_LTP"},
       [](SimMarket& m) { m.runners[0].last_price_traded = 4.0; },
       R"({"id":"1.200000001","rc":[{"id":4001,"ltp":4}]})"},
      {"traded volume",
       {"EX_TRADED_VOL"},
       [](SimMarket& m) {
         // Rounds to 20000.13. The market's own volume stands beside `rc`, the runner's inside it,
         // and the two runners whose volume stayed at 1000 are left out.
         m.total_matched = 20000.126;
         m.runners[2].total_matched = 1500;
       },
       R"({"id":"1.200000001","tv":20000.13,"rc":[{"id":4003,"tv":1500}]})"},
      {"projected prices",
       {"SP_PROJECTED"},
       [](SimMarket& m) {
         // race() sets neither projected price, so going from no value to a value counts as a
         // change.
         m.runners[0].sp_near = 4.4;
         m.runners[0].sp_far = 5.1;
       },
       R"({"id":"1.200000001","rc":[{"id":4001,"spn":4.4,"spf":5.1}]})"},
      {"prices without EX_BEST_OFFERS",
       {"EX_MARKET_DEF"},
       [](SimMarket& m) { m.runners[0].back[0].price = 4.2; },
       ""},
      {"definition without EX_MARKET_DEF",
       {"EX_BEST_OFFERS"},
       [](SimMarket& m) { m.status = "SUSPENDED"; },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimMarket before = race();
    SimMarket after = before;
    c.change(after);
    auto change =
        MarketChangeBuilder(MarketDataFilter::from_fields(c.fields, 3)).change(&before, after);
    if (c.expected.empty()) {
      // `*change` is reached only when the expectation fails, which is when there is an entry to
      // print.
      EXPECT_FALSE(change) << json_text::compact_ascii(*change);
    } else {
      ASSERT_TRUE(change);
      EXPECT_EQ(json_text::compact_ascii(*change), c.expected);
    }
  }
}

// Covers fields of the market and fields of a single runner that travel inside the definition.
TEST(MarketChangeBuilderTest, DefinitionIsSentWholeWhenAnyFieldChanges) {
  const std::vector<std::pair<std::string, std::function<void(SimMarket&)>>> changes = {
      {"inPlay", [](SimMarket& m) { m.in_play = true; }},
      {"betDelay", [](SimMarket& m) { m.bet_delay = 5; }},
      {"bspReconciled", [](SimMarket& m) { m.bsp_reconciled = true; }},
      {"settledTime", [](SimMarket& m) { m.settled_time = at(15, 0); }},
      {"runner adjustmentFactor", [](SimMarket& m) { m.runners[1].adjustment_factor = 20; }},
      {"runner bsp", [](SimMarket& m) { m.runners[1].bsp = 6.2; }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    SimMarket before = race();
    SimMarket after = before;
    change(after);
    auto delta = MarketChangeBuilder(client_filter()).change(&before, after, /*conflated=*/true);
    ASSERT_TRUE(delta);
    EXPECT_EQ(delta->value("con", false), true);
    // None of these changes touches a ladder; even the runner's bsp and adjustment factor belong
    // to the definition and not to `rc`.
    EXPECT_FALSE(delta->contains("rc"));
    ASSERT_TRUE(delta->contains("marketDefinition"));
    EXPECT_EQ((*delta)["marketDefinition"], MarketChangeBuilder::market_definition(after));
    // All three runners are present although at most one of them changed.
    EXPECT_EQ((*delta)["marketDefinition"]["runners"].size(), 3u);
  }
}

// The last sent state has no runner 4004 to compare with, so all its levels count as new.
TEST(MarketChangeBuilderTest, NewRunnerInADeltaIsSentWhole) {
  SimMarket before = race();
  SimMarket after = before;
  after.runners.push_back(runner(4004, 20, 22));
  auto delta = MarketChangeBuilder(client_filter()).change(&before, after);
  ASSERT_TRUE(delta);
  // The three runners known before are unchanged and get no entry.
  ASSERT_EQ((*delta)["rc"].size(), 1u);
  EXPECT_EQ(json_text::compact_ascii((*delta)["rc"][0]),
            R"({"id":4004,"batb":[[0,20,50],[1,19.9,120.5],[2,19.8,300]],)"
            R"("batl":[[0,22,20],[1,22.1,75.25],[2,22.2,40]]})");
}

// The calls build on each other: the feed compares every state with the one it returned last.
TEST(MarketChangeFeedTest, SendsImagesThenChangesAndAClosedMarketOnce) {
  MarketChangeFeed feed(client_filter());
  SimMarket a = race();
  SimMarket b = race();
  b.market_id = "1.200000002";

  auto first = feed.changes({a}, true);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["img"], true);
  // Conflation was asked for, but only deltas are marked with it.
  EXPECT_FALSE(first[0].contains("con"));

  EXPECT_TRUE(feed.changes({a}, true).empty());

  // A market seen for the first time is an image beside the other's delta.
  a.runners[0].back[0].size = 10;
  auto second = feed.changes({a, b}, true);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0]["id"], a.market_id);
  EXPECT_EQ(second[0]["con"], true);
  EXPECT_FALSE(second[0].contains("img"));
  EXPECT_EQ(second[1]["id"], b.market_id);
  EXPECT_EQ(second[1]["img"], true);

  a.status = "CLOSED";
  auto closing = feed.changes({a, b}, true);
  // `b` has not changed since its image, so the closing delta of `a` stands alone.
  ASSERT_EQ(closing.size(), 1u);
  EXPECT_EQ(closing[0]["marketDefinition"]["status"], "CLOSED");

  // The result changes after the closed state was sent, so changes() no longer reports it.
  a.runners[0].status = "WINNER";
  EXPECT_TRUE(feed.changes({a, b}, true).empty());

  // A fresh start (a new subscription) sends every market again, closed ones included.
  auto images = feed.images({a, b});
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0]["marketDefinition"]["runners"][0]["status"], "WINNER");
  // images() also records what it returned, so the same states give no changes afterwards.
  EXPECT_TRUE(feed.changes({a, b}, true).empty());
}

}  // namespace
}  // namespace orvanta::sandbox
