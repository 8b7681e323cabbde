// StreamListener: turns the stream's market change messages into batches of market snapshots.
//
// The listener owns the market cache of one market stream. The connection's reading thread hands
// it every `mcm` message through on_change(); the listener
//   - ignores a message whose id is not the current subscription id (when both are known);
//   - holds a segmented message (SEG_START, SEG..., SEG_END) until its last segment and applies
//     the segments as one message, so a reader never sees half an image;
//   - applies the change to the cache and keeps the newest initialClk and clk (heartbeats
//     included) for a resubscription that resumes where this one stopped;
//   - puts one vector of snapshots on the output queue for each applied message that changed
//     markets: one snapshot per changed market, in message order (a heartbeat puts nothing);
//   - erases from the cache a market that has been CLOSED for longer than the purge delay, judged
//     by the publish time (pt) of later messages, not by a clock.
//
// Thread-safety: on_change(), set_subscription_id() and the cache belong to the reading thread;
// initial_clk(), clk() and reset_clocks() may be called from any thread (they are guarded). The
// output queue is thread-safe and must outlive the listener.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "exchange/stream/market_cache.h"
#include "exchange/stream/market_snapshot.h"
#include "exchange/stream/stream_message.h"
#include "util/blocking_queue.h"

namespace orvanta::exchange {

using SnapshotBatchQueue = BlockingQueue<std::vector<MarketSnapshot>>;

class StreamListener {
 public:
  static constexpr std::chrono::milliseconds kDefaultClosedPurgeDelay = std::chrono::hours(8);

  explicit StreamListener(SnapshotBatchQueue& output,
                          std::chrono::milliseconds closed_purge_delay = kDefaultClosedPurgeDelay);
  StreamListener(const StreamListener&) = delete;
  StreamListener& operator=(const StreamListener&) = delete;

  // The id of the subscription whose changes are wanted; messages of other ids are ignored. Set
  // by the connection when it starts reading; a change drops any unfinished segmented message.
  void set_subscription_id(int64_t id);
  std::optional<int64_t> subscription_id() const { return subscription_id_; }

  void on_change(const MarketChangeMessage& message);

  // The newest clocks received (empty before any), for resubscribing.
  std::string initial_clk() const;
  std::string clk() const;
  // Forgets both clocks, so the next subscription starts afresh (after INVALID_CLOCK).
  void reset_clocks();

  const MarketCache& cache() const { return cache_; }

 private:
  void apply(const MarketChangeMessage& message);
  void purge_closed(const MarketChangeMessage& message, const std::vector<std::string>& changed);

  SnapshotBatchQueue& output_;
  std::chrono::milliseconds closed_purge_delay_;
  std::optional<int64_t> subscription_id_;
  MarketCache cache_;
  std::optional<MarketChangeMessage> segments_;  // a segmented message still being received
  std::map<std::string, int64_t, std::less<>> closed_since_;  // market id -> pt it was seen closed

  mutable std::mutex clocks_mutex_;
  std::string initial_clk_;  // guarded by clocks_mutex_
  std::string clk_;          // guarded by clocks_mutex_
};

}  // namespace orvanta::exchange
