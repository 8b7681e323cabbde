// UnhedgedBets: the submitted back bets that stand at a bookmaker without their lay, because the
// race went off first or the lay failed for good. While one is unresolved the new-bet gate holds
// new back bets ("unhedged_bet", when the user's setting asks for that, as it does by default);
// the user resolves them by pressing Start again, having dealt with the bets by hand.
//
// Thread-safe: one mutex, held only for the short calls below.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orvanta::core {

struct UnhedgedBet {
  std::string bet_identifier;
  std::string leg;  // "win" or "place"
  std::string race_name;
  std::string runner_name;
  std::string bookmaker;
  std::optional<double> stake;
  std::string reason;  // the lay status that ended the leg, such as "lay_failed_race_off"
};

class UnhedgedBets {
 public:
  // Adds the bet's leg; false when that leg is already listed.
  bool add(UnhedgedBet bet);
  std::vector<UnhedgedBet> list() const;
  // The user has dealt with the listed bets.
  void resolve_all();

  // The user's setting: whether an unresolved unhedged bet stops new back bets.
  void set_stops_new_bets(bool stops) { stops_new_bets_ = stops; }
  bool stops_new_bets() const { return stops_new_bets_; }

 private:
  mutable std::mutex mutex_;
  std::vector<UnhedgedBet> bets_;
  std::atomic<bool> stops_new_bets_{true};
};

// "<race>, <runner> at <bookmaker>, stake £<stake> (<leg>)", as messages name a bet.
std::string describe(const UnhedgedBet& bet);

}  // namespace orvanta::core
