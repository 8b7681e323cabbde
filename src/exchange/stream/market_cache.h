// MarketCache: the state of every streamed market, built from the stream's market changes.
//
// apply() takes one parsed `mcm` message, in arrival order, and updates each market it names: an
// image (`img`) replaces the market's state; otherwise level ladders (batb/batl/bdatb/bdatl) are
// updated by level and price ladders (atb/atl/trd/spb/spl) by price, a size of 0 removing the
// entry; scalars (ltp, tv, spn, spf, the market's tv) replace the old value when present; a
// market definition replaces the stored one and each runner's definition. Runners are kept by
// (selection id, handicap) in the order they were first seen; ladders are flat sorted vectors
// (ladder.h). A segmented change is applied segment by segment. The cache also keeps the newest
// `initialClk` and `clk` for resubscribing.
//
// snapshot() turns a market's state into a MarketSnapshot: available to back from atb (highest
// price first) or else from batb by level, available to lay from atl (lowest price first) or else
// from batl by level. Applying a delta to a known market, and taking a snapshot into a reused
// MarketSnapshot, allocate nothing once the ladders and the snapshot have grown.
//
// Not thread-safe: one owner (the stream listener, a replay) applies changes and takes snapshots.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exchange/stream/ladder.h"
#include "exchange/stream/market_snapshot.h"
#include "exchange/stream/stream_message.h"

namespace orvanta::exchange {

struct RunnerState {
  int64_t selection_id = 0;
  double handicap = 0;
  std::optional<RunnerDefinition> definition;
  LevelLadder batb, batl, bdatb, bdatl;
  PriceLadder atb, atl, trd, spb, spl;
  std::optional<double> ltp, tv, spn, spf;
};

struct MarketState {
  std::string market_id;
  std::optional<MarketDefinition> definition;
  std::optional<double> tv;
  std::optional<int64_t> pt;  // publish time of the last change applied
  bool conflated = false;
  std::vector<RunnerState> runners;

  const RunnerState* runner(int64_t selection_id, double handicap = 0) const;
  RunnerState& runner_or_add(int64_t selection_id, double handicap);
};

class MarketCache {
 public:
  // Applies the message's market changes and returns the ids of the markets it changed, each
  // once, in message order. A heartbeat changes no market; its clock is still kept. The list is
  // the cache's own and holds until the next apply().
  const std::vector<std::string>& apply(const MarketChangeMessage& message);

  const MarketState* find(std::string_view market_id) const;
  std::optional<MarketSnapshot> snapshot(std::string_view market_id) const;
  // The same into `into`, reusing its storage; false (and `into` untouched) for an unknown market.
  bool snapshot(std::string_view market_id, MarketSnapshot& into) const;
  // Every cached market, ordered by market id.
  std::vector<MarketSnapshot> snapshots() const;

  void erase(std::string_view market_id);
  void clear();
  size_t size() const { return markets_.size(); }

  // The newest clocks seen, for a resubscription that resumes where this one stopped.
  const std::string& initial_clk() const { return initial_clk_; }
  const std::string& clk() const { return clk_; }

 private:
  std::map<std::string, MarketState, std::less<>> markets_;
  std::vector<std::string> changed_;  // what the last apply() changed
  std::string initial_clk_;
  std::string clk_;
};

MarketSnapshot make_snapshot(const MarketState& market);
// Overwrites every field of `into`, reusing the strings and vectors it already holds.
void make_snapshot(const MarketState& market, MarketSnapshot& into);

}  // namespace orvanta::exchange
