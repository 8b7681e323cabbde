// ExchangeScenario: the sandbox exchange's racing day and the one betting account that bets on it.
//
// Built from a seed at the clock's current time: horse races (GB and IE meetings, a WIN and a
// place market each) and greyhound races (GB, WIN and "2 TBP") alternate a few minutes apart.
// A race with start S is OPEN from the sandbox start with moving prices on the exchange's ladder
// and a projected starting price; a runner may be withdrawn before the off; at S its markets
// suspend and the starting price is reconciled; horse markets then turn in play and suspend at the
// finish, greyhound markets stay suspended; finally the markets close with the result (WIN: the
// winner, or two in a dead heat; place markets: the placed runners are WINNER). Every status or
// runner change bumps the market's version. What a market looks like is a function of the seed
// and the time elapsed since the start (times scaled by `speed`), so tests that drive a FakeClock
// see exact, repeatable days.
//
// The order side takes market-on-close orders (LAY: liability; BACK: stake) while a market is
// open before the off, settles them when their market closes (at the starting price, dead heats
// split, withdrawn runners void) and keeps the account's funds. Like the exchange, it keeps an
// instruction's customer order reference on the order, and refuses a placement whose customer
// reference an accepted placement carried less than 60 seconds before ("DUPLICATE_TRANSACTION";
// the window is in real seconds, whatever the day's speed).
//
// Thread-safe: one mutex guards the orders and the funds; the day's plan never changes.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim_market.h"
#include "util/clock.h"
#include "util/time.h"

namespace orvanta::sandbox {

struct ScenarioOptions {
  uint64_t seed = 1;
  std::chrono::seconds start_offset{std::chrono::minutes(5)};  // first race after the start
  std::chrono::seconds race_spacing{std::chrono::minutes(3)};
  // Every scenario duration (offset, spacing, phases, price moves) is divided by it.
  double speed = 1.0;
  int horse_races = 10;
  int greyhound_races = 10;
  double balance = 1000.0;
  std::string vendor_client_id = "1000001";
};

// One instruction of a placement, as the betting API gives it.
struct OrderInstruction {
  std::string order_type;  // only "MARKET_ON_CLOSE" is taken
  int64_t selection_id = 0;
  std::string side;                               // "BACK" or "LAY"
  std::optional<double> liability;                // marketOnCloseOrder.liability (a back's stake)
  std::optional<std::string> customer_order_ref;  // at most 32 characters
};

struct InstructionOutcome {
  std::string status;                // "SUCCESS" or "FAILURE"
  std::optional<std::string> error;  // e.g. "RUNNER_REMOVED", "ERROR_IN_ORDER"
  std::string bet_id;                // set on success
  std::optional<UtcTime> placed;
};

// All instructions are placed or none is.
struct PlacementOutcome {
  std::string status;                // "SUCCESS" or "FAILURE"
  std::optional<std::string> error;  // e.g. "INSUFFICIENT_FUNDS", "BET_ACTION_ERROR"
  std::vector<InstructionOutcome> instructions;
};

// An order not yet settled: waiting for the starting price before the off, matched after it.
struct CurrentOrder {
  std::string bet_id;
  std::string market_id;
  int64_t selection_id = 0;
  std::string side;    // "BACK", "LAY"
  double amount = 0;   // the lay's liability, the back's stake
  std::string status;  // "EXECUTABLE" before the off, "EXECUTION_COMPLETE" after
  UtcTime placed{};
  std::optional<UtcTime> matched;       // the reconciliation
  std::optional<double> price_matched;  // the starting price, once reconciled
  double size_matched = 0;              // the matched stake
  std::optional<std::string> customer_order_ref;
};

// A settled ("SETTLED") or void ("VOIDED") order, from the bettor's side.
struct ClearedOrder {
  std::string bet_status;  // "SETTLED" or "VOIDED"
  std::string bet_id;
  std::string market_id;
  std::string event_id;
  std::string event_type_id;
  int64_t selection_id = 0;
  std::string side;  // "BACK", "LAY"
  UtcTime placed{};
  UtcTime settled{};
  std::optional<UtcTime> matched;       // the reconciliation (absent when void)
  double price_requested = 0;           // 1000 for a lay, 1.01 for a back
  std::optional<double> price_matched;  // the starting price (absent when void)
  double size_settled = 0;              // the matched stake
  double profit = 0;                    // gross, before commission
  std::optional<std::string> outcome;   // "WON", "LOST" (absent when void)
  std::optional<std::string> customer_order_ref;
};

struct AccountFunds {
  double available_to_bet = 0;
  double exposure = 0;  // negative: the liabilities of open orders
};

// Starting-price money waiting for the reconciliation on one runner.
struct SpTaken {
  double back_stake = 0;     // at 1.01
  double lay_liability = 0;  // at 1000
};

struct ScenarioPlan;   // the day, fixed at construction (exchange_scenario.cpp)
struct ScenarioOrder;  // an open order (exchange_scenario.cpp)

class ExchangeScenario {
 public:
  // The day starts at clock->utc_now(). Throws std::invalid_argument for a speed that is not
  // positive or race counts that are negative.
  explicit ExchangeScenario(ScenarioOptions options,
                            std::shared_ptr<Clock> clock = default_clock_ptr());
  ~ExchangeScenario();
  ExchangeScenario(const ExchangeScenario&) = delete;
  ExchangeScenario& operator=(const ExchangeScenario&) = delete;

  UtcTime start_time() const { return start_; }
  const ScenarioOptions& options() const { return options_; }
  const std::string& vendor_client_id() const { return options_.vendor_client_id; }

  // Every market now, in start order (a race's WIN market before its place market).
  std::vector<SimMarket> markets();
  // The markets asked for, in the order asked; unknown identifiers are left out.
  std::vector<SimMarket> markets(const std::vector<std::string>& market_ids);
  std::optional<SimMarket> market(const std::string& market_id);

  // `customer_ref` (empty: none) de-duplicates placements for 60 seconds.
  PlacementOutcome place(const std::string& market_id,
                         const std::vector<OrderInstruction>& instructions,
                         const std::optional<std::string>& customer_ref = std::nullopt);
  // Orders not yet settled, in the order they were placed.
  std::vector<CurrentOrder> current_orders();
  // Orders of closed markets, in the order they were settled.
  std::vector<ClearedOrder> cleared_orders();
  AccountFunds funds();
  // Open starting-price orders of a market by selection id.
  std::map<int64_t, SpTaken> sp_taken(const std::string& market_id);

 private:
  void settle_due(UtcTime now);  // requires mutex_

  ScenarioOptions options_;
  std::shared_ptr<Clock> clock_;
  UtcTime start_;
  std::unique_ptr<const ScenarioPlan> plan_;

  std::mutex mutex_;
  std::vector<ScenarioOrder> orders_;  // guarded by mutex_
  std::vector<ClearedOrder> cleared_;  // guarded by mutex_
  // Customer references of accepted placements and when they were accepted; guarded by mutex_.
  std::map<std::string, UtcTime> recent_refs_;
  double balance_ = 0;         // guarded by mutex_; cash after settlements
  double open_liability_ = 0;  // guarded by mutex_
  int64_t next_bet_ = 1;       // guarded by mutex_
};

}  // namespace orvanta::sandbox
