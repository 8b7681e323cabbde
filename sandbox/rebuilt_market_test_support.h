// Test support: checks that a market cache fed with what the sandbox streamed shows the state of
// the sandbox market it was built from. Used by the stream tests beside the code.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "exchange/stream/market_cache.h"
#include "sim_market.h"

namespace orvanta::sandbox {

// The best `levels` of a side as the stream writes them: prices and sizes to the cent.
inline std::vector<exchange::PriceSize> as_streamed(
    const std::vector<exchange::PriceSize>& side,
    size_t levels = std::numeric_limits<size_t>::max()) {
  std::vector<exchange::PriceSize> out;
  for (size_t i = 0; i < std::min(levels, side.size()); ++i) {
    out.push_back({std::round(side[i].price * 100) / 100, std::round(side[i].size * 100) / 100});
  }
  return out;
}

// The cache's snapshot shows the market's status, in-play flag, active runners, and each
// runner's status and best offers (the best `levels` of each side).
inline void expect_rebuilt(const exchange::MarketCache& cache, const SimMarket& market,
                           size_t levels = std::numeric_limits<size_t>::max()) {
  auto snapshot = cache.snapshot(market.market_id);
  ASSERT_TRUE(snapshot) << market.market_id;
  EXPECT_EQ(snapshot->status, market.status);
  EXPECT_EQ(snapshot->inplay, market.in_play);
  EXPECT_EQ(snapshot->number_of_active_runners, market.number_of_active_runners);
  ASSERT_EQ(snapshot->runners.size(), market.runners.size());
  for (const SimRunner& r : market.runners) {
    SCOPED_TRACE("runner " + std::to_string(r.selection_id));
    const exchange::RunnerSnapshot* got = snapshot->runner(r.selection_id);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->status, r.status);
    EXPECT_EQ(got->available_to_back, as_streamed(r.back, levels));
    EXPECT_EQ(got->available_to_lay, as_streamed(r.lay, levels));
  }
}

}  // namespace orvanta::sandbox
