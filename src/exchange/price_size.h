// PriceSize: a price and the amount available (or traded) at it, as the exchange pairs them in
// order books, ladders and results. Plain data.
#pragma once

namespace orvanta::exchange {

struct PriceSize {
  double price = 0;
  double size = 0;
  friend bool operator==(const PriceSize&, const PriceSize&) = default;
};

}  // namespace orvanta::exchange
