// MarketStreaming: the streaming manager, the `stream_handler` worker.
//
// It owns a fixed number of market streams (one by default, numbered from 0) and keeps them
// subscribed to exactly the markets in CurrentStreams. run() starts the streams, then every 0.1
// seconds either ends (when the stop predicate is true: it stops and joins every stream) or takes
// at most one task from `stream_handler_queue` without waiting and carries it out:
//   add_markets     inserts each market's routing entry unless the market has one already (the
//                   first entry is kept), then balances;
//   remove_markets  removes each market's routing entry, then balances.
// Balancing unsubscribes every subscribed market that is no longer routed, then gives every routed
// market no stream subscribes to the stream with the fewest markets (the lowest number on a tie).
// Subscribing or unsubscribing restarts that stream, which takes the manager 1 second each.
//
// Not thread-safe: run() (or start()/handle()/stop() in tests) from one thread. The task queue and
// CurrentStreams are shared with the analysis threads and must outlive the manager.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "core/worker_thread.h"
#include "exchange/streaming/current_streams.h"
#include "exchange/streaming/market_stream.h"
#include "exchange/streaming/stream_link.h"
#include "exchange/streaming/stream_task.h"
#include "util/clock.h"

namespace orvanta::exchange {

class MarketStreaming {
 public:
  static constexpr int kMaxConnections = 1;
  static constexpr std::chrono::milliseconds kLoopInterval{100};

  MarketStreaming(core::StopPredicate stop, StreamTaskQueue& stream_handler_queue,
                  CurrentStreams& current_streams, StreamLinkFactory links, Clock& clock,
                  int connections = kMaxConnections);
  ~MarketStreaming();  // stops and joins the streams

  // The worker body: start(), the loop, stop().
  void run();

  void start();
  // Carries out one task.
  void handle(const StreamTask& task);
  // Stops every stream and waits for their threads.
  void stop();

  const std::vector<std::unique_ptr<MarketStream>>& streams() const { return streams_; }

 private:
  void add_markets(const AddMarkets& task);
  void remove_markets(const RemoveMarkets& task);
  void update_markets();

  core::StopPredicate stop_;
  StreamTaskQueue& stream_handler_queue_;
  CurrentStreams& current_streams_;
  Clock& clock_;
  std::vector<std::unique_ptr<MarketStream>> streams_;
};

}  // namespace orvanta::exchange
