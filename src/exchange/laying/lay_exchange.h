// LayExchange: what the lay worker asks of the exchange, and nothing more. It places a
// market-on-close lay (a lay at the starting price, sized by the most it may lose), finds a lay
// placed earlier by the reference it was placed with, and reads a runner's projected starting
// price. TradingLayExchange is the production implementation over the process's one exchange
// client; tests give the worker a fake.
//
// A lay carries two references. The customer order reference names the lay for its whole life:
// the exchange keeps it on the order, so the lay can be found again when the answer to its
// placement was lost. The customer reference names one placement call: the exchange refuses a
// second call with the same one within 60 seconds as "DUPLICATE_TRANSACTION", so a call repeated
// because its answer went missing cannot place the lay twice. Both are at most 32 characters of
// letters, digits and "-"; an empty reference is not sent.
//
// Thread-safety is the implementation's: TradingLayExchange is as thread-safe as Trading.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "exchange/api/order_types.h"

namespace orvanta::exchange {

class Trading;

struct LayOrderRefs {
  std::string customer_ref;        // this placement call's reference
  std::string customer_order_ref;  // the lay's own reference, kept on the order
};

// A lay the exchange holds, as the worker reports it.
struct FoundLay {
  std::string bet_id;
  std::optional<double> average_price_matched;
  std::optional<double> size_matched;
  friend bool operator==(const FoundLay&, const FoundLay&) = default;
};

class LayExchange {
 public:
  virtual ~LayExchange() = default;

  // Places one MARKET_ON_CLOSE LAY instruction for the runner with the given liability and
  // returns the exchange's execution report (a refused order is a report, not an error). Throws
  // ExchangeError (or another std::exception) when the call itself fails: the lay may then have
  // been placed or not.
  virtual PlaceExecutionReport place_market_on_close_lay(const std::string& market_id,
                                                         std::int64_t selection_id,
                                                         double liability,
                                                         const LayOrderRefs& refs) = 0;

  // The lay on the market placed with this customer order reference, or empty when the exchange
  // holds none. Looks at the orders not yet settled and, with `include_cleared`, at the settled
  // and void ones too (a market that has closed). Throws when a call fails.
  virtual std::optional<FoundLay> find_lay(const std::string& market_id,
                                           const std::string& customer_order_ref,
                                           bool include_cleared) = 0;

  // The runner's projected starting price, or empty when the exchange has none (or the call
  // failed).
  virtual std::optional<double> projected_bsp(const std::string& market_id,
                                              std::int64_t selection_id) = 0;

  // False while the exchange cannot take orders: it does not answer, or it refused the session
  // and a new one is being made. The worker then waits, counting no attempt.
  virtual bool usable() const { return true; }

  // Whether the exchange lists the runner as withdrawn (a non-runner: the bookmaker voids a bet
  // on it, so there is nothing to lay). False when it does not, or cannot be asked.
  virtual bool runner_removed(const std::string& /*market_id*/, std::int64_t /*selection_id*/) {
    return false;
  }
};

// The placement request the lay worker sends: one instruction, orderType "MARKET_ON_CLOSE", side
// "LAY", marketOnCloseOrder.liability, with the references that are not empty.
PlaceOrdersRequest market_on_close_lay_request(const std::string& market_id,
                                               std::int64_t selection_id, double liability,
                                               const LayOrderRefs& refs = {});

class ExchangeSession;

class TradingLayExchange : public LayExchange {
 public:
  // `session`, when given, says whether the exchange is usable (it must outlive this).
  explicit TradingLayExchange(Trading& trading, const ExchangeSession* session = nullptr)
      : trading_(trading), session_(session) {}

  PlaceExecutionReport place_market_on_close_lay(const std::string& market_id,
                                                 std::int64_t selection_id, double liability,
                                                 const LayOrderRefs& refs) override;
  std::optional<FoundLay> find_lay(const std::string& market_id,
                                   const std::string& customer_order_ref,
                                   bool include_cleared) override;
  std::optional<double> projected_bsp(const std::string& market_id,
                                      std::int64_t selection_id) override;
  bool usable() const override;
  bool runner_removed(const std::string& market_id, std::int64_t selection_id) override;

 private:
  Trading& trading_;
  const ExchangeSession* session_;
};

}  // namespace orvanta::exchange
