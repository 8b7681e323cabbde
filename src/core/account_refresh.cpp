/*
 * Polls about once a second and asks the source for fresh account data after 30 minutes, or when
 * the extension reports a version other than the last one sent.
 */
#include "core/account_refresh.h"

#include "core/logging.h"

namespace orvanta::core {
namespace {

constexpr auto kRefreshInterval = std::chrono::minutes(30);
constexpr auto kVersionRetryGap = std::chrono::seconds(60);

}  // namespace

AccountRefresher::AccountRefresher(SharedState& state, AccountDataSource& source)
    : state_(state), source_(source), start_time_(state.clock().monotonic()) {}

void AccountRefresher::run(const StopPredicate& stop) {
  start_time_ = state_.clock().monotonic();
  while (true) {
    state_.clock().sleep(std::chrono::seconds(1));
    // Tested after the sleep, so a stop requested meanwhile prevents another request.
    if (stop()) return;
    check_once();
  }
}

bool AccountRefresher::check_once() {
  auto now = state_.clock().monotonic();
  std::string reason;
  if (now - start_time_ >= kRefreshInterval) {
    reason = "30 minutes since the last account data";
  } else {
    std::string reported = state_.extension_version.get().version_number;
    if (!reported.empty() && reported != source_.last_sent_extension_version() &&
        now >= retry_gate_) {
      reason = "extension version changed to " + reported;
    }
  }
  if (reason.empty()) return false;

  // Both are set before the request, so a failed one is not repeated every second: a version still
  // unsent waits 60 seconds, and the 30 minutes restart even on failure.
  start_time_ = now;
  retry_gate_ = now + kVersionRetryGap;
  logger("account")->info("Refreshing account data: {}", reason);
  try {
    source_.request_account_data(false);
  } catch (const std::exception& e) {
    logger("account")->error("Account data refresh failed: {}", e.what());
  }
  return true;
}

}  // namespace orvanta::core
