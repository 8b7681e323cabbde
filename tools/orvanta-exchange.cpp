// orvanta-exchange: calls one exchange operation and prints its JSON result.
//
//   orvanta-exchange listMarketCatalogue '{"filter":{"eventTypeIds":["7"]},"maxResults":10,...}'
//   orvanta-exchange --account getAccountFunds
//   orvanta-exchange keepAlive
//
// Endpoints and the application key come from the same settings as Orvanta's
// (ORVANTA_EXCHANGE_BETTING_URL, ORVANTA_EXCHANGE_ACCOUNT_URL, ORVANTA_IDENTITY_ORIGIN,
// ORVANTA_EXCHANGE_APP_KEY), each overridable by an option. The session token is read from
// ORVANTA_SESSION_TOKEN or from the file named by --session-token-file, never from the command
// line (where other users could see it), and never printed.
#include <CLI/CLI.hpp>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "core/service_config.h"
#include "exchange/api/json_rpc_client.h"
#include "platform/environment.h"
#include "util/files.h"
#include "util/json_limited.h"

namespace {

using orvanta::exchange::ExchangeApiClient;

std::string trim_line_end(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

nlohmann::json session_json(const orvanta::exchange::SessionResponse& answer) {
  // The token the identity service echoes is left out on purpose.
  return {{"product", answer.product}, {"status", answer.status}, {"error", answer.error}};
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"orvanta-exchange: call one exchange operation and print its JSON result"};
  std::string operation;
  std::string params_text = "{}";
  bool account = false;
  std::string betting_url, account_url, identity_origin, app_key, token_file;
  app.add_option("operation", operation,
                 "operation name, e.g. listMarketBook, getAccountFunds, keepAlive, logout")
      ->required();
  app.add_option("params", params_text, "the operation's params as JSON (default {})");
  app.add_flag("--account", account, "call the account API instead of the betting API");
  app.add_option("--betting-url", betting_url, "betting JSON-RPC endpoint");
  app.add_option("--account-url", account_url, "account JSON-RPC endpoint");
  app.add_option("--identity-origin", identity_origin, "identity service origin");
  app.add_option("--app-key", app_key, "exchange application key");
  app.add_option("--session-token-file", token_file, "file holding the session token")
      ->check(CLI::ExistingFile);
  CLI11_PARSE(app, argc, argv);

  orvanta::platform::ProcessEnvironment env;
  try {
    auto config = orvanta::exchange::exchange_api_config(orvanta::core::load_service_config(env));
    if (!betting_url.empty()) config.betting_url = betting_url;
    if (!account_url.empty()) config.account_url = account_url;
    if (!identity_origin.empty()) config.identity_origin = identity_origin;
    if (!app_key.empty()) config.app_key = app_key;

    ExchangeApiClient client(config);
    std::string token = token_file.empty() ? env.get("ORVANTA_SESSION_TOKEN").value_or("")
                                           : trim_line_end(orvanta::read_file(token_file));
    if (!token.empty()) client.set_session_token(token);

    nlohmann::json result;
    if (operation == "keepAlive") {
      result = session_json(client.keep_alive());
    } else if (operation == "logout") {
      result = session_json(client.logout());
    } else {
      nlohmann::json params = orvanta::parse_json_limited(params_text);
      result = client.call(
          account ? orvanta::exchange::ApiService::account : orvanta::exchange::ApiService::betting,
          operation, params);
    }
    std::cout << result.dump(2) << std::endl;
  } catch (const nlohmann::json::parse_error& e) {
    std::cerr << "orvanta-exchange: params are not JSON: " << e.what() << std::endl;
    return 2;
  } catch (const orvanta::exchange::ExchangeApiException& e) {
    std::cerr << "orvanta-exchange: " << e.error_code() << ": " << e.what() << std::endl;
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "orvanta-exchange: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
