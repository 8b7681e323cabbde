// MarketChangeBuilder: turns the sandbox's market states into the exchange stream's market
// changes (`mc` entries), and MarketChangeFeed, which keeps what one receiver was sent.
//
// The builder compares the state last sent for a market (or none) with the market's current
// SimMarket and writes the `mc` entry the exchange would send: an image (`img:true`, the full
// market definition, every runner's ladders and values) for a market not sent before, or a delta
// with only what changed — the complete market definition when any of its fields changed, per
// runner only the ladder levels that changed ([level, price, size]; a level that disappeared is
// [level, 0, 0]) and the values that changed — and nothing at all when nothing changed. The
// market data filter decides what is sent at all: EX_BEST_OFFERS (batb/batl, up to ladderLevels
// levels), EX_MARKET_DEF (marketDefinition), EX_LTP (ltp), EX_TRADED_VOL (runner and market tv),
// SP_PROJECTED (spn/spf); other fields are not served by the sandbox and are ignored. Prices and
// sizes are written to two decimal places, whole numbers without a fraction, as the exchange
// writes them; a starting price that is not a number is written "NaN". Changes are judged on the
// values as written, so a move below a cent is not a change.
//
// MarketChangeFeed applies the builder to a list of markets for one receiver (a stream
// subscription, the recorder): it remembers the last state sent of every market, and once a
// CLOSED market's final state has been sent it leaves that market out from then on.
//
// The builder is a pure function of its inputs (const, no I/O) and may be shared between threads;
// a feed belongs to one thread.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sim_market.h"

namespace orvanta::sandbox {

// What a subscriber asked for (marketDataFilter).
struct MarketDataFilter {
  bool best_offers = false;        // EX_BEST_OFFERS: batb/batl
  bool market_definition = false;  // EX_MARKET_DEF: marketDefinition
  bool last_price_traded = false;  // EX_LTP: ltp
  bool traded_volume = false;      // EX_TRADED_VOL: runner and market tv
  bool sp_projected = false;       // SP_PROJECTED: spn/spf
  int ladder_levels = 3;           // 1-10

  // From the subscription's `fields` and `ladderLevels` (clamped to 1-10).
  static MarketDataFilter from_fields(const std::vector<std::string>& fields, int ladder_levels);
  // Everything the sandbox serves, with `ladder_levels` levels: what the recorder writes.
  static MarketDataFilter everything(int ladder_levels = 3);
};

class MarketChangeBuilder {
 public:
  explicit MarketChangeBuilder(MarketDataFilter filter) : filter_(filter) {}

  const MarketDataFilter& filter() const { return filter_; }

  // The market's image: {"id","img":true,"tv","marketDefinition","rc":[every runner]}.
  nlohmann::ordered_json image(const SimMarket& current) const;

  // The change from `last_sent` to `current`: the image when nothing was sent before, else the
  // delta; nullopt when nothing the filter covers changed. `conflated` adds "con":true to a
  // delta.
  std::optional<nlohmann::ordered_json> change(const SimMarket* last_sent, const SimMarket& current,
                                               bool conflated = false) const;

  // The complete marketDefinition of `market`.
  static nlohmann::ordered_json market_definition(const SimMarket& market);

 private:
  nlohmann::ordered_json runner_image(const SimRunner& runner) const;
  std::optional<nlohmann::ordered_json> runner_delta(const SimRunner& before,
                                                     const SimRunner& after) const;

  MarketDataFilter filter_;
};

class MarketChangeFeed {
 public:
  explicit MarketChangeFeed(MarketDataFilter filter) : builder_(filter) {}

  // Images of `markets`, as if nothing had been sent before (a subscription's first answer).
  std::vector<nlohmann::ordered_json> images(const std::vector<SimMarket>& markets);
  // What changed since the last call: an image for a market not sent before, a delta for one
  // that changed; markets without changes and markets already sent CLOSED are left out.
  std::vector<nlohmann::ordered_json> changes(const std::vector<SimMarket>& markets,
                                              bool conflated);

 private:
  void sent(const SimMarket& market);

  MarketChangeBuilder builder_;
  std::map<std::string, SimMarket> last_sent_;
  std::set<std::string> closed_;
};

}  // namespace orvanta::sandbox
