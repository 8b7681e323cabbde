// libFuzzer target: arbitrary bytes as the body of a JSON-RPC answer, read as the exchange client
// reads one (bare words included), then its result handed to every result reader. A reader may
// refuse the answer only with ExchangeError.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "exchange/api/account_types.h"
#include "exchange/api/api_error.h"
#include "exchange/api/json_fields.h"
#include "exchange/api/market_types.h"
#include "exchange/api/order_types.h"

namespace {

template <typename Read>
void try_read(Read read) {
  try {
    (void)read();
  } catch (const orvanta::exchange::ExchangeError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ex = orvanta::exchange;
  std::optional<nlohmann::json> body =
      ex::fields::parse_exchange_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!body) return 0;
  const nlohmann::json* result = &*body;
  if (body->is_object()) {
    auto it = body->find("result");
    if (it != body->end()) result = &*it;
  }
  try_read([&] { return ex::parse_market_catalogues(*result); });
  try_read([&] { return ex::parse_market_books(*result); });
  try_read([&] { return ex::parse_place_execution_report(*result); });
  try_read([&] { return ex::parse_current_order_summary_report(*result); });
  try_read([&] { return ex::parse_cleared_order_summary_report(*result); });
  try_read([&] { return ex::parse_account_funds(*result); });
  try_read([&] { return ex::parse_vendor_client_id(*result); });
  try_read([&] { return ex::parse_session_response(*body); });
  return 0;
}
