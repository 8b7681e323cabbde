/*
 * Runs the bookmaker site on a loopback port and drives it over real HTTP, checking status codes,
 * JSON answers and fragments of HTML. A test calls start() first, since the site and the HTTP
 * client exist from then on; log_in() leaves the session cookie in the fixture, and bet() sends it
 * with the requests that follow. Site and scenario share one fake clock, so a test moves prices
 * and race starts by moving that clock, without waiting. Reading a race also has an effect: the
 * site counts the prices it returns as shown, which decides what it accepts later.
 */
#include "bookmaker_site.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "exchange_scenario.h"

namespace orvanta::sandbox {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono;

// The site over a small sandbox day on a fake clock, a minute after the day's start.
struct Site : ::testing::Test {
  // Declaration order matters: the scenario is built from the clock, and the site, whose market
  // callback reads the scenario, is destroyed before it because members go in reverse order.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  ExchangeScenario scenario{ScenarioOptions{.horse_races = 2, .greyhound_races = 2}, clock};
  std::unique_ptr<BookmakerSite> site;
  std::unique_ptr<httplib::Client> http;
  std::string cookie;  // the logged-in session's, once logged in

  // Called by the test rather than from SetUp(), so that a test can pass its own options. With
  // port 0 the address is known once the site has started, so the client is made last.
  void start(BookmakerSiteOptions options = {}) {
    clock->advance(minutes(1));
    // The callback asks the scenario anew at each call, so the site follows the clock instead of
    // keeping the markets of the moment it was built.
    site = std::make_unique<BookmakerSite>(
        options, [this] { return scenario.markets(); }, clock);
    site->start();
    http = std::make_unique<httplib::Client>(site->origin());
  }

  // The first race's WIN market.
  SimMarket first_race() { return scenario.markets().front(); }

  // Gives null JSON when no response came, after recording the failure; EXPECT is used because
  // ASSERT cannot return from a function with a result.
  json race(const std::string& slug, const std::string& id) {
    auto res = http->Get("/bookmaker/" + slug + "/api/race/" + id);
    EXPECT_TRUE(res && res->status == 200);
    return res ? json::parse(res->body) : json();
  }

  // The race in `next` need not exist, because the redirect is checked but not followed. The
  // client does not follow redirects by default, which is why the 303 and its headers can be read
  // here.
  void log_in(const std::string& slug) {
    httplib::Params form = {
        {"username", "demo"}, {"password", "sandbox"}, {"next", "/bookmaker/" + slug + "/race/1"}};
    auto res = http->Post("/bookmaker/" + slug + "/login", form);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 303);
    EXPECT_EQ(res->get_header_value("Location"), "/bookmaker/" + slug + "/race/1");
    const std::string set = res->get_header_value("Set-Cookie");
    EXPECT_THAT(set, HasSubstr("Path=/bookmaker/" + slug + "/"));
    // Keeps the name=value part and drops the attributes: "sbx_x=abc; Path=/" becomes "sbx_x=abc",
    // ready to send back as a Cookie header.
    cookie = set.substr(0, set.find(';'));
  }

  httplib::Result bet(const std::string& slug, const json& body) {
    httplib::Headers headers;
    // The client stores no cookies of its own, so the session goes along by hand. Before log_in()
    // the header is left out and the bet is anonymous.
    if (!cookie.empty()) headers.emplace("Cookie", cookie);
    return http->Post("/bookmaker/" + slug + "/api/bet", headers, body.dump(), "application/json");
  }

  // A bet on the first priced runner of the first race at its price now.
  json priced_bet(const std::string& slug, double stake, bool each_way = false) {
    // This read also makes the site note the prices as shown. The bet's "price" is taken from the
    // runner's numeric "decimal", not from its "price" text.
    const json shown = race(slug, first_race().market_id);
    for (const json& runner : shown["runners"]) {
      if (runner["price"].is_null()) continue;
      return {{"race_id", shown["race_id"]},
              {"selection_id", runner["selection_id"]},
              {"price", runner["decimal"]},
              {"stake", stake},
              {"each_way", each_way}};
    }
    ADD_FAILURE() << "no priced runner in " << shown;
    return json();
  }
};

TEST_F(Site, RacePageShowsTheRaceAndAsksToLogInUntilLoggedIn) {
  start();
  const SimMarket win = first_race();
  auto page = http->Get("/bookmaker/sandbox-bet/race/" + win.market_id);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_THAT(page->body, HasSubstr(win.runners.front().name));
  EXPECT_THAT(page->body, HasSubstr("id=\"login-link\""));
  EXPECT_THAT(page->body, HasSubstr("id=\"slip-place\""));
  EXPECT_THAT(page->body, HasSubstr("data-scripted-input=\"false\""));

  log_in("sandbox-bet");
  auto logged_in = http->Get("/bookmaker/sandbox-bet/race/" + win.market_id, {{"Cookie", cookie}});
  ASSERT_TRUE(logged_in);
  EXPECT_THAT(logged_in->body, HasSubstr("id=\"logout\""));
  EXPECT_THAT(logged_in->body, HasSubstr("£1,000.00"));
  // A session belongs to its brand only.
  auto other = http->Get("/bookmaker/paddock-bet/race/" + win.market_id, {{"Cookie", cookie}});
  // The cookie's path would keep a browser from sending it here; passing it by hand shows that the
  // server itself checks the brand.
  EXPECT_THAT(other->body, HasSubstr("id=\"login-link\""));

  EXPECT_EQ(http->Get("/bookmaker/no-such-bookie/")->status, 404);
  EXPECT_EQ(http->Get("/bookmaker/sandbox-bet/race/1.999")->status, 404);
}

TEST_F(Site, LoginNeedsBothFieldsAndOnlyReturnsToThisBrandsPages) {
  start();
  auto refused = http->Post("/bookmaker/sandbox-bet/login",
                            httplib::Params{{"username", "demo"}, {"password", ""}});
  EXPECT_EQ(refused->status, 401);
  // A non-empty pair logs in, but a `next` outside the brand's pages is replaced by the brand's
  // home page.
  auto elsewhere = http->Post(
      "/bookmaker/sandbox-bet/login",
      httplib::Params{{"username", "demo"}, {"password", "x"}, {"next", "https://example.com/"}});
  EXPECT_EQ(elsewhere->get_header_value("Location"), "/bookmaker/sandbox-bet/");
}

TEST_F(Site, TakesBetsAtTheOfferedPriceAndRefusesWhatABookmakerWouldRefuse) {
  start();
  const json win_bet = priced_bet("sandbox-bet", 5);
  EXPECT_EQ(bet("sandbox-bet", win_bet)->status, 401);  // not logged in

  log_in("sandbox-bet");
  auto placed = bet("sandbox-bet", win_bet);
  ASSERT_TRUE(placed);
  ASSERT_EQ(placed->status, 201) << placed->body;
  const json receipt = json::parse(placed->body);
  EXPECT_EQ(receipt["reference"], "SBX-000001");
  EXPECT_EQ(receipt["balance"], 995.0);

  auto each_way = bet("sandbox-bet", priced_bet("sandbox-bet", 2.5, true));
  ASSERT_EQ(each_way->status, 201) << each_way->body;
  EXPECT_EQ(json::parse(each_way->body)["balance"], 990.0);  // two parts of 2.50

  // Each case overwrites one field of the accepted £5 bet, so the refusal can come from that field
  // alone. The clock stands still, which keeps the bet's price current. For the stake of 101 the
  // wallet still holds £990, so the answer must be the brand's limit and not a lack of funds.
  struct Refused {
    const char* what;
    json change;
    int status;
    const char* error;
  };
  const Refused cases[] = {
      {"a price never offered", {{"price", 1000.0}}, 409, "price_changed"},
      {"no stake", {{"stake", 0}}, 400, "invalid_stake"},
      {"a stake in part pennies", {{"stake", 1.234}}, 400, "invalid_stake"},
      {"an unknown runner", {{"selection_id", 1}}, 404, "runner_not_found"},
      {"an unknown race", {{"race_id", "1.5"}}, 404, "race_not_found"},
      {"more than the brand takes", {{"stake", 101}}, 409, "stake_restricted"},
  };
  for (const Refused& c : cases) {
    json body = win_bet;
    body.update(c.change);
    auto res = bet("sandbox-bet", body);
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, c.status) << c.what << ": " << res->body;
    const json answer = json::parse(res->body);
    EXPECT_EQ(answer["error"], c.error) << c.what;
    EXPECT_FALSE(answer.value("message", "").empty()) << c.what;
    // Converted to std::string because comparing two char pointers with == would compare
    // addresses.
    if (std::string(c.error) == "price_changed") {
      EXPECT_TRUE(answer["decimal"].is_number());
    }
  }

  // Two entries show that the refused bets left no trace; oldest first puts the £5 win bet at
  // index 0.
  const json bets = json::parse(http->Get("/sandbox/bookmaker/bets")->body);
  ASSERT_EQ(bets.size(), 2u);
  EXPECT_EQ(bets[0]["bookmaker"], "Sandbox Bet");
  EXPECT_EQ(bets[0]["stake"], 5.0);
  EXPECT_EQ(bets[0]["each_way"], false);
  EXPECT_EQ(bets[1]["each_way"], true);
  EXPECT_TRUE(bets[1]["terms"].is_object());
  auto admin = http->Get("/bookmaker/admin");
  EXPECT_THAT(admin->body, HasSubstr("SBX-000002"));
}

TEST_F(Site, KeepsEachBrandsLimitsAndWallets) {
  BookmakerSiteOptions options;
  options.starting_balance = 30;
  start(options);
  log_in("paddock-bet");
  // Paddock Bet takes at most £25 a bet, and this wallet holds £30.
  auto restricted = bet("paddock-bet", priced_bet("paddock-bet", 26));
  EXPECT_EQ(restricted->status, 409);
  const json answer = json::parse(restricted->body);
  EXPECT_EQ(answer["error"], "stake_restricted");
  EXPECT_EQ(answer["max_stake"], 25.0);
  EXPECT_THAT(answer["message"].get<std::string>(), HasSubstr("£25.00"));
  EXPECT_EQ(bet("paddock-bet", priced_bet("paddock-bet", 25))->status, 201);
  auto broke = bet("paddock-bet", priced_bet("paddock-bet", 10));
  EXPECT_EQ(json::parse(broke->body)["error"], "insufficient_funds");
}

TEST_F(Site, HonoursAPriceShownInTheLastTenSecondsAndNoneOnceTheRaceIsOff) {
  start();
  log_in("sandbox-bet");
  const SimMarket win = first_race();
  // Starts the ten-second window for the prices that the loop compares against.
  const json before = race("sandbox-bet", win.market_id);
  // Prices move every 3 seconds of the day: find a runner whose price has dropped since.
  json dropped;
  // Three steps of 3 seconds reach at most 9, so the earlier price is still inside the window when
  // the bet is placed. The loop stops at the first drop and keeps the old, higher quote; a price
  // that rose would prove nothing, since a bet below the current price is taken anyway.
  for (int step = 0; step < 3 && dropped.is_null(); ++step) {
    clock->advance(seconds(3));
    const json now = race("sandbox-bet", win.market_id);
    for (size_t i = 0; i < now["runners"].size(); ++i) {
      const json& then = before["runners"][i];
      if (then["decimal"].is_number() && now["runners"][i]["decimal"].is_number() &&
          now["runners"][i]["decimal"].get<double>() < then["decimal"].get<double>()) {
        dropped = then;
        break;
      }
    }
  }
  ASSERT_FALSE(dropped.is_null()) << "no price dropped within 9 seconds";
  const json body = {{"race_id", win.market_id},
                     {"selection_id", dropped["selection_id"]},
                     {"price", dropped["decimal"]},
                     {"stake", 2}};
  auto honoured = bet("sandbox-bet", body);
  ASSERT_EQ(honoured->status, 201) << honoured->body;
  EXPECT_EQ(json::parse(honoured->body)["price"], dropped["price"]);

  // Eleven seconds put every earlier showing outside the window, including those made inside the
  // loop.
  clock->advance(seconds(11));
  const json later = race("sandbox-bet", win.market_id);
  bool still_lower = false;
  for (const json& runner : later["runners"]) {
    if (runner["selection_id"] == dropped["selection_id"] && runner["decimal"].is_number()) {
      still_lower = runner["decimal"].get<double>() < dropped["decimal"].get<double>();
    }
  }
  // The price may have climbed back by now, and the old quote would then be acceptable on its own,
  // so the refusal is expected only while the current price is lower.
  if (still_lower) {
    EXPECT_EQ(bet("sandbox-bet", body)->status, 409);
  }

  // The same body now gets "race_off", whatever its price, and the page no longer carries the odds
  // buttons' data-decimal attribute.
  clock->set_utc(win.start + seconds(5));
  auto off = bet("sandbox-bet", body);
  EXPECT_EQ(json::parse(off->body)["error"], "race_off");
  const json shown = race("sandbox-bet", win.market_id);
  EXPECT_EQ(shown["state"], "off");
  auto page = http->Get("/bookmaker/sandbox-bet/race/" + win.market_id);
  EXPECT_THAT(page->body, Not(HasSubstr("data-decimal")));
}

}  // namespace
}  // namespace orvanta::sandbox
