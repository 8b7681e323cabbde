// BetBoard: the bets as the page shows them at this moment. The tracker's bet history (the
// submitted bets, rebuilt by its results pass) is laid under the rows the tracker has sent since
// (a new bet's row, every changed row), so a bet placed, refused or laid a second ago is already
// there with its current statuses. Each call first looks at the history as it stands: a history
// row that has changed since the board last saw it was rebuilt after every row sent so far, and
// replaces the row sent; a row sent later again wins over it.
//
// todays_bets() counts one day of those rows for the dashboard, from the same rows the History
// view shows.
//
// Thread-safe: one mutex, held only inside the calls below.
#pragma once

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace orvanta::gui {

class BetBoard {
 public:
  // A tracker row as it was sent to the GUI (a new bet's row, a changed row), with the tracker's
  // history as it stands now. Rows without a bet identifier are ignored.
  void note_row(const nlohmann::json& row, const nlohmann::json& history);

  // `history` (the tracker's list) with the rows sent since laid over it, then the rows sent that
  // the history does not hold yet, in the order they first came. Each row gains "item_statuses":
  // [status, status1, status2] as the bet's item shows them.
  nlohmann::json rows(const nlohmann::json& history);

 private:
  // Drops the rows sent before a history row that has changed since the last look; mutex_ held.
  void look_at(const nlohmann::json& history);

  std::mutex mutex_;
  std::map<std::string, nlohmann::json> noted_;         // bet identifier -> row sent
  std::vector<std::string> noted_order_;                // identifiers, first sent first
  std::map<std::string, nlohmann::json> seen_history_;  // identifier -> history row last seen
};

// One day's bets on the board.
struct TodaysBets {
  int placed = 0;           // taken by the bookmaker
  int in_progress = 0;      // sent, no answer from the bookmaker yet
  int refused = 0;          // the bookmaker refused or the slip failed
  int awaiting_result = 0;  // placed, not settled
  int settled = 0;          // placed and settled
  double stake = 0;         // of the placed bets (an each-way bet's two parts together)
  double profit = 0;        // overall profit of the settled bets
};

// The rows whose `datetime` falls on `day` ("YYYY-MM-DD", the local date), counted by the
// bookmaker status as the bet items read it. Amounts are rounded to cents.
TodaysBets todays_bets(const nlohmann::json& rows, const std::string& day);

nlohmann::json to_json(const TodaysBets& bets);

}  // namespace orvanta::gui
