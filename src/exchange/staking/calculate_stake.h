// The stake of an automatic bet, sized from the bookmaker's balance, the user's risk tolerance and
// the price.
//
// The stake fraction falls with the logarithm of the odds and is kept between 0.1% and 2.5% of the
// balance; the balance counted is capped (2000 for greyhound and US races, 4000 for every race).
// On a US race that will be partly laid off (a lay strategy other than "none" with a lay
// percentage below 0.85) the back stake is reduced by the laid share. A stake below 3 keeps two
// decimals; from 3 upwards it is whole. A stake that ends up above 2.8% of the counted balance
// times the risk tolerance is logged as a warning (logger "staking"), and the result is kept
// between 0.1 and 100.
//
// A pure function apart from those warning lines; thread-safe.
#pragma once

#include <stdexcept>
#include <string_view>

#include "core/bookmaker_selections.h"

namespace orvanta::exchange {

// An input calculate_stake cannot size a stake from.
class StakeInputError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The stake for an automatic bet at decimal `odds` with a bookmaker whose predicted balance and
// risk tolerance are given, on a race of `race_type` ("DG", "GB", "US", ...), under the current
// lay settings. Throws StakeInputError when the odds are not a positive finite number, the balance
// or the risk tolerance is not finite, or (only when it is read: a US race with a lay strategy)
// the lay percentage text is not a number.
double calculate_stake(double odds, double predicted_balance, double risk_tolerance,
                       std::string_view race_type, const core::LaySettings& lay_settings);

}  // namespace orvanta::exchange
