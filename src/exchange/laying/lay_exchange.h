// LayExchange: what the lay worker asks of the exchange, and nothing more. It places a
// market-on-close lay (a lay at the starting price, sized by the most it may lose) and reads a
// runner's projected starting price. TradingLayExchange is the production implementation over the
// process's one exchange client; tests give the worker a fake.
//
// Thread-safety is the implementation's: TradingLayExchange is as thread-safe as Trading.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "exchange/api/order_types.h"

namespace orvanta::exchange {

class Trading;

class LayExchange {
 public:
  virtual ~LayExchange() = default;

  // Places one MARKET_ON_CLOSE LAY instruction for the runner with the given liability and
  // returns the exchange's execution report (a refused order is a report, not an error). Throws
  // ExchangeError (or another std::exception) when the call itself fails.
  virtual PlaceExecutionReport place_market_on_close_lay(const std::string& market_id,
                                                         std::int64_t selection_id,
                                                         double liability) = 0;

  // The runner's projected starting price, or empty when the exchange has none (or the call
  // failed).
  virtual std::optional<double> projected_bsp(const std::string& market_id,
                                              std::int64_t selection_id) = 0;
};

// The placement request the lay worker sends: one instruction, orderType "MARKET_ON_CLOSE", side
// "LAY", marketOnCloseOrder.liability.
PlaceOrdersRequest market_on_close_lay_request(const std::string& market_id,
                                               std::int64_t selection_id, double liability);

class TradingLayExchange : public LayExchange {
 public:
  explicit TradingLayExchange(Trading& trading) : trading_(trading) {}

  PlaceExecutionReport place_market_on_close_lay(const std::string& market_id,
                                                 std::int64_t selection_id,
                                                 double liability) override;
  std::optional<double> projected_bsp(const std::string& market_id,
                                      std::int64_t selection_id) override;

 private:
  Trading& trading_;
};

}  // namespace orvanta::exchange
