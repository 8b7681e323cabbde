/*
 * Turns snapshots of simulated markets into the JSON messages of a market stream: a full image
 * first, then the differences from what went out before. MarketChangeBuilder compares two
 * snapshots in the form they are written, so a move that does not alter the output yields no
 * change. MarketChangeFeed holds the state between calls: the last snapshot of each open market
 * and the ids of the closed ones. images() resets that state and changes() moves it on, so the
 * messages must go out in the order of the calls.
 */
#include "market_change_builder.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace orvanta::sandbox {

namespace {

using Json = nlohmann::ordered_json;

// A number as the exchange writes it: whole numbers without a fraction, values that are not
// numbers as text (the stream's starting prices may be "NaN").
Json number(double value) {
  // JSON has no NaN or infinity, and the library would write them as null.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  // 3.0 is written as 3 and 2.5 stays 2.5. The 1e15 bound keeps the cast within the range of
  // int64_t, outside which it would be undefined.
  if (value == std::floor(value) && std::fabs(value) < 1e15) return static_cast<int64_t>(value);
  return value;
}

// Prices and sizes go out to two decimal places.
double cents(double value) {
  // Values that are not finite pass unchanged, for number() to write as text.
  if (!std::isfinite(value)) return value;
  // For example, 2.346 becomes 234.6, rounds to 235 and gives 2.35.
  return std::round(value * 100) / 100;
}

Json amount(double value) { return number(cents(value)); }

// The exchange's time text: "2024-05-01T14:30:00.000Z".
std::string exchange_time(UtcTime t) {
  // Cuts to whole milliseconds, so 0.123987 s is written as .123. The UTC count is then wrapped as
  // LocalTime without a zone shift, which the closing Z depends on.
  auto millis = std::chrono::floor<std::chrono::milliseconds>(t);
  CivilTime c =
      to_civil(LocalTime(std::chrono::duration_cast<Microseconds>(millis.time_since_epoch())));
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", c.year, c.month, c.day,
                c.hour, c.minute, c.second, c.microsecond / 1000);
  return text;
}

// One side's ladder as it is written: levels with a size (after rounding), best first, cut to
// the subscription's levels.
std::vector<Json> written_levels(const std::vector<exchange::PriceSize>& side, int levels) {
  std::vector<Json> out;
  for (const exchange::PriceSize& entry : side) {
    if (static_cast<int>(out.size()) >= levels) break;
    double size = cents(entry.size);
    // A size of 0.004 rounds to 0 and is dropped. Written this way, the test also drops NaN, which
    // `size <= 0` would let through. The next entry takes the free number, so levels run from 0
    // without gaps.
    if (!(size > 0)) continue;
    out.push_back(
        Json::array({static_cast<int>(out.size()), number(cents(entry.price)), number(size)}));
  }
  return out;
}

// The changed levels between two written ladders; a level that is gone becomes [level, 0, 0].
Json level_changes(const std::vector<Json>& before, const std::vector<Json>& after) {
  Json changes = Json::array();
  // Going up to the longer ladder also reaches levels that exist on one side alone. From
  // [[0,3,10],[1,2.9,5]] to [[0,3,12]] the result is [[0,3,12],[1,0,0]].
  size_t count = std::max(before.size(), after.size());
  for (size_t level = 0; level < count; ++level) {
    if (level < after.size()) {
      // A level's number equals its index in the ladder, so comparing by index compares the same
      // level.
      if (level >= before.size() || before[level] != after[level]) changes.push_back(after[level]);
    } else {
      changes.push_back(Json::array({static_cast<int>(level), 0, 0}));
    }
  }
  return changes;
}

// Null stands for "no value", which the scalar step in runner_delta() leaves out.
Json optional_amount(const std::optional<double>& value) {
  return value ? amount(*value) : Json(nullptr);
}

Json optional_number(const std::optional<double>& value) {
  return value ? number(*value) : Json(nullptr);
}

// Returns nullptr when the market has no such runner; change() then sends that runner in full.
const SimRunner* find_runner(const SimMarket& market, int64_t selection_id) {
  for (const SimRunner& runner : market.runners) {
    if (runner.selection_id == selection_id) return &runner;
  }
  return nullptr;
}

}  // namespace

MarketDataFilter MarketDataFilter::from_fields(const std::vector<std::string>& fields,
                                               int ladder_levels) {
  MarketDataFilter filter;
  // Field names not listed here are ignored, and a repeated one has no further effect.
  for (const std::string& field : fields) {
    if (field == "EX_BEST_OFFERS") filter.best_offers = true;
    if (field == "EX_MARKET_DEF") filter.market_definition = true;
    if (field == "EX_LTP") filter.last_price_traded = true;
    if (field == "EX_TRADED_VOL") filter.traded_volume = true;
    if (field == "SP_PROJECTED") filter.sp_projected = true;
  }
  // Keeps the depth between 1 and 10: 0 becomes 1 and 25 becomes 10.
  filter.ladder_levels = std::clamp(ladder_levels, 1, 10);
  return filter;
}

MarketDataFilter MarketDataFilter::everything(int ladder_levels) {
  return from_fields({"EX_BEST_OFFERS", "EX_MARKET_DEF", "EX_LTP", "EX_TRADED_VOL", "SP_PROJECTED"},
                     ladder_levels);
}

// Builds the complete definition. change() compares two of these as a whole, so a difference in
// any field written here sends the entire definition again.
Json MarketChangeBuilder::market_definition(const SimMarket& market) {
  Json runners = Json::array();
  for (const SimRunner& runner : market.runners) {
    Json r;
    r["id"] = runner.selection_id;
    r["sortPriority"] = runner.sort_priority;
    r["status"] = runner.status;
    // Optional values are left out when unset, not written as null.
    if (runner.adjustment_factor) r["adjustmentFactor"] = number(*runner.adjustment_factor);
    if (runner.removal_date) r["removalDate"] = exchange_time(*runner.removal_date);
    if (runner.bsp) r["bsp"] = number(*runner.bsp);
    runners.push_back(std::move(r));
  }
  // One start time serves as both marketTime and suspendTime.
  std::string market_time = exchange_time(market.start);
  Json def;
  def["status"] = market.status;
  def["inPlay"] = market.in_play;
  def["betDelay"] = market.bet_delay;
  def["bspMarket"] = market.bsp_market;
  def["bspReconciled"] = market.bsp_reconciled;
  def["turnInPlayEnabled"] = market.turn_in_play_enabled;
  def["complete"] = market.complete;
  def["numberOfWinners"] = market.number_of_winners;
  def["numberOfActiveRunners"] = market.number_of_active_runners;
  def["marketTime"] = market_time;
  def["suspendTime"] = market_time;
  if (market.settled_time) def["settledTime"] = exchange_time(*market.settled_time);
  def["marketType"] = market.market_type;
  def["bettingType"] = "ODDS";
  def["marketBaseRate"] = number(market.market_base_rate);
  def["eventId"] = market.event_id;
  def["eventTypeId"] = market.event_type_id;
  def["countryCode"] = market.country_code;
  def["venue"] = market.venue;
  def["timezone"] = market.timezone;
  def["version"] = market.version;
  def["runners"] = std::move(runners);
  return def;
}

Json MarketChangeBuilder::runner_image(const SimRunner& runner) const {
  Json rc;
  rc["id"] = runner.selection_id;
  if (filter_.best_offers) {
    auto back = written_levels(runner.back, filter_.ladder_levels);
    auto lay = written_levels(runner.lay, filter_.ladder_levels);
    // An empty side is left out of an image.
    if (!back.empty()) rc["batb"] = std::move(back);
    if (!lay.empty()) rc["batl"] = std::move(lay);
  }
  if (filter_.last_price_traded && runner.last_price_traded) {
    rc["ltp"] = amount(*runner.last_price_traded);
  }
  if (filter_.traded_volume) rc["tv"] = amount(runner.total_matched);
  if (filter_.sp_projected) {
    // Starting prices go through number(), not amount(), so they keep their full precision and may
    // be written as "NaN".
    if (runner.sp_near) rc["spn"] = number(*runner.sp_near);
    if (runner.sp_far) rc["spf"] = number(*runner.sp_far);
  }
  return rc;
}

// Both snapshots must be of the same runner. The result holds the id and the values that differ,
// or is nullopt when nothing does.
std::optional<Json> MarketChangeBuilder::runner_delta(const SimRunner& before,
                                                      const SimRunner& after) const {
  Json rc;
  rc["id"] = after.selection_id;
  if (filter_.best_offers) {
    Json back = level_changes(written_levels(before.back, filter_.ladder_levels),
                              written_levels(after.back, filter_.ladder_levels));
    Json lay = level_changes(written_levels(before.lay, filter_.ladder_levels),
                             written_levels(after.lay, filter_.ladder_levels));
    if (!back.empty()) rc["batb"] = std::move(back);
    if (!lay.empty()) rc["batl"] = std::move(lay);
  }
  // A value that disappeared cannot be written as a change; it stays as last sent.
  auto scalar = [&rc](const char* key, const Json& old_value, const Json& new_value) {
    // The values arrive already in written form, so a last price moving from 3.5 to 3.504 compares
    // equal and is not sent.
    if (!new_value.is_null() && new_value != old_value) rc[key] = new_value;
  };
  if (filter_.last_price_traded) {
    scalar("ltp", optional_amount(before.last_price_traded),
           optional_amount(after.last_price_traded));
  }
  if (filter_.traded_volume)
    scalar("tv", amount(before.total_matched), amount(after.total_matched));
  if (filter_.sp_projected) {
    scalar("spn", optional_number(before.sp_near), optional_number(after.sp_near));
    scalar("spf", optional_number(before.sp_far), optional_number(after.sp_far));
  }
  // The id is set from the start, so a size of 1 means that nothing was added.
  if (rc.size() == 1) return std::nullopt;
  return rc;
}

Json MarketChangeBuilder::image(const SimMarket& current) const {
  Json mc;
  mc["id"] = current.market_id;
  mc["img"] = true;
  if (filter_.traded_volume) mc["tv"] = amount(current.total_matched);
  if (filter_.market_definition) mc["marketDefinition"] = market_definition(current);
  Json rc = Json::array();
  // Each runner is listed, even one with nothing to show but its id.
  for (const SimRunner& runner : current.runners) rc.push_back(runner_image(runner));
  mc["rc"] = std::move(rc);
  return mc;
}

std::optional<Json> MarketChangeBuilder::change(const SimMarket* last_sent,
                                                const SimMarket& current, bool conflated) const {
  // A market without an earlier snapshot has nothing to compare with and goes out whole, without
  // the "con" mark.
  if (!last_sent) return image(current);
  Json mc;
  mc["id"] = current.market_id;
  if (conflated) mc["con"] = true;
  // Counts the members set so far, 1 for the id or 2 with "con". If the size is still the same at
  // the end, there is nothing to send and the result is nullopt.
  size_t header_size = mc.size();
  if (filter_.traded_volume) {
    Json tv = amount(current.total_matched);
    if (tv != amount(last_sent->total_matched)) mc["tv"] = std::move(tv);
  }
  if (filter_.market_definition) {
    Json def = market_definition(current);
    if (def != market_definition(*last_sent)) mc["marketDefinition"] = std::move(def);
  }
  Json rc = Json::array();
  for (const SimRunner& runner : current.runners) {
    const SimRunner* before = find_runner(*last_sent, runner.selection_id);
    if (!before) {
      // A runner that was not in the last snapshot gets all its values.
      rc.push_back(runner_image(runner));
    } else if (auto delta = runner_delta(*before, runner)) {
      rc.push_back(std::move(*delta));
    }
  }
  if (!rc.empty()) mc["rc"] = std::move(rc);
  if (mc.size() == header_size) return std::nullopt;
  return mc;
}

std::vector<Json> MarketChangeFeed::images(const std::vector<SimMarket>& markets) {
  // Starts afresh, forgetting the closed markets too, so one that is closed already still gets its
  // image here before sent() marks it again.
  last_sent_.clear();
  closed_.clear();
  std::vector<Json> out;
  out.reserve(markets.size());
  for (const SimMarket& market : markets) {
    out.push_back(builder_.image(market));
    sent(market);
  }
  return out;
}

std::vector<Json> MarketChangeFeed::changes(const std::vector<SimMarket>& markets, bool conflated) {
  std::vector<Json> out;
  for (const SimMarket& market : markets) {
    if (closed_.count(market.market_id)) continue;
    auto it = last_sent_.find(market.market_id);
    // Points into last_sent_, so change() has to finish with it before sent() overwrites or erases
    // that entry.
    const SimMarket* last = it == last_sent_.end() ? nullptr : &it->second;
    if (auto change = builder_.change(last, market, conflated)) out.push_back(std::move(*change));
    // Recorded even when there was nothing to send, so the next comparison starts from the newest
    // snapshot. A last price that goes from 3.5 to none and back to 3.5 is therefore sent again on
    // its return.
    sent(market);
  }
  return out;
}

void MarketChangeFeed::sent(const SimMarket& market) {
  last_sent_.insert_or_assign(market.market_id, market);
  if (market.status == "CLOSED") {
    // Its final state is out; a closed market is not sent again.
    closed_.insert(market.market_id);
    // The snapshot is no longer needed, because changes() skips ids in closed_ before it looks
    // here.
    last_sent_.erase(market.market_id);
  }
}

}  // namespace orvanta::sandbox
