// A restarted exchange is recovered by itself: the sandbox exchange goes away for four seconds
// (every connection refused and dropped, the stream's included) and comes back having forgotten
// every session. Meanwhile new bets are held and a bet confirmed during the outage waits, its
// attempts untouched; afterwards the program logs in again, the stream reconnects with the new
// session and delivers again, the gate opens, and the waiting lay is placed exactly once, as the
// exchange's own order list shows.
#include <gtest/gtest.h>

#include "log_lines.h"
#include "session_sandbox_rig.h"

namespace orvanta::e2e {
namespace {

using namespace std::chrono_literals;

TEST(ExchangeAwaySandboxE2eTest, ALostExchangeHoldsNewBetsAndIsRecovered) {
  SessionRig rig;
  ASSERT_NO_FATAL_FAILURE(rig.start({}, 10min));
  ASSERT_TRUE(wait_for([&] { return rig.snapshots() > 0; })) << "the stream never delivered";

  ASSERT_TRUE(rig.admin("/sandbox/exchange/away", {{"seconds", 4}, {"forget_sessions", true}}));
  ASSERT_TRUE(wait_for([&] { return !rig.state().new_bet_gate.open(); }))
      << "the lost exchange was not noticed";
  EXPECT_TRUE(rig.state().new_bet_gate.raised(core::NewBetHold::exchange_unavailable));
  const std::string bet = rig.confirm_bet("Bet365");
  // While away the lay waits and nothing counts against it.
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(rig.laid(bet));
  EXPECT_FALSE(rig.state().new_bet_gate.open());

  ASSERT_TRUE(wait_for([&] { return rig.laid(bet); })) << "the bet was not laid after the outage";
  const size_t before = rig.snapshots();
  ASSERT_TRUE(wait_for([&] { return rig.state().new_bet_gate.open(); }))
      << "new bets stayed held: " << rig.session().reason();
  EXPECT_TRUE(wait_for([&] { return rig.snapshots() > before; }))
      << "the stream did not deliver again";
  rig.stop();

  EXPECT_GE(rig.logins(), 1);
  const auto gate = rig.gate_changes();
  ASSERT_FALSE(gate.empty());
  EXPECT_EQ(gate.front(), "held");
  EXPECT_EQ(gate.back(), "open");
  const auto lays = rig.exchange_lays();
  ASSERT_EQ(lays.size(), 1u) << "one lay, no more";
  EXPECT_EQ(rig.lay_statuses()[bet]["lay_bet"]["bet_id"], lays[0].betId);
  // The stream's failed runs while away are the only errors.
  for (const std::string& line : error_lines(rig.log_file())) {
    EXPECT_NE(line.find("MarketStreaming run error"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace orvanta::e2e
