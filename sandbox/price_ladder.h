// PriceLadder: the exchange's valid odds, from 1.01 to 1000.
//
// Prices step by 0.01 up to 2, by 0.02 up to 3, 0.05 to 4, 0.1 to 6, 0.2 to 10, 0.5 to 20, 1 to
// 30, 2 to 50, 5 to 100 and 10 up to 1000. A price on the ladder is addressed by its tick index
// (0 = 1.01). Free functions over a fixed table: thread-safe.
#pragma once

namespace orvanta::sandbox {

// Number of ticks on the ladder (1.01 .. 1000).
int tick_count();
// The price of tick `index`, clamped into the ladder.
double tick_price(int index);
// The index of the tick nearest to `price` (prices off the ladder's ends clamp to its ends).
int nearest_tick(double price);
// True when `price` is exactly (to a cent) one of the ladder's prices.
bool on_ladder(double price);

}  // namespace orvanta::sandbox
