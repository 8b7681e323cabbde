// StreamTask: a request to the streaming manager, put on its `stream_handler_queue` by the race
// analysis threads.
//
// "add_markets" starts routing the given markets (each with the routing entry the analysis thread
// created); "remove_markets" stops routing the given market ids. Plain values: a task put on the
// queue belongs to the manager.
#pragma once

#include <map>
#include <string>
#include <variant>
#include <vector>

#include "exchange/streaming/current_streams.h"
#include "util/blocking_queue.h"

namespace orvanta::exchange {

struct AddMarkets {
  std::map<std::string, RoutingEntry> markets;  // market id -> routing entry
};

struct RemoveMarkets {
  std::vector<std::string> market_ids;
};

using StreamTask = std::variant<AddMarkets, RemoveMarkets>;
using StreamTaskQueue = BlockingQueue<StreamTask>;

// "add_markets" or "remove_markets".
const char* method_name(const StreamTask& task);

}  // namespace orvanta::exchange
