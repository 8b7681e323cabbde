// CurrentStreams: the live price routing map, market id -> routing entry.
//
// A race's analysis thread creates a RoutingEntry for each exchange market it wants prices for
// and hands it to the streaming manager, which inserts it here; the stream consumer puts every
// snapshot of that market, with the local time it was received, on the entry's queue; the
// analysis thread drains the queue and keeps the newest snapshot. The manager removes the entry
// when the race asks for its markets to be removed.
//
// Thread-safe: every call is one indivisible operation under the map's own lock (written by the
// manager, read by the consumer and the analysis threads). The routing queues are thread-safe and
// shared: an entry copied out of the map keeps its queue alive.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "exchange/stream/market_snapshot.h"
#include "util/blocking_queue.h"
#include "util/clock.h"
#include "util/guarded.h"
#include "util/time.h"

namespace orvanta::exchange {

// One streamed snapshot and the local time it was received.
using RoutedSnapshot = std::pair<LocalTime, MarketSnapshot>;
using RoutingQueue = BlockingQueue<RoutedSnapshot>;

struct RoutingEntry {
  std::shared_ptr<RoutingQueue> queue;
  LocalTime added{};  // when the analysis thread asked for the market
  // Raised after each snapshot put on the queue (the analysis thread's wake-up), when set.
  std::shared_ptr<ClockSignal> on_snapshot;
};

class CurrentStreams {
 public:
  // Inserts the entry unless the market already has one (which is then kept); true if inserted.
  bool insert(const std::string& market_id, RoutingEntry entry);
  // Removes the market's entry; true if there was one.
  bool erase(const std::string& market_id);
  std::optional<RoutingEntry> find(const std::string& market_id) const;
  bool contains(const std::string& market_id) const;
  // The market ids, in order.
  std::vector<std::string> market_ids() const;
  size_t size() const;

 private:
  Guarded<std::map<std::string, RoutingEntry>> entries_;
};

}  // namespace orvanta::exchange
