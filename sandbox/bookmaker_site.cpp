/*
 * Runs a pretend bookmaker over HTTP: one server, with brands told apart by the slug in the path,
 * offering login, race pages, prices as JSON and bets. Each request that needs races asks markets_
 * for the day's markets and works the brand's offer out afresh. Between requests it keeps
 * sessions, wallets, bets and recently shown prices in memory, and the request threads share these
 * under mutex_. A race page or price request records the prices it is about to show, and place_bet
 * later consults that record to honour a price that has since dropped.
 */
#include "bookmaker_site.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <regex>
#include <utility>

#include "bookmaker_assets.h"
#include "core/race_record.h"
#include "json_route.h"
#include "util/ids.h"
#include "util/time.h"
#include "vendor_pages.h"

namespace orvanta::sandbox {
namespace {

using nlohmann::ordered_json;

// Values login_page fills into its form. The login route does not compare against them: any
// non-empty username and password open a session, and each username has its own wallet per brand.
constexpr const char* kDemoUser = "demo";
constexpr const char* kDemoPassword = "sandbox";
// How long a price shown is honoured.
constexpr auto kPriceHold = std::chrono::seconds(10);

// Formats pounds with two decimals and a comma between thousands. Commas go in from the right, so
// an insertion never shifts a position still to be visited: 1234567.5 prints as "1234567.50" with
// the point at 7, gets commas at 4 and then 1, and ends as "£1,234,567.50". With three digits or
// fewer before the point the loop does not run.
std::string money(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", value);
  std::string digits(text);
  const size_t point = digits.find('.');
  for (ptrdiff_t at = static_cast<ptrdiff_t>(point) - 3; at > 0; at -= 3) {
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
    // GCC 12 at -O2 sees a possible overlap in the string insertion's inlined memcpy that cannot
    // happen (a false -Wrestrict, GCC bug 105329). Clang has no such warning.
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
    digits.insert(static_cast<size_t>(at), ",");
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  }
  return "£" + digits;
}

// Rounds to whole pence so that repeated subtraction does not drift: 0.3 - 0.1 gives
// 0.19999999999999998 in doubles and comes back as 0.2. place_bet also uses it as a test, since a
// stake that changes here has a fraction of a penny.
double cents(double value) { return std::round(value * 100) / 100; }

// The word serves both as the JSON state and as a CSS class on the status pills, so changing one
// here changes the pages and the API together.
const char* state_name(RaceState state) {
  switch (state) {
    case RaceState::kOpen:
      return "open";
    case RaceState::kOff:
      return "off";
    case RaceState::kResult:
      return "result";
  }
  return "off";
}

std::string status_text(const OfferedRace& race) {
  switch (race.state) {
    case RaceState::kOpen:
      return "Betting open";
    case RaceState::kOff:
      return "Race off - betting suspended";
    case RaceState::kResult: {
      // Several winners, as in a dead heat, are joined with commas: "Result: A, B". Without
      // winners the text stays "Result".
      std::string text = "Result";
      for (size_t i = 0; i < race.winners.size(); ++i) {
        text += (i == 0 ? ": " : ", ") + race.winners[i];
      }
      return text;
    }
  }
  return "";
}

// Three places at a fraction of 5 reads "Each way: 1/5 odds, 3 places".
std::string terms_text(const EachWayTerms& terms) {
  return "Each way: 1/" + std::to_string(terms.fraction) + " odds, " +
         std::to_string(terms.places) + " places";
}

// The cookie value named `name` in the request, or "".
std::string cookie(const httplib::Request& req, const std::string& name) {
  const std::string header = req.get_header_value("Cookie");
  size_t at = 0;
  while (at < header.size()) {
    size_t end = header.find(';', at);
    if (end == std::string::npos) end = header.size();
    std::string part = header.substr(at, end - at);
    // Browsers separate cookies with "; ", so the blank left in front of a name is dropped. A part
    // that is all blanks makes the search return npos, and the erase then empties it.
    part.erase(0, part.find_first_not_of(' '));
    // The "=" is part of the comparison so that a name which merely begins another cookie's name
    // does not match it.
    if (part.rfind(name + "=", 0) == 0) return part.substr(name.size() + 1);
    at = end + 1;
  }
  return "";
}

// `next` when it is a path on this brand's part of the site, else the brand's home.
std::string safe_next(const BookmakerBrand& brand, const std::string& next) {
  // The trailing slash in the prefix matters: without it a brand whose slug begins with this one's
  // would match too. An empty value, as when the login page is opened without a next parameter,
  // also leads to the home page.
  const std::string home = "/bookmaker/" + brand.slug + "/";
  if (next.rfind(home, 0) == 0 && next.find("//") == std::string::npos) return next;
  return home;
}

// Wraps a body in the common HTML frame. Only the title is escaped here; colour, body and
// body_attributes go in as they are, so callers must escape text inside them first. Attributes
// need a leading blank, since they directly follow the tag's name.
std::string page(const std::string& title, const std::string& colour, const std::string& body,
                 const std::string& body_attributes = "") {
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
         "<title>" +
         html_escape(title) +
         "</title><link rel=\"stylesheet\" href=\"/bookmaker/static/site.css\">"
         "<style>:root{--brand:" +
         colour + "}</style></head>\n<body" + body_attributes + ">\n" + body +
         "\n<footer>Sandbox bookmaker - simulated prices, no real money</footer>\n</body></html>\n";
}

// JSON that can sit inside a <script> element.
std::string script_json(const ordered_json& value) {
  std::string text = value.dump();
  std::string out;
  for (char c : text) {
    if (c == '<') {
      out += "\\u003c";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

BookmakerSite::BookmakerSite(BookmakerSiteOptions options, DayMarkets markets,
                             std::shared_ptr<Clock> clock)
    : options_(std::move(options)), markets_(std::move(markets)), clock_(std::move(clock)) {
  // Routes are registered here, before start() makes the server listen, so no request can arrive
  // while the table is still being filled.
  add_routes();
}

// The route handlers capture this, so the server has to be stopped before the members they use are
// destroyed.
BookmakerSite::~BookmakerSite() { stop(); }

void BookmakerSite::start() { server_.listen_in_background(options_.port); }

void BookmakerSite::stop() { server_.stop_and_join(); }

std::string BookmakerSite::origin() const { return server_.origin(); }

// Returns a copy made under the lock, so callers can walk the list while other requests go on
// placing bets.
std::vector<PlacedBet> BookmakerSite::bets() {
  std::lock_guard lock(mutex_);
  return bets_;
}

// Builds the brand's offer for each WIN market, in the order markets_ gives them. The day's
// markets are fetched once per call, so a win market and its place market come from the same list.
std::vector<OfferedRace> BookmakerSite::all_races(const BookmakerBrand& brand) {
  std::vector<SimMarket> markets = markets_();
  std::vector<OfferedRace> races;
  for (const SimMarket& win : markets) {
    if (win.market_type != "WIN") continue;
    // The place market belongs to the race when both meeting and start time agree; the meeting
    // alone would not do, as it has several races. The pointer refers into markets, which is not
    // altered during the loop. It stays null when there is no match, and the offer is then made
    // without a place market.
    const SimMarket* place = nullptr;
    for (const SimMarket& other : markets) {
      if (other.market_type == "PLACE" && other.event_id == win.event_id &&
          other.start == win.start) {
        place = &other;
      }
    }
    races.push_back(offer(brand, win, place));
  }
  return races;
}

std::optional<OfferedRace> BookmakerSite::find_race(const BookmakerBrand& brand,
                                                    const std::string& race_id) {
  for (OfferedRace& race : all_races(brand)) {
    // The loop's vector is a temporary that ends with this call, so the race is moved out of it
    // instead of copied.
    if (race.race_id == race_id) return std::move(race);
  }
  return std::nullopt;
}

// Gives the username behind the request's session cookie, or "" when not logged in; header and
// place_bet both read "" that way.
std::string BookmakerSite::user_of(const BookmakerBrand& brand, const httplib::Request& req) {
  const std::string token = cookie(req, "sbx_" + brand.slug);
  if (token.empty()) return "";
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(token);
  // Sessions of all brands share one map, so the slug is compared as well: a token issued by one
  // brand does not count as a login at another.
  if (it == sessions_.end() || it->second.slug != brand.slug) return "";
  return it->second.username;
}

// Records when each price was last on show, for shown_lately. The key is brand, race and runner
// but not the user, so the record is shared by all visitors. Routes must call this before sending
// the prices, otherwise a quick bet could arrive before its price is on record.
void BookmakerSite::remember_prices(const BookmakerBrand& brand, const OfferedRace& race) {
  const MonotonicTime now = clock_->monotonic();
  std::lock_guard lock(mutex_);
  for (const OfferedRunner& runner : race.runners) {
    if (!runner.price) continue;
    auto& shown =
        shown_[brand.slug + "/" + race.race_id + "/" + std::to_string(runner.selection_id)];
    while (!shown.empty() && now - shown.front().first > kPriceHold) shown.pop_front();
    // An unchanged price only gets a newer time, so polling does not lengthen the list. If 3.5 is
    // shown at 0 s and 2 s and 3.25 at 4 s, the list holds 3.5 at 2 s and 3.25 at 4 s, and 3.5 is
    // honoured until 12 s. New entries go to the back, which is why expired ones are dropped from
    // the front.
    if (shown.empty() || shown.back().second != runner.price->decimal()) {
      shown.emplace_back(now, runner.price->decimal());
    } else {
      shown.back().first = now;
    }
  }
}

// True when this price was on show for the runner within kPriceHold, the limit included. The age
// is tested again here because old entries are removed only when remember_prices next runs for the
// runner. Prices are compared with a small tolerance, as the asked one has been through JSON.
bool BookmakerSite::shown_lately(const BookmakerBrand& brand, const std::string& race_id,
                                 int64_t selection_id, double price) {
  const MonotonicTime now = clock_->monotonic();
  std::lock_guard lock(mutex_);
  auto it = shown_.find(brand.slug + "/" + race_id + "/" + std::to_string(selection_id));
  if (it == shown_.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(), [&](const auto& seen) {
    return now - seen.first <= kPriceHold && std::abs(seen.second - price) < 1e-9;
  });
}

// Pages, JSON and stored bets all take the race's name from here, so they agree. The start is
// converted to the clock's local zone first, since the market holds it in UTC.
std::string BookmakerSite::race_title(const OfferedRace& race) {
  return core::racing_full_race_name(clock_->to_local(race.start), race.venue);
}

// The race as the price API returns it and as race_page embeds it, so the page's script meets one
// format for first load and updates.
ordered_json BookmakerSite::race_json(const OfferedRace& race) {
  ordered_json runners = ordered_json::array();
  for (const OfferedRunner& runner : race.runners) {
    // Price and decimal start as null and keep that value for a runner without a price, so both
    // keys are present on every runner.
    ordered_json item = {{"selection_id", runner.selection_id},
                         {"name", runner.shown_name},
                         {"non_runner", runner.non_runner},
                         {"price", nullptr},
                         {"decimal", nullptr}};
    if (runner.price) {
      item["price"] = runner.price->text();
      item["decimal"] = runner.price->decimal();
    }
    runners.push_back(std::move(item));
  }
  ordered_json each_way = nullptr;
  if (race.each_way) {
    each_way = {{"places", race.each_way->places}, {"fraction", race.each_way->fraction}};
  }
  return {{"race_id", race.race_id},
          {"race", race_title(race)},
          {"title", race.title},
          {"start", format_iso(race.start)},
          {"state", state_name(race.state)},
          {"status_text", status_text(race)},
          {"each_way", each_way},
          {"runners", std::move(runners)}};
}

namespace {

// A bet the site will not take: its status and answer.
struct BetRefused {
  // Kept apart from Refusal because its body can carry extra fields, such as the new price or the
  // largest stake, beside the code and message.
  int status;
  ordered_json body;
};

BetRefused refused(int status, const std::string& code, const std::string& message) {
  return {status, {{"error", code}, {"message", message}}};
}

}  // namespace

// Checks a bet and strikes it, or throws BetRefused or the refusal for a malformed request. The
// checks run in the order login, request shape, race, runner, race state, price on offer, stake,
// price asked, stake limit, funds. Nothing is stored until the last one has passed, so a refused
// bet leaves wallet and bet list as they were.
ordered_json BookmakerSite::place_bet(const BookmakerBrand& brand, const std::string& user,
                                      const ordered_json& body) {
  if (user.empty()) throw refused(401, "not_logged_in", "Please log in to place a bet.");
  const std::string race_id = text_of(body, "race_id");
  const ordered_json& selection = required(body, "selection_id");
  const ordered_json& asked = required(body, "price");
  const ordered_json& stake_value = required(body, "stake");
  // The runner's id must be a JSON integer, so 12.0 is refused, while price and stake may be whole
  // or decimal numbers.
  if (!selection.is_number_integer() || !asked.is_number() || !stake_value.is_number()) {
    throw malformed("selection_id, price and stake must be numbers");
  }
  const bool each_way = body.value("each_way", false);
  // The offer is worked out again from the current markets, so state and price are those at the
  // time of the bet and not those the page was drawn with.
  std::optional<OfferedRace> race = find_race(brand, race_id);
  if (!race) throw refused(404, "race_not_found", "This race is not on today's card.");
  auto runner = std::find_if(
      race->runners.begin(), race->runners.end(),
      [&](const OfferedRunner& r) { return r.selection_id == selection.get<int64_t>(); });
  if (runner == race->runners.end()) {
    throw refused(404, "runner_not_found", "This runner is not in the race.");
  }
  if (race->state != RaceState::kOpen) {
    throw refused(409, "race_off", "This race is off. Betting is suspended.");
  }
  // This comes before the look at recently shown prices, so a held price does not help once the
  // runner has no price at all.
  if (!runner->price) {
    throw refused(409, "no_price", "There is no price on this runner at the moment.");
  }
  const double stake = stake_value.get<double>();
  // The stake must be above zero and in whole pence: 5 and 2.5 pass, 0 and 2.505 do not. An
  // each-way bet on a race without each-way terms is refused here too. For each-way bets the stake
  // is that of one part, not the total.
  if (!(stake > 0) || cents(stake) != stake || (each_way && !race->each_way)) {
    throw refused(400, "invalid_stake", "Enter a stake, for example 5 or 2.50.");
  }
  // The price the bet is struck at: the one asked for when it is offered now or was lately.
  std::optional<FractionalPrice> price = runner->price;
  // Only a drop needs the record. With 5/2 (3.5) on offer and 3.0 asked, the bet is struck at the
  // better 3.5. With 4.0 asked, it is struck at 3/1 if 4.0 was shown within the hold time;
  // otherwise price stays at 5/2 and the next check refuses it. The tolerance keeps rounding from
  // looking like a drop.
  if (runner->price->decimal() + 1e-9 < asked.get<double>()) {
    if (shown_lately(brand, race->race_id, runner->selection_id, asked.get<double>())) {
      price = fractional_at_most(asked.get<double>());
    }
  }
  // Also covers the conversion back to fractional odds: if that yields nothing, or less than was
  // asked, the bet is refused instead of being struck at a worse price.
  if (!price || price->decimal() + 1e-9 < asked.get<double>()) {
    BetRefused refusal =
        refused(409, "price_changed", "The price has changed. Press Place bet to accept it.");
    // The answer carries the price now on offer, not the one asked for, so the customer can accept
    // it with a second request.
    refusal.body["price"] = runner->price->text();
    refusal.body["decimal"] = runner->price->decimal();
    throw refusal;
  }
  // The limit applies to one part, so with a limit of 100 an each-way bet of 100 is taken although
  // it costs 200.
  if (stake > brand.max_stake) {
    BetRefused refusal =
        refused(409, "stake_restricted",
                "The maximum stake on this selection is " + money(brand.max_stake) + ".");
    refusal.body["max_stake"] = brand.max_stake;
    throw refusal;
  }
  // Each-way is two bets of the same stake, one to win and one to place: 5 each way costs 10.
  const double total = each_way ? stake * 2 : stake;

  PlacedBet bet;
  bet.bookmaker = brand.name;
  bet.username = user;
  bet.race_id = race->race_id;
  bet.race = race_title(*race);
  bet.selection_id = runner->selection_id;
  // The bet keeps the exchange's name for the runner, while the answer to the customer uses the
  // name as shown, which may have a trap or cloth number.
  bet.runner = runner->exchange_name;
  bet.price = price->text();
  bet.decimal_price = price->decimal();
  bet.stake = stake;
  bet.each_way = each_way;
  // Copied into the bet so that it keeps the terms it was struck at. Win bets have none, which the
  // admin page and the bets list rely on.
  if (each_way) bet.terms = race->each_way;
  bet.placed_at = format_iso(clock_->local_now());

  double balance = 0;
  {
    // Balance check, deduction, reference number and storing happen under one lock. If it were
    // released in between, two bets at once could both pass the check on the same money or get the
    // same reference.
    std::lock_guard lock(mutex_);
    // try_emplace leaves an existing wallet untouched, so the starting balance is given only once
    // per brand and user.
    Wallet& wallet =
        wallets_.try_emplace(brand.slug + "/" + user, Wallet{options_.starting_balance})
            .first->second;
    // The tolerance lets a bet use the whole balance despite rounding in the doubles. Throwing
    // here releases the lock and stores nothing.
    if (total > wallet.balance + 1e-9) {
      throw refused(409, "insufficient_funds", "Your balance is too low for this bet.");
    }
    wallet.balance = cents(wallet.balance - total);
    balance = wallet.balance;
    char reference[32];
    // Numbered from the length of the list, so the first bet is SBX-000001. References stay unique
    // only as long as bets are never removed from bets_.
    std::snprintf(reference, sizeof reference, "SBX-%06zu", bets_.size() + 1);
    bet.reference = reference;
    bets_.push_back(bet);
  }
  return {{"reference", bet.reference},   {"race", bet.race},
          {"runner", runner->shown_name}, {"price", bet.price},
          {"decimal", bet.decimal_price}, {"stake", bet.stake},
          {"each_way", bet.each_way},     {"balance", balance}};
}

// Registers every route of the site. Patterns capture the slug as group 1 and, where there is one,
// the race id as group 2; the handlers read them by these numbers, so a new group in front would
// shift them.
void BookmakerSite::add_routes() {
  // Every open race page asks for its prices every 2 seconds.
  server_.quiet("/bookmaker/[a-z0-9-]+/api/race/[0-9.]+|/bookmaker/static/.*");
  server_.Get("/bookmaker/static/site.css", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kBookmakerSiteCss, "text/css; charset=utf-8");
  });
  server_.Get("/bookmaker/static/race.js", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kBookmakerRaceJs, "text/javascript; charset=utf-8");
  });
  server_.Get("/bookmaker/?", [](const httplib::Request&, httplib::Response& res) {
    std::string body =
        "<header class=\"top\"><span class=\"logo\">Sandbox bookmakers</span>"
        "</header><main><div class=\"card\"><h1>Bookmakers</h1><ul>";
    for (const BookmakerBrand& brand : sandbox_brands()) {
      body +=
          "<li><a href=\"/bookmaker/" + brand.slug + "/\">" + html_escape(brand.name) + "</a></li>";
    }
    body += "</ul><p><a href=\"/bookmaker/admin\">Bets placed</a></p></div></main>";
    res.set_content(page("Sandbox bookmakers", "#334e68", body), "text/html; charset=utf-8");
  });
  server_.Get("/bookmaker/admin", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(admin_page(), "text/html; charset=utf-8");
  });
  server_.Get("/sandbox/bookmaker/bets", [this](const httplib::Request&, httplib::Response& res) {
    ordered_json list = ordered_json::array();
    for (const PlacedBet& bet : bets()) {
      ordered_json terms = nullptr;
      // Stays null for a win bet, so the terms key is present in every entry.
      if (bet.terms) terms = {{"places", bet.terms->places}, {"fraction", bet.terms->fraction}};
      list.push_back({{"reference", bet.reference},
                      {"bookmaker", bet.bookmaker},
                      {"username", bet.username},
                      {"race_id", bet.race_id},
                      {"race", bet.race},
                      {"selection_id", bet.selection_id},
                      {"runner", bet.runner},
                      {"price", bet.price},
                      {"decimal", bet.decimal_price},
                      {"stake", bet.stake},
                      {"each_way", bet.each_way},
                      {"terms", terms},
                      {"placed_at", bet.placed_at}});
    }
    send_json(res, 200, list);
  });

  // Every brand page: the brand from the path, or 404.
  auto branded = [](auto handler) {
    return [handler](const httplib::Request& req, httplib::Response& res) {
      const BookmakerBrand* brand = brand_by_slug(req.matches[1]);
      if (brand == nullptr) {
        res.status = 404;
        res.set_content("No such bookmaker", "text/plain");
        return;
      }
      handler(*brand, req, res);
    };
  };

  server_.Get("/bookmaker/([a-z0-9-]+)/",
              branded([this](const BookmakerBrand& brand, const httplib::Request& req,
                             httplib::Response& res) {
                res.set_content(home_page(brand, user_of(brand, req)), "text/html; charset=utf-8");
              }));
  server_.Get("/bookmaker/([a-z0-9-]+)/race/([0-9.]+)",
              branded([this](const BookmakerBrand& brand, const httplib::Request& req,
                             httplib::Response& res) {
                std::optional<OfferedRace> race = find_race(brand, req.matches[2]);
                if (!race) {
                  res.status = 404;
                  res.set_content(
                      page("Race not found - " + brand.name, brand.colour,
                           header(brand, user_of(brand, req), req.path) +
                               "<main><div class=\"card\"><h1>Race not found</h1><p>This race is "
                               "not on today's card.</p></div></main>"),
                      "text/html; charset=utf-8");
                  return;
                }
                // Has to come before the page is built and sent, so that each price on it is
                // already on record when a bet comes in.
                remember_prices(brand, *race);
                res.set_content(race_page(brand, user_of(brand, req), *race),
                                "text/html; charset=utf-8");
              }));
  server_.Get("/bookmaker/([a-z0-9-]+)/api/race/([0-9.]+)",
              branded([this](const BookmakerBrand& brand, const httplib::Request& req,
                             httplib::Response& res) {
                answer(res, 200, [&] {
                  std::optional<OfferedRace> race = find_race(brand, req.matches[2]);
                  if (!race) throw Refusal(404, "race_not_found");
                  // Each poll renews the time of the prices it returns, so a price that stays on
                  // an open page remains honoured for kPriceHold after the last poll that showed
                  // it.
                  remember_prices(brand, *race);
                  return race_json(*race);
                });
              }));
  server_.Post(
      "/bookmaker/([a-z0-9-]+)/api/bet",
      branded([this](const BookmakerBrand& brand, const httplib::Request& req,
                     httplib::Response& res) {
        const std::string user = user_of(brand, req);
        try {
          send_json(res, 201, place_bet(brand, user, body_object(req)));
        } catch (const BetRefused& refusal) {
          send_json(res, refusal.status, refusal.body);
        } catch (const Refusal& refusal) {
          // Refusals for malformed requests get the same error and message keys as BetRefused, so
          // the page can read every refused bet in one way.
          send_json(res, refusal.status(), {{"error", "malformed"}, {"message", refusal.what()}});
        }
      }));
  server_.Get(
      "/bookmaker/([a-z0-9-]+)/login",
      branded(
          [this](const BookmakerBrand& brand, const httplib::Request& req, httplib::Response& res) {
            res.set_content(login_page(brand, safe_next(brand, req.get_param_value("next")), false),
                            "text/html; charset=utf-8");
          }));
  server_.Post("/bookmaker/([a-z0-9-]+)/login",
               branded([this](const BookmakerBrand& brand, const httplib::Request& req,
                              httplib::Response& res) {
                 const std::string user = req.get_param_value("username");
                 // Checked again although the login page already did so, because the hidden form
                 // field comes back from the browser and can hold any value.
                 const std::string next = safe_next(brand, req.get_param_value("next"));
                 if (user.empty() || req.get_param_value("password").empty()) {
                   res.status = 401;
                   res.set_content(login_page(brand, next, true), "text/html; charset=utf-8");
                   return;
                 }
                 // The token is the key in sessions_ and the cookie's value. A user who logs in
                 // again gets a further session, and earlier ones stay valid until logged out.
                 const std::string token = urlsafe_token(24);
                 {
                   std::lock_guard lock(mutex_);
                   sessions_[token] = Session{brand.slug, user};
                   // Logging in again does not refill the wallet, since try_emplace does nothing
                   // when the key exists.
                   wallets_.try_emplace(brand.slug + "/" + user, Wallet{options_.starting_balance});
                 }
                 // Cookie name and path both contain the slug, so a browser can be logged in at
                 // several brands at once and sends each brand only its own cookie.
                 res.set_header("Set-Cookie", "sbx_" + brand.slug + "=" + token +
                                                  "; Path=/bookmaker/" + brand.slug +
                                                  "/; HttpOnly; SameSite=Lax");
                 // 303 makes the browser fetch the next page with GET, so reloading it does not
                 // send the login form again.
                 res.set_redirect(next, 303);
               }));
  server_.Post("/bookmaker/([a-z0-9-]+)/logout",
               branded([this](const BookmakerBrand& brand, const httplib::Request& req,
                              httplib::Response& res) {
                 const std::string token = cookie(req, "sbx_" + brand.slug);
                 {
                   std::lock_guard lock(mutex_);
                   // Removing the session on the server ends the login even if a copy of the
                   // cookie is sent again. The wallet is kept, so the balance is still there at
                   // the next login.
                   sessions_.erase(token);
                 }
                 // The path must equal the one set at login, as a browser treats the same name
                 // under another path as a different cookie and would keep the old one.
                 res.set_header("Set-Cookie", "sbx_" + brand.slug + "=; Path=/bookmaker/" +
                                                  brand.slug + "/; Max-Age=0");
                 res.set_redirect("/bookmaker/" + brand.slug + "/", 303);
               }));
}

// The bar at the top of each brand page. An empty user gives a login link that returns to here
// afterwards; otherwise the name, balance and logout button are shown. It takes mutex_ itself to
// read the balance.
std::string BookmakerSite::header(const BookmakerBrand& brand, const std::string& user,
                                  const std::string& here) {
  const std::string base = "/bookmaker/" + brand.slug;
  std::string account;
  if (user.empty()) {
    account = "<a id=\"login-link\" class=\"button\" href=\"" + base +
              "/login?next=" + html_escape(here) + "\">Log in</a>";
  } else {
    // Shown when the user has no wallet yet. Reading the balance does not create one.
    double balance = options_.starting_balance;
    {
      std::lock_guard lock(mutex_);
      auto it = wallets_.find(brand.slug + "/" + user);
      if (it != wallets_.end()) balance = it->second.balance;
    }
    account = "<span class=\"user\">" + html_escape(user) + "</span><span id=\"balance\">" +
              money(balance) + "</span><form method=\"post\" action=\"" + base +
              "/logout\"><button id=\"logout\">Log out</button></form>";
  }
  return "<header class=\"top\"><a class=\"logo\" href=\"" + base + "/\">" +
         html_escape(brand.name) + "</a><nav><a href=\"" + base + "/\">Racing</a><a href=\"" +
         base + "/\">Greyhounds</a></nav><div id=\"account\">" + account + "</div></header>";
}

// Lists the day's races grouped by venue. Prices are not shown here, so nothing is passed to
// remember_prices.
std::string BookmakerSite::home_page(const BookmakerBrand& brand, const std::string& user) {
  // Meetings in the order of their first race.
  std::vector<std::pair<std::string, std::string>> meetings;  // venue, items
  for (const OfferedRace& race : all_races(brand)) {
    auto it = std::find_if(meetings.begin(), meetings.end(),
                           [&](const auto& m) { return m.first == race.venue; });
    // Inserting can move the vector's storage, so the iterator is taken from insert's result and
    // not reused from the search.
    if (it == meetings.end()) it = meetings.insert(meetings.end(), {race.venue, ""});
    const std::string time = format_local(clock_->to_local(race.start), "%H:%M");
    // The visible text is the exchange's market name, while data-race carries the name from
    // race_title, the same one the race page has as its heading.
    it->second += "<li><span><span class=\"time\">" + time +
                  "</span><a class=\"race-link\" href=\"/bookmaker/" + brand.slug + "/race/" +
                  race.race_id + "\" data-race=\"" + html_escape(race_title(race)) + "\">" +
                  html_escape(race.title) + "</a></span><span class=\"pill status " +
                  state_name(race.state) + "\">" +
                  (race.state == RaceState::kOpen     ? "Open"
                   : race.state == RaceState::kResult ? "Result"
                                                      : "Off") +
                  "</span></li>";
  }
  std::string body = header(brand, user, "/bookmaker/" + brand.slug + "/") +
                     "<main><h1>Today's racing</h1><p class=\"race-sub\">Horse and greyhound "
                     "racing, best odds guaranteed on every race.</p><div class=\"meetings\" "
                     "style=\"margin-top:18px\">";
  for (const auto& [venue, items] : meetings) {
    body += "<section class=\"card meeting\"><h2>" + html_escape(venue) + "</h2><ul>" + items +
            "</ul></section>";
  }
  body += "</div></main>";
  return page("Racing - " + brand.name, brand.colour, body);
}

// Builds the race page with the runners, the bet slip and the race's data for the script. The
// caller must already have passed the race to remember_prices.
std::string BookmakerSite::race_page(const BookmakerBrand& brand, const std::string& user,
                                     const OfferedRace& race) {
  const std::string base = "/bookmaker/" + brand.slug;
  const std::string title = race_title(race);
  const char* state = state_name(race.state);
  std::string rows;
  int active = 0;
  for (const OfferedRunner& runner : race.runners) {
    if (!runner.non_runner) ++active;
    const std::string id = std::to_string(runner.selection_id);
    std::string price;
    // A non-runner gets a mark instead of a button. A runner without a price keeps a disabled
    // button, so every other row has the same element whether or not a price is on offer.
    if (runner.non_runner) {
      price = "<span class=\"nr\">NR</span>";
    } else if (runner.price) {
      char decimal[32];
      std::snprintf(decimal, sizeof decimal, "%.6g", runner.price->decimal());
      price = "<button class=\"odds-button\" data-decimal=\"" + std::string(decimal) + "\">" +
              runner.price->text() + "</button>";
    } else {
      price = std::string("<button class=\"odds-button\" disabled>") +
              (race.state == RaceState::kOpen ? "SP" : "—") + "</button>";
    }
    rows += "<tr class=\"runner" + std::string(runner.non_runner ? " non-runner" : "") +
            "\" data-selection-id=\"" + id + "\"><td class=\"runner-name\">" +
            html_escape(runner.shown_name) + "</td><td class=\"price\">" + price + "</td></tr>";
  }
  std::string meta = "<span id=\"race-status\" class=\"pill status " + std::string(state) + "\">" +
                     html_escape(status_text(race)) + "</span>";
  if (race.each_way) {
    meta += "<span id=\"ew-terms\" class=\"pill\">" + terms_text(*race.each_way) + "</span>";
  }
  // The slip's parts are all in the page from the start, some of them hidden. The each-way box
  // exists even in a race without each-way terms, only hidden and without a label, so its id can
  // be found on any race page.
  std::string body =
      header(brand, user, base + "/race/" + race.race_id) +
      "<main class=\"race-layout\"><section class=\"card race\"><h1 id=\"race-title\">" +
      html_escape(title) + "</h1><p class=\"race-sub\">" + html_escape(race.title) + " · " +
      std::to_string(active) + " runners</p><div class=\"race-meta\">" + meta +
      "</div><table class=\"runners\" id=\"runners\"><tbody>" + rows +
      "</tbody></table></section>"
      "<aside id=\"betslip\" class=\"card slip\"><h2>Bet slip</h2>"
      "<p id=\"slip-empty\" class=\"muted\">Click a price to add a selection.</p>"
      "<div id=\"slip-selection\" hidden><div class=\"slip-row\"><span id=\"slip-runner\"></span>"
      "<span id=\"slip-price\"></span></div><p id=\"slip-note\" class=\"note\"></p>" +
      std::string(race.each_way ? "<label class=\"ew\"><input type=\"checkbox\" "
                                  "id=\"slip-each-way\"> Each way</label>"
                                : "<input type=\"checkbox\" id=\"slip-each-way\" hidden>") +
      "<label>Stake £ <input id=\"slip-stake\" inputmode=\"decimal\" autocomplete=\"off\"></label>"
      "<div id=\"slip-returns\"></div><button id=\"slip-place\" class=\"place\">Place bet</button>"
      "<div id=\"slip-error\" class=\"error\" hidden></div></div>"
      "<div id=\"slip-receipt\" hidden><h3>Bet placed</h3><p>Reference <span "
      "class=\"receipt-ref\"></span></p><p class=\"receipt-text\"></p></div>"
      "</aside></main>\n<script type=\"application/json\" id=\"race-data\">" +
      script_json(race_json(race)) +
      "</script>\n<script src=\"/bookmaker/static/race.js\"></script>";
  // Passed to the script as data attributes on the body: the brand's base path, and whether the
  // site's options allow scripted input.
  const std::string attributes = " data-base=\"" + base + "\" data-scripted-input=\"" +
                                 (options_.allow_scripted_input ? "true" : "false") + "\"";
  return page(title + " - " + brand.name, brand.colour, body, attributes);
}

// The form carries next in a hidden field, so the destination survives a failed attempt. Here
// refused is a flag that shows the error text and hides the function of that name.
std::string BookmakerSite::login_page(const BookmakerBrand& brand, const std::string& next,
                                      bool refused) {
  const std::string base = "/bookmaker/" + brand.slug;
  std::string body =
      header(brand, "", next) + "<main><form class=\"card login\" method=\"post\" action=\"" +
      base + "/login\"><h1>Log in</h1>" +
      (refused ? "<p class=\"error\">Enter your username and password.</p>" : "") +
      "<input type=\"hidden\" name=\"next\" value=\"" + html_escape(next) +
      "\"><label for=\"login-username\">Username</label><input id=\"login-username\" "
      "name=\"username\" autocomplete=\"username\" value=\"" +
      kDemoUser +
      "\"><label for=\"login-password\">Password</label><input id=\"login-password\" "
      "name=\"password\" type=\"password\" autocomplete=\"current-password\" value=\"" +
      kDemoPassword +
      "\"><button id=\"login-submit\" type=\"submit\">Log in</button></form></main>";
  return page("Log in - " + brand.name, brand.colour, body);
}

std::string BookmakerSite::admin_page() {
  std::vector<PlacedBet> placed = bets();
  std::string rows;
  // Walks backwards so that the newest bet is at the top. The list is a copy, so the lock is not
  // held while the page is built.
  for (auto it = placed.rbegin(); it != placed.rend(); ++it) {
    const PlacedBet& bet = *it;
    rows += "<tr><td>" + html_escape(bet.reference) + "</td><td>" + html_escape(bet.placed_at) +
            "</td><td>" + html_escape(bet.bookmaker) + "</td><td>" + html_escape(bet.username) +
            "</td><td>" + html_escape(bet.race) + "</td><td>" + html_escape(bet.runner) +
            "</td><td>" + html_escape(bet.price) + "</td><td>" + money(bet.stake) + "</td><td>" +
            (bet.each_way && bet.terms ? terms_text(*bet.terms) : std::string("Win")) +
            "</td></tr>";
  }
  if (rows.empty()) rows = "<tr><td colspan=\"9\">No bets yet.</td></tr>";
  const std::string body =
      "<header class=\"top\"><a class=\"logo\" href=\"/bookmaker/\">Sandbox bookmakers</a>"
      "<nav><a href=\"/bookmaker/admin\">Bets placed</a></nav></header><main><h1>Bets "
      "placed</h1><table class=\"bets\"><thead><tr><th>Reference</th><th>Placed</th>"
      "<th>Bookmaker</th><th>Customer</th><th>Race</th><th>Runner</th><th>Price</th>"
      "<th>Stake</th><th>Bet</th></tr></thead><tbody>" +
      rows + "</tbody></table></main>";
  return page("Bets placed - Sandbox bookmakers", "#334e68", body);
}

}  // namespace orvanta::sandbox
