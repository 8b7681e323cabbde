// The results pass and what it brings up to date.
//
// settle_due_bets walks the bet tracker from the newest row to the oldest and settles every
// submitted bet that is due (see results_update_due) with its settlement rule, writing
// `last_resulted` on every attempt; update_bookmakers_balances recomputes each selected
// bookmaker's predicted balance from the profits since its balance was set; estimate_commission
// fills the current commission period's estimated profit and fee.
//
// Run on the tracker's thread, which owns the store. The shared maps are read and written through
// their own short locked calls, never while the database or the exchange is being used.
#pragma once

#include <functional>

#include "core/bookmaker_selections.h"
#include "core/shared_state.h"
#include "tracker/results_exchange.h"
#include "tracker/tracker_store.h"
#include "util/clock.h"

namespace orvanta::tracker {

// Settles the due bets; commits after every 50th updated row and at the end. Returns the number
// of rows updated. When the pass fails (the database refuses a write), what it wrote since its
// last commit is rolled back and the error is thrown.
int settle_due_bets(TrackerStore& store, ResultsExchange& exchange, Clock& clock);

// Predicted balance of each selected bookmaker: its input balance plus the `overall_profit` of
// its rows placed after `balance_set`. Then `write_betting` rewrites the betting settings.
void update_bookmakers_balances(TrackerStore& store, core::BookmakerSelections& bookmakers,
                                const std::function<void()>& write_betting);

// The current commission period's estimated total profit and fee (each bet's profit times the
// rate in force when it was placed, 2 decimals). Only when the period has a start, an end and a
// non-zero rate; on any error the previous values stay.
void estimate_commission(TrackerStore& store, Guarded<core::CommissionInfo>& commission_info);

}  // namespace orvanta::tracker
