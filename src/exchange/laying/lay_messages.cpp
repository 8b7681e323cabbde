#include "exchange/laying/lay_messages.h"

namespace orvanta::exchange {
namespace {

using Json = nlohmann::ordered_json;

template <typename T>
Json optional_value(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Json optional_time(const std::optional<LocalTime>& value) {
  return value ? Json(format_iso(*value)) : Json(nullptr);
}

}  // namespace

nlohmann::ordered_json bet_record_json(const core::BetRecord& bet) {
  return {{"found_at", format_iso(bet.found_at)},
          {"race_name", bet.race_name},
          {"runner_name", bet.runner_name},
          {"bookmaker", bet.bookmaker},
          {"bet_type", bet.bet_type},
          {"odds", bet.odds},
          {"started_at", optional_time(bet.started_at)},
          {"stake", optional_value(bet.stake)},
          {"isAuto", optional_value(bet.is_auto)},
          {"status", bet.status},
          {"markets", core::bet_markets_json(bet)},
          {"exchange_lay", core::bet_exchange_lay_json(bet)},
          {"additional_data", core::bet_additional_data_json(bet)}};
}

nlohmann::json bet_update_message(const LayRequest& request) {
  nlohmann::json status(to_json(request.status));
  nlohmann::json exchange_lay =
      request.bet_info.each_way() ? nlohmann::json{{request.bet_type, status}} : status;
  return {{"method", "bet_update"},
          {"bet_identifier", request.bet_identifier},
          {"changes", {{"exchange_lay", exchange_lay}}},
          {"gui_status_update",
           {{"status_message", status},
            {"date", format_iso(request.request_time)},
            {"bet_info", nlohmann::json(bet_record_json(request.bet_info))}}}};
}

nlohmann::json stop_app_message(const std::vector<core::FailureEntry>& failures) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& failure : failures) {
    list.push_back(
        {{"race_name", failure.race_name}, {"source", failure.source}, {"error", failure.error}});
  }
  return {{"method", "stop_app"}, {"recent_lay_failures", list}};
}

}  // namespace orvanta::exchange
