// StreamLink: one connection to the exchange stream as the market streaming receiver uses it:
// connect, subscribe, read into a listener until stopped, and stop from another thread.
//
// The receiver gets its connections from a StreamLinkFactory, so it does not depend on how they
// are made: in the program every link wraps a StreamConnection of the one Trading client (the
// session token current when the link is made); tests give a scripted stand-in.
//
// Thread-safety as StreamConnection: connect(), subscribe() and run() from one thread, one after
// another; stop() from any thread at any time, also before connect() (later calls then end at
// once). Failures throw StreamError (or any other exception, for a fault of this program).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "exchange/stream/stream_connection.h"
#include "exchange/stream/stream_listener.h"

namespace orvanta::exchange {

class Trading;

class StreamLink {
 public:
  virtual ~StreamLink() = default;
  virtual void connect() = 0;
  // Returns the id the subscription was sent with.
  virtual int64_t subscribe(const MarketSubscription& subscription) = 0;
  // Reads until stop() (returns) or a failure (throws).
  virtual void run(StreamListener& listener) = 0;
  virtual void stop() = 0;
};

// Makes a new, unconnected link.
using StreamLinkFactory = std::function<std::unique_ptr<StreamLink>()>;

// Links over Trading::create_stream_connection(); `trading` must outlive the factory.
StreamLinkFactory trading_stream_links(const Trading& trading);

}  // namespace orvanta::exchange
