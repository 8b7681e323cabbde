// Value bets: the rules that every bet-type handler applies in the same way.
//
// A bookmaker's price B is worth backing when laying the same stake on the exchange at the best
// lay price L still leaves an expected profit after commission c: the lay stake per unit backed is
// B / (L - c) and the value, in percent of the back stake, is (B / (L - c) * (1 - c) - 1) * 100.
// A price whose value reaches 5 percent becomes a bet record in the race and a "start_bet" task
// for the automation scheduler, unless the race already holds a bet on that runner at that
// bookmaker (of any bet type), the bookmaker is not one the user bets with automatically, or new
// bets are held (core::NewBetGate).
//
// Besides the formula this holds the checks shared by the handlers: which bookmakers price enough
// of the field to be considered, the guard for a sports event restarted in play, the freshness of
// exchange prices and the creation of the bet. Stateless; the functions that take a race record
// expect the caller to hold the catalogue lock (as a handler does).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/race_record.h"
#include "core/shared_state.h"
#include "exchange/analysis/bet_type_handler.h"
#include "util/time.h"

namespace orvanta::exchange {

// A price whose value reaches this percentage is bet on (SharedState::value_threshold_percent,
// which the backtest may change).
inline constexpr double kValueThreshold = 5.0;
// Exchange lay prices above this are not analysed.
inline constexpr double kMaxLayPrice = 300.0;
// Exchange prices older than this are stale and never bet on.
inline constexpr std::chrono::minutes kExchangeFreshness{2};
// After an in-play restart a bookmaker's prices count only once they are this much newer.
inline constexpr std::chrono::minutes kInplayBookmakerDelay{5};

// Expected profit in percent of the back stake of backing at `bookmaker_price` and laying at
// `lay_price` on the exchange with commission rate `commission`.
double value_percent(double bookmaker_price, double lay_price, double commission);

// Bookmaker book check: the bookmakers whose sum of 1 / price over the runners they price (empty
// and zero prices skipped) is above 0.5, in name order. `price` picks the field compared
// (BookmakerOdds::odds for a plain bet type, BookmakerOdds::win_odds for each-way).
std::vector<std::string> considered_bookmakers(const core::SportsbookMarket& market,
                                               std::optional<double> core::BookmakerOdds::*price);

// The market's runner names in a fresh random order.
std::vector<std::string> shuffled_runner_names(const core::SportsbookMarket& market,
                                               const Shuffle& shuffle);

// The considered bookmakers that price this runner, in a fresh random order.
std::vector<std::string> shuffled_bookmakers(const core::SportsbookRunner& runner,
                                             const std::vector<std::string>& considered,
                                             const Shuffle& shuffle);

// True when the race already holds a bet record on this runner at this bookmaker, whatever its
// bet type or status.
bool check_current_bets(const core::RaceRecord& race, const std::string& race_name,
                        const std::string& runner_name, const std::string& bookmaker);

// In-play guard of a race restarted when it went in play: false (skip the bookmaker) when its page
// was not opened again after the restart, or when its price was updated less than five minutes
// after the restart. Always true for a race that has not restarted.
bool inplay_guard_passes(const core::RaceRecord& race, const std::string& bookmaker,
                         const core::BookmakerOdds& odds);

// True when the race restarted in play and an exchange price updated at `last_updated` predates
// the restart. A price without a time is not judged here (the freshness check refuses it).
bool predates_inplay_restart(const core::RaceRecord& race,
                             const std::optional<LocalTime>& last_updated);

// True when an exchange price updated at `last_updated` is less than two minutes old at `now`.
bool exchange_price_fresh(const std::optional<LocalTime>& last_updated, LocalTime now);

// True when a price of `value` percent is bet on: the value reaches the state's threshold, new bets
// may start (the new-bet gate is open), the race holds no bet on this runner at this bookmaker yet
// (check_current_bets), none was started on it today in an earlier run either (the bet ledger),
// and the bookmaker is one the user bets with automatically (selected_bookmakers).
bool value_bet_due(core::SharedState& state, const core::RaceRecord& race,
                   const std::string& race_name, const std::string& runner_name,
                   const std::string& bookmaker, double value);

// A number as it appears in log lines: 6.0, 6.542056074766355, 1e-05.
std::string number_text(double value);

// The "start_bet" task for a bet found by the analysis.
core::QueueItem start_bet_task(const core::BetRecord& bet, const std::string& bet_identifier);

// Stores `bet` in the race under its identifier (its found_at must be set) and puts its
// "start_bet" task on `task_queue`. Returns the identifier.
std::string place_value_bet(core::RaceRecord& race, core::BetRecord bet, core::Queue& task_queue);

}  // namespace orvanta::exchange
