// BookmakerSite: the sandbox's bookmaker web site, where the extension reads prices and places
// the program's back bets.
//
// One HTTP server on 127.0.0.1 with its own port carries every brand of bookmaker_prices.h under
// /bookmaker/<slug>/, each with its own login and wallet, the way white-label bookmakers share one
// platform:
//   GET  /bookmaker/                         the brands
//   GET  /bookmaker/<slug>/                  the day's races by meeting
//   GET  /bookmaker/<slug>/race/<race id>    a race (the exchange's WIN market id): runners, odds
//        buttons, each-way terms and the bet slip; the page refreshes its prices every 2 seconds
//   GET  /bookmaker/<slug>/login?next=PATH   the login form, filled in with the demo account
//   POST /bookmaker/<slug>/login             form username, password, next: any non-empty pair
//        logs in (cookie "sbx_<slug>", path /bookmaker/<slug>/) and goes on to `next`
//   POST /bookmaker/<slug>/logout
//   GET  /bookmaker/<slug>/api/race/<id>     the race as JSON (what the page shows)
//   POST /bookmaker/<slug>/api/bet           JSON {race_id, selection_id, price, stake, each_way}:
//        201 with the receipt, or 4xx {"error": code, "message": text, ...} with code
//        "not_logged_in", "race_not_found", "runner_not_found", "race_off", "no_price",
//        "price_changed" (+ "price", the price now), "invalid_stake", "stake_restricted"
//        (+ "max_stake"), "insufficient_funds"
//   GET  /bookmaker/admin                    every bet placed, newest first (HTML)
//   GET  /sandbox/bookmaker/bets             the same as JSON, oldest first, for tests
// A bet is taken at the price asked when the brand's price now is at least that, or when the site
// showed that price (on a page or through the API) in the last 10 seconds: a price on screen is
// honoured for as long as the page takes to refresh it. Otherwise it is refused as
// "price_changed". The slip takes clicks and key presses only from real input
// (events the browser marks as trusted) unless allow_scripted_input is set, so a bet placed here
// went through the program's delivered clicks.
//
// start() and stop() are called from one thread; requests are answered on the server's threads,
// which share one lock over the sessions, wallets and bets.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bookmaker_prices.h"
#include "loopback_http_server.h"
#include "sim_market.h"
#include "util/clock.h"

namespace orvanta::sandbox {

struct BookmakerSiteOptions {
  int port = 0;  // 0: any free port
  double starting_balance = 1000;
  bool allow_scripted_input = false;
};

// Every market of the day as it stands now.
using DayMarkets = std::function<std::vector<SimMarket>()>;

// One bet the site has taken.
struct PlacedBet {
  std::string reference;  // "SBX-000001"
  std::string bookmaker;  // the brand's name
  std::string username;
  std::string race_id;
  std::string race;  // "14:30 Kempton Park"
  int64_t selection_id = 0;
  std::string runner;  // the exchange's name
  std::string price;   // "11/4"
  double decimal_price = 0;
  double stake = 0;  // per part for each-way
  bool each_way = false;
  std::optional<EachWayTerms> terms;
  std::string placed_at;  // local time, ISO 8601
};

class BookmakerSite {
 public:
  BookmakerSite(BookmakerSiteOptions options, DayMarkets markets, std::shared_ptr<Clock> clock);
  ~BookmakerSite();
  BookmakerSite(const BookmakerSite&) = delete;
  BookmakerSite& operator=(const BookmakerSite&) = delete;

  // Binds 127.0.0.1 and starts answering; throws SandboxError when the port cannot be bound.
  void start();
  void stop();
  // "http://127.0.0.1:<port>", valid after start().
  std::string origin() const;

  std::vector<PlacedBet> bets();

 private:
  struct Session {
    std::string slug;
    std::string username;
  };
  struct Wallet {
    double balance = 0;
  };

  void add_routes();
  // The race with this WIN market id as `brand` offers it; nullopt when unknown.
  std::optional<OfferedRace> find_race(const BookmakerBrand& brand, const std::string& race_id);
  std::vector<OfferedRace> all_races(const BookmakerBrand& brand);
  // The user logged in to `brand` by the request's cookie, or "".
  std::string user_of(const BookmakerBrand& brand, const httplib::Request& req);
  // Notes the prices of `race` as shown now; true when `price` was shown for the runner lately.
  void remember_prices(const BookmakerBrand& brand, const OfferedRace& race);
  bool shown_lately(const BookmakerBrand& brand, const std::string& race_id, int64_t selection_id,
                    double price);
  nlohmann::ordered_json race_json(const OfferedRace& race);
  nlohmann::ordered_json place_bet(const BookmakerBrand& brand, const std::string& user,
                                   const nlohmann::ordered_json& body);

  std::string home_page(const BookmakerBrand& brand, const std::string& user);
  std::string race_page(const BookmakerBrand& brand, const std::string& user,
                        const OfferedRace& race);
  std::string login_page(const BookmakerBrand& brand, const std::string& next, bool refused);
  std::string admin_page();
  std::string header(const BookmakerBrand& brand, const std::string& user, const std::string& here);
  std::string race_title(const OfferedRace& race);

  const BookmakerSiteOptions options_;
  const DayMarkets markets_;
  const std::shared_ptr<Clock> clock_;

  std::mutex mutex_;
  std::map<std::string, Session> sessions_;  // guarded by mutex_; cookie value -> session
  std::map<std::string, Wallet> wallets_;    // guarded by mutex_; "<slug>/<user>" -> wallet
  std::vector<PlacedBet> bets_;              // guarded by mutex_; oldest first
  // "<slug>/<race id>/<selection id>" -> prices shown, oldest first; guarded by mutex_.
  std::map<std::string, std::deque<std::pair<MonotonicTime, double>>> shown_;

  LoopbackHttpServer server_{"bookmaker"};
};

}  // namespace orvanta::sandbox
