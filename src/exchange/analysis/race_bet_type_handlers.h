// The race analysis's table of bet-type handlers: "EACH_WAY" -> the each-way handler, "default"
// -> the default handler, which serves every other bet type. Stateless.
#pragma once

#include "exchange/analysis/bet_type_handler.h"

namespace orvanta::exchange {

BetTypeHandlers race_bet_type_handlers();

}  // namespace orvanta::exchange
