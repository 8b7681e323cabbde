// How fast the loopback server answers the extension's `bookmaker_odds` posts under load: a real
// LocalMessaging on 127.0.0.1 (token check, instance pinning, dispatch) with the real odds intake
// over a race of 20 runners with WIN and PLACE prices. Several keep-alive clients, each one
// bookmaker's tab, post 20-runner price lists as the extension does (form field "json", the
// Message-token header, the extension's `instance`).
//
// One iteration is one run of a fixed number of posts, either paced at a target rate or flat out:
//  - paced: post i is due at start + i / rate, the posts taken by the clients in turn. A post
//    still queued behind its connection's earlier posts when due counts from when it was due, so
//    a slow answer also shows in the posts behind it; a post whose client was waiting for it
//    counts from when the client woke to send it (the client's own lateness is not the server's);
//  - flat out (rate 0): each client posts its next as soon as the previous one is answered, and a
//    post's latency counts from when it was sent.
// Counters: p50_us, p99_us and max_us over every post of every iteration, requests_per_s over the
// timed runs, and for paced runs start_lag_p99_us: how late a client that was waiting for its
// post's turn woke to send it (how busy the machine is, left out of the latencies).
// Every answer must be 200 with the intake's reply, and the prices must land in the race. The
// target: p99 <= 2 ms at 500 requests/s. With chromium_encoding:1 every post asks for the answer
// compressed in any of the encodings Chromium names ("Accept-Encoding: gzip, deflate, br, zstd").
//
// BM_BookmakerOddsDispatch times the server's own work on one post without the transport: the
// JSON parse, instance pinning, recording and the odds intake.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bridge/local_messaging.h"
#include "bridge/message_dispatch.h"
#include "bridge/odds_intake.h"
#include "core/shared_state.h"
#include "util/clock.h"

namespace orvanta::bridge {
namespace {

using nlohmann::json;
using Steady = std::chrono::steady_clock;

constexpr char kRace[] = "14:30 Kempton";
constexpr char kToken[] = "Zq3xW8mN1pR5tY7uI9oA2sD4fG6hJ0kL-_cVbNmQwEr";
constexpr char kInstance[] = "6f0c2a9e-3b1d-4c57-9a8e-d2f41b7c0e63";
constexpr int kRequestsPaced = 2500;
constexpr int kRequestsFlatOut = 5000;
// Price lists per bookmaker, posted in turn, so the stored prices keep changing.
constexpr int kVariants = 32;

// The race's runners as the exchange names them: cloth numbers, a trailing blank, an apostrophe.
const std::vector<std::string> kRunners = {
    "1. Swift Lad",         "2. Northern Star",  "3. Quiet Harbour",  "4. Ballyglass Boy",
    "5. Mister Maguire",    "6. Golden Ticket",  "7. Red Rum Lady",   "8. Storm Chaser",
    "9. O'Hara's Pride",    "10. Kempton Belle", "11. Lord Of Arden", "12. Silver Sixpence",
    "13. Highland Fling",   "14. Dancing Brave", "15. Night Watch ",  "16. Copper Kettle",
    "17. Blue Moon Rising", "18. Saint Jude",    "19. Farmer's Boy",  "20. Midnight Express"};

// The bookmakers' tabs, one per client.
const std::vector<std::string> kBookmakers = {"Bet365", "William Hill", "Paddy Power", "Betfred",
                                              "Coral",  "Ladbrokes",    "Sky Bet",     "Betway"};

// The name as a bookmaker's page shows it: no cloth number, its own capitals, stray blanks.
std::string reported_name(const std::string& runner, int style) {
  std::string name = runner.substr(runner.find(". ") + 2);
  if (style % 3 == 1) {
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  }
  if (style % 3 == 2) name = " " + name + " ";
  return name;
}

core::RaceRecord race() {
  core::RaceRecord race;
  race.full_race_name = "14:30 Kempton Park";
  race.event_type = "Racing";
  race.race_type = "GB";
  race.status = "active";
  for (const char* type : {"WIN", "PLACE"}) {
    auto& exchange = race.exchange[type];
    exchange.market_id = std::string("1.2345678") + (type[0] == 'W' ? "1" : "2");
    exchange.number_of_active_runners = static_cast<int>(kRunners.size());
    auto& sportsbook = race.sportsbook[type];
    sportsbook.required_exchange_markets = {type};
    for (size_t r = 0; r < kRunners.size(); ++r) {
      const auto selection_id = static_cast<int64_t>(40000000 + 17 * r);
      exchange.runners[selection_id].runner_name = kRunners[r];
      sportsbook.runners[kRunners[r]].selection_id = selection_id;
    }
  }
  return race;
}

// A bookmaker's whole price list as the extension posts it (the "json" field's text): WIN as
// text, PLACE as numbers.
std::string odds_message(const std::string& bookmaker, std::mt19937& random) {
  std::uniform_real_distribution<double> price(1.5, 41.0);
  json win = json::array();
  json place = json::array();
  for (size_t r = 0; r < kRunners.size(); ++r) {
    const double odds = std::round(price(random) * 4) / 4;
    const std::string name = reported_name(kRunners[r], static_cast<int>(r));
    win.push_back({name, std::to_string(odds).substr(0, 5)});
    place.push_back({name, std::round(((odds - 1) / 4 + 1) * 100) / 100});
  }
  const json message = {{"method", "bookmaker_odds"}, {"instance", kInstance},
                        {"version", "2.4.1"},         {"bookmaker", bookmaker},
                        {"race_name", kRace},         {"odds", {{"WIN", win}, {"PLACE", place}}}};
  return message.dump();
}

// The user bets with every tab's bookmaker; the race is in the catalogue; the extension has the
// current token.
void set_up(core::SharedState& state) {
  state.message_token.set(kToken);
  state.bookmakers.selected_bookmakers.with([](auto& selected) {
    for (const auto& bookmaker : kBookmakers) selected[bookmaker] = core::SelectedBookmaker{};
  });
  state.current_races.with([](auto& races) { races[kRace] = race(); });
}

// The server with the odds intake, on a free port, serving on its own thread.
class LoopbackServer {
 public:
  LoopbackServer() : state_(core::ServiceConfig{}, platform::Paths{}, default_clock_ptr()) {
    set_up(state_);
    MessageHandlers handlers;
    add_odds_intake_handlers(handlers, state_);
    LocalMessagingOptions options;
    options.port = 0;
    server_ = std::make_unique<LocalMessaging>(state_, std::move(handlers), options);
    server_->bind();
    thread_ = std::thread([this] { server_->run(); });
    while (!server_->serving()) std::this_thread::yield();
  }
  ~LoopbackServer() {
    server_->stop();
    thread_.join();
  }

  int port() const { return server_->port(); }

  // True when every client's bookmaker has a price on every runner of both markets.
  bool prices_stored(size_t bookmakers) {
    return state_.current_races.with([&](auto& races) {
      for (const auto& [type, market] : races.at(kRace).sportsbook) {
        if (!market.odds_received) return false;
        for (const auto& [name, runner] : market.runners) {
          for (size_t b = 0; b < bookmakers; ++b) {
            const auto it = runner.bookmakers.find(kBookmakers[b]);
            if (it == runner.bookmakers.end() || !it->second.odds) return false;
          }
        }
      }
      return true;
    });
  }

 private:
  core::SharedState state_;
  std::unique_ptr<LocalMessaging> server_;
  std::thread thread_;
};

// One bookmaker's tab: a keep-alive connection and its price lists.
struct Tab {
  Tab(int port, const std::string& bookmaker, std::mt19937& random, bool chromium_encoding)
      : client("127.0.0.1", port) {
    headers.emplace("Message-token", kToken);
    if (chromium_encoding) headers.emplace("Accept-Encoding", "gzip, deflate, br, zstd");
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);  // as the browser's own sockets
    for (int v = 0; v < kVariants; ++v) {
      bodies.push_back(
          httplib::detail::params_to_query_str({{"json", odds_message(bookmaker, random)}}));
    }
  }

  // Posts the next price list; empty when the answer was the intake's, else what went wrong.
  std::string post() {
    const std::string& body = bodies[next++ % bodies.size()];
    const auto res = client.Post("/", headers, body, "application/x-www-form-urlencoded");
    if (!res) return "no answer: " + httplib::to_string(res.error());
    if (res->status != 200) return "status " + std::to_string(res->status);
    if (res->body.find("\"no_response\"") == std::string::npos) return "answer " + res->body;
    return {};
  }

  httplib::Client client;
  httplib::Headers headers;
  std::vector<std::string> bodies;
  size_t next = 0;
  std::vector<double> latencies_us;
  std::vector<double> start_lags_us;
  std::string failure;
};

double percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  const auto rank = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  std::nth_element(values.begin(), values.begin() + static_cast<long>(rank), values.end());
  return values[rank];
}

// Args: target requests/s (0: flat out), clients, whether the posts ask for compression.
void BM_BookmakerOddsPosts(benchmark::State& st) {
  const auto rate = static_cast<int>(st.range(0));
  const auto clients = static_cast<size_t>(st.range(1));
  const bool chromium_encoding = st.range(2) != 0;
  const int requests = rate > 0 ? kRequestsPaced : kRequestsFlatOut;

  LoopbackServer server;
  std::mt19937 random(11);
  std::vector<std::unique_ptr<Tab>> tabs;
  for (size_t c = 0; c < clients; ++c) {
    tabs.push_back(std::make_unique<Tab>(server.port(), kBookmakers[c], random, chromium_encoding));
    // Connects, and pins the bridge to the extension's instance.
    if (std::string failure = tabs.back()->post(); !failure.empty()) {
      st.SkipWithError(("warm-up post failed: " + failure).c_str());
      return;
    }
  }

  const auto interval = std::chrono::duration_cast<Steady::duration>(
      std::chrono::duration<double>(rate > 0 ? 1.0 / rate : 0.0));
  double timed_seconds = 0;
  int64_t posted = 0;
  for (auto _ : st) {
    const Steady::time_point start = Steady::now() + std::chrono::milliseconds(2);
    std::vector<std::thread> threads;
    for (size_t c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        Tab& tab = *tabs[c];
        std::this_thread::sleep_until(start);
        for (size_t i = c; i < static_cast<size_t>(requests); i += clients) {
          Steady::time_point from = Steady::now();
          if (rate > 0) {
            const Steady::time_point due = start + interval * static_cast<long>(i);
            if (from < due) {
              std::this_thread::sleep_until(due);
              from = Steady::now();
              tab.start_lags_us.push_back(
                  std::chrono::duration<double, std::micro>(from - due).count());
            } else {
              from = due;  // held up by its connection's earlier posts
            }
          }
          std::string failure = tab.post();
          const auto latency = std::chrono::duration<double, std::micro>(Steady::now() - from);
          if (!failure.empty()) {
            tab.failure = failure;
            return;
          }
          tab.latencies_us.push_back(latency.count());
        }
      });
    }
    for (auto& thread : threads) thread.join();
    timed_seconds += std::chrono::duration<double>(Steady::now() - start).count();
    posted += requests;
    for (const auto& tab : tabs) {
      if (!tab->failure.empty()) {
        st.SkipWithError(("post failed: " + tab->failure).c_str());
        return;
      }
    }
  }
  if (!server.prices_stored(clients)) {
    st.SkipWithError("the posted prices are not in the race");
    return;
  }

  std::vector<double> latencies;
  std::vector<double> start_lags;
  for (const auto& tab : tabs) {
    latencies.insert(latencies.end(), tab->latencies_us.begin(), tab->latencies_us.end());
    start_lags.insert(start_lags.end(), tab->start_lags_us.begin(), tab->start_lags_us.end());
  }
  st.counters["p50_us"] = percentile(latencies, 0.50);
  st.counters["p99_us"] = percentile(latencies, 0.99);
  st.counters["max_us"] = *std::max_element(latencies.begin(), latencies.end());
  st.counters["requests_per_s"] = static_cast<double>(posted) / timed_seconds;
  if (rate > 0) st.counters["start_lag_p99_us"] = percentile(start_lags, 0.99);
  st.SetItemsProcessed(posted);
}
BENCHMARK(BM_BookmakerOddsPosts)
    ->ArgNames({"rate", "clients", "chromium_encoding"})
    ->Args({500, 4, 0})
    ->Args({500, 8, 0})
    ->Args({0, 4, 0})
    ->Args({500, 4, 1})
    ->Args({0, 4, 1})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_BookmakerOddsDispatch(benchmark::State& st) {
  core::SharedState state(core::ServiceConfig{}, platform::Paths{}, default_clock_ptr());
  set_up(state);
  MessageHandlers handlers;
  add_odds_intake_handlers(handlers, state);
  MessageDispatch dispatch(state, std::move(handlers));
  std::mt19937 random(11);
  std::vector<std::string> messages;
  for (int v = 0; v < kVariants; ++v) messages.push_back(odds_message(kBookmakers[0], random));
  size_t next = 0;
  for (auto _ : st) {
    const DispatchResult result =
        dispatch.dispatch(json::parse(messages[next++ % messages.size()]), {});
    if (result.status != 200 || result.body["message"] != default_response()) {
      st.SkipWithError("the intake refused the post");
      break;
    }
  }
}
BENCHMARK(BM_BookmakerOddsDispatch)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orvanta::bridge

BENCHMARK_MAIN();
