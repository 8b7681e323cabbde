#include "exchange_outage.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "exchange/api/json_rpc_client.h"
#include "exchange/laying/lay_exchange.h"
#include "identity_service.h"

namespace orvanta::sandbox {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAppKey = "SANDBOXKEY012345";

bool accepts_connections(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// Polls `condition` for up to five seconds of real time (the outage is real sockets closing).
template <typename Condition>
bool eventually(Condition condition) {
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

TEST(ExchangeOutage, GoesAwayAndComesBackOnTheSamePortsWithItsOrders) {
  for (bool forget : {false, true}) {
    SCOPED_TRACE(forget ? "sessions forgotten" : "sessions kept");
    auto clock = std::make_shared<FakeClock>();
    ExchangeScenario scenario{ScenarioOptions{}, clock};
    Sessions sessions{kAppKey};
    ExchangeService service{scenario, sessions};
    StreamServer stream{{}, sessions, [](const auto&) { return std::vector<SimMarket>{}; }, *clock};
    ExchangeOutage outage(service, stream, sessions);
    service.start();
    stream.start();
    const std::string origin = service.origin();
    const int rpc_port = std::stoi(origin.substr(origin.rfind(':') + 1));
    const int stream_port = stream.port();

    exchange::ExchangeApiConfig config;
    config.betting_url = service.betting_url();
    config.account_url = service.account_url();
    config.identity_origin = "http://127.0.0.1:1";
    config.app_key = kAppKey;
    config.timeout = 5s;
    exchange::ExchangeApiClient client(config);
    client.set_session_token(sessions.open());
    const SimMarket market = scenario.markets().front();
    ASSERT_EQ(client
                  .place_orders(exchange::market_on_close_lay_request(
                      market.market_id, market.runners.at(0).selection_id, 10))
                  .status,
              "SUCCESS");

    ASSERT_TRUE(outage.go_away(600ms, forget));
    EXPECT_FALSE(outage.go_away(600ms, forget));  // one at a time
    ASSERT_TRUE(eventually([&] { return !accepts_connections(rpc_port); }));
    EXPECT_FALSE(accepts_connections(stream_port));
    try {
      client.get_account_funds();
      ADD_FAILURE() << "answered while away";
    } catch (const exchange::ExchangeError& e) {
      EXPECT_TRUE(exchange::is_unreachable_error(e)) << e.what();
    }

    ASSERT_TRUE(eventually([&] { return accepts_connections(rpc_port); }));
    EXPECT_TRUE(eventually([&] { return accepts_connections(stream_port); }));
    if (forget) {
      try {
        client.list_current_orders({});
        ADD_FAILURE() << "a forgotten session was accepted";
      } catch (const exchange::ExchangeError& e) {
        EXPECT_TRUE(exchange::is_session_error(e)) << e.what();
      }
      client.set_session_token(sessions.open());
    }
    EXPECT_EQ(client.list_current_orders({}).currentOrders.size(), 1u);
    outage.end();
  }
}

}  // namespace
}  // namespace orvanta::sandbox
