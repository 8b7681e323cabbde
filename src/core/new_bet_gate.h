// NewBetGate: the one place that decides whether a new back bet may start.
//
// Each reason that holds new bets back is raised by the part that knows about it and cleared by
// the same part once it no longer applies; a new back bet may start only while no reason is
// raised. The analysis asks before it creates a bet, and the scheduler asks again just before a
// bet task starts. Bets already handed to the extension, and their lays, go on regardless.
//
// Every change of the set of raised reasons is reported to the listener (the GUI's status, a log
// line) with the reasons raised after it, in enum order.
//
// Thread-safe: raise, clear, queries and the listener may be used from any thread. The listener
// is called outside the gate's lock, one call at a time, in the order of the changes; it must
// not raise or clear a reason itself.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace orvanta::core {

enum class NewBetHold : std::uint8_t {
  exchange_unavailable,  // the exchange session, stream or API cannot be used
  unhedged_bet,          // a placed bet's lay failed or was missed and is not resolved
  closing,               // the program is closing and drains its pending lays
};

// The user's text for a reason ("The exchange is unavailable", ...), for the GUI and the log.
const char* hold_text(NewBetHold hold);

// The reason's stable key ("exchange_unavailable", ...), for messages to the page.
const char* hold_key(NewBetHold hold);

class NewBetGate {
 public:
  using Listener = std::function<void(const std::vector<NewBetHold>& holds)>;

  // Raises `hold`; true when it was not raised before.
  bool raise(NewBetHold hold);
  // Clears `hold`; true when it was raised before.
  bool clear(NewBetHold hold);
  // Raises or clears `hold`; true when that changed it.
  bool set(NewBetHold hold, bool raised);

  // True when a new back bet may start (no reason raised).
  bool open() const;
  bool raised(NewBetHold hold) const;
  // The raised reasons, in enum order.
  std::vector<NewBetHold> holds() const;
  // The raised reasons' texts joined with "; " (empty while open).
  std::string describe() const;

  // Replaces the listener; called after every change.
  void on_change(Listener listener);

 private:
  mutable std::mutex mutex_;
  std::uint32_t raised_ = 0;  // guarded by mutex_: bit per NewBetHold
  Listener listener_;         // guarded by mutex_
  std::mutex notify_mutex_;   // one listener call at a time, in change order
};

}  // namespace orvanta::core
