// Bet items: the dashboard's rows for the bets of the day. A new tracker row becomes a bet item
// (sport, race, runner, bookmaker, odds, stake text, the three statuses, type, identifier); each
// later change of the row gives the item's statuses again, read from the row's bookmaker status
// and lay status through the status tables below.
//
// Pure functions over JSON rows as the tracker sends them; thread-safe.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace orvanta::gui {

// key -> text; a status text is looked up by the first key, in this order, that it contains.
// The last entry is the "default" used when none is contained.
using StatusTable = std::vector<std::pair<std::string, std::string>>;

const StatusTable& status_messages();
const StatusTable& sportsbook_status_messages();
const StatusTable& exchange_status_messages();
// Looked up by the exact status; "default" otherwise.
const StatusTable& error_messages();

// The text of the first key contained in `status`, else the table's default.
std::string lookup_contained(const StatusTable& table, const std::string& status);
// The text of the key equal to `status`, else the table's default.
std::string lookup_exact(const StatusTable& table, const std::string& status);

// The new item for a tracker row (`create_bet_item`): the stake text is the currency symbol
// followed by the stake rounded to 2 decimals (doubled first for an each-way bet, its two parts)
// and printed with as few decimals as it needs ("£10.0", "£2.35"); `stake_amount` holds the same
// rounded amount as a number, for the page to print as money.
nlohmann::json make_bet_item(const nlohmann::json& entry, const std::string& currency);

// The statuses of a changed tracker row (`gui_bet_update`): [status, status1, status2, bet
// identifier] for the page's update_bet_item.
nlohmann::json bet_item_update(const nlohmann::json& row);

}  // namespace orvanta::gui
