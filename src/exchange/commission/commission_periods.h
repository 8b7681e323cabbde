// Commission periods: the vendor's commission on the user's betting profit, per billing period.
//
// The account data carries the current period, the history of commission rates and the past
// invoices as one `commission` value. parse_commission_payload validates that value and normalises
// it into a fresh CommissionInfo; rate_for_bet looks up in the rate history the rate that was in
// force when a bet was placed (the tracker multiplies it with the bet's profit to estimate the
// period's fee). This fee is the vendor's and has nothing to do with the exchange's commission
// setting.
//
// Pure functions without state; thread-safe.
#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "core/shared_state.h"
#include "util/time.h"

namespace orvanta::exchange {

// The commission value of the account data failed validation. The message is the system's own
// text ("commission.current_period must be an object", ...), or the time reader's message for a
// time text that is not ISO 8601.
class CommissionPayloadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Validates and normalises the commission value: a JSON object, or a JSON string whose text holds
// one (text that is not JSON counts as not an object). Returns a new record: `active` only when the
// payload's is exactly true; the current period's rate, allowance, start and end copied (start and
// end unchanged, after checking that a non-empty one reads as ISO 8601); the rate history reduced
// to {commission_rate, effective_at} and sorted by the instant `effective_at` denotes (a time
// without zone counts as UTC; equal instants keep their order); past invoices copied as they are.
// The estimated profit and fee start at 0. Throws CommissionPayloadError on the first failure;
// nothing partial is returned.
core::CommissionInfo parse_commission_payload(const nlohmann::json& payload);

// The rate that applied at `bet_time`: `current_rate` for a bet before the first history entry,
// otherwise the rate of the last entry whose `effective_at` is not later than the bet (an entry
// that takes effect exactly at the bet time applies). `history` must be sorted as
// parse_commission_payload leaves it. Times without a zone, the bet's and the entries', count as
// UTC. Throws IsoParseError for an entry whose `effective_at` is not ISO 8601.
double rate_for_bet(const ParsedIso& bet_time, double current_rate,
                    const std::vector<core::CommissionRate>& history);
// The same for a bet time given as ISO 8601 text (IsoParseError when it is not).
double rate_for_bet(std::string_view bet_time, double current_rate,
                    const std::vector<core::CommissionRate>& history);

}  // namespace orvanta::exchange
