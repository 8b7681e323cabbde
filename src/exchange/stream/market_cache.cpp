/*
 * Folds parsed change messages into one state per market and copies that state out as plain
 * snapshots. For each change, apply() finds or creates the market, wipes it if the change is an
 * image, then applies the definition before the runner changes, so runners new to both take the
 * definition's order. Snapshots go the other way: make_snapshot() chooses one ladder for each side
 * and overwrites the target value. Buffers, including the list of changed ids, are refilled in
 * place to keep their storage.
 */
#include "exchange/stream/market_cache.h"

#include <algorithm>
#include <utility>

namespace orvanta::exchange {

namespace {

// A missing ladder field means no change, so the stored ladder is left alone; a present one is
// merged into it, not swapped in.
template <typename Ladder, typename Changes>
void apply_if(Ladder& ladder, const std::optional<Changes>& changes) {
  if (changes) ladder.apply(*changes);
}

void apply_runner_change(RunnerState& runner, const RunnerChange& change) {
  apply_if(runner.batb, change.batb);
  apply_if(runner.batl, change.batl);
  apply_if(runner.bdatb, change.bdatb);
  apply_if(runner.bdatl, change.bdatl);
  apply_if(runner.atb, change.atb);
  apply_if(runner.atl, change.atl);
  apply_if(runner.trd, change.trd);
  apply_if(runner.spb, change.spb);
  apply_if(runner.spl, change.spl);
  // The test is for presence, not value: a sent 0 is stored, while a missing field keeps the last
  // known figure, which a plain assignment would wipe.
  if (change.ltp) runner.ltp = change.ltp;
  if (change.tv) runner.tv = change.tv;
  if (change.spn) runner.spn = change.spn;
  if (change.spf) runner.spf = change.spf;
}

void by_level(const LevelLadder& ladder, std::vector<PriceSize>& out) {
  out.clear();
  for (const LevelPriceSize& entry : ladder.entries()) out.push_back({entry.price, entry.size});
}

// Available to back: atb highest price first, or else the level ladders best first.
void back_offers(const RunnerState& r, std::vector<PriceSize>& out) {
  if (!r.atb.empty()) {
    // Price ladders are stored lowest first, so back offers are read in reverse: 2.0, 3.5, 4.1
    // comes out as 4.1, 3.5, 2.0.
    out.assign(r.atb.entries().rbegin(), r.atb.entries().rend());
  } else if (!r.batb.empty()) {
    by_level(r.batb, out);
  } else {
    // Also taken when all three ladders are empty; by_level() then still clears out, which a
    // reused snapshot depends on.
    by_level(r.bdatb, out);
  }
}

// Available to lay: atl lowest price first, or else the level ladders best first.
void lay_offers(const RunnerState& r, std::vector<PriceSize>& out) {
  if (!r.atl.empty()) {
    out.assign(r.atl.entries().begin(), r.atl.entries().end());
  } else if (!r.batl.empty()) {
    by_level(r.batl, out);
  } else {
    by_level(r.bdatl, out);
  }
}

}  // namespace

const RunnerState* MarketState::runner(int64_t selection_id, double handicap) const {
  for (const RunnerState& r : runners) {
    if (r.selection_id == selection_id && r.handicap == handicap) return &r;
  }
  return nullptr;
}

// Adding can reallocate runners, so the returned reference holds only until the next add; apply()
// finishes with each one before asking for another.
RunnerState& MarketState::runner_or_add(int64_t selection_id, double handicap) {
  for (RunnerState& r : runners) {
    if (r.selection_id == selection_id && r.handicap == handicap) return r;
  }
  RunnerState& added = runners.emplace_back();
  added.selection_id = selection_id;
  added.handicap = handicap;
  return added;
}

const std::vector<std::string>& MarketCache::apply(const MarketChangeMessage& message) {
  if (!message.initial_clk.empty()) initial_clk_ = message.initial_clk;
  if (!message.clk.empty()) clk_ = message.clk;

  // Length of the part of changed_ filled by this call; strings past it are left from the previous
  // call and get overwritten.
  size_t changed = 0;
  for (const MarketChange& change : message.mc) {
    auto it = markets_.find(change.id);
    if (it == markets_.end()) {
      it = markets_.emplace(change.id, MarketState{}).first;
      it->second.market_id = change.id;
    } else if (change.img) {
      // Assigning a fresh state drops the definition, scalars and runners together, and the id
      // with them, so the id is set again.
      it->second = MarketState{};
      it->second.market_id = change.id;
    }
    MarketState& market = it->second;
    if (message.pt) market.pt = message.pt;
    market.conflated = change.con;
    if (change.tv) market.tv = change.tv;
    if (change.market_definition) {
      market.definition = *change.market_definition;
      // Runners that a new definition leaves out stay in the list with the definition they had.
      for (const RunnerDefinition& def : change.market_definition->runners) {
        market.runner_or_add(def.id, def.handicap).definition = def;
      }
    }
    for (const RunnerChange& rc : change.rc) {
      apply_runner_change(market.runner_or_add(rc.id, rc.handicap), rc);
    }
    auto seen = changed_.begin() + static_cast<std::ptrdiff_t>(changed);
    // Only this call's part is searched: changes for 1.2, 1.1, 1.2 leave two ids, with 1.2 first.
    if (std::find(changed_.begin(), seen, change.id) == seen) {
      if (changed < changed_.size()) {
        changed_[changed] = change.id;
      } else {
        changed_.push_back(change.id);
      }
      ++changed;
    }
  }
  // Cuts off ids left from a longer previous list; a message without changes gives an empty one.
  changed_.resize(changed);
  return changed_;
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

bool MarketCache::snapshot(std::string_view market_id, MarketSnapshot& into) const {
  const MarketState* market = find(market_id);
  if (!market) return false;
  make_snapshot(*market, into);
  return true;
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
  changed_.clear();
  initial_clk_.clear();
  clk_.clear();
}

MarketSnapshot make_snapshot(const MarketState& market) {
  MarketSnapshot snap;
  make_snapshot(market, snap);
  return snap;
}

void make_snapshot(const MarketState& market, MarketSnapshot& snap) {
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
  } else {
    // The target may still hold another market's values, so each definition field has to be
    // emptied here, not skipped.
    snap.status.reset();
    snap.inplay.reset();
    snap.number_of_active_runners.reset();
    snap.number_of_winners.reset();
    snap.bet_delay.reset();
    snap.bsp_reconciled.reset();
    snap.complete.reset();
    snap.version.reset();
    snap.market_time.clear();
  }
  // resize() keeps existing entries and their vectors' storage, but also their old contents, so
  // the loop must write each field of RunnerSnapshot.
  snap.runners.resize(market.runners.size());
  for (size_t i = 0; i < market.runners.size(); ++i) {
    const RunnerState& r = market.runners[i];
    RunnerSnapshot& out = snap.runners[i];
    out.selection_id = r.selection_id;
    out.handicap = r.handicap;
    if (r.definition) {
      out.status = r.definition->status;
      out.adjustment_factor = r.definition->adjustment_factor;
      out.removal_date = r.definition->removal_date;
      out.actual_sp = r.definition->bsp;
    } else {
      out.status.reset();
      out.adjustment_factor.reset();
      out.removal_date.clear();
      out.actual_sp.reset();
    }
    out.last_price_traded = r.ltp;
    out.total_matched = r.tv;
    out.sp_near_price = r.spn;
    out.sp_far_price = r.spf;
    back_offers(r, out.available_to_back);
    lay_offers(r, out.available_to_lay);
    out.traded_volume.assign(r.trd.entries().begin(), r.trd.entries().end());
  }
}

}  // namespace orvanta::exchange
