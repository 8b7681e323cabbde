// MarketStream: one stream connection's pair of threads, a receiver and a consumer with the same
// number. The receiver keeps the connection subscribed and reads it; the consumer routes what it
// read into CurrentStreams.
//
// Not thread-safe itself (owned by the streaming manager); its receiver is.
#pragma once

#include "exchange/streaming/current_streams.h"
#include "exchange/streaming/market_streaming_consumer.h"
#include "exchange/streaming/market_streaming_receiver.h"
#include "exchange/streaming/stream_link.h"
#include "util/clock.h"

namespace orvanta::exchange {

class MarketStream {
 public:
  MarketStream(int number, StreamLinkFactory links, CurrentStreams& current_streams, Clock& clock);

  int number() const { return receiver_.number(); }
  MarketStreamingReceiver& receiver() { return receiver_; }
  const MarketStreamingReceiver& receiver() const { return receiver_; }

  // Starts the receiver and the consumer threads.
  void start();
  // Sets both stop events and stops the receiver's connection.
  void stop();
  // Waits for both threads (the receiver ends after its current wait).
  void join();

 private:
  MarketStreamingReceiver receiver_;  // declared first: the consumer reads its output
  MarketStreamingConsumer consumer_;
};

}  // namespace orvanta::exchange
