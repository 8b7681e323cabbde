// The default bet-type handler: win-style bets priced against the exchange market of the same
// name ("WIN", "MATCH_ODDS", "OVER_UNDER_25", ...). Registered under "default", it serves every
// bet type without a handler of its own.
//
// For each runner the exchange market lists, and each bookmaker that prices enough of the field,
// it records the bookmaker's price, the exchange best lay and the value of backing at the one and
// laying at the other, and makes a bet of every fresh price whose value reaches 5 percent (see
// value_bet.h). Stale exchange prices are never bet on; the first time a race meets them it is
// flagged and one alert is logged. Runners and bookmakers are tried in a fresh random order each
// pass.
//
// Runs on the race's analysis thread with the catalogue lock held (bet_type_handler.h); it takes
// only the selected-bookmakers lock, briefly.
#pragma once

#include <string>

#include "exchange/analysis/bet_type_handler.h"

namespace orvanta::exchange {

void default_handler(AnalysisContext& context, core::RaceRecord& race, const std::string& race_name,
                     const std::string& bet_type, core::Queue& task_queue);

}  // namespace orvanta::exchange
