// Exchange operations: the single-request exchange calls that the race catalogue, the results pass
// and the start-up use, each built on the one ExchangeApiClient: the account's funds check, the
// day's racing markets, a market's book and its win result, the number of places of place
// markets, one runner's book and projected starting price, and a settled lay bet's result.
//
// Failure rules differ per operation and are stated on each: most log a failed call (logger
// "exchange") and answer empty; check_account_funds and get_lay_result let the ExchangeError
// reach the caller. Selection ids are taken as text, the way the race record keeps them, and
// compared with the exchange's integer ids by the latter's decimal text ("4001" matches 4001;
// "04001" does not).
//
// Thread-safe as far as the client is: the functions keep no state of their own. get_today waits
// 0.2 seconds after each of its calls on the given clock.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exchange/api/json_rpc_client.h"
#include "exchange/api/market_types.h"
#include "util/clock.h"

namespace orvanta::exchange {

// False when the account's available-to-bet balance is 0, otherwise true. Errors reach the caller.
bool check_account_funds(ExchangeApiClient& api);

// The day's racing markets, earliest start first (entries of equal start keep the order in which
// they arrived; an entry without a start time comes last). First one listMarketCatalogue per
// racing filter (horse racing with WIN, PLACE and OTHER_PLACE; greyhound racing with WIN only, or
// with all three when `greyhound_place_markets` is true) over the clock's current UTC date, then
// the full catalogue of the ids found, 100 ids per call. A failing call is logged and contributes
// nothing; every call is followed by a 0.2-second wait. Empty when nothing could be fetched.
std::vector<MarketCatalogue> get_today(ExchangeApiClient& api, Clock& clock,
                                       bool greyhound_place_markets = false);

// The market's book with best offers and starting-price data, or empty when the call failed or
// the exchange returned no book (both logged).
std::optional<MarketBook> get_market_book(ExchangeApiClient& api, const std::string& market_id);

// A runner's book in a WIN market and its settlement factor: 1.0, or when the runner's status is
// "WINNER", 1 divided by the number of runners in the book whose status is "WINNER" (0.5 for a
// dead heat of two). Both empty when there is no book or no runner with that selection id.
struct WinRunnerResult {
  std::optional<Runner> runner;
  std::optional<double> settlement_factor;
};

// Reads `book` when given, else fetches the market's book with get_market_book.
WinRunnerResult get_win_runner_result(ExchangeApiClient& api, const std::string& market_id,
                                      std::string_view selection_id,
                                      const std::optional<MarketBook>& book = std::nullopt);

// Market id -> (race name, number of places).
using MarketPlaces = std::map<std::string, std::pair<std::string, std::optional<int>>>;

// `markets` with the number of places set to the book's numberOfWinners for each market the
// exchange returns a book (with that figure) for; the others are left as they were. Asks
// listMarketBook for up to 40 markets per call, without price data; a failing call is logged and
// its markets are left as they were.
MarketPlaces get_market_places(ExchangeApiClient& api, MarketPlaces markets);

// The runner of the first returned book whose selection id equals `selection_id`, with
// starting-price data; empty when there is none or the call failed (logged). A selection id that
// is not a decimal integer is logged and gives empty without a call.
std::optional<Runner> get_runner_book(ExchangeApiClient& api, const std::string& market_id,
                                      std::string_view selection_id);

// The runner's projected starting price (sp.nearPrice of get_runner_book), or empty.
std::optional<double> get_projected_bsp(ExchangeApiClient& api, const std::string& market_id,
                                        std::string_view selection_id);

// A settled bet's result. A figure the exchange leaves out reads 0.
struct LayResult {
  double size = 0;    // sizeSettled
  double price = 0;   // priceRequested
  double profit = 0;  // profit
  friend bool operator==(const LayResult&, const LayResult&) = default;
};

// The result of the first order listClearedOrders returns for this settled bet, or empty while
// the bet is not settled. Errors reach the caller.
std::optional<LayResult> get_lay_result(ExchangeApiClient& api, const std::string& bet_id);

}  // namespace orvanta::exchange
