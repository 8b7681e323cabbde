// AccountsService: the sandbox's stand-in for the vendor's accounts service.
//
// Keeps one account per served vendor client id (the exchange's id for the sandbox account) and
// answers, on the vendor origin:
//   POST /accounts/               {client_id, selected_bookmakers, target_dates, diagnostic_data,
//        extra_diagnostic_data, startup}  the account data: country "GB"; bookmakers (the
//        sandbox bookmakers); races (JSON text: race name -> bookmaker -> [link, direct]); messages
//        (JSON text: one welcome message, template "notice"); commission (current period this
//        calendar month, a rate history and three past invoices
//        [period_start, period_end, invoice_id, profit, fee, status]); terms_agreed and
//        privacy_agreed ("AGREED" / "NOT_AGREED"); details_needed ("NEEDED" / "NOT_NEEDED");
//        flight_recordings (the policy option's, recording off without one); diagnostic_consent
//        (true when the request's extra_diagnostic_data is true), consent_generation,
//        diagnostic_consent_version.
//   POST /accounts/terms_agreed/  {client_id}           the account has agreed to terms and privacy
//   POST /accounts/new_details/   {client_id, details: {first_name, last_name, postcode, address1,
//        address2, city}}                                 the account's details are kept
// A race's link entry is [link, true (direct), null (no fallback), {"adapter": "sandbox"}]: the
// link is "<bookmaker origin>/bookmaker/<bookmaker slug>/race/<WIN market id>", the slug being
// the bookmaker name in lower case with blanks as "-" ("Sandbox Bet" -> "sandbox-bet"), and the
// extra data tells the extension that all these bookmakers run on the sandbox site's platform.
// The sandbox's bookmaker site (bookmaker_site.h) serves those pages. Race names follow the race
// catalogue's rule, so a race's links meet the race the program builds from the exchange.
//
// Admin endpoint for tests: GET /sandbox/accounts/client?client_id=ID  {"client_id",
// "terms_agreed", "details_needed", "details", "requests" (account-data requests answered),
// "last_request" (the last account-data body, or null)}.
//
// A malformed request is answered 400 {"error": "<reason>"}; an unknown or null client 403 on the
// account paths, 404 on the admin path. State lives in memory. Thread-safe: the routes run on the
// server's threads and share one lock.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "exchange_scenario.h"
#include "loopback_http_server.h"
#include "util/clock.h"

namespace orvanta::sandbox {

// One race of the day as the account data links it.
struct AccountRace {
  std::string name;  // the race name, "14:30 Kempton"
  std::string event_id;
  std::string race_id;  // the race's WIN market id
};

// The races to link, asked at every account-data request.
using AccountRaceSource = std::function<std::vector<AccountRace>()>;

struct AccountsServiceOptions {
  std::vector<std::string> clients;  // vendor client ids the service serves
  // The state every account starts in.
  bool terms_agreed = true;
  bool details_needed = false;
  // The bookmakers the accounts may select; the first is the sandbox site's main one.
  std::vector<std::string> bookmakers = {"Sandbox Bet", "Sandbox Sports", "Paddock Bet"};
  AccountRaceSource races;  // empty: no races are linked
  // Where the bookmaker site listens ("http://127.0.0.1:<port>"); empty: the vendor's origin.
  std::string bookmaker_origin;
  std::shared_ptr<Clock> clock = default_clock_ptr();  // the commission period's month
  // The consent generation on record for a client at the diagnostics consent service (nullopt:
  // none). Empty: consent follows the request's extra_diagnostic_data with a fixed generation.
  std::function<std::optional<std::string>(const std::string& client_id)> consent_generation;
  // The flight-recording policy the account data reports. Empty: recording off.
  std::function<nlohmann::json()> flight_recordings;
};

// The scenario's races, one per WIN market, named by the race catalogue's rule in `clock`'s local
// zone.
std::vector<AccountRace> scenario_races(ExchangeScenario& scenario, Clock& clock);

// "Sandbox Bet" -> "sandbox-bet": the bookmaker's part of a race link's path.
std::string bookmaker_slug(const std::string& bookmaker);

class AccountsService {
 public:
  explicit AccountsService(AccountsServiceOptions options);
  AccountsService(const AccountsService&) = delete;
  AccountsService& operator=(const AccountsService&) = delete;

  // Adds the account and admin routes; call before the server listens. The service and the
  // server must outlive the server's answering (links are made with the server's origin).
  void add_routes(LoopbackHttpServer& server);

 private:
  struct Account {
    bool terms_agreed = true;
    bool details_needed = false;
    nlohmann::ordered_json details;  // null until given
    int requests = 0;
    nlohmann::ordered_json last_request;  // null until the first account-data request
  };

  // The account a request names; throws the request's refusal when the service does not serve
  // it. Needs mutex_.
  Account& account_for(const nlohmann::ordered_json& body);

  nlohmann::ordered_json account_data(const nlohmann::ordered_json& body,
                                      const std::string& origin);
  nlohmann::ordered_json agree_terms(const nlohmann::ordered_json& body);
  nlohmann::ordered_json new_details(const nlohmann::ordered_json& body);
  nlohmann::ordered_json describe_client(const std::string& client_id);

  nlohmann::ordered_json commission();
  std::string races_text(const std::string& origin);

  const AccountsServiceOptions options_;
  std::mutex mutex_;
  std::map<std::string, Account> accounts_;  // guarded by mutex_; keys fixed at construction
};

}  // namespace orvanta::sandbox
