/*
 * Applies stream changes to the two sorted ladders: each change finds its key's place, then
 * erases, overwrites or inserts there, so the order holds without a sort and no key appears twice.
 */
#include "exchange/stream/ladder.h"

#include <algorithm>
#include <cstddef>

namespace orvanta::exchange {

void PriceLadder::apply(const std::vector<PriceSizeUpdate>& changes) {
  for (const PriceSizeUpdate& change : changes) {
    auto it =
        std::lower_bound(entries_.begin(), entries_.end(), change.price,
                         [](const PriceSize& entry, double price) { return entry.price < price; });
    // lower_bound gives the first entry not below the price, so the prices are equal unless the
    // change is lower.
    bool found = it != entries_.end() && !(change.price < it->price);
    if (change.size == 0) {
      if (found) entries_.erase(it);
    } else if (found) {
      it->size = change.size;
    } else {
      entries_.insert(it, PriceSize{change.price, change.size});
    }
  }
}

void LevelLadder::apply(const std::vector<LevelPriceSize>& changes) {
  for (const LevelPriceSize& change : changes) {
    // The levels held are nearly always 0 up to some depth, each at its own index.
    auto index = static_cast<size_t>(change.level);
    // After level 1 is removed from 0, 1, 2, level 2 sits at index 1; the index check then fails
    // and the binary search finds it.
    auto it = index < entries_.size() && entries_[index].level == change.level
                  ? entries_.begin() + static_cast<std::ptrdiff_t>(index)
                  : std::lower_bound(
                        entries_.begin(), entries_.end(), change.level,
                        [](const LevelPriceSize& entry, int level) { return entry.level < level; });
    bool found = it != entries_.end() && it->level == change.level;
    if (change.size == 0) {
      if (found) entries_.erase(it);
    } else if (found) {
      *it = change;
    } else {
      entries_.insert(it, change);
    }
  }
}

}  // namespace orvanta::exchange
