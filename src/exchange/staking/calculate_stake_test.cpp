/*
 * Checks calculate_stake through its return value and through the lines it writes to the "staking"
 * logger. The fixture hangs an in-memory sink on that logger for the length of one test, and
 * warnings() reads the sink back as text. One table covers the sizing rules, two tests pin the
 * warning lines, and the last two cover rejected input and a lay percentage that is not read.
 */
#include "exchange/staking/calculate_stake.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/logging.h"

namespace orvanta::exchange {
namespace {

using ::testing::ElementsAre;

// Collects what the "staking" logger writes.
class CalculateStakeTest : public ::testing::Test {
 protected:
  // The code under test fetches its logger by name, so the sink sees its lines only if
  // core::logger hands back the same logger for the same name.
  void SetUp() override { core::logger("staking")->sinks().push_back(sink_); }
  // Without this, later tests would go on writing to this sink, which the logger would keep alive
  // through its shared pointer.
  void TearDown() override {
    auto& sinks = core::logger("staking")->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }

  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& msg : sink_->last_raw()) {
      if (msg.level == spdlog::level::warn)
        out.emplace_back(msg.payload.data(), msg.payload.size());
    }
    return out;
  }

  // gtest builds a new fixture for each test, so the buffer starts empty. It holds the newest 1000
  // messages; once full, the warning count could no longer grow and the table test would miss a
  // warning.
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ =
      std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000);
};

core::LaySettings lay(const char* strategy, const char* percentage = "0.5") {
  // LaySettings takes the percentage first and the strategy second, the reverse of this helper's
  // parameters; both are text, so a swap would still compile.
  return core::LaySettings{percentage, strategy};
}

struct StakeCase {
  const char* what;
  double odds;
  double balance;
  double risk_tolerance;
  const char* race_type;
  core::LaySettings lay_settings;
  double stake;
  bool warns;
};

// At odds 2 the fraction is about 0.02305, so a balance of 1000 gives 23.05; a lay percentage of
// 0.84 leaves 0.16 of that, 3.69, cut to 3. Odds of 1000 sit on the 0.001 floor, so in the
// rounding rows the balance alone sets the unrounded stake: 125 gives 0.125.
TEST_F(CalculateStakeTest, SizesTheStake) {
  const core::LaySettings no_lay = lay("none");
  const std::vector<StakeCase> cases = {
      // The fraction of the balance and its clamps.
      {"odds 2: 23.05 cut to 23", 2.0, 1000, 1, "GB", no_lay, 23, false},
      {"odds 1.25: fraction clamps to 0.025", 1.25, 1000, 1, "GB", no_lay, 25, false},
      {"odds 1.49: still clamped", 1.49, 1000, 1, "GB", no_lay, 25, false},
      {"odds 1.5: just under the clamp, 24.97", 1.5, 1000, 1, "GB", no_lay, 24, false},
      {"odds 1000: fraction clamps to 0.001, 0.05 raised to 0.1", 1000, 100, 0.5, "GB", no_lay, 0.1,
       false},
      {"risk tolerance scales the stake", 2.0, 1000, 2, "GB", no_lay, 46, false},
      // The balance counted.
      {"greyhounds count at most 2000", 10, 5000, 1, "DG", no_lay, 24, false},
      {"US races count at most 2000", 10, 5000, 1, "US", no_lay, 24, false},
      {"2000 itself is not capped", 10, 2000, 1, "DG", no_lay, 24, false},
      {"other races count at most 4000", 10, 5000, 1, "GB", no_lay, 49, false},
      {"4000 cap with odds 2", 2.0, 10000, 1, "IE", no_lay, 92, false},
      {"the stake is at most 100", 1.25, 4000, 2, "GB", no_lay, 100, false},
      // The part laid off on US races, taken before rounding (11.53 cut to 11, not 23 / 2).
      {"US percentage strategy halves", 2.0, 1000, 1, "US", lay("percentage", "0.5"), 11, false},
      {"US test strategy halves", 2.0, 1000, 1, "US", lay("test", "0.5"), 11, false},
      {"US lay percentage 0.84", 2.0, 1000, 1, "US", lay("percentage", "0.84"), 3, false},
      {"US lay percentage 0.85 leaves it", 2.0, 1000, 1, "US", lay("percentage", "0.85"), 23,
       false},
      {"US lay percentage 0.9 leaves it", 2.0, 1000, 1, "US", lay("percentage", "0.9"), 23, false},
      {"US without lay strategy", 2.0, 1000, 1, "US", lay("none", "0.5"), 23, false},
      {"lay strategy on a GB race", 2.0, 1000, 1, "GB", lay("percentage", "0.5"), 23, false},
      {"lay percentage text with blanks", 2.0, 1000, 1, "US", lay("percentage", " 0.5\n"), 11,
       false},
      {"lay percentage text with sign", 2.0, 1000, 1, "US", lay("percentage", "+0.5"), 11, false},
      {"lay percentage text in exponent form", 2.0, 1000, 1, "US", lay("percentage", "5e-1"), 11,
       false},
      // Below 3: two decimals, ties to even on the binary value; from 3: whole.
      {"2.3052 rounds to 2.31", 2.0, 100, 1, "GB", no_lay, 2.31, false},
      {"0.125 is a binary tie: to even 0.12", 1000, 125, 1, "GB", no_lay, 0.12, false},
      {"0.375 is a binary tie: to even 0.38", 1000, 375, 1, "GB", no_lay, 0.38, false},
      {"0.145 is 0.14499.. in binary: 0.14", 1000, 145, 1, "GB", no_lay, 0.14, false},
      {"1.005 is 1.00500..01 in binary: 1.01", 1000, 1005, 1, "GB", no_lay, 1.01, false},
      {"2.999 rounds up to 3", 1000, 2999, 1, "GB", no_lay, 3, false},
      {"3.999 is cut to 3", 1000, 3999, 1, "GB", no_lay, 3, false},
      // Above 2.8% of the counted balance times the risk tolerance: warned, still returned.
      {"rounding up past 2.8%", 1.25, 1, 1, "GB", no_lay, 0.1, true},
      {"a negative lay percentage doubles", 2.0, 1000, 1, "US", lay("percentage", "-1"), 46, true},
      {"a negative balance gives the minimum", 2.0, -500, 1, "GB", no_lay, 0.1, true},
  };
  for (const StakeCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The rows share one sink, so each is judged by the growth of the warning count and not by its
    // total.
    const size_t warned_before = warnings().size();
    EXPECT_EQ(calculate_stake(c.odds, c.balance, c.risk_tolerance, c.race_type, c.lay_settings),
              c.stake);
    EXPECT_EQ(warnings().size() > warned_before, c.warns);
  }
}

TEST_F(CalculateStakeTest, WarningNamesTheStakeAndTheCountedBalance) {
  EXPECT_EQ(calculate_stake(1.25, 1, 1, "GB", lay("none")), 0.1);
  // The literals are split after the pound sign because a hex escape takes in every hex digit that
  // follows: "\xA30" would be read as one escape. The logged 0.03 is the stake before it is raised
  // to the minimum of 0.1.
  EXPECT_THAT(warnings(), ElementsAre("Unit stake greater than 28% of bookmaker balance",
                                      "Stake: \xC2\xA3"
                                      "0.03",
                                      "Bookmaker balance: \xC2\xA3"
                                      "1"));
}

TEST_F(CalculateStakeTest, WarningShowsTheCappedBalance) {
  // The balance of 9000 counts as 2000, and a lay percentage of -1 doubles 46.1 to 92.2, cut to
  // 92; the warning threshold is 0.028 of 2000, or 56.
  EXPECT_EQ(calculate_stake(2.0, 9000, 1, "US", lay("percentage", "-1")), 92);
  EXPECT_THAT(warnings(), ElementsAre("Unit stake greater than 28% of bookmaker balance",
                                      "Stake: \xC2\xA3"
                                      "92",
                                      "Bookmaker balance: \xC2\xA3"
                                      "2000"));
}

// Some of these would otherwise yield a believable stake: the logarithm of zero or infinite odds
// is infinite, the clamps would turn the fraction into 0.025 or 0.001, and a balance of 1000 would
// give 25 or 1.
TEST_F(CalculateStakeTest, RejectsInputsItCannotSizeFrom) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Bad {
    const char* what;
    double odds, balance, risk_tolerance;
    const char* race_type;
    core::LaySettings lay_settings;
  };
  // The number rows use a GB race without a lay strategy, so the percentage cannot be what throws;
  // the text rows need a US race with a strategy, or the text would not be read.
  const std::vector<Bad> cases = {
      {"zero odds", 0, 1000, 1, "GB", lay("none")},
      {"negative odds", -2, 1000, 1, "GB", lay("none")},
      {"NaN odds", nan, 1000, 1, "GB", lay("none")},
      {"infinite odds", inf, 1000, 1, "GB", lay("none")},
      {"NaN balance", 2, nan, 1, "GB", lay("none")},
      {"infinite balance", 2, inf, 1, "GB", lay("none")},
      {"NaN risk tolerance", 2, 1000, nan, "GB", lay("none")},
      {"lay percentage not a number", 2, 1000, 1, "US", lay("percentage", "half")},
      {"lay percentage empty", 2, 1000, 1, "US", lay("test", "")},
      {"lay percentage with trailing text", 2, 1000, 1, "US", lay("test", "0.5x")},
      {"lay percentage with two signs", 2, 1000, 1, "US", lay("test", "+-0.5")},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW(calculate_stake(c.odds, c.balance, c.risk_tolerance, c.race_type, c.lay_settings),
                 StakeInputError);
  }
}

// The lay percentage is read only where it is used.
TEST_F(CalculateStakeTest, UnreadLayPercentageDoesNotMatter) {
  // Each call fails a different half of the condition that guards the parsing, first the race type
  // and then the strategy; parsing "half" would throw.
  EXPECT_EQ(calculate_stake(2.0, 1000, 1, "GB", lay("percentage", "half")), 23);
  EXPECT_EQ(calculate_stake(2.0, 1000, 1, "US", lay("none", "half")), 23);
}

}  // namespace
}  // namespace orvanta::exchange
