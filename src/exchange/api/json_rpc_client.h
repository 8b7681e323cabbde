// ExchangeApiClient: the client of the exchange's JSON-RPC betting and account APIs and of the
// identity service's keepAlive and logout. The process has one, `trading`.
//
// Every call is one HTTPS POST through core::VendorClient (kept-alive connections, gzip answers,
// certificate verification, proxies from the environment) with the configured time limits, so no
// call blocks longer than the connect plus the whole-call limit; redirects are not followed (the
// session token would go with them). A JSON-RPC call carries X-Application (the application key)
// and X-Authentication (the session token, left out while there is none), Content-Type and Accept
// application/json; the body is {"jsonrpc":"2.0","method":"SportsAPING/v1.0/<op>" (or
// "AccountAPING/v1.0/<op>"),"params":...,"id":n}.
//
// Failures throw ExchangeError: no answer (network, timeout, tls), an HTTP status other than 2xx,
// an answer that is not the JSON-RPC answer or has fields of the wrong type (bad_response), and
// ExchangeApiException for an error the exchange reports (its errorCode, e.g.
// "INVALID_SESSION_INFORMATION"). A refused order is not an error: see PlaceExecutionReport.
// The session token is a secret: it never appears in an error message.
//
// Thread-safe: calls may run on several threads at once, and the session token may be replaced
// while they do (a call uses the token current when it starts).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/service_config.h"
#include "core/vendor_client.h"
#include "exchange/api/account_types.h"
#include "exchange/api/api_error.h"
#include "exchange/api/market_types.h"
#include "exchange/api/order_types.h"

namespace orvanta::exchange {

struct ExchangeApiConfig {
  std::string betting_url;      // JSON-RPC endpoint of the betting API
  std::string account_url;      // JSON-RPC endpoint of the account API
  std::string identity_origin;  // keepAlive and logout are <origin>/api/keepAlive, /api/logout
  std::string app_key;
  std::string ca_bundle;                                        // empty: the system's CA store
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};  // whole call; must be positive
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
};

// The endpoints, application key and CA bundle of the service configuration.
ExchangeApiConfig exchange_api_config(const core::ServiceConfig& service);

enum class ApiService { betting, account };

// Told the outcome of every JSON-RPC call (not of keepAlive and logout): the exchange answered,
// refused the session the call carried, or could not be reached. Called on the calling thread
// after the call; must be thread-safe and quick.
class CallObserver {
 public:
  virtual ~CallObserver() = default;
  // An answer arrived: a result, or an exchange error other than a refused session.
  virtual void answered() = 0;
  // The exchange answered INVALID_SESSION_INFORMATION or NO_SESSION to a call made with `token`
  // (empty: none was sent). A secret: never log it.
  virtual void session_refused(const std::string& token) = 0;
  // No answer: no connection, a time-out, a TLS failure, or an HTTP 5xx status.
  virtual void unreachable(const ExchangeError& error) = 0;
};

class ExchangeApiClient {
 public:
  // Throws std::invalid_argument when a time limit is not positive.
  explicit ExchangeApiClient(ExchangeApiConfig config);
  ExchangeApiClient(const ExchangeApiClient&) = delete;
  ExchangeApiClient& operator=(const ExchangeApiClient&) = delete;

  void set_session_token(std::string token);
  void clear_session_token();
  bool has_session_token() const;
  // The current session token (empty while there is none). A secret: never log it.
  std::string session_token() const;
  const std::string& app_key() const { return config_.app_key; }

  std::vector<MarketCatalogue> list_market_catalogue(const ListMarketCatalogueRequest& request);
  std::vector<MarketBook> list_market_book(const ListMarketBookRequest& request);
  std::vector<MarketBook> list_runner_book(const ListRunnerBookRequest& request);
  PlaceExecutionReport place_orders(const PlaceOrdersRequest& request);
  CurrentOrderSummaryReport list_current_orders(const ListCurrentOrdersRequest& request);
  ClearedOrderSummaryReport list_cleared_orders(const ListClearedOrdersRequest& request);
  AccountFundsResponse get_account_funds();
  // The account's id for this application's vendor (the application key is the vendor's).
  std::string get_vendor_client_id();
  // Extends the session. A "FAIL" answer is returned, not thrown.
  SessionResponse keep_alive();
  // Ends the session; on "SUCCESS" the client forgets the token. A "FAIL" answer is returned.
  SessionResponse logout();

  // One JSON-RPC call: `operation` such as "listMarketBook"; returns the answer's `result`.
  nlohmann::json call(ApiService service, const std::string& operation,
                      const nlohmann::json& params);

  // Sets the observer of every later call (nullptr: none). It must outlive the client's calls.
  void set_observer(CallObserver* observer) { observer_ = observer; }

  // Told every answered call's operation, params and result (the day archive keeps the market
  // books and catalogues). Called on the calling thread; must be quick. Set before the first call.
  using AnswerRecorder = std::function<void(
      const std::string& operation, const nlohmann::json& params, const nlohmann::json& result)>;
  void set_answer_recorder(AnswerRecorder recorder) { answer_recorder_ = std::move(recorder); }

 private:
  nlohmann::json call_once(ApiService service, const std::string& operation,
                           const nlohmann::json& params, const std::string& token);

  core::HttpResponse post(const std::string& operation, core::HttpRequest request,
                          const std::string& token);
  SessionResponse identity_call(const std::string& operation);

  ExchangeApiConfig config_;
  core::VendorClient http_;
  mutable std::mutex token_mutex_;
  std::string token_;  // guarded by token_mutex_
  std::atomic<std::int64_t> next_id_{1};
  std::atomic<CallObserver*> observer_{nullptr};
  AnswerRecorder answer_recorder_;
};

}  // namespace orvanta::exchange
