// read_compact_change(): the common shape of a market change line read straight into a
// MarketChangeMessage, in one pass over its text, without the structural index a general JSON
// parse builds first. The replay reads most lines of a recording (price updates) this way.
//
// The shape: compact JSON (no spaces), strings of printable ASCII without escapes, numbers of at
// most 15 digits without sign or exponent (levels and integers: digits alone), each key once, and
// only the keys of a price update (no market definition, no nulls). Any other line, valid or not,
// is left to StreamParser: read_compact_change() then returns false, and what it wrote to the
// message is of no meaning. A line it reads is one StreamParser accepts, and the message is the
// one StreamParser makes of it: the values are converted the same way (one correctly rounded
// division for a fraction) and every field StreamParser resets is reset; the vectors an earlier
// message left are refilled, so a run of similar lines allocates nothing.
#pragma once

#include <string_view>

#include "exchange/stream/stream_message.h"

namespace orvanta::exchange {

bool read_compact_change(std::string_view line, MarketChangeMessage& msg);

}  // namespace orvanta::exchange
