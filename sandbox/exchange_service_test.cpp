/*
 * Runs the sandbox exchange on loopback ports and drives it with the program's own API client, so
 * requests, JSON and errors pass through both ends. The fixture gives the scenario a fake clock,
 * and the exchange and the identity service share one set of sessions: moving the clock closes and
 * settles markets without waiting, and a session ended on one side is gone on the other. Many
 * expected values are read from the scenario rather than fixed here. Some tests add a plain HTTP
 * client, for the control routes under /sandbox/exchange and for the raw wire format.
 */
#include "exchange_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <set>

#include "exchange/api/json_rpc_client.h"
#include "identity_service.h"

namespace orvanta::sandbox {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The sessions and the client must agree on this key; a client made with another one is refused
// with INVALID_APP_KEY.
constexpr const char* kAppKey = "SANDBOXKEY012345";

// The sandbox exchange on loopback, and the program's own client logged in to it.
struct Exchange : ::testing::Test {
  // Members are destroyed in reverse order: the client first, then the two services, then the
  // sessions and the scenario they were built on. Keep the services declared below the sessions,
  // which must outlive them.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  ExchangeScenario scenario{ScenarioOptions{.vendor_client_id = "7654321"}, clock};
  Sessions sessions{kAppKey};
  ExchangeService service{scenario, sessions};
  IdentityService identity{sessions};
  std::unique_ptr<exchange::ExchangeApiClient> client;

  // Both services start before the client is made, because the identity origin is valid only after
  // start(), once its port is known. The token comes straight from the shared sessions, so no test
  // depends on the login form.
  void SetUp() override {
    service.start();
    identity.start();
    client = make_client(kAppKey);
    client->set_session_token(sessions.open());
  }
  // Takes the key as a parameter so that a test can build a caller with an empty or wrong one. The
  // client comes without a session token; the 5 s timeout leaves ample room for the 0.3 s delays
  // set further down.
  std::unique_ptr<exchange::ExchangeApiClient> make_client(const std::string& key) {
    exchange::ExchangeApiConfig config;
    config.betting_url = service.betting_url();
    config.account_url = service.account_url();
    config.identity_origin = identity.origin();
    config.app_key = key;
    config.timeout = 5s;
    return std::make_unique<exchange::ExchangeApiClient>(config);
  }
  // Returns a copy, taken at the current fake time. After the clock moves it still shows the old
  // state, so a test that needs the result must fetch the market from the scenario again.
  SimMarket first_win() { return scenario.markets().front(); }
};

TEST_F(Exchange, CatalogueFiltersProjectsAndSorts) {
  exchange::ListMarketCatalogueRequest request;
  request.filter.eventTypeIds = {"7"};
  request.filter.marketCountries = {"GB"};
  request.filter.marketTypeCodes = {"WIN"};
  request.marketProjection = {"EVENT",
                              "EVENT_TYPE",
                              "MARKET_START_TIME",
                              "MARKET_DESCRIPTION",
                              "RUNNER_DESCRIPTION",
                              "RUNNER_METADATA"};
  auto markets = client->list_market_catalogue(request);
  ASSERT_FALSE(markets.empty());
  for (size_t i = 0; i < markets.size(); ++i) {
    const auto& m = markets[i];
    // Fatal on purpose: the checks below dereference these optionals, and would do so on empty
    // ones if the test went on.
    ASSERT_TRUE(m.event && m.eventType && m.description && m.marketStartTime);
    EXPECT_EQ(m.eventType->id, "7");
    EXPECT_EQ(m.event->countryCode, "GB");
    EXPECT_EQ(m.description->marketType, "WIN");
    EXPECT_EQ(m.description->bspMarket, true);
    ASSERT_FALSE(m.runners.empty());
    EXPECT_TRUE(m.runners[0].runnerName);
    EXPECT_EQ(m.runners[0].metadata.at("runnerId"), std::to_string(m.runners[0].selectionId));
    // Each market is compared with the one before it, so the first is skipped. Equal start times
    // are allowed, as a race has more than one market.
    if (i > 0) {
      EXPECT_LE(*markets[i - 1].marketStartTime, *m.marketStartTime);
    }
  }

  // No projection: identifiers and names only; a start window and marketIds narrow it.
  const SimMarket first = first_win();
  exchange::ListMarketCatalogueRequest bare;
  // The window starts and ends at the same instant, so it finds markets only if both ends are
  // inclusive.
  bare.filter.marketStartTime = exchange::TimeRange{first.start, first.start};
  auto window = client->list_market_catalogue(bare);
  ASSERT_EQ(window.size(), 2u);  // the race's WIN and place markets
  EXPECT_FALSE(window[0].event || window[0].description || window[0].marketStartTime);
  EXPECT_TRUE(window[0].runners.empty());
  // Clears the start window too; otherwise it would still apply along with the market id below.
  bare = {};
  bare.filter.marketIds = {scenario.markets()[5].market_id};
  bare.maxResults = 1;
  auto one = client->list_market_catalogue(bare);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].marketName, scenario.markets()[5].market_name);

  // The filter still names an existing market, so the zero alone causes the refusal.
  bare.maxResults = 0;
  try {
    client->list_market_catalogue(bare);
    // FAIL() returns from the test, so reaching this line means that no exception came. An
    // exception of another type is not caught here and fails the test as well.
    FAIL() << "maxResults 0 was taken";
  } catch (const exchange::ExchangeApiException& e) {
    EXPECT_EQ(e.error_code(), "INVALID_INPUT_DATA");
  }
}

TEST_F(Exchange, BooksWithAndWithoutPricesAndTheResult) {
  const SimMarket first = first_win();
  exchange::ListMarketBookRequest request;
  request.marketIds = {first.market_id};
  auto plain = client->list_market_book(request);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].status, "OPEN");
  EXPECT_EQ(plain[0].numberOfRunners, static_cast<int>(first.runners.size()));
  // Without a price projection neither exchange offers nor starting prices are sent, so both
  // optionals stay empty.
  EXPECT_FALSE(plain[0].runners[0].ex || plain[0].runners[0].sp);

  exchange::PriceProjection prices;
  prices.priceData = {"EX_BEST_OFFERS", "SP_AVAILABLE"};
  // A depth of 1 leaves one offer on each side, which is why the checks below compare with
  // one-element vectors holding the scenario's first back and lay offers.
  prices.exBestOffersOverrides = exchange::ExBestOffersOverrides{1, std::nullopt, std::nullopt};
  request.priceProjection = prices;
  auto priced = client->list_market_book(request);
  const auto& runner = priced[0].runners[0];
  ASSERT_TRUE(runner.ex && runner.sp);
  EXPECT_EQ(runner.ex->availableToBack, std::vector{first.runners[0].back[0]});
  EXPECT_EQ(runner.ex->availableToLay, std::vector{first.runners[0].lay[0]});
  // Before the off there is a projected starting price but no actual one; the actual price is
  // checked after the clock has moved.
  EXPECT_EQ(runner.sp->nearPrice, first.runners[0].sp_near);
  EXPECT_FALSE(runner.sp->actualSP);

  exchange::ListRunnerBookRequest one;
  one.marketId = first.market_id;
  one.selectionId = first.runners[2].selection_id;
  // Only the starting price is asked for, and the answer must hold the one market with just the
  // chosen runner in it, not the whole field.
  one.priceProjection = exchange::PriceProjection{{"SP_AVAILABLE"}, {}, {}, {}};
  auto runner_book = client->list_runner_book(one);
  ASSERT_EQ(runner_book.size(), 1u);
  ASSERT_EQ(runner_book[0].runners.size(), 1u);
  EXPECT_EQ(runner_book[0].runners[0].selectionId, first.runners[2].selection_id);

  clock->advance(3h);  // closed and settled
  // The request still carries the price projection set above; without it the actual starting
  // prices checked in the loop would not be sent.
  auto closed = client->list_market_book(request);
  EXPECT_EQ(closed[0].status, "CLOSED");
  int winners = 0;
  for (const auto& r : closed[0].runners) {
    // The comparison counts as 1 or 0, so this adds up the winners. At least one is required
    // rather than exactly one, which leaves room for a dead heat.
    winners += r.status == "WINNER";
    EXPECT_THAT(*r.status, ::testing::AnyOf("WINNER", "LOSER", "REMOVED"));
    // A removed runner did not take part, so no actual starting price is demanded of it.
    if (r.status != "REMOVED") {
      EXPECT_TRUE(r.sp->actualSP);
    }
  }
  EXPECT_GE(winners, 1);

  // 17 per market for all offers: 12 markets weigh too much.
  exchange::ListMarketBookRequest heavy;
  // Twelve markets at 17 each weigh 204, while eleven would weigh 187. Changing the count or the
  // projection changes the weight, and the refusal may no longer come. The scenario must hold at
  // least twelve markets.
  for (int i = 0; i < 12; ++i) heavy.marketIds.push_back(scenario.markets()[i].market_id);
  heavy.priceProjection = exchange::PriceProjection{{"EX_ALL_OFFERS"}, {}, {}, {}};
  try {
    client->list_market_book(heavy);
    FAIL() << "too much data was answered";
  } catch (const exchange::ExchangeApiException& e) {
    EXPECT_EQ(e.error_code(), "TOO_MUCH_DATA");
  }
}

// Builds a placement with one lay at the starting price. `runner` is an index into the market's
// runners, not a selection id, and `liability` is the amount lost if that runner wins, not the
// stake. The customerRef is fixed, so a second placement in the same test needs its own once one
// with "ref-1" has been accepted.
exchange::PlaceOrdersRequest moc_lay(const SimMarket& m, size_t runner, double liability) {
  exchange::PlaceOrdersRequest request;
  request.marketId = m.market_id;
  request.customerRef = "ref-1";
  exchange::PlaceInstruction in;
  in.orderType = "MARKET_ON_CLOSE";
  in.selectionId = m.runners[runner].selection_id;
  in.side = "LAY";
  in.marketOnCloseOrder = exchange::MarketOnCloseOrder{liability};
  request.instructions.push_back(in);
  return request;
}

TEST_F(Exchange, MarketOnCloseLayIsSettledAndCleared) {
  const SimMarket race = first_win();
  auto report = client->place_orders(moc_lay(race, 0, 30));
  ASSERT_EQ(report.status, "SUCCESS");
  EXPECT_EQ(report.customerRef, "ref-1");
  ASSERT_EQ(report.instructionReports.size(), 1u);
  const auto& placed = report.instructionReports[0];
  EXPECT_EQ(placed.status, "SUCCESS");
  ASSERT_TRUE(placed.betId && placed.placedDate);
  EXPECT_EQ(placed.instruction->marketOnCloseOrder->liability, 30);
  auto funds = client->get_account_funds();
  // The account opens with 1000. The liability of 30 is held back at once, giving 1000 - 30 = 970,
  // and shows as a negative exposure.
  EXPECT_EQ(funds.availableToBetBalance, 970);
  EXPECT_EQ(funds.exposure, -30);

  exchange::ListClearedOrdersRequest cleared;
  cleared.betIds = {*placed.betId};
  // The bet exists but its market is not settled, so it must not appear among the cleared orders
  // yet.
  EXPECT_TRUE(client->list_cleared_orders(cleared).clearedOrders.empty());

  clock->advance(3h);
  // Fetched again because `race` was copied before the off and has neither the starting price nor
  // the result.
  const SimMarket settled = *scenario.market(race.market_id);
  const SimRunner& runner = settled.runners[0];
  auto report_after = client->list_cleared_orders(cleared);
  ASSERT_EQ(report_after.clearedOrders.size(), 1u);
  const auto& order = report_after.clearedOrders[0];
  // A lay at price p loses stake * (p - 1) if the runner wins, so the stake is the liability
  // divided by p - 1. At a starting price of 4.0, a liability of 30 gives a stake of 10: the layer
  // loses 30 or wins 10.
  const double stake = 30 / (*runner.bsp - 1);
  const bool won = runner.status == "WINNER";
  EXPECT_EQ(order.betId, placed.betId);
  EXPECT_EQ(order.side, "LAY");
  // The order named no price, and for such a lay the report shows 1000 as the price requested. The
  // price matched is the starting price.
  EXPECT_EQ(order.priceRequested, 1000.0);
  EXPECT_EQ(order.priceMatched, runner.bsp);
  // Half a hundredth of tolerance, since the expected stake is an unrounded quotient.
  EXPECT_NEAR(*order.sizeSettled, stake, 0.005);
  EXPECT_NEAR(*order.profit, won ? -30 : stake, 0.005);  // no dead heat in this race
  // The outcome is seen from the layer's side: a winning runner means a lost bet.
  EXPECT_EQ(order.betOutcome, won ? "LOST" : "WON");
  EXPECT_EQ(order.settledDate, settled.settled_time);
  EXPECT_EQ(client->get_account_funds().exposure, 0);

  // Paging and the status filter.
  exchange::ListClearedOrdersRequest page;
  // Records count from zero, so starting at 1 skips the only cleared order.
  page.fromRecord = 1;
  EXPECT_TRUE(client->list_cleared_orders(page).clearedOrders.empty());
  page.betStatus = "VOIDED";
  // Back to the first record, so that the empty answer comes from the status filter and not from
  // paging.
  page.fromRecord = 0;
  EXPECT_TRUE(client->list_cleared_orders(page).clearedOrders.empty());
}

TEST_F(Exchange, InsufficientFundsRefusesTheWholePlacement) {
  // One hundredth more than the opening balance of 1000, the smallest step that must be refused.
  auto report = client->place_orders(moc_lay(first_win(), 0, 1000.01));
  EXPECT_EQ(report.status, "FAILURE");
  EXPECT_EQ(report.errorCode, "INSUFFICIENT_FUNDS");
  ASSERT_EQ(report.instructionReports.size(), 1u);
  EXPECT_EQ(report.instructionReports[0].status, "FAILURE");
  // The reason stands on the report as a whole; the instruction only says that the order was in
  // error. No bet id is given, and the balance below is untouched.
  EXPECT_EQ(report.instructionReports[0].errorCode, "ERROR_IN_ORDER");
  EXPECT_FALSE(report.instructionReports[0].betId);
  EXPECT_EQ(client->get_account_funds().availableToBetBalance, 1000);
}

// The order references on the wire: customerRef refuses a repeat, customerOrderRef finds the
// order among the current orders and, once settled, among the cleared ones.
TEST_F(Exchange, OrdersAreFoundByTheirCustomerOrderReference) {
  const SimMarket race = first_win();
  exchange::PlaceOrdersRequest lay = moc_lay(race, 0, 12);
  lay.customerRef = "call-1";
  lay.instructions[0].customerOrderRef = "lay-1";
  const auto placed = client->place_orders(lay);
  ASSERT_EQ(placed.status, "SUCCESS");
  // Exactly the same request again. The refusal matters to a caller that repeats a placement after
  // losing its answer: the order is not laid twice.
  const auto repeat = client->place_orders(lay);
  EXPECT_EQ(repeat.status, "FAILURE");
  EXPECT_EQ(repeat.errorCode, "DUPLICATE_TRANSACTION");
  exchange::PlaceOrdersRequest other = moc_lay(race, 1, 15);
  // A new customerRef is needed here, or this placement would be refused as a repeat of the first.
  other.customerRef = "call-2";
  other.instructions[0].customerOrderRef = "lay-2";
  ASSERT_EQ(client->place_orders(other).status, "SUCCESS");

  exchange::ListCurrentOrdersRequest by_ref;
  by_ref.marketIds = {race.market_id};
  by_ref.customerOrderRefs = {"lay-1"};
  auto current = client->list_current_orders(by_ref).currentOrders;
  ASSERT_EQ(current.size(), 1u);
  EXPECT_EQ(current[0].betId, placed.instructionReports[0].betId);
  EXPECT_EQ(current[0].customerOrderRef, "lay-1");
  EXPECT_EQ(current[0].bspLiability, 12.0);
  EXPECT_EQ(current[0].status, "EXECUTABLE");
  EXPECT_EQ(current[0].orderType, "MARKET_ON_CLOSE");
  // The market still matches but the reference does not, so an empty answer shows that both
  // filters must hold.
  by_ref.customerOrderRefs = {"lay-3"};
  EXPECT_TRUE(client->list_current_orders(by_ref).currentOrders.empty());
  // Two and not three: the refused repeat left no order behind.
  EXPECT_EQ(client->list_current_orders({}).currentOrders.size(), 2u);
  exchange::ListCurrentOrdersRequest complete;
  // Both orders wait for the market to close, so none is complete yet.
  complete.orderProjection = "EXECUTION_COMPLETE";
  EXPECT_TRUE(client->list_current_orders(complete).currentOrders.empty());

  clock->advance(3h);
  // Settlement moves orders from the current list to the cleared one.
  EXPECT_TRUE(client->list_current_orders({}).currentOrders.empty());
  exchange::ListClearedOrdersRequest cleared;
  cleared.customerOrderRefs = {"lay-2"};
  auto settled = client->list_cleared_orders(cleared).clearedOrders;
  ASSERT_EQ(settled.size(), 1u);
  EXPECT_EQ(settled[0].customerOrderRef, "lay-2");
  EXPECT_EQ(settled[0].selectionId, race.runners[1].selection_id);

  // The test's own record of what was laid: every order, settled ones with their status.
  httplib::Client admin(service.origin());
  auto all = admin.Get("/sandbox/exchange/orders");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->status, 200);
  const nlohmann::json orders = nlohmann::json::parse(all->body);
  EXPECT_TRUE(orders["currentOrders"].empty());
  ASSERT_EQ(orders["clearedOrders"].size(), 2u);
  // Collected in a set because the order of the list is not part of the check. With the size of 2
  // asserted above, each reference must occur exactly once.
  std::set<std::string> refs;
  for (const auto& order : orders["clearedOrders"]) {
    refs.insert(order["customerOrderRef"].get<std::string>());
    EXPECT_EQ(order["betStatus"], "SETTLED");
  }
  EXPECT_EQ(refs, (std::set<std::string>{"lay-1", "lay-2"}));
}

// The test control: the next accepted placement is placed, but its answer is cut off mid-way, so
// the client's call fails; a refused placement keeps its answer and the drop waits.
TEST_F(Exchange, DroppedPlacementAnswerFailsTheCallButPlacesTheOrder) {
  httplib::Client admin(service.origin());
  auto bad =
      admin.Post("/sandbox/exchange/drop_place_answers", R"({"count":-1})", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  auto set =
      admin.Post("/sandbox/exchange/drop_place_answers", R"({"count":1})", "application/json");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->status, 200);
  EXPECT_EQ(json::parse(set->body), json({{"drop_place_answers", 1}}));

  // Had this refusal used up the drop, the call would throw instead of returning a report. It also
  // carries "ref-1", as the next call does, so a refused placement must not use up its reference.
  EXPECT_EQ(client->place_orders(moc_lay(first_win(), 0, 5000)).errorCode, "INSUFFICIENT_FUNDS");
  try {
    client->place_orders(moc_lay(first_win(), 0, 10));
    FAIL() << "the answer arrived";
  } catch (const exchange::ExchangeApiException& e) {
    // An exchange error means that an answer did arrive. Only a failure of kind network counts as
    // a lost answer.
    FAIL() << "an exchange error instead of a lost answer: " << e.what();
  } catch (const exchange::ExchangeError& e) {
    EXPECT_EQ(e.kind(), exchange::ExchangeErrorKind::network) << e.what();
  }
  // The caller saw a failure, yet the order stands and its liability is held. A caller must
  // therefore look the order up before it places again.
  EXPECT_EQ(client->list_current_orders({}).currentOrders.size(), 1u);
  EXPECT_EQ(client->get_account_funds().exposure, -10);
  // One drop only: the next placement is answered.
  auto next = moc_lay(first_win(), 1, 10);
  // The dropped placement was accepted and so used up "ref-1".
  next.customerRef = "ref-2";
  EXPECT_EQ(client->place_orders(next).status, "SUCCESS");
}

TEST_F(Exchange, VendorClientIdOfTheSession) {
  // The id is the one given in the fixture's ScenarioOptions.
  EXPECT_EQ(client->get_vendor_client_id(), "7654321");
}

TEST_F(Exchange, CallsWithoutKeyOrSessionAreRefused) {
  struct Case {
    const char* name;
    std::string app_key;
    std::optional<std::string> token;  // nullopt: none sent
    const char* error_code;
  };
  // Each case spoils one thing only: those with a bad key hold an open session, and those with a
  // bad session hold the right key. That way the error code shows which check refused the call.
  const std::vector<Case> cases = {
      {"no app key", "", sessions.open(), "NO_APP_KEY"},
      {"wrong app key", "WRONGKEY01234567", sessions.open(), "INVALID_APP_KEY"},
      {"no session", kAppKey, std::nullopt, "NO_SESSION"},
      {"closed session", kAppKey, "not-a-session", "INVALID_SESSION_INFORMATION"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto caller = make_client(c.app_key);
    if (c.token) caller->set_session_token(*c.token);
    try {
      caller->get_account_funds();
      FAIL() << "answered";
    } catch (const exchange::ExchangeApiException& e) {
      EXPECT_EQ(e.error_code(), c.error_code);
      // The JSON-RPC code is the same for all four refusals, so a caller must tell them apart by
      // the error code.
      EXPECT_EQ(e.rpc_code(), -32099);
      EXPECT_THAT(e.info().rpc_message, ::testing::StartsWith("ANGX-00"));
      EXPECT_FALSE(e.info().request_uuid.empty());
    }
  }
  try {
    // An unknown operation is refused at the JSON-RPC level with -32601, method not found, and so
    // carries no exchange error code.
    client->call(exchange::ApiService::betting, "noSuchOperation", json::object());
    FAIL() << "answered";
  } catch (const exchange::ExchangeApiException& e) {
    EXPECT_EQ(e.rpc_code(), -32601);
    EXPECT_TRUE(e.error_code().empty());
  }
}

// What the wire carries: the envelope, the id, bad JSON, batches and gzip.
TEST_F(Exchange, WireFormat) {
  // A plain HTTP client, so that the checks see the bytes and headers that the program's own
  // client would hide.
  httplib::Client http(service.origin());
  const std::string token = sessions.open();
  httplib::Headers headers = {
      {"X-Application", kAppKey}, {"X-Authentication", token}, {"Accept-Encoding", "gzip"}};
  auto res = http.Post("/exchange/betting/json-rpc/v1", headers, "{not json", "application/json");
  ASSERT_TRUE(res);
  // Even a body that cannot be parsed is answered with HTTP 200; the failure is only in the JSON,
  // as the JSON-RPC parse error -32700.
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(json::parse(res->body)["error"]["code"], -32700);

  // One id is a number and the other a text: each must come back unchanged in type, and the
  // answers must follow the order of the requests.
  json batch = json::array(
      {{{"jsonrpc", "2.0"}, {"method", "AccountAPING/v1.0/getAccountFunds"}, {"id", 7}},
       {{"jsonrpc", "2.0"}, {"method", "AccountAPING/v1.0/getVendorClientId"}, {"id", "x"}}});
  res = http.Post("/exchange/account/json-rpc/v1", headers, batch.dump(), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Content-Encoding"), "gzip");
  // httplib has already unpacked the body, though the header still says gzip.
  json answers = json::parse(res->body);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0]["id"], 7);
  EXPECT_EQ(answers[0]["result"]["availableToBetBalance"], 1000.0);
  EXPECT_EQ(answers[1]["id"], "x");
  EXPECT_EQ(answers[1]["result"], "7654321");

  // marketIds is a text where a list is expected. The call has a valid key and session, so only
  // the parameters can cause the refusal, and the id must come back with the error too.
  json bad = {{"jsonrpc", "2.0"},
              {"method", "SportsAPING/v1.0/listMarketBook"},
              {"params", {{"marketIds", "1.2"}}},
              {"id", 3}};
  res = http.Post("/exchange/betting/json-rpc/v1", headers, bad.dump(), "application/json");
  json error = json::parse(res->body)["error"];
  EXPECT_EQ(error["code"], -32099);
  EXPECT_EQ(error["message"], "ANGX-0002");
  EXPECT_EQ(error["data"]["APINGException"]["errorCode"], "INVALID_INPUT_DATA");
  EXPECT_EQ(json::parse(res->body)["id"], 3);
}

TEST_F(Exchange, ClientKeepsAliveAndLogsOutAtTheIdentityService) {
  EXPECT_TRUE(client->keep_alive().success());
  auto out = client->logout();
  EXPECT_TRUE(out.success());
  EXPECT_FALSE(client->has_session_token());
  // The logout emptied the client's token, so one is set here to make the identity service itself
  // refuse it.
  client->set_session_token("not-a-session");
  auto again = client->keep_alive();
  EXPECT_EQ(again.status, "FAIL");
  EXPECT_EQ(again.error, "NO_SESSION");
}

TEST(SandboxSessions, SessionNotKeptAliveWithinItsTimeToLiveExpires) {
  FakeClock clock;
  // With a time to live of 60 s, both sessions opened at 0 s would end at 60 s. The keep-alive at
  // 59 s moves `kept` to 119 s; at 61 s `idle` is over, and at 111 s `kept` is still valid.
  Sessions sessions(kAppKey, 60s, &clock);
  const std::string kept = sessions.open();
  const std::string idle = sessions.open();
  clock.advance(59s);
  EXPECT_TRUE(sessions.keep_alive(kept));
  clock.advance(2s);
  EXPECT_TRUE(sessions.valid(kept));
  EXPECT_FALSE(sessions.valid(idle));
  EXPECT_FALSE(sessions.keep_alive(idle));  // too late: it cannot be revived
  clock.advance(50s);
  EXPECT_TRUE(sessions.valid(kept));
  // Counts only the sessions still open: `idle` had expired already, so 1 and not 2.
  EXPECT_EQ(sessions.expire_all(), 1u);
  EXPECT_FALSE(sessions.valid(kept));

  Sessions forever(kAppKey);
  const std::string token = forever.open();
  clock.advance(24h);
  EXPECT_TRUE(forever.valid(token));
}

// Every way the program meets an expired session answers as the exchange does.
TEST_F(Exchange, ExpiredSessionsAreRefusedEverywhere) {
  httplib::Client admin(service.origin());
  auto expired = admin.Post("/sandbox/exchange/expire_sessions", "{}", "application/json");
  ASSERT_TRUE(expired);
  // The one session is the one opened in SetUp().
  EXPECT_EQ(json::parse(expired->body), json({{"expired", 1}}));
  try {
    client->get_account_funds();
    FAIL() << "the expired session was accepted";
  } catch (const exchange::ExchangeApiException& e) {
    EXPECT_EQ(e.error_code(), "INVALID_SESSION_INFORMATION");
    EXPECT_EQ(e.rpc_code(), -32099);
    EXPECT_TRUE(exchange::is_session_error(e));
  }
  // The identity service uses the same sessions, so it refuses the token as well and sends an
  // empty one back.
  auto alive = client->keep_alive();
  EXPECT_EQ(alive.status, "FAIL");
  EXPECT_EQ(alive.error, "NO_SESSION");
  EXPECT_EQ(alive.token, "");
}

TEST_F(Exchange, HeldBackAnswersArriveLateWithTheOrderPlaced) {
  httplib::Client admin(service.origin());
  struct Bad {
    const char* path;
    const char* body;
  };
  // In turn: seconds missing, seconds negative, a count that is too large, and seconds given as
  // text. Each must be refused with 400.
  for (const Bad& bad :
       {Bad{"/sandbox/exchange/delay_place_answers", R"({"count":1})"},
        Bad{"/sandbox/exchange/delay_place_answers", R"({"count":1,"seconds":-1})"},
        Bad{"/sandbox/exchange/slow_current_orders", R"({"count":2000,"seconds":1})"},
        Bad{"/sandbox/exchange/away", R"({"seconds":"soon"})"}}) {
    auto answer = admin.Post(bad.path, bad.body, "application/json");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400) << bad.path << " " << bad.body;
  }
  auto set = admin.Post("/sandbox/exchange/delay_place_answers", R"({"count":1,"seconds":0.3})",
                        "application/json");
  ASSERT_TRUE(set);
  EXPECT_EQ(json::parse(set->body), json({{"delay_place_answers", 1}}));
  ASSERT_TRUE(admin.Post("/sandbox/exchange/slow_current_orders", R"({"count":1,"seconds":0.3})",
                         "application/json"));

  // Measures real time on the steady clock, because the delays truly hold the answer back and the
  // fake clock does not move during them.
  auto timed = [](auto&& call) {
    const auto started = std::chrono::steady_clock::now();
    call();
    return std::chrono::steady_clock::now() - started;
  };
  EXPECT_GE(timed([&] {
              EXPECT_EQ(client->place_orders(moc_lay(first_win(), 0, 10)).status, "SUCCESS");
            }),
            300ms);
  EXPECT_GE(timed([&] { EXPECT_EQ(client->list_current_orders({}).currentOrders.size(), 1u); }),
            300ms);
  // Used up: answered at once.
  EXPECT_LT(timed([&] { client->list_current_orders({}); }), 300ms);
}

TEST_F(Exchange, AwayRouteNeedsItsOwner) {
  httplib::Client admin(service.origin());
  // The body is well formed, so the 501 is not about the input: this fixture gives the service
  // nothing that could carry out the request.
  auto answer = admin.Post("/sandbox/exchange/away", R"({"seconds":1})", "application/json");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 501);
}

}  // namespace
}  // namespace orvanta::sandbox
