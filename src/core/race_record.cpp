#include "core/race_record.h"

namespace orvanta::core {
namespace {

nlohmann::ordered_json optional_number(const std::optional<double>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json market_ref_json(const BetMarketRef& ref, bool with_places) {
  nlohmann::ordered_json out = {{"market_id", ref.market_id},
                                {"selection_id", ref.selection_id},
                                {"bsp", optional_number(ref.bsp)}};
  if (with_places)
    out["places"] = ref.places ? nlohmann::ordered_json(*ref.places) : nlohmann::ordered_json();
  return out;
}

nlohmann::ordered_json lay_json(const LayState& lay) {
  return {{"lay_status", lay.lay_status.empty() ? nlohmann::ordered_json()
                                                : nlohmann::ordered_json(lay.lay_status)},
          {"lay_liability", optional_number(lay.lay_liability)}};
}

nlohmann::ordered_json optional_int(const std::optional<int>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json bet_markets_json(const BetRecord& bet) {
  if (!bet.each_way()) return market_ref_json(bet.market, false);
  nlohmann::ordered_json other = nlohmann::ordered_json::object();
  for (const auto& [places, market_id] : bet.other_place_market_ids) other[places] = market_id;
  return {{"win", market_ref_json(bet.market, false)},
          {"place", market_ref_json(bet.place_market, true)},
          {"other_place_market_ids", other}};
}

nlohmann::ordered_json bet_exchange_lay_json(const BetRecord& bet) {
  if (!bet.each_way()) return lay_json(bet.lay);
  return {{"win", lay_json(bet.lay)}, {"place", lay_json(bet.place_lay)}};
}

nlohmann::ordered_json bet_additional_data_json(const BetRecord& bet) {
  if (!bet.each_way()) return {{"active_runners_at_bet", optional_int(bet.active_runners_at_bet)}};
  return {{"places", optional_int(bet.places)},
          {"place_divisor", optional_int(bet.place_divisor)},
          {"active_runners_at_bet", optional_int(bet.active_runners_at_bet)}};
}

std::string bet_identifier(const BetRecord& bet) {
  return bet.race_name + "," + bet.runner_name + "," + bet.bookmaker + "," +
         format_iso(bet.found_at);
}

std::string racing_race_name(LocalTime local_start, const std::string& venue) {
  auto space = venue.find(' ');
  return format_local(local_start, "%H:%M") + " " + venue.substr(0, space);
}

std::string racing_full_race_name(LocalTime local_start, const std::string& venue) {
  return format_local(local_start, "%H:%M") + " " + venue;
}

}  // namespace orvanta::core
