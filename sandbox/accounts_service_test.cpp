/*
 * Drives the service through a real loopback server over HTTP, so routing, parsing, status codes
 * and JSON shapes are checked together. The fixture shares one fake clock between the scenario and
 * the service, which fixes race names and commission dates. A test calls start() before its first
 * request, because only then do the service, its routes and the HTTP client exist. Account changes
 * go in through the POST paths and are read back through later account data or the admin endpoint.
 */
#include "accounts_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "exchange/commission/commission_periods.h"
#include "vendor_pages.h"

namespace orvanta::sandbox {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono;

// The one id start() lets the service serve; "2000002" in the refusal cases is an id outside that
// list.
constexpr const char* kClient = "1000001";

// The client is a json value rather than a string so that a test can also send null. The nested
// braces become objects where every element is a pair starting with a text, and arrays otherwise,
// so {"Sandbox Bet"} is a one-item array.
json account_request(const json& client = kClient, bool extra = false) {
  return {{"client_id", client},
          {"selected_bookmakers", {"Sandbox Bet"}},
          {"target_dates", {"2025-03-02"}},
          {"diagnostic_data", {{"last_updated", "2025-03-02T00:30:00"}}},
          {"extra_diagnostic_data", extra},
          {"startup", true}};
}

// An account at the start of the login: terms not agreed, details not given.
AccountsServiceOptions new_account() {
  AccountsServiceOptions options;
  options.terms_agreed = false;
  options.details_needed = true;
  return options;
}

// A sandbox day whose clock reads 23:30 UTC on 1 March, already 2 March locally (UTC+1).
struct Accounts : ::testing::Test {
  // Members are initialised in declaration order and the scenario takes the clock, so the clock
  // must stay declared above it.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(
      UtcTime(sys_days(year(2025) / 3 / 1) + hours(23) + minutes(30)), hours(1));
  // Two horse races and one greyhound race give the three WIN markets that the race link test
  // counts.
  ExchangeScenario scenario{ScenarioOptions{.horse_races = 2, .greyhound_races = 1}, clock};
  LoopbackHttpServer server{"vendor"};
  std::unique_ptr<AccountsService> service;
  std::unique_ptr<httplib::Client> http;

  // Call once per test. Clients, clock and races are overwritten here, so a caller can vary only
  // the other options. Routes are added before the server listens, and the client is made last
  // because port 0 leaves the choice of port to the system and the origin is known only
  // afterwards.
  void start(AccountsServiceOptions options = {}) {
    options.clients = {kClient};
    options.clock = clock;
    options.races = [this] { return scenario_races(scenario, *clock); };
    service = std::make_unique<AccountsService>(options);
    service->add_routes(server);
    add_vendor_pages(server);
    server.listen_in_background(0);
    http = std::make_unique<httplib::Client>(server.origin());
  }

  httplib::Result post(const std::string& path, const json& body) {
    return http->Post(path, body.dump(), "application/json");
  }

  // Uses EXPECT and returns null when no answer came, because gtest's ASSERT macros work only in
  // functions returning void. Each answered call also raises the account's "requests" count, which
  // matters to tests that check it.
  json account_data(const json& body = account_request()) {
    auto res = post("/accounts/", body);
    EXPECT_TRUE(res);
    if (!res) return nullptr;
    EXPECT_EQ(res->status, 200) << res->body;
    return json::parse(res->body);
  }

  json client_state() {
    // The std::string is needed because a literal and kClient are both plain pointers, which
    // cannot be added.
    auto res = http->Get(std::string("/sandbox/accounts/client?client_id=") + kClient);
    EXPECT_TRUE(res && res->status == 200);
    return res ? json::parse(res->body) : json();
  }
};

TEST_F(Accounts, AccountDataLinksTheDaysRacesUnderTheCatalogueNames) {
  start();
  const json data = account_data();
  EXPECT_EQ(data["country"], "GB");
  EXPECT_EQ(data["bookmakers"], json({"Sandbox Bet", "Sandbox Sports", "Paddock Bet"}));

  ASSERT_TRUE(data["races"].is_string());
  // The races arrive as a text inside the JSON answer, so they need a second parse.
  const json races = json::parse(data["races"].get<std::string>());
  int win_markets = 0;
  // The expected name is rebuilt from the market instead of taken from scenario_races, so an error
  // there would show. With the clock's one-hour offset, a 13:30 UTC start at "Kempton Park"
  // becomes "14:30 Kempton". A venue without a blank is used whole, since substr then runs to the
  // end.
  for (const SimMarket& market : scenario.markets()) {
    if (market.market_type != "WIN") continue;
    ++win_markets;
    // The catalogue names a race by its local start and the venue's first word.
    const std::string name = format_local(clock->to_local(market.start), "%H:%M") + " " +
                             market.venue.substr(0, market.venue.find(' '));
    ASSERT_TRUE(races.contains(name)) << name << " in " << races.dump();
    EXPECT_EQ(races[name]["Sandbox Bet"],
              json({server.origin() + "/bookmaker/sandbox-bet/race/" + market.market_id,
                    true,
                    nullptr,
                    {{"adapter", "sandbox"}}}));
    EXPECT_EQ(races[name]["Paddock Bet"][0],
              server.origin() + "/bookmaker/paddock-bet/race/" + market.market_id);
  }
  // Every WIN market was found above, so equal counts also rule out extra races and two markets
  // sharing one name.
  EXPECT_EQ(static_cast<int>(races.size()), win_markets);
  // Guards against the loop passing without having checked anything.
  EXPECT_EQ(win_markets, 3);

  const json messages = json::parse(data["messages"].get<std::string>());
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["template"], "notice");
  EXPECT_FALSE(messages[0]["text"].get<std::string>().empty());

  EXPECT_EQ(data["terms_agreed"], "AGREED");
  EXPECT_EQ(data["privacy_agreed"], "AGREED");
  EXPECT_EQ(data["details_needed"], "NOT_NEEDED");
  EXPECT_EQ(data["flight_recordings"]["enabled"], false);
  EXPECT_EQ(data["diagnostic_consent"], false);
  EXPECT_TRUE(data["consent_generation"].is_string());
  EXPECT_FALSE(data["diagnostic_consent_version"].get<std::string>().empty());
  // The consent_generation option is unset, so consent follows the request's flag. This is the
  // second account-data request, which gives the count of 2 below.
  EXPECT_EQ(account_data(account_request(kClient, true))["diagnostic_consent"], true);

  const json state = client_state();
  EXPECT_EQ(state["requests"], 2);
  EXPECT_EQ(state["last_request"]["extra_diagnostic_data"], true);
}

TEST_F(Accounts, CommissionIsWhatTheProgramsParserAccepts) {
  start();
  // Feeding the answer to the program's own parser ties the sandbox's format to what the program
  // can read.
  const json payload = account_data()["commission"];
  const core::CommissionInfo info = exchange::parse_commission_payload(payload);
  EXPECT_TRUE(info.active);
  EXPECT_DOUBLE_EQ(info.current_period.commission_rate, 0.1);
  // The period is the UTC calendar month of the clock.
  EXPECT_EQ(info.current_period.period_start, "2025-03-01T00:00:00+00:00");
  EXPECT_EQ(info.current_period.period_end, "2025-04-01T00:00:00+00:00");
  ASSERT_EQ(info.commission_rate_history.size(), 2u);
  EXPECT_EQ(info.commission_rate_history[0].effective_at, "2024-09-01T00:00:00+00:00");
  EXPECT_DOUBLE_EQ(info.commission_rate_history[1].commission_rate, 0.1);
  ASSERT_EQ(info.past_invoices.size(), 3u);
  // Invoices are positional arrays, so reordering their items breaks readers without a missing-key
  // error. The first one covers the month just before the clock's March, its end equals the
  // current period's start, and its id carries year and month: 2025 and 02 give "SBX-202502".
  const json& february = info.past_invoices[0];
  EXPECT_EQ(february[0], "2025-02-01T00:00:00+00:00");
  EXPECT_EQ(february[1], "2025-03-01T00:00:00+00:00");
  EXPECT_EQ(february[2], "SBX-202502");
  EXPECT_DOUBLE_EQ(february[4].get<double>(), 41.26);  // a tenth of the month's profit
}

TEST_F(Accounts, TermsAndDetailsStepsFlipTheAccount) {
  start(new_account());
  json data = account_data();
  EXPECT_EQ(data["terms_agreed"], "NOT_AGREED");
  EXPECT_EQ(data["privacy_agreed"], "NOT_AGREED");
  EXPECT_EQ(data["details_needed"], "NEEDED");

  auto res = post("/accounts/terms_agreed/", {{"client_id", kClient}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // Agreeing to the terms must leave the details step open; the two flags move independently.
  data = account_data();
  EXPECT_EQ(data["terms_agreed"], "AGREED");
  EXPECT_EQ(data["details_needed"], "NEEDED");

  // An empty address2 is accepted here, whereas an empty city is refused in the next test.
  const json details = {{"first_name", "Ada"},  {"last_name", "Byron"}, {"postcode", "SW1A 1AA"},
                        {"address1", "1 Lane"}, {"address2", ""},       {"city", "London"}};
  // The id goes out as the number 1000001 while other requests send it as text; both forms must
  // reach the same account.
  res = post("/accounts/new_details/", {{"client_id", std::stoll(kClient)}, {"details", details}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(account_data()["details_needed"], "NOT_NEEDED");
  EXPECT_EQ(client_state()["details"], details);
}

TEST_F(Accounts, RefusedRequestsChangeNothing) {
  // Starting with both steps open makes a wrongly accepted request visible; with the default
  // options the terms would already be agreed.
  start(new_account());
  json no_city = {{"first_name", "Ada"},
                  {"last_name", "Byron"},
                  {"postcode", "SW1A 1AA"},
                  {"address1", "1 Lane"},
                  {"address2", ""}};
  json empty_city = no_city;
  empty_city["city"] = "";
  json request_without_bookmakers = account_request();
  request_without_bookmakers.erase("selected_bookmakers");
  // Bodies are kept as text so that one case can be invalid JSON, which is also why the loop
  // bypasses post(). A null client_id is refused with 403, but an absent one with 400.
  const struct {
    const char* path;
    std::string body;
    int status;
    const char* reason;
  } cases[] = {
      {"/accounts/", account_request("2000002").dump(), 403, "unknown client"},
      {"/accounts/", account_request(nullptr).dump(), 403, "names no client"},
      {"/accounts/", "not json", 400, "not JSON"},
      {"/accounts/", request_without_bookmakers.dump(), 400, "selected_bookmakers is missing"},
      {"/accounts/terms_agreed/", json{{"client_id", "2000002"}}.dump(), 403, "unknown client"},
      {"/accounts/terms_agreed/", json::object().dump(), 400, "client_id is missing"},
      {"/accounts/new_details/", json{{"client_id", kClient}, {"details", no_city}}.dump(), 400,
       "details.city must be a text"},
      {"/accounts/new_details/", json{{"client_id", kClient}, {"details", empty_city}}.dump(), 400,
       "details.city must not be empty"},
      {"/accounts/new_details/", json{{"client_id", kClient}, {"details", "x"}}.dump(), 400,
       "details must be an object"},
  };
  // All cases hit the same server and account, so the state read afterwards covers every refusal
  // at once.
  for (const auto& c : cases) {
    auto res = http->Post(c.path, c.body, "application/json");
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path << " " << c.body;
    EXPECT_THAT(res->body, HasSubstr(c.reason)) << c.path << " " << c.body;
  }
  const json state = client_state();
  EXPECT_EQ(state["terms_agreed"], false);
  EXPECT_EQ(state["details_needed"], true);
  EXPECT_TRUE(state["details"].is_null());
  // Refused account-data requests are not counted, even the one that names a served client but
  // lacks its bookmakers.
  EXPECT_EQ(state["requests"], 0);
}

TEST_F(Accounts, BrowserPagesAnswerAndEscapeTheInvoiceId) {
  start();
  for (const char* path : {"/accounts/profile/", "/about/betfair/", "/about/faq/", "/terms/",
                           "/privacy/", "/discord/"}) {
    auto res = http->Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
    EXPECT_THAT(res->get_header_value("Content-Type"), HasSubstr("text/html")) << path;
  }
  // The query decodes to "<b>SBX-1", so the page must return the angle brackets as entities; the
  // raw tag would become markup in the browser.
  auto res = http->Get("/payment/invoices/view/?invoice_id=%3Cb%3ESBX-1");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_THAT(res->body, HasSubstr("&lt;b&gt;SBX-1"));
  EXPECT_THAT(res->body, Not(HasSubstr("<b>SBX")));
  // Without an invoice id there is nothing to show, hence 404 instead of an empty page.
  res = http->Get("/payment/invoices/view/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
}

TEST(BookmakerSlug, LowerCaseWithDashes) {
  EXPECT_EQ(bookmaker_slug("Sandbox Bet"), "sandbox-bet");
  // Two blanks show that every blank is replaced, not just the first.
  EXPECT_EQ(bookmaker_slug("Paddock Bet Extra"), "paddock-bet-extra");
}

}  // namespace
}  // namespace orvanta::sandbox
