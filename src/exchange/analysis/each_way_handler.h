// The each-way bet-type handler, registered under "EACH_WAY".
//
// An each-way bet is two equal stakes at the bookmaker: the runner to win at `win_odds`, and to be
// placed at `place_odds` (a fraction of the win odds, the bookmaker's place terms) for its number
// of places. The win half is priced against the exchange's "WIN" market and the place half against
// the place market paying the same number of places ("PLACE_3" for three); each half's value is
// the formula of value_bet.h, and the bet is made when their average reaches 5 percent. A
// bookmaker whose number of places has no exchange place market is never analysed. A price is
// analysed again only when one of the two exchange runners has been updated since the last
// analysis; the prices shown in the result are refreshed on every pass.
//
// Runs on the race's analysis thread with the catalogue lock held (bet_type_handler.h); it takes
// only the selected-bookmakers lock, briefly.
#pragma once

#include <string>

#include "exchange/analysis/bet_type_handler.h"

namespace orvanta::exchange {

void each_way_handler(AnalysisContext& context, core::RaceRecord& race,
                      const std::string& race_name, const std::string& bet_type,
                      core::Queue& task_queue);

}  // namespace orvanta::exchange
