// PendingLay: a bet placed at a bookmaker whose lay on the exchange is still to come, as closing
// names it to the user: while it waits for such bets, and at ERROR for each one a close leaves
// unlaid.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/time.h"

namespace orvanta::core {

struct PendingLay {
  std::string race_name;
  std::string runner_name;
  std::string bookmaker;
  std::optional<double> stake;
  // "win" or "place" once the lay worker has split the bet into its legs; empty before.
  std::string leg;
  // The race's scheduled start: a lay at the starting price waits for the off, and the lay
  // worker gives a lay up once its race is off. Empty when the race is not known.
  std::optional<UtcTime> race_start;
};

// The bets whose lays are still to come. Safe to call from any thread.
using PendingLaysQuery = std::function<std::vector<PendingLay>()>;

// "<race>: <runner> at <bookmaker>, stake 5.00[, place leg]".
std::string describe(const PendingLay& lay);

// The latest race start among `lays` (when closing waits until at the latest); empty when none
// is known.
std::optional<UtcTime> latest_race_start(const std::vector<PendingLay>& lays);

}  // namespace orvanta::core
