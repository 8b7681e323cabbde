// Account data of the exchange: the getAccountFunds result, and the answer of the identity
// service to keepAlive and logout.
//
// Field names are the exchange's own; fields it may leave out are optional. The parse_* functions
// throw ExchangeError (kind bad_response) when a field has the wrong type. Plain values.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace orvanta::exchange {

// Exposures are negative numbers.
struct AccountFundsResponse {
  double availableToBetBalance = 0;
  std::optional<double> exposure;
  std::optional<double> retainedCommission;
  std::optional<double> exposureLimit;
  std::optional<double> discountRate;
  std::optional<int> pointsBalance;
  std::optional<std::string> wallet;
};

// The identity service's answer to keepAlive and logout:
// {"token":..., "product":..., "status":"SUCCESS"|"FAIL", "error":""|"NO_SESSION"|...}.
// A "FAIL" is an answer, not an error of the call. `token` is the session token: a secret.
struct SessionResponse {
  std::string token;
  std::string product;
  std::string status;
  std::string error;

  bool success() const { return status == "SUCCESS"; }
};

AccountFundsResponse parse_account_funds(const nlohmann::json& result);
SessionResponse parse_session_response(const nlohmann::json& body);
// getVendorClientId's result: a text (an integer is taken as its decimal text).
std::string parse_vendor_client_id(const nlohmann::json& result);

}  // namespace orvanta::exchange
