#include "core/unhedged_bets.h"

#include <algorithm>
#include <utility>

#include "util/json_text.h"

namespace orvanta::core {

bool UnhedgedBets::add(UnhedgedBet bet) {
  std::lock_guard lock(mutex_);
  const bool listed = std::any_of(bets_.begin(), bets_.end(), [&](const UnhedgedBet& known) {
    return known.bet_identifier == bet.bet_identifier && known.leg == bet.leg;
  });
  if (listed) return false;
  bets_.push_back(std::move(bet));
  return true;
}

std::vector<UnhedgedBet> UnhedgedBets::list() const {
  std::lock_guard lock(mutex_);
  return bets_;
}

void UnhedgedBets::resolve_all() {
  std::lock_guard lock(mutex_);
  bets_.clear();
}

std::string describe(const UnhedgedBet& bet) {
  std::string text = bet.race_name + ", " + bet.runner_name + " at " + bet.bookmaker;
  if (bet.stake) text += ", stake \xc2\xa3" + json_text::number(*bet.stake);
  return text + " (" + bet.leg + ")";
}

}  // namespace orvanta::core
