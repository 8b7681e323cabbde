// MarketStreamingConsumer: routes the snapshot batches of one receiver to the markets' routing
// queues.
//
// The consumer's thread ("MarketStreamingConsumer-<n>") waits without a time limit for the next
// batch on the receiver's output queue. For each snapshot: a market whose status is "CLOSED" is
// recorded as closed on the receiver (never subscribed again); when the market is in
// CurrentStreams, the pair (local receive time, snapshot) goes on its routing queue; snapshots
// of other markets are dropped.
//
// Thread-safe: stop() may be called from any thread. It wakes the waiting thread with an empty
// batch, so join() returns promptly; start(), join() and the destructor belong to the owner.
#pragma once

#include <atomic>
#include <thread>
#include <vector>

#include "exchange/stream/market_snapshot.h"
#include "exchange/streaming/current_streams.h"
#include "exchange/streaming/market_streaming_receiver.h"
#include "util/clock.h"

namespace orvanta::exchange {

class MarketStreamingConsumer {
 public:
  MarketStreamingConsumer(int number, MarketStreamingReceiver& receiver,
                          CurrentStreams& current_streams, Clock& clock);
  ~MarketStreamingConsumer();  // stops and joins the thread
  MarketStreamingConsumer(const MarketStreamingConsumer&) = delete;
  MarketStreamingConsumer& operator=(const MarketStreamingConsumer&) = delete;

  void start();
  void stop();
  void join();

  // Routes one batch (what the thread does with each batch it takes).
  void route(const std::vector<MarketSnapshot>& batch);

 private:
  void loop();

  const int number_;
  MarketStreamingReceiver& receiver_;
  CurrentStreams& current_streams_;
  Clock& clock_;
  std::atomic<bool> stop_event_{false};
  std::thread thread_;
};

}  // namespace orvanta::exchange
