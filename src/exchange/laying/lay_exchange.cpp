#include "exchange/laying/lay_exchange.h"

#include <string>

#include "exchange/exchange_operations.h"
#include "exchange/trading.h"

namespace orvanta::exchange {

PlaceOrdersRequest market_on_close_lay_request(const std::string& market_id,
                                               std::int64_t selection_id, double liability) {
  PlaceInstruction instruction;
  instruction.orderType = "MARKET_ON_CLOSE";
  instruction.selectionId = selection_id;
  instruction.side = "LAY";
  instruction.marketOnCloseOrder = MarketOnCloseOrder{liability};
  PlaceOrdersRequest request;
  request.marketId = market_id;
  request.instructions.push_back(std::move(instruction));
  return request;
}

PlaceExecutionReport TradingLayExchange::place_market_on_close_lay(const std::string& market_id,
                                                                   std::int64_t selection_id,
                                                                   double liability) {
  return trading_.api().place_orders(
      market_on_close_lay_request(market_id, selection_id, liability));
}

std::optional<double> TradingLayExchange::projected_bsp(const std::string& market_id,
                                                        std::int64_t selection_id) {
  return get_projected_bsp(trading_.api(), market_id, std::to_string(selection_id));
}

}  // namespace orvanta::exchange
