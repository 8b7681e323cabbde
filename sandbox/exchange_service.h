// ExchangeService: the sandbox's exchange betting and account APIs (JSON-RPC over HTTP).
//
// An HTTP server on 127.0.0.1 answering
//   POST /exchange/betting/json-rpc/v1   "SportsAPING/v1.0/<op>": listMarketCatalogue,
//        listMarketBook, listRunnerBook, placeOrders, listCurrentOrders, listClearedOrders
//   POST /exchange/account/json-rpc/v1   "AccountAPING/v1.0/<op>": getAccountFunds,
//        getVendorClientId
// from the ExchangeScenario's markets and account. Every call needs the application key in
// X-Application and an open session (Sessions) in X-Authentication; errors are the exchange's
// JSON-RPC errors with HTTP 200 (operation errors: code -32099, message "ANGX-00nn", data with
// the exception's errorCode, errorDetails and requestUUID). A request may be one call or an array
// of calls. Answers are gzip-compressed when the client accepts it; connections are kept alive.
//
// Test control (loopback only, like every sandbox service):
//   POST /sandbox/exchange/drop_place_answers  {"count": n}  the answers to the next n placeOrders
//        calls that the exchange accepts are lost: the orders are placed, then the connection
//        closes in the middle of the answer. 200 {"drop_place_answers": n}; a count that is not
//        an integer from 0 to 1000 is answered 400 {"error": reason}. A new count replaces the
//        one pending.
//   POST /sandbox/exchange/delay_place_answers  {"count": n, "seconds": s}  the answers to the
//        next n placeOrders calls that the exchange accepts are held back s seconds (0 to 600,
//        fractions allowed) after the orders are placed. 200 {"delay_place_answers": n}.
//   POST /sandbox/exchange/slow_current_orders  {"count": n, "seconds": s}  the next n
//        listCurrentOrders calls are answered s seconds late. 200 {"slow_current_orders": n}.
//   POST /sandbox/exchange/expire_sessions  {}  every session ends now: later calls with its
//        token get INVALID_SESSION_INFORMATION, keepAlive "FAIL"/"NO_SESSION", the stream's
//        authentication a FAILURE status. 200 {"expired": number of sessions that were open}.
//   POST /sandbox/exchange/away  {"seconds": s, "forget_sessions": bool}  the exchange goes away
//        for s seconds (0 to 3600, fractions allowed) and comes back on the same ports with its
//        markets, bets and orders kept: its JSON-RPC and stream ports refuse connections and the
//        open ones are dropped. With forget_sessions (default false) every session ends too, as
//        when the exchange restarts. Answered 200 {"away": s} before it goes; 409 while away
//        already; the admin routes themselves are away meanwhile. (The identity service stays.)
// A count that is not an integer from 0 to 1000, or seconds out of range, are answered 400
// {"error": reason}.
//   GET /sandbox/exchange/orders  every order of the account, as the test's own record of what
//        was laid: 200 {"currentOrders": [...], "clearedOrders": [... each with "betStatus"]}.
//
// start() and stop() are called from one thread; requests are answered on the server's own
// threads while it runs. The scenario and the sessions must outlive the service.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "exchange_scenario.h"
#include "loopback_http_server.h"
#include "sessions.h"

namespace orvanta::sandbox {

struct ExchangeServiceOptions {
  int port = 0;  // 0: an ephemeral port
};

// Held-back answers: the next `count` calls wait `delay`. Thread-safe.
class AnswerDelays {
 public:
  void set(int count, std::chrono::milliseconds delay);
  // The delay for one more call (zero once the count is used up).
  std::chrono::milliseconds take();

 private:
  std::mutex mutex_;
  int count_ = 0;                      // guarded by mutex_
  std::chrono::milliseconds delay_{};  // guarded by mutex_
};

class ExchangeService {
 public:
  ExchangeService(ExchangeScenario& scenario, Sessions& sessions,
                  ExchangeServiceOptions options = {});
  ~ExchangeService();
  ExchangeService(const ExchangeService&) = delete;
  ExchangeService& operator=(const ExchangeService&) = delete;

  // Binds 127.0.0.1 and starts answering; throws SandboxError when the port cannot be bound.
  void start();
  void stop();

  // "http://127.0.0.1:<port>", valid after start().
  std::string origin() const;
  std::string betting_url() const;  // origin() + "/exchange/betting/json-rpc/v1"
  std::string account_url() const;  // origin() + "/exchange/account/json-rpc/v1"

  // The answer body to one request body: what the server sends for a POST to the betting (or
  // account) endpoint with these header values (empty: header absent).
  // An accepted placement counts against the answers to drop even here, where its answer is
  // returned all the same.
  std::string answer(bool betting, const std::string& app_key, const std::string& session,
                     const std::string& body);

  // Loses the answers to the next `count` accepted placeOrders calls (see the test control).
  void drop_place_answers(int count);

  // What /sandbox/exchange/away does: the owner stops and restarts the services (and forgets the
  // sessions when asked). Set before start(); unset, the route answers 501.
  using GoAway = std::function<bool(std::chrono::milliseconds away, bool forget_sessions)>;
  void on_go_away(GoAway go_away) { go_away_ = std::move(go_away); }
  // While away, every request on a connection still open is dropped without an answer.
  void set_away(bool away) { away_ = away; }
  // Every order of the account, for the test control GET /sandbox/exchange/orders:
  // {currentOrders: [as listCurrentOrders], clearedOrders: [as listClearedOrders, each with its
  // betStatus]}.
  nlohmann::json all_orders();

 private:
  struct Answer {
    std::string body;
    bool drop = false;                  // an accepted placement whose answer is to be lost
    std::chrono::milliseconds delay{};  // how long the answer is held back
  };
  Answer respond(bool betting, const std::string& app_key, const std::string& session,
                 const std::string& body);
  nlohmann::json answer_one(bool betting, const std::string& app_key, const std::string& session,
                            const nlohmann::json& request, Answer& out);
  void add_fault_routes();
  // True, once per pending drop.
  bool take_drop();

  ExchangeScenario& scenario_;
  Sessions& sessions_;
  ExchangeServiceOptions options_;
  std::atomic<int> drops_{0};
  std::atomic<bool> away_{false};
  AnswerDelays place_delays_;
  AnswerDelays current_orders_delays_;
  GoAway go_away_;
  LoopbackHttpServer server_{"exchange"};
};

}  // namespace orvanta::sandbox
