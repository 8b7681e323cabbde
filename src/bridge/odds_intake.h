// Bookmaker odds intake: the extension's `bookmaker_odds` and `bookmaker_links` messages.
//
// While a race page is open in a bookmaker's tab the extension posts the prices it reads there.
// `bookmaker_odds` matches each reported runner to a runner of the race record by name and writes
// the price into the race's sportsbook market, where the race analysis compares it with the
// exchange. Each market kind has its runner odds handler: "EACH_WAY" stores win odds, places and
// place terms and derives the place odds; every other market stores one decimal price.
// `bookmaker_links` only hands the reported links to the links worker.
//
// Thread-safe: the handlers run on HTTP request threads. A message takes the race catalogue's
// lock once, and takes the bookmaker selections and the diagnostic data only outside it.
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/message_handler.h"
#include "core/race_record.h"
#include "core/shared_state.h"

namespace orvanta::bridge {

// Writes one reported runner list into the runner's bookmaker odds: given the market, that
// runner's bookmaker map, the bookmaker and the runner list, stamped with `now`. Throws
// std::invalid_argument when the runner list is too short or holds a value the handler must
// refuse; what it wrote before stays written.
using RunnerOddsHandler = std::function<void(
    core::SportsbookMarket& market, std::map<std::string, core::BookmakerOdds>& bookmakers,
    const std::string& bookmaker, const nlohmann::json& runner, LocalTime now)>;

// [name, odds]: the odds as a decimal number (text or number; null clears it). A value that is not
// a finite number leaves the entry as it was.
void default_runner_odds_handler(core::SportsbookMarket& market,
                                 std::map<std::string, core::BookmakerOdds>& bookmakers,
                                 const std::string& bookmaker, const nlohmann::json& runner,
                                 LocalTime now);

// [name, win_odds, places, place_terms]: stores the three values (each text, number or null) and
// place_odds = (win_odds - 1) / place_terms + 1 when both are known, and adds "PLACE_<places>" to
// the market's required exchange markets once. Places are read as a whole number (a fraction is
// dropped); fewer than one place is stored as reported but names no place market. Text that is
// not a number leaves the entry as it was; a value of another type, or place terms of 0 or less,
// is refused.
void each_way_runner_odds_handler(core::SportsbookMarket& market,
                                  std::map<std::string, core::BookmakerOdds>& bookmakers,
                                  const std::string& bookmaker, const nlohmann::json& runner,
                                  LocalTime now);

// The handler for a sportsbook market name: "EACH_WAY" has its own, every other the default.
const RunnerOddsHandler& runner_odds_handler(const std::string& market_name);

// The key a race's runner is matched by: the name in lower case, and when it carries a cloth or
// trap number ("2. Swift Lad") the text after the first ". ", trimmed. A name with ". " more than
// once has no key: no reported name matches it.
std::optional<std::string> runner_match_key(std::string_view runner_name);

// The name a reported runner is matched by: lower case, white space trimmed.
std::string reported_match_name(std::string_view reported_name);

// `bookmaker_odds`: stores the reported prices; answers {"msg": "race_off"} when the extension
// should stop sending odds for this race and bookmaker (a bookmaker the user neither bets with nor
// trains, an unknown race, a completed race), else {"msg": "no_response"}.
nlohmann::json bookmaker_odds(core::SharedState& state, const nlohmann::json& message);

// `bookmaker_links`: puts {"method": "bookmaker_links", "bookmaker", "links"} on links_queue.
nlohmann::json bookmaker_links(const nlohmann::json& message, core::Queues& queues);

// Adds "bookmaker_odds" and "bookmaker_links" to the table.
void add_odds_intake_handlers(MessageHandlers& handlers, core::SharedState& state);

}  // namespace orvanta::bridge
