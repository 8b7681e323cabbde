/*
 * Answers every question about odds from one ascending table of whole hundredths, built on first
 * use. Indexes are positions in that table, and prices are found in it by binary search, which
 * relies on the order.
 */
#include "price_ladder.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace orvanta::sandbox {
namespace {

// The ladder in hundredths, so that every price is exact.
const std::vector<int64_t>& ladder() {
  static const std::vector<int64_t> ticks = [] {
    struct Band {
      int64_t up_to, step;
    };
    // Each bound must be a whole number of steps from the one before (200 to 300 by 2), or the
    // loop would run past it.
    constexpr Band kBands[] = {{200, 1},   {300, 2},    {400, 5},    {600, 10},    {1000, 20},
                               {2000, 50}, {3000, 100}, {5000, 200}, {10000, 500}, {100000, 1000}};
    std::vector<int64_t> out{101};
    for (const Band& band : kBands) {
      while (out.back() < band.up_to) out.push_back(out.back() + band.step);
    }
    return out;
  }();
  return ticks;
}

int64_t cents(double price) { return std::llround(price * 100.0); }

}  // namespace

int tick_count() { return static_cast<int>(ladder().size()); }

double tick_price(int index) {
  index = std::clamp(index, 0, tick_count() - 1);
  return static_cast<double>(ladder()[static_cast<size_t>(index)]) / 100.0;
}

int nearest_tick(double price) {
  const auto& ticks = ladder();
  const int64_t wanted = cents(price);
  auto above = std::lower_bound(ticks.begin(), ticks.end(), wanted);
  if (above == ticks.begin()) return 0;
  if (above == ticks.end()) return tick_count() - 1;
  auto below = above - 1;
  // A tie goes to the lower tick: 201 lies 1 from both 200 and 202, so 2.01 gives 2.0.
  auto pick = (wanted - *below) <= (*above - wanted) ? below : above;
  return static_cast<int>(pick - ticks.begin());
}

bool on_ladder(double price) {
  // The tolerance absorbs floating-point error.
  if (!std::isfinite(price) || std::abs(price * 100.0 - static_cast<double>(cents(price))) > 1e-6) {
    return false;
  }
  return std::binary_search(ladder().begin(), ladder().end(), cents(price));
}

}  // namespace orvanta::sandbox
