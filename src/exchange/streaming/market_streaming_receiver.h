// MarketStreamingReceiver: keeps one exchange stream connection subscribed to a set of markets
// and feeds what it reads to a stream listener, whose snapshot batches go to output().
//
// The receiver's thread ("MarketStreamingReceiver-<n>") idles while the market list is empty
// (one look every second) and otherwise runs the stream: it makes a connection, subscribes to a
// copy of the list (fields EX_BEST_OFFERS and EX_MARKET_DEF, 3 ladder levels, conflated to 1000
// ms, resuming from the listener's last clocks) and reads until the connection is stopped or
// fails. A failure is logged (ERROR for a failure of the exchange client, CRITICAL for anything
// else) and the stream is run again after 2, 2, 4, 8, 16 and then 20 seconds for every later
// attempt. An exchange refusal of the clocks (INVALID_CLOCK) forgets them, so the next attempt
// subscribes afresh. The first subscription is sent with id 1000, every later one with the id the
// last subscription returned.
//
// Adding or removing a market changes the list and restarts the stream: the connection is
// stopped and the caller then waits 1 second still holding the list's lock, so a burst of changes
// reaches the exchange at most one per second; the thread then subscribes again with the whole
// new list. A connection stopped this way is not a failure. A market the exchange reported
// CLOSED (add_closed_market(), from the consumer) is never added again.
//
// Every wait goes through the Clock. Thread-safe: the list operations may be called from any
// thread; start(), join() and the destructor belong to the owner.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "exchange/stream/stream_listener.h"
#include "exchange/streaming/stream_link.h"
#include "util/clock.h"

namespace orvanta::exchange {

class MarketStreamingReceiver {
 public:
  static constexpr int64_t kFirstSubscriptionId = 1000;
  static constexpr int64_t kConflateMs = 1000;
  static constexpr int kLadderLevels = 3;
  static constexpr std::chrono::seconds kRestartWait{1};
  static constexpr std::chrono::seconds kIdleWait{1};

  MarketStreamingReceiver(int number, StreamLinkFactory links, Clock& clock);
  ~MarketStreamingReceiver();  // stops and joins the thread
  MarketStreamingReceiver(const MarketStreamingReceiver&) = delete;
  MarketStreamingReceiver& operator=(const MarketStreamingReceiver&) = delete;

  int number() const { return number_; }

  void start();
  // Sets the stop event and stops the current connection; the thread ends after its current
  // wait, if any.
  void stop();
  void join();

  // Subscribes the market unless it is closed or already subscribed (then restarts the stream).
  void add_market(const std::string& market_id);
  // Unsubscribes the market if subscribed (then restarts the stream).
  void remove_market(const std::string& market_id);
  // Records that the exchange reported the market CLOSED.
  void add_closed_market(const std::string& market_id);

  std::vector<std::string> market_ids() const;
  std::vector<std::string> closed_market_ids() const;
  int64_t subscription_id() const { return subscription_id_.load(); }

  SnapshotBatchQueue& output() { return output_; }
  StreamListener& listener() { return listener_; }

  // The wait before retry number `attempt` (1 for the first retry after a failure).
  static std::chrono::seconds retry_wait(int attempt);

 private:
  void loop();
  // Runs the stream, retrying failures, until a run ends without one (or the stop event).
  void run_stream();
  // One run: connect, subscribe, read. True when it failed.
  bool run_once();
  // Under the lock: subscribes the link to a copy of the market list; false when it is empty.
  bool subscribe_to_markets(StreamLink& link);
  // With the lock held: stops the connection and waits kRestartWait.
  void update_stream();
  void set_link(std::shared_ptr<StreamLink> link);
  void stop_link();

  const int number_;
  StreamLinkFactory links_;
  Clock& clock_;
  SnapshotBatchQueue output_;
  StreamListener listener_;

  mutable std::mutex markets_mutex_;
  std::vector<std::string> market_ids_;         // guarded by markets_mutex_
  std::vector<std::string> closed_market_ids_;  // guarded by markets_mutex_

  std::mutex link_mutex_;             // taken after markets_mutex_, never before it
  std::shared_ptr<StreamLink> link_;  // guarded by link_mutex_

  std::atomic<bool> stop_event_{false};
  // Set when the market list changed; the thread then runs the stream once more even when the
  // list became empty (that run reports the empty list and ends).
  std::atomic<bool> restart_requested_{false};
  std::atomic<int64_t> subscription_id_{kFirstSubscriptionId};
  std::thread thread_;
};

}  // namespace orvanta::exchange
