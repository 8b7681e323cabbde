// Ladders: one side of a runner's book, or its traded volume, as the market cache keeps it.
//
// A PriceLadder is keyed by price (atb, atl, trd, spb, spl), a LevelLadder by level, 0 = best
// (batb, batl, bdatb, bdatl). Each is one flat vector kept sorted by its key: the few entries a
// stream change touches are found by binary search, and a snapshot reads the entries in order
// without chasing tree nodes. apply() takes a change list in arrival order; a size of 0 removes
// the key (whatever the price), any other size sets it. Once a ladder has grown, applying changes
// allocates nothing. Plain values: one owner at a time.
#pragma once

#include <cstddef>
#include <vector>

#include "exchange/price_size.h"
#include "exchange/stream/stream_message.h"

namespace orvanta::exchange {

class PriceLadder {
 public:
  void apply(const std::vector<PriceSizeUpdate>& changes);

  // Lowest price first.
  const std::vector<PriceSize>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }

 private:
  std::vector<PriceSize> entries_;
};

class LevelLadder {
 public:
  void apply(const std::vector<LevelPriceSize>& changes);

  // Best (level 0) first; levels the stream has not sent are simply absent.
  const std::vector<LevelPriceSize>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }

 private:
  std::vector<LevelPriceSize> entries_;
};

}  // namespace orvanta::exchange
