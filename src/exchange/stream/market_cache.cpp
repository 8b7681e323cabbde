#include "exchange/stream/market_cache.h"

#include <algorithm>
#include <utility>

namespace orvanta::exchange {

namespace {

void apply_levels(std::map<int, PriceSize>& ladder, const std::vector<LevelPriceSize>& changes) {
  for (const LevelPriceSize& change : changes) {
    if (change.size == 0) {
      ladder.erase(change.level);
    } else {
      ladder[change.level] = {change.price, change.size};
    }
  }
}

void apply_prices(std::map<double, double>& ladder, const std::vector<PriceSizeUpdate>& changes) {
  for (const PriceSizeUpdate& change : changes) {
    if (change.size == 0) {
      ladder.erase(change.price);
    } else {
      ladder[change.price] = change.size;
    }
  }
}

template <typename Ladder, typename Changes>
void apply_if(Ladder& ladder, const std::optional<Changes>& changes, auto apply) {
  if (changes) apply(ladder, *changes);
}

void apply_runner_change(RunnerState& runner, const RunnerChange& change) {
  apply_if(runner.batb, change.batb, apply_levels);
  apply_if(runner.batl, change.batl, apply_levels);
  apply_if(runner.bdatb, change.bdatb, apply_levels);
  apply_if(runner.bdatl, change.bdatl, apply_levels);
  apply_if(runner.atb, change.atb, apply_prices);
  apply_if(runner.atl, change.atl, apply_prices);
  apply_if(runner.trd, change.trd, apply_prices);
  apply_if(runner.spb, change.spb, apply_prices);
  apply_if(runner.spl, change.spl, apply_prices);
  if (change.ltp) runner.ltp = change.ltp;
  if (change.tv) runner.tv = change.tv;
  if (change.spn) runner.spn = change.spn;
  if (change.spf) runner.spf = change.spf;
}

std::vector<PriceSize> by_level(const std::map<int, PriceSize>& ladder) {
  std::vector<PriceSize> out;
  out.reserve(ladder.size());
  for (const auto& [level, entry] : ladder) out.push_back(entry);
  return out;
}

template <typename It>
std::vector<PriceSize> by_price(It first, It last) {
  std::vector<PriceSize> out;
  for (; first != last; ++first) out.push_back({first->first, first->second});
  return out;
}

}  // namespace

const RunnerState* MarketState::runner(int64_t selection_id, double handicap) const {
  for (const RunnerState& r : runners) {
    if (r.selection_id == selection_id && r.handicap == handicap) return &r;
  }
  return nullptr;
}

RunnerState& MarketState::runner_or_add(int64_t selection_id, double handicap) {
  for (RunnerState& r : runners) {
    if (r.selection_id == selection_id && r.handicap == handicap) return r;
  }
  RunnerState& added = runners.emplace_back();
  added.selection_id = selection_id;
  added.handicap = handicap;
  return added;
}

std::vector<std::string> MarketCache::apply(const MarketChangeMessage& message) {
  if (!message.initial_clk.empty()) initial_clk_ = message.initial_clk;
  if (!message.clk.empty()) clk_ = message.clk;

  std::vector<std::string> changed;
  for (const MarketChange& change : message.mc) {
    auto it = markets_.find(change.id);
    if (it == markets_.end()) {
      it = markets_.emplace(change.id, MarketState{}).first;
      it->second.market_id = change.id;
    } else if (change.img) {
      it->second = MarketState{};
      it->second.market_id = change.id;
    }
    MarketState& market = it->second;
    if (message.pt) market.pt = message.pt;
    market.conflated = change.con;
    if (change.tv) market.tv = change.tv;
    if (change.market_definition) {
      market.definition = *change.market_definition;
      for (const RunnerDefinition& def : change.market_definition->runners) {
        market.runner_or_add(def.id, def.handicap).definition = def;
      }
    }
    for (const RunnerChange& rc : change.rc) {
      apply_runner_change(market.runner_or_add(rc.id, rc.handicap), rc);
    }
    if (std::find(changed.begin(), changed.end(), change.id) == changed.end()) {
      changed.push_back(change.id);
    }
  }
  return changed;
}

const MarketState* MarketCache::find(std::string_view market_id) const {
  auto it = markets_.find(market_id);
  return it == markets_.end() ? nullptr : &it->second;
}

std::optional<MarketSnapshot> MarketCache::snapshot(std::string_view market_id) const {
  const MarketState* market = find(market_id);
  if (!market) return std::nullopt;
  return make_snapshot(*market);
}

std::vector<MarketSnapshot> MarketCache::snapshots() const {
  std::vector<MarketSnapshot> out;
  out.reserve(markets_.size());
  for (const auto& [id, market] : markets_) out.push_back(make_snapshot(market));
  return out;
}

void MarketCache::erase(std::string_view market_id) {
  auto it = markets_.find(market_id);
  if (it != markets_.end()) markets_.erase(it);
}

void MarketCache::clear() {
  markets_.clear();
  initial_clk_.clear();
  clk_.clear();
}

MarketSnapshot make_snapshot(const MarketState& market) {
  MarketSnapshot snap;
  snap.market_id = market.market_id;
  snap.pt = market.pt;
  snap.total_matched = market.tv;
  snap.conflated = market.conflated;
  if (const auto& def = market.definition) {
    snap.status = def->status;
    snap.inplay = def->in_play;
    snap.number_of_active_runners = def->number_of_active_runners;
    snap.number_of_winners = def->number_of_winners;
    snap.bet_delay = def->bet_delay;
    snap.bsp_reconciled = def->bsp_reconciled;
    snap.complete = def->complete;
    snap.version = def->version;
    snap.market_time = def->market_time;
  }
  snap.runners.reserve(market.runners.size());
  for (const RunnerState& r : market.runners) {
    RunnerSnapshot& out = snap.runners.emplace_back();
    out.selection_id = r.selection_id;
    out.handicap = r.handicap;
    if (r.definition) {
      out.status = r.definition->status;
      out.adjustment_factor = r.definition->adjustment_factor;
      out.removal_date = r.definition->removal_date;
      out.actual_sp = r.definition->bsp;
    }
    out.last_price_traded = r.ltp;
    out.total_matched = r.tv;
    out.sp_near_price = r.spn;
    out.sp_far_price = r.spf;
    if (!r.atb.empty()) {
      out.available_to_back = by_price(r.atb.rbegin(), r.atb.rend());
    } else if (!r.batb.empty()) {
      out.available_to_back = by_level(r.batb);
    } else {
      out.available_to_back = by_level(r.bdatb);
    }
    if (!r.atl.empty()) {
      out.available_to_lay = by_price(r.atl.begin(), r.atl.end());
    } else if (!r.batl.empty()) {
      out.available_to_lay = by_level(r.batl);
    } else {
      out.available_to_lay = by_level(r.bdatl);
    }
    out.traded_volume = by_price(r.trd.begin(), r.trd.end());
  }
  return snap;
}

}  // namespace orvanta::exchange
