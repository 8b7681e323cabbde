// An expired exchange session is replaced without the user: the sandbox exchange ends every
// session at once (its admin route), a bet is confirmed, and the program logs in again, then
// lays it exactly once, counting the refused call as no attempt. The stream, refused on its next
// connection, takes the new session too.
#include <gtest/gtest.h>

#include "log_lines.h"
#include "session_sandbox_rig.h"

namespace orvanta::e2e {
namespace {

using namespace std::chrono_literals;

TEST(SessionExpiredSandboxE2eTest, ExpiredSessionsAreReplacedAndTheBetIsLaidOnce) {
  SessionRig rig;
  ASSERT_NO_FATAL_FAILURE(rig.start({}, 10min));
  ASSERT_TRUE(wait_for([&] { return rig.snapshots() > 0; })) << "the stream never delivered";

  ASSERT_TRUE(rig.admin("/sandbox/exchange/expire_sessions", nlohmann::json::object()));
  const std::string bet = rig.confirm_bet("Bet365");
  ASSERT_TRUE(wait_for([&] { return rig.laid(bet); })) << "the bet was not laid";
  EXPECT_TRUE(wait_for([&] { return rig.state().new_bet_gate.open(); }));
  rig.stop();

  EXPECT_EQ(rig.logins(), 1);
  const auto lays = rig.exchange_lays();
  ASSERT_EQ(lays.size(), 1u) << "one lay, no more";
  EXPECT_EQ(rig.lay_statuses()[bet]["lay_bet"]["bet_id"], lays[0].betId);
  EXPECT_EQ(error_lines(rig.log_file()), std::vector<std::string>{});
}

}  // namespace
}  // namespace orvanta::e2e
