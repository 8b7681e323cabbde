// The exchange session is kept alive: against a sandbox exchange whose sessions expire 3 seconds
// after their last keepAlive, the program's session, kept alive every second, still lays a bet
// well after that time with no login again, and the new-bet gate never closes; a session nobody
// keeps alive is refused meanwhile, as the exchange refuses it.
#include <gtest/gtest.h>

#include <thread>

#include "log_lines.h"
#include "session_sandbox_rig.h"

namespace orvanta::e2e {
namespace {

using namespace std::chrono_literals;

TEST(SessionKeepAliveSandboxE2eTest, AKeptAliveSessionOutlivesItsTimeToLiveAndLays) {
  SessionRig rig;
  ASSERT_NO_FATAL_FAILURE(rig.start({"--session-ttl", "3"}, 1s));
  exchange::Trading idle(rig.sandbox().service());
  idle.set_session_token(rig.sandbox().log_in());

  std::this_thread::sleep_for(7s);  // more than twice the time to live
  const std::string bet = rig.confirm_bet("Bet365");
  ASSERT_TRUE(wait_for([&] { return rig.laid(bet); })) << "the bet was not laid";
  try {
    idle.api().get_account_funds();
    ADD_FAILURE() << "a session not kept alive was still accepted";
  } catch (const exchange::ExchangeApiException& e) {
    EXPECT_EQ(e.error_code(), "INVALID_SESSION_INFORMATION");
  }
  rig.stop();

  EXPECT_EQ(rig.logins(), 0) << "the kept session had to be replaced";
  EXPECT_TRUE(rig.gate_changes().empty());
  const auto lays = rig.exchange_lays();
  ASSERT_EQ(lays.size(), 1u);
  EXPECT_EQ(lays[0].side, "LAY");
  EXPECT_EQ(rig.lay_statuses()[bet]["lay_bet"]["bet_id"], lays[0].betId);
  EXPECT_EQ(error_lines(rig.log_file()), std::vector<std::string>{});
}

}  // namespace
}  // namespace orvanta::e2e
