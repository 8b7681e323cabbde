// The race's other exchange place markets: those an each-way bet records beside the place market
// it is laid on, so the results pass can settle against whichever number of places the bookmaker
// paid.
//
// Stateless.
#pragma once

#include <map>
#include <string>

#include "core/race_record.h"

namespace orvanta::exchange {

// Places (as text) -> market id of every exchange entry named "PLACE_" followed by digits only
// whose number differs from `places` and which has a market id.
std::map<std::string, std::string> get_other_place_market_ids(
    const std::map<std::string, core::ExchangeMarket>& exchange, int places);

}  // namespace orvanta::exchange
