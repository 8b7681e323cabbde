// AccountData: the account check. It asks the vendor's accounts service for the logged-in
// account's data and applies the answer to the shared state: the currency, the bookmakers the
// user may select, the bookmaker links of today's races, the messages for the user (at login),
// the vendor's commission periods, and the diagnostics consent and flight-recording policy.
//
// The login runs it once with the start-up flag; the account-data refresher runs it again (it is
// the refresher's AccountDataSource), as do the GUI's advanced-diagnostics toggle and the
// diagnostics uploader. Thread-safe: calls may come from those threads at once; each apply step
// is one operation on its shared map, and the consent state and recording policy are written
// under the recording permission lock.
#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/account_refresh.h"
#include "core/settings.h"
#include "core/shared_state.h"
#include "core/vendor_client.h"

namespace orvanta::gui {

// The agreement fields of a successful account check.
struct AccountCheck {
  bool ok = false;
  std::string terms_agreed;
  std::string privacy_agreed;
  std::string details_needed;

  // The user still has to agree to the terms or the privacy notice.
  bool agreement_missing() const {
    return terms_agreed == "NOT_AGREED" || privacy_agreed == "NOT_AGREED";
  }
  bool details_missing() const { return details_needed == "NEEDED"; }
};

// The currency sign of the account's country: "£" for "GB", "€" for every other.
std::string currency_for_country(const std::string& country);

// Stores each race's bookmaker links of `races` (race name -> bookmaker -> [link, direct,
// fallback?, additional data?]) in `current_links`: a link that is new or differs from the stored
// one replaces the record (not yet opened); an unchanged link keeps its record, `opened` included.
// Races and bookmakers missing from `races` stay. Entries that are not of that shape are skipped.
void set_races(core::SharedState& state, const nlohmann::json& races);

// Replaces `commission_info` with the parsed commission payload, its past invoices sorted by the
// time of each invoice's first element. Throws exchange::CommissionPayloadError for a payload that
// does not parse (the stored value is then left as it was).
void set_commission(core::SharedState& state, const nlohmann::json& payload);
// The parsing half of set_commission: the payload read, its invoices sorted; throws likewise.
core::CommissionInfo read_commission(const nlohmann::json& payload);

// An accounts answer read into what the account check applies, changing nothing. A part that
// cannot be read is logged and left empty (null races, no messages, no commission), as the check
// leaves the stored value of that part.
struct AccountAnswer {
  std::string currency;                 // currency_for_country of "country"
  std::vector<std::string> bookmakers;  // the names in "bookmakers"
  nlohmann::json races;                 // for set_races
  nlohmann::json messages = nlohmann::json::array();
  std::optional<core::CommissionInfo> commission;
  AccountCheck check;  // ok, with the agreement fields
};
AccountAnswer read_account_answer(const nlohmann::json& data);

class AccountData : public core::AccountDataSource {
 public:
  AccountData(core::SharedState& state, core::Settings& settings, core::VendorClient& http);

  // The account check: the account-data request with `startup`, then the apply steps. A network
  // failure, a status other than 2xx or a body that is not JSON counts as a failure (logged).
  AccountCheck load_account_data(bool startup = true);

  // AccountDataSource: the account check with `startup`; throws when it failed.
  void request_account_data(bool startup) override;
  std::string last_sent_extension_version() override;

  // The user agreed to the terms and the privacy notice: POST terms_agreed/. True on a 2xx answer.
  bool post_terms_agreed();
  // The user's details: POST new_details/ with the six fields. True on a 2xx answer.
  bool post_new_details(const nlohmann::json& details);

  // The body of the account-data request (exposed for tests).
  nlohmann::json request_body(bool startup);

 private:
  void apply(AccountAnswer& answer, bool startup);
  void apply_recording_policy(const nlohmann::json* data);

  core::SharedState& state_;
  core::Settings& settings_;
  core::VendorClient& http_;
  std::mutex sent_mutex_;
  std::string last_sent_version_;  // guarded by sent_mutex_
};

}  // namespace orvanta::gui
