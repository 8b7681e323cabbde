/*
 * Sizes one stake by a fixed chain of steps: check the inputs, cap the balance, clamp the
 * fraction, multiply, take off the laid share, round, warn and limit. Each step works on the
 * result of the one before, so their order matters. The warning sees the rounded stake before the
 * final limits, so the logged stake can differ from the returned one.
 */
#include "exchange/staking/calculate_stake.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <string>

#include "core/logging.h"
#include "util/rounding.h"

namespace orvanta::exchange {

namespace {

constexpr double kGreyhoundAndUsBalanceCap = 2000;
constexpr double kBalanceCap = 4000;
// With these two, the fraction meets its upper clamp at odds of about 1.49 and its lower one at
// about 54.5; in between, each doubling of the odds takes off about 0.0046.
constexpr double kLogOddsSlope = -0.00667236139407466;
constexpr double kFractionIntercept = 0.0276765422244781;
constexpr double kMaxFraction = 0.025;
constexpr double kMinFraction = 0.001;
constexpr double kFullLayPercentage = 0.85;  // from here on the back stake is not reduced
constexpr double kWarningFraction = 0.028;
constexpr double kMaxStake = 100;
constexpr double kMinStake = 0.1;

// The lay percentage text as a number: one decimal number, surrounding white space and a sign
// allowed.
double lay_percentage_value(const std::string& text) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (first != last && space(*first)) ++first;
  while (last != first && space(last[-1])) --last;
  // from_chars takes a "-" but no "+".
  if (last - first > 1 && first[0] == '+' && first[1] != '-') ++first;
  double value = 0;
  auto [end, ec] = std::from_chars(first, last, value);
  // Overflow, as in 1e999, sets ec, and trailing text, as in "0.5x", leaves end short of last.
  if (first == last || ec != std::errc() || end != last) {
    throw StakeInputError("lay_percentage is not a number: '" + text + "'");
  }
  return value;
}

}  // namespace

double calculate_stake(double odds, double predicted_balance, double risk_tolerance,
                       std::string_view race_type, const core::LaySettings& lay_settings) {
  if (!std::isfinite(odds) || odds <= 0) {
    throw StakeInputError(fmt::format("odds must be a positive number, not {}", odds));
  }
  // NaN fails every comparison, so it would slip through the caps and limits below and be returned
  // as the stake.
  if (!std::isfinite(predicted_balance) || !std::isfinite(risk_tolerance)) {
    throw StakeInputError("predicted balance and risk tolerance must be finite numbers");
  }

  double balance = predicted_balance;
  if (balance > kGreyhoundAndUsBalanceCap && (race_type == "DG" || race_type == "US")) {
    balance = kGreyhoundAndUsBalanceCap;
  }
  if (balance > kBalanceCap) balance = kBalanceCap;

  double fraction = kLogOddsSlope * std::log(odds) + kFractionIntercept;
  if (fraction > kMaxFraction) fraction = kMaxFraction;
  if (fraction < kMinFraction) fraction = kMinFraction;

  double stake = fraction * balance * risk_tolerance;

  if (lay_settings.lay_strategy != "none" && race_type == "US") {
    const double lay_percentage = lay_percentage_value(lay_settings.lay_percentage);
    if (lay_percentage < kFullLayPercentage) stake = (1 - lay_percentage) * stake;
  }

  stake = stake < 3 ? round_to_cents(stake) : std::trunc(stake);

  // The fraction never exceeds 0.025, so with positive balance and risk tolerance only rounding up
  // or a negative lay percentage gets here: 0.025 of a balance of 1 rounds to 0.03, above 0.028.
  if (stake > kWarningFraction * balance * risk_tolerance) {
    auto log = core::logger("staking");
    log->warn("Unit stake greater than 28% of bookmaker balance");
    log->warn("Stake: \xC2\xA3{}", stake);  // "£"
    log->warn("Bookmaker balance: \xC2\xA3{}", balance);
  }

  if (stake > kMaxStake) stake = kMaxStake;
  if (stake < kMinStake) stake = kMinStake;
  return stake;
}

}  // namespace orvanta::exchange
