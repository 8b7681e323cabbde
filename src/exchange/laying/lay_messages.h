// The messages the lay worker sends: the bet tracker's "bet_update" for a lay status change and
// the GUI's "stop_app" after three lay requests were given up; and the bet record as those
// messages carry it.
//
// Stateless and thread-safe.
#pragma once

#include <nlohmann/json.hpp>
#include <vector>

#include "core/race_record.h"
#include "core/shared_state.h"
#include "exchange/laying/lay_request.h"

namespace orvanta::exchange {

// The whole bet record: found_at, race_name, runner_name, bookmaker, bet_type, odds, started_at,
// stake, isAuto, status, markets, exchange_lay, additional_data (empty values null, times ISO
// 8601).
nlohmann::ordered_json bet_record_json(const core::BetRecord& bet);

// {method: "bet_update", bet_identifier, changes: {exchange_lay: X}, gui_status_update:
// {status_message, date, bet_info}} where X is the status map, or for an each-way bet {<leg>: the
// status map} with the request's leg ("win" or "place").
nlohmann::json bet_update_message(const LayRequest& request);

// {method: "stop_app", recent_lay_failures: [{race_name, source, error}, ...]}.
nlohmann::json stop_app_message(const std::vector<core::FailureEntry>& failures);

}  // namespace orvanta::exchange
