// BetTypeHandler: what a race's analysis thread calls, once per pass, for each bookmaker market
// (sportsbook entry) of the race whose first prices have arrived.
//
// A handler compares the bookmakers' prices of its bet type with the exchange prices the thread
// has written into the race record, writes the analysis results into the record and, for every
// price that clears the value threshold, stores a bet record and puts a "start_bet" task on the
// task queue. Handlers are registered by bet type ("EACH_WAY"); "default" serves every other
// bet type.
//
// A handler runs on the analysis thread with the catalogue lock held: it is given the race record
// itself and must not lock the catalogue again. Holding the lock for the whole pass is what makes
// the check for an existing bet and the creation of the bet record one step.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/race_record.h"
#include "core/shared_state.h"

namespace orvanta::exchange {

// Puts a list of names into a fresh random order. Injected so that tests can fix the orders.
using Shuffle = std::function<void(std::vector<std::string>&)>;

// A Shuffle drawing from a generator seeded once per thread from the OS's random source.
Shuffle random_shuffle();

// What a handler may use besides the race record. `commission` is the commission setting, read
// once at the start of the pass.
struct AnalysisContext {
  core::SharedState& state;
  double commission = 0;
  const Shuffle& shuffle;
};

using BetTypeHandler = std::function<void(AnalysisContext& context, core::RaceRecord& race,
                                          const std::string& race_name, const std::string& bet_type,
                                          core::Queue& task_queue)>;

// bet type -> handler; the "default" entry serves every bet type without its own.
using BetTypeHandlers = std::map<std::string, BetTypeHandler>;

}  // namespace orvanta::exchange
