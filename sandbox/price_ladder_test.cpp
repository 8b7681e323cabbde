/*
 * Checks the ladder's band steps, its two ends and the rounding between ticks through the public
 * functions alone.
 */
#include "price_ladder.h"

#include <gtest/gtest.h>

namespace orvanta::sandbox {
namespace {

TEST(PriceLadder, BandsStepAsTheExchangeDoes) {
  struct Case {
    double price;
    bool valid;
  };
  // Most bands have one price that fits the step and one that falls between two ticks, such as 4.1
  // and 4.15 where the step is 0.1.
  const Case cases[] = {{1.01, true}, {1.99, true},  {2.0, true},   {2.01, false}, {2.02, true},
                        {3.05, true}, {3.02, false}, {4.1, true},   {4.15, false}, {6.2, true},
                        {6.1, false}, {10.5, true},  {10.2, false}, {21, true},    {21.5, false},
                        {32, true},   {31, false},   {55, true},    {52, false},   {110, true},
                        {105, false}, {1000, true},  {1010, false}, {1.0, false}};
  for (const Case& c : cases) EXPECT_EQ(on_ladder(c.price), c.valid) << c.price;
}

TEST(PriceLadder, EndsAndNearestTick) {
  EXPECT_EQ(tick_price(0), 1.01);
  EXPECT_EQ(tick_price(tick_count() - 1), 1000.0);
  EXPECT_EQ(tick_price(-5), 1.01);
  EXPECT_EQ(tick_price(tick_count() + 5), 1000.0);
  EXPECT_EQ(tick_price(nearest_tick(2.01)), 2.0);  // halfway rounds down
  EXPECT_EQ(tick_price(nearest_tick(4.16)), 4.2);
  EXPECT_EQ(tick_price(nearest_tick(0.5)), 1.01);
  EXPECT_EQ(tick_price(nearest_tick(5000)), 1000.0);
  // Walks the whole ladder: prices must rise strictly, and each must lead back to its own index.
  for (int i = 1; i < tick_count(); ++i) {
    ASSERT_LT(tick_price(i - 1), tick_price(i));
    ASSERT_EQ(nearest_tick(tick_price(i)), i);
  }
}

}  // namespace
}  // namespace orvanta::sandbox
