// AccountRefresher: the constant worker that requests the account data again.
//
// Once a second it checks two triggers: 30 minutes since the last request, or an extension
// version (as the extension reports it) that differs from the version sent with the last
// successful account-data request, at most once a minute while it keeps differing. Either
// trigger restarts both timers, logs the reason and repeats the request with the start-up flag
// off; a failed request is logged and waits for the next trigger. Runs on its own thread; the
// clock is the shared state's.
#pragma once

#include <string>

#include "core/shared_state.h"
#include "core/worker_thread.h"

namespace orvanta::core {

// The account-data request, provided by the login and account subsystem.
class AccountDataSource {
 public:
  virtual ~AccountDataSource() = default;
  // Requests the account data; throws on failure.
  virtual void request_account_data(bool startup) = 0;
  // The extension version sent with the last successful request (empty when none).
  virtual std::string last_sent_extension_version() = 0;
};

class AccountRefresher {
 public:
  AccountRefresher(SharedState& state, AccountDataSource& source);

  // The worker loop: one check a second until `stop` is true.
  void run(const StopPredicate& stop);
  // One check; true when it requested the account data.
  bool check_once();

 private:
  SharedState& state_;
  AccountDataSource& source_;
  MonotonicTime start_time_;
  MonotonicTime retry_gate_{};
};

}  // namespace orvanta::core
