// ResultsExchange: what the results pass asks of the exchange, and nothing more: a market's
// book, a runner's result in a WIN market, one runner's book with starting-price data, and a
// settled lay bet's result. TradingResultsExchange is the production implementation over the
// process's one exchange client; tests give the results pass a fake.
//
// Thread-safety is the implementation's: TradingResultsExchange is as thread-safe as Trading.
#pragma once

#include <optional>
#include <string>

#include "exchange/api/market_types.h"
#include "exchange/exchange_operations.h"

namespace orvanta::exchange {
class Trading;
}

namespace orvanta::tracker {

class ResultsExchange {
 public:
  virtual ~ResultsExchange() = default;

  // The market's book with best offers and starting-price data, or empty.
  virtual std::optional<exchange::MarketBook> market_book(const std::string& market_id) = 0;
  // The runner's book in the WIN market and its settlement factor (see get_win_runner_result),
  // read from `book` when given.
  virtual exchange::WinRunnerResult win_runner_result(
      const std::string& market_id, const std::string& selection_id,
      const std::optional<exchange::MarketBook>& book) = 0;
  // One runner's book with starting-price data, or empty.
  virtual std::optional<exchange::Runner> runner_book(const std::string& market_id,
                                                      const std::string& selection_id) = 0;
  // A settled lay bet's result, or empty while it is not settled. Errors reach the caller.
  virtual std::optional<exchange::LayResult> lay_result(const std::string& bet_id) = 0;
};

class TradingResultsExchange : public ResultsExchange {
 public:
  explicit TradingResultsExchange(exchange::Trading& trading) : trading_(trading) {}

  std::optional<exchange::MarketBook> market_book(const std::string& market_id) override;
  exchange::WinRunnerResult win_runner_result(
      const std::string& market_id, const std::string& selection_id,
      const std::optional<exchange::MarketBook>& book) override;
  std::optional<exchange::Runner> runner_book(const std::string& market_id,
                                              const std::string& selection_id) override;
  std::optional<exchange::LayResult> lay_result(const std::string& bet_id) override;

 private:
  exchange::Trading& trading_;
};

}  // namespace orvanta::tracker
