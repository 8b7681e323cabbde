#include "exchange/stream/ladder.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

namespace orvanta::exchange {
namespace {

// The ladders must keep exactly what a map keyed by price or level would, in key order, through
// any mix of inserts, updates and removals (including removals of keys that are not there).
TEST(LadderTest, FlatLaddersKeepWhatAKeyedMapKeeps) {
  std::mt19937 random(11);
  std::uniform_int_distribution<int> key(0, 40);
  std::uniform_int_distribution<int> batch(0, 6);
  std::bernoulli_distribution remove(0.3);

  PriceLadder prices;
  LevelLadder levels;
  std::map<double, double> price_model;
  std::map<int, PriceSize> level_model;
  for (int round = 0; round < 2000; ++round) {
    std::vector<PriceSizeUpdate> price_changes;
    std::vector<LevelPriceSize> level_changes;
    for (int i = batch(random); i > 0; --i) {
      double size = remove(random) ? 0 : 1 + key(random);
      double price = 1.01 + key(random) * 0.5;
      price_changes.push_back({price, size});
      if (size == 0) {
        price_model.erase(price);
      } else {
        price_model[price] = size;
      }
      int level = key(random) % 10;
      level_changes.push_back({level, price, size});
      if (size == 0) {
        level_model.erase(level);
      } else {
        level_model[level] = {price, size};
      }
    }
    prices.apply(price_changes);
    levels.apply(level_changes);

    std::vector<PriceSize> expected_prices;
    for (const auto& [price, size] : price_model) expected_prices.push_back({price, size});
    ASSERT_EQ(prices.entries(), expected_prices) << "round " << round;
    ASSERT_EQ(levels.size(), level_model.size()) << "round " << round;
    auto it = level_model.begin();
    for (const LevelPriceSize& entry : levels.entries()) {
      ASSERT_EQ(entry.level, it->first) << "round " << round;
      ASSERT_EQ((PriceSize{entry.price, entry.size}), it->second) << "round " << round;
      ++it;
    }
  }
}

}  // namespace
}  // namespace orvanta::exchange
