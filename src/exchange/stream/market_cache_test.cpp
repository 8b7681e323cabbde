/*
 * Checks the market cache from raw stream text to snapshot, and the snapshot's JSON text against
 * expected output. The cache tests feed JSON lines through a real parser into one cache, usually
 * an image first and then deltas, and compare the snapshot after each step, so later expectations
 * build on earlier messages. The JSON tests skip the cache and fill snapshots by hand, comparing
 * the writer with a literal line and with a second rendering built through nlohmann::json.
 */
#include "exchange/stream/market_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/json_text.h"

namespace orvanta::exchange {
namespace {

using ::testing::ElementsAre;

// Feeds stream lines through the parser into one cache, as the listener does.
class MarketCacheTest : public ::testing::Test {
 protected:
  // Returns a copy of the changed ids, because the list apply() returns is overwritten by the next
  // call. A line of another message type is recorded with ADD_FAILURE, since the fatal ASSERT
  // macros cannot be used in a function that returns a value.
  std::vector<std::string> feed(const std::string& line) {
    StreamMessage message = parser_.parse(line);
    const auto* mcm = std::get_if<MarketChangeMessage>(&message);
    if (!mcm) {
      ADD_FAILURE() << "not a market change: " << line;
      return {};
    }
    return cache_.apply(*mcm);
  }

  // A change of one market with the given fields inside "mc":[{...}].
  std::vector<std::string> change(const std::string& market_fields, long long pt = 1000) {
    return feed(R"({"op":"mcm","id":2,"pt":)" + std::to_string(pt) + R"(,"mc":[{)" + market_fields +
                "}]}");
  }

  // For an unknown market the failure is recorded and an empty snapshot returned, so the test goes
  // on without reading an empty optional.
  MarketSnapshot snap(const std::string& market_id = "1.1") {
    std::optional<MarketSnapshot> s = cache_.snapshot(market_id);
    EXPECT_TRUE(s.has_value()) << market_id;
    return s.value_or(MarketSnapshot{});
  }

  // Returns the runner by value because r points into the local snapshot s, which is gone after
  // the return. The lookup uses the default handicap of 0.
  RunnerSnapshot runner(int64_t selection_id, const std::string& market_id = "1.1") {
    MarketSnapshot s = snap(market_id);
    const RunnerSnapshot* r = s.runner(selection_id);
    EXPECT_NE(r, nullptr) << selection_id;
    return r ? *r : RunnerSnapshot{};
  }

  StreamParser parser_;
  MarketCache cache_;
};

// Only the first message is an image; each later one is a delta, so what it leaves out must
// survive from the steps before.
TEST_F(MarketCacheTest, LevelLaddersThroughImageDeltasAndDeletions) {
  change(R"("id":"1.1","img":true,"rc":[{"id":11,"batb":[[0,4.1,55.2],[1,4.0,120],[2,3.9,7]],)"
         R"("batl":[[0,4.3,18],[1,4.4,30]]}])");
  RunnerSnapshot r = runner(11);
  EXPECT_THAT(r.available_to_back,
              ElementsAre(PriceSize{4.1, 55.2}, PriceSize{4.0, 120}, PriceSize{3.9, 7}));
  EXPECT_THAT(r.available_to_lay, ElementsAre(PriceSize{4.3, 18}, PriceSize{4.4, 30}));

  // Level 0 moves, level 1 is deleted (size 0, whatever the price), the lay side gains a level.
  change(R"("id":"1.1","rc":[{"id":11,"batb":[[0,4.2,10],[1,0,0]],"batl":[[2,4.5,1]]}])");
  r = runner(11);
  // Level 2 was not sent again, yet 3.9 is now the second offer: the snapshot shows the order of
  // the levels, not their numbers.
  EXPECT_THAT(r.available_to_back, ElementsAre(PriceSize{4.2, 10}, PriceSize{3.9, 7}));
  EXPECT_THAT(r.available_to_lay,
              ElementsAre(PriceSize{4.3, 18}, PriceSize{4.4, 30}, PriceSize{4.5, 1}));

  // Deleting the best level leaves the next one first.
  change(R"("id":"1.1","rc":[{"id":11,"batl":[[0,4.3,0]]}])");
  EXPECT_EQ(runner(11).available_to_lay.front(), (PriceSize{4.4, 30}));

  // A runner change that leaves ladders out keeps them.
  change(R"("id":"1.1","rc":[{"id":11,"ltp":4.2,"tv":300}])");
  r = runner(11);
  // The two entries are levels 0 and 2, left by the first delta; this message carried only
  // scalars.
  EXPECT_EQ(r.available_to_back.size(), 2u);
  EXPECT_EQ(r.last_price_traded, 4.2);
  EXPECT_EQ(r.total_matched, 300);
}

TEST_F(MarketCacheTest, PriceLaddersAreOrderedBestFirstAndWinOverLevelLadders) {
  change(R"("id":"1.1","img":true,"rc":[{"id":11,"atb":[[3.5,5],[4.1,2],[2.0,9]],)"
         R"("atl":[[5.0,1],[4.5,3],[6.0,8]],"batb":[[0,9.9,9]],"trd":[[4.2,10],[4.0,3]]}])");
  RunnerSnapshot r = runner(11);
  EXPECT_THAT(r.available_to_back,
              ElementsAre(PriceSize{4.1, 2}, PriceSize{3.5, 5}, PriceSize{2.0, 9}));
  EXPECT_THAT(r.available_to_lay,
              ElementsAre(PriceSize{4.5, 3}, PriceSize{5.0, 1}, PriceSize{6.0, 8}));
  // Traded volume stays lowest first, unlike the back offers, though it too was sent with the
  // higher price first.
  EXPECT_THAT(r.traded_volume, ElementsAre(PriceSize{4.0, 3}, PriceSize{4.2, 10}));

  // Size 0 removes a price, a new size replaces it, a new price slots in.
  change(R"("id":"1.1","rc":[{"id":11,"atb":[[4.1,0],[3.5,6],[3.8,1]],"atl":[[4.5,0]]}])");
  r = runner(11);
  // From 4.1, 3.5, 2.0: the first is removed, 3.5 takes size 6 in place of 5, and 3.8 lands above
  // it.
  EXPECT_THAT(r.available_to_back,
              ElementsAre(PriceSize{3.8, 1}, PriceSize{3.5, 6}, PriceSize{2.0, 9}));
  EXPECT_THAT(r.available_to_lay, ElementsAre(PriceSize{5.0, 1}, PriceSize{6.0, 8}));

  // Once the price ladder is empty the level ladder shows through.
  change(R"("id":"1.1","rc":[{"id":11,"atb":[[3.8,0],[3.5,0],[2.0,0]]}])");
  // The 9.9 offer was sent just once, in the image; it was kept all along behind the price ladder.
  EXPECT_THAT(runner(11).available_to_back, ElementsAre(PriceSize{9.9, 9}));
}

// The first image sets what the second leaves out (a definition, a market total, a second runner,
// a deeper ladder and a last price), so a value that survived the replacement would show up below.
TEST_F(MarketCacheTest, NewImageReplacesTheWholeMarket) {
  change(R"("id":"1.1","img":true,"tv":500,"marketDefinition":{"status":"OPEN",)"
         R"("numberOfActiveRunners":2,"runners":[{"id":11,"status":"ACTIVE"},)"
         R"({"id":12,"status":"ACTIVE"}]},"rc":[{"id":11,"batb":[[0,4.1,5],[1,4.0,6]],)"
         R"("ltp":4.1},{"id":12,"batl":[[0,2.0,5]]}])");
  // A second market that the later image does not name, to show that the replacement stays within
  // 1.1.
  change(R"("id":"1.2","img":true,"rc":[{"id":21,"batb":[[0,3,3]]}])");
  ASSERT_EQ(snap().runners.size(), 2u);

  // Resubscription: a fresh image of 1.1 with one runner and a shallower ladder.
  auto changed = feed(R"({"op":"mcm","id":3,"ct":"SUB_IMAGE","pt":2000,"mc":[{"id":"1.1",)"
                      R"("img":true,"rc":[{"id":11,"batb":[[0,4.5,1]]}]}]})");
  EXPECT_THAT(changed, ElementsAre("1.1"));
  MarketSnapshot s = snap();
  EXPECT_EQ(s.pt, 2000);
  EXPECT_FALSE(s.status.has_value()) << "the old definition went with the image";
  EXPECT_FALSE(s.total_matched.has_value());
  ASSERT_EQ(s.runners.size(), 1u);
  EXPECT_THAT(s.runners[0].available_to_back, ElementsAre(PriceSize{4.5, 1}));
  EXPECT_FALSE(s.runners[0].last_price_traded.has_value());
  // Other markets are untouched.
  EXPECT_THAT(runner(21, "1.2").available_to_back, ElementsAre(PriceSize{3, 3}));
}

// Follows one market through open, suspended, in play and closed. Each step sends a whole
// definition, which replaces the stored one, while prices and totals carry over unless sent.
TEST_F(MarketCacheTest, RaceLifeFromOpenToSettled) {
  const std::string runners3 = R"("runners":[{"id":11,"status":"ACTIVE"},)"
                               R"({"id":12,"status":"ACTIVE"},{"id":13,"status":"ACTIVE"}])";
  change(R"("id":"1.1","img":true,"tv":100,"marketDefinition":{"status":"OPEN","inPlay":false,)"
         R"("numberOfActiveRunners":3,"bspMarket":true,"marketTime":"2024-05-01T14:30:00.000Z",)" +
             runners3 + R"(},"rc":[{"id":11,"batb":[[0,2.0,10]],"batl":[[0,2.1,10]]}])",
         1000);
  // A snapshot is a copy that does not follow the cache, so s is taken again after each change.
  MarketSnapshot s = snap();
  EXPECT_EQ(s.status, "OPEN");
  // Comparing the optional with false also proves the field was sent, since an empty optional
  // equals no value.
  EXPECT_EQ(s.inplay, false);
  EXPECT_EQ(s.number_of_active_runners, 3);
  EXPECT_EQ(s.market_time, "2024-05-01T14:30:00.000Z");
  EXPECT_EQ(s.total_matched, 100);

  // A non-runner: suspended, runner 13 removed, the count drops.
  change(R"("id":"1.1","marketDefinition":{"status":"SUSPENDED","inPlay":false,)"
         R"("numberOfActiveRunners":2,"runners":[{"id":11,"status":"ACTIVE"},)"
         R"({"id":12,"status":"ACTIVE"},{"id":13,"status":"REMOVED","adjustmentFactor":20.5,)"
         R"("removalDate":"2024-05-01T14:00:00.000Z"}]})",
         2000);
  s = snap();
  EXPECT_EQ(s.status, "SUSPENDED");
  EXPECT_EQ(s.number_of_active_runners, 2);
  // A removed runner keeps its place in the list and changes only its status, so the lookup still
  // finds it.
  EXPECT_EQ(s.runner(13)->status, "REMOVED");
  EXPECT_EQ(s.runner(13)->removal_date, "2024-05-01T14:00:00.000Z");
  EXPECT_EQ(s.runner(11)->available_to_back.size(), 1u) << "a definition leaves prices alone";

  change(R"("id":"1.1","tv":900.5,"marketDefinition":{"status":"OPEN","inPlay":true,"betDelay":1,)"
         R"("numberOfActiveRunners":2,"runners":[{"id":11,"status":"ACTIVE"},)"
         R"({"id":12,"status":"ACTIVE"},{"id":13,"status":"REMOVED"}]})",
         3000);
  s = snap();
  EXPECT_EQ(s.status, "OPEN");
  EXPECT_EQ(s.inplay, true);
  EXPECT_EQ(s.bet_delay, 1);
  // The total comes from the market's own tv, beside the definition; the suspended step left it
  // out and so kept 100.
  EXPECT_EQ(s.total_matched, 900.5);
  EXPECT_EQ(s.pt, 3000);

  change(R"("id":"1.1","marketDefinition":{"status":"CLOSED","inPlay":true,)"
         R"("numberOfActiveRunners":0,"settledTime":"2024-05-01T14:35:00.000Z",)"
         R"("runners":[{"id":11,"status":"WINNER","bsp":2.2},{"id":12,"status":"LOSER"},)"
         R"({"id":13,"status":"REMOVED"}]})",
         4000);
  s = snap();
  EXPECT_EQ(s.status, "CLOSED");
  EXPECT_EQ(s.number_of_active_runners, 0);
  EXPECT_EQ(s.runner(11)->status, "WINNER");
  // The starting price arrives in the runner's definition as bsp, not among the runner changes.
  EXPECT_EQ(s.runner(11)->actual_sp, 2.2);
  EXPECT_EQ(s.runner(12)->status, "LOSER");
  EXPECT_EQ(s.runner(13)->status, "REMOVED");
  // The settled time is not copied into snapshots, so it is read from the cached state.
  EXPECT_EQ(cache_.find("1.1")->definition->settled_time, "2024-05-01T14:35:00.000Z");
}

// The definition lists 12, 11 at -0.5 and 11 at 0.5, and that order must hold although the runner
// changes name 0.5 first. Runner 14 appears only in the changes and is added as the fourth.
TEST_F(MarketCacheTest, RunnersAreKeyedBySelectionAndHandicapInFirstSeenOrder) {
  change(R"("id":"1.1","img":true,"marketDefinition":{"runners":[{"id":12},{"id":11,"hc":-0.5},)"
         R"({"id":11,"hc":0.5}]},"rc":[{"id":11,"hc":0.5,"batb":[[0,3,1]]},)"
         R"({"id":11,"hc":-0.5,"batb":[[0,4,1]]},{"id":14,"batb":[[0,5,1]]}])");
  MarketSnapshot s = snap();
  ASSERT_EQ(s.runners.size(), 4u);
  EXPECT_EQ(s.runners[0].selection_id, 12);
  EXPECT_EQ(s.runners[1].handicap, -0.5);
  // Prices 3 and 4 tell the two entries of selection 11 apart; matching on the id alone would give
  // the same one twice.
  EXPECT_EQ(s.runner(11, 0.5)->available_to_back.at(0).price, 3);
  EXPECT_EQ(s.runner(11, -0.5)->available_to_back.at(0).price, 4);
  EXPECT_FALSE(s.runner(14)->status.has_value()) << "no definition yet";
}

TEST_F(MarketCacheTest, ChangedMarketsClocksAndHeartbeats) {
  auto changed = feed(R"({"op":"mcm","id":2,"initialClk":"I1","clk":"C1","ct":"SUB_IMAGE",)"
                      R"("mc":[{"id":"1.2","img":true},{"id":"1.1","img":true},)"
                      R"({"id":"1.2","con":true,"rc":[{"id":5,"ltp":3}]}]})");
  // Three changes name two markets; 1.2 is listed once, at its first place, ahead of 1.1.
  EXPECT_THAT(changed, ElementsAre("1.2", "1.1"));
  // The flag comes from the second change for 1.2 in the same message, which is applied on top of
  // its image.
  EXPECT_TRUE(snap("1.2").conflated);
  EXPECT_EQ(cache_.initial_clk(), "I1");
  EXPECT_EQ(cache_.clk(), "C1");

  changed = feed(R"({"op":"mcm","id":2,"clk":"C2","ct":"HEARTBEAT","pt":5})");
  EXPECT_TRUE(changed.empty());
  EXPECT_EQ(cache_.clk(), "C2");
  EXPECT_EQ(cache_.initial_clk(), "I1");
  // The first message had no pt either, so a value here could only be the heartbeat's 5.
  EXPECT_FALSE(snap("1.1").pt.has_value()) << "a heartbeat touches no market";

  std::vector<MarketSnapshot> all = cache_.snapshots();
  ASSERT_EQ(all.size(), 2u);
  // 1.2 arrived first, but the map orders markets by id.
  EXPECT_EQ(all[0].market_id, "1.1");
  cache_.erase("1.1");
  EXPECT_EQ(cache_.find("1.1"), nullptr);
  EXPECT_FALSE(cache_.snapshot("1.1").has_value());
  EXPECT_EQ(cache_.size(), 1u);
}

// The two markets differ as much as possible: 1.1 has a definition, three runners and mixed
// ladders, while 1.2 has one runner with a single lay level and no definition.
TEST_F(MarketCacheTest, SnapshotIntoAReusedValueEqualsAFreshOne) {
  change(R"("id":"1.1","img":true,"tv":100,"marketDefinition":{"status":"OPEN","inPlay":true,)"
         R"("betDelay":1,"numberOfActiveRunners":2,"version":3,"marketTime":"2024-05-01T14:30Z",)"
         R"("runners":[{"id":11,"status":"ACTIVE"},{"id":12,"status":"REMOVED","bsp":2.5,)"
         R"("adjustmentFactor":9.5,"removalDate":"2024-05-01T14:00Z"},{"id":13}]},)"
         R"("rc":[{"id":11,"atb":[[3.5,5],[4.1,2]],"atl":[[5.0,1]],"trd":[[4.2,10]],"ltp":4.2,)"
         R"("tv":7,"spn":3,"spf":4},{"id":12,"batb":[[0,9.9,9]],"bdatl":[[0,8,1]]}])");
  change(R"("id":"1.2","img":true,"rc":[{"id":21,"batl":[[0,3,3]]}])");

  // Each market into the one value, each way round: nothing of the other may remain.
  for (const char* first : {"1.1", "1.2"}) {
    // Compared as string_view so that the text decides, not the addresses of the two literals.
    const char* second = std::string_view(first) == "1.1" ? "1.2" : "1.1";
    MarketSnapshot reused;
    ASSERT_TRUE(cache_.snapshot(first, reused));
    EXPECT_EQ(reused, snap(first));
    // Going from 1.1 to 1.2 shrinks the runners from three to one and must empty the definition
    // fields; the other way round the list grows.
    ASSERT_TRUE(cache_.snapshot(second, reused));
    EXPECT_EQ(reused, snap(second)) << first << " then " << second;
  }
  // The marker id shows that a failed lookup returns before anything is written.
  MarketSnapshot untouched;
  untouched.market_id = "kept";
  EXPECT_FALSE(cache_.snapshot("1.9", untouched));
  EXPECT_EQ(untouched.market_id, "kept");
}

// The second runner has only an id, which shows that a missing status is written as null and empty
// ladders as [], not left out. Whole prices and sizes keep a decimal, so 120 becomes 120.0, while
// pt stays an integer.
TEST(MarketSnapshotJsonTest, WritesTheSnapshotLineShape) {
  MarketSnapshot s;
  s.market_id = "1.5";
  s.pt = 1714573800123;
  s.status = "OPEN";
  s.inplay = false;
  s.number_of_active_runners = 2;
  RunnerSnapshot& r = s.runners.emplace_back();
  r.selection_id = 11;
  r.status = "ACTIVE";
  r.available_to_back = {{4.1, 55.2}, {4.0, 120}};
  RunnerSnapshot& bare = s.runners.emplace_back();
  bare.selection_id = 12;
  std::string text;
  append_json(s, text);
  EXPECT_EQ(text,
            R"({"marketId":"1.5","pt":1714573800123,"status":"OPEN","inplay":false,)"
            R"("numberOfActiveRunners":2,"totalMatched":null,"runners":[{"selectionId":11,)"
            R"("status":"ACTIVE","ex":{"availableToBack":[{"price":4.1,"size":55.2},)"
            R"({"price":4.0,"size":120.0}],"availableToLay":[]}},{"selectionId":12,"status":null,)"
            R"("ex":{"availableToBack":[],"availableToLay":[]}}]})");
}

// The snapshot line as it was first written: a JSON value in the documented key order, dumped in
// the compact style. The direct writer must give the same bytes for any value.
nlohmann::ordered_json reference_json(const MarketSnapshot& s) {
  auto or_null = [](const auto& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
  };
  // Starts from an explicit array because a default JSON value is null, and an empty ladder must
  // come out as []. The runner list below needs the same.
  auto ladder = [](const std::vector<PriceSize>& levels) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const PriceSize& level : levels)
      out.push_back({{"price", level.price}, {"size", level.size}});
    return out;
  };
  nlohmann::ordered_json runners = nlohmann::ordered_json::array();
  for (const RunnerSnapshot& r : s.runners) {
    nlohmann::ordered_json runner;
    runner["selectionId"] = r.selection_id;
    runner["status"] = or_null(r.status);
    runner["ex"] = {{"availableToBack", ladder(r.available_to_back)},
                    {"availableToLay", ladder(r.available_to_lay)}};
    runners.push_back(std::move(runner));
  }
  // ordered_json keeps keys in the order they are inserted, so the order of these assignments is
  // the key order of the text.
  nlohmann::ordered_json out;
  out["marketId"] = s.market_id;
  out["pt"] = or_null(s.pt);
  out["status"] = or_null(s.status);
  out["inplay"] = or_null(s.inplay);
  out["numberOfActiveRunners"] = or_null(s.number_of_active_runners);
  out["totalMatched"] = or_null(s.total_matched);
  out["runners"] = std::move(runners);
  return out;
}

TEST(MarketSnapshotJsonTest, DirectTextEqualsTheCompactJsonOfTheSameValue) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  MarketSnapshot bare;
  MarketSnapshot odd;
  // Mixes quotes, a backslash, a two-byte UTF-8 character and a control byte, each of which needs
  // escaping in ASCII JSON.
  odd.market_id = "1.\"5\"\\caf\xc3\xa9\x01";
  odd.pt = -1;
  odd.status = "\xf0\x9f\x98\x80 OPEN";
  odd.inplay = true;
  odd.number_of_active_runners = 0;
  odd.total_matched = nan;
  RunnerSnapshot& r = odd.runners.emplace_back();
  // The smallest int64_t is built by subtraction because its positive counterpart does not fit the
  // type and so cannot be written as a literal and negated.
  r.selection_id = -9223372036854775807 - 1;
  r.status = "";
  // Covers numbers at the edges of exponent notation, infinities, negative zero, and a third,
  // which needs many digits to survive being written out.
  r.available_to_back = {{1e16, 1e-05}, {inf, -inf}, {0.0001, -0.0}, {1.0 / 3, 123456789.01}};
  r.available_to_lay = {{1.01, nan}, {1000, 0.015}};
  odd.runners.emplace_back().selection_id = 7;
  MarketSnapshot plain;
  plain.market_id = "1.200000000";
  plain.total_matched = 15320.5;
  plain.runners.resize(3);

  for (const MarketSnapshot* s : {&bare, &odd, &plain}) {
    // Starting from existing text proves that the writer appends and does not overwrite.
    std::string text = "prefix ";
    append_json(*s, text);
    EXPECT_EQ(text, "prefix " + json_text::compact_ascii(reference_json(*s)));
  }
}

}  // namespace
}  // namespace orvanta::exchange
