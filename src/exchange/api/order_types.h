// Orders on the exchange's betting API: the placeOrders request and its execution report, the
// listCurrentOrders request and its report (orders not yet settled), and the listClearedOrders
// request and its report.
//
// A placement the exchange refuses (INSUFFICIENT_FUNDS, MARKET_SUSPENDED, ...) is not an error of
// the call: it arrives as a PlaceExecutionReport whose status is "FAILURE" with the errorCode
// there and on the instruction reports. Field names are the exchange's own; unset request fields
// are not sent; enumerated values are the exchange's texts. Plain values.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "exchange/api/market_types.h"
#include "util/time.h"

namespace orvanta::exchange {

struct LimitOrder {
  double size = 0;
  double price = 0;
  std::optional<std::string> persistenceType;  // "LAPSE", "PERSIST", "MARKET_ON_CLOSE"
  std::optional<std::string> timeInForce;      // "FILL_OR_KILL"
  std::optional<double> minFillSize;
};

struct LimitOnCloseOrder {
  double liability = 0;
  double price = 0;
};

struct MarketOnCloseOrder {
  double liability = 0;  // the most the bet can lose (lay) or its stake (back)
};

struct PlaceInstruction {
  std::string orderType;  // "LIMIT", "LIMIT_ON_CLOSE", "MARKET_ON_CLOSE"
  std::int64_t selectionId = 0;
  std::optional<double> handicap;
  std::string side;  // "BACK", "LAY"
  std::optional<LimitOrder> limitOrder;
  std::optional<LimitOnCloseOrder> limitOnCloseOrder;
  std::optional<MarketOnCloseOrder> marketOnCloseOrder;
  std::optional<std::string> customerOrderRef;  // at most 32 characters; kept on the order
};

struct PlaceOrdersRequest {
  std::string marketId;
  std::vector<PlaceInstruction> instructions;  // at most 200
  std::optional<std::string> customerRef;      // at most 32 characters; de-duplicates for 60 s
  std::optional<std::int64_t> marketVersion;   // sent as {"version": n}
  std::optional<std::string> customerStrategyRef;
  std::optional<bool> async;
};

struct PlaceInstructionReport {
  std::string status;                    // "SUCCESS", "FAILURE", "TIMEOUT"
  std::optional<std::string> errorCode;  // e.g. "INSUFFICIENT_FUNDS", "ERROR_IN_ORDER"
  std::optional<std::string> orderStatus;
  std::optional<PlaceInstruction> instruction;  // the instruction as the exchange echoes it
  std::optional<std::string> betId;
  std::optional<UtcTime> placedDate;
  std::optional<double> averagePriceMatched;
  std::optional<double> sizeMatched;
};

struct PlaceExecutionReport {
  std::optional<std::string> customerRef;
  std::string status;                    // "SUCCESS", "FAILURE", "PROCESSED_WITH_ERRORS", "TIMEOUT"
  std::optional<std::string> errorCode;  // e.g. "INSUFFICIENT_FUNDS", "BET_ACTION_ERROR"
  std::optional<std::string> marketId;
  std::vector<PlaceInstructionReport> instructionReports;
};

struct ListCurrentOrdersRequest {
  std::vector<std::string> betIds;
  std::vector<std::string> marketIds;
  std::optional<std::string> orderProjection;  // "ALL", "EXECUTABLE", "EXECUTION_COMPLETE"
  std::vector<std::string> customerOrderRefs;
  std::vector<std::string> customerStrategyRefs;
  std::optional<TimeRange> dateRange;  // of the placed date
  std::optional<std::string> orderBy;  // "BY_BET", "BY_MARKET", "BY_PLACE_TIME", ...
  std::optional<std::string> sortDir;  // "EARLIEST_TO_LATEST", "LATEST_TO_EARLIEST"
  std::optional<int> fromRecord;
  std::optional<int> recordCount;  // at most 1000
};

// One order of the account that is not yet settled: waiting to be matched ("EXECUTABLE") or
// matched, lapsed or cancelled in full ("EXECUTION_COMPLETE").
struct CurrentOrderSummary {
  std::string betId;
  std::string marketId;
  std::int64_t selectionId = 0;
  std::optional<double> handicap;
  std::optional<PriceSize> priceSize;
  std::optional<double> bspLiability;
  std::optional<std::string> side;
  std::optional<std::string> status;  // "EXECUTABLE", "EXECUTION_COMPLETE"
  std::optional<std::string> persistenceType;
  std::optional<std::string> orderType;
  std::optional<UtcTime> placedDate;
  std::optional<UtcTime> matchedDate;
  std::optional<double> averagePriceMatched;
  std::optional<double> sizeMatched;
  std::optional<double> sizeRemaining;
  std::optional<double> sizeLapsed;
  std::optional<double> sizeCancelled;
  std::optional<double> sizeVoided;
  std::optional<std::string> customerOrderRef;
  std::optional<std::string> customerStrategyRef;
};

struct CurrentOrderSummaryReport {
  std::vector<CurrentOrderSummary> currentOrders;
  bool moreAvailable = false;
};

struct ListClearedOrdersRequest {
  std::string betStatus = "SETTLED";  // "SETTLED", "VOIDED", "LAPSED", "CANCELLED"
  std::vector<std::string> eventTypeIds;
  std::vector<std::string> eventIds;
  std::vector<std::string> marketIds;
  std::vector<std::string> betIds;
  std::vector<std::string> customerOrderRefs;
  std::vector<std::string> customerStrategyRefs;
  std::optional<std::string> side;
  std::optional<TimeRange> settledDateRange;
  std::optional<std::string> groupBy;  // "EVENT_TYPE", "EVENT", "MARKET", "RUNNER", "SIDE", "BET"
  std::optional<bool> includeItemDescription;
  std::optional<std::string> locale;
  std::optional<int> fromRecord;
  std::optional<int> recordCount;  // at most 1000
};

// One settled bet (or group of bets, with groupBy). BET-level profit is gross; commission is
// given only at MARKET level and above.
struct ClearedOrderSummary {
  std::optional<std::string> eventTypeId;
  std::optional<std::string> eventId;
  std::optional<std::string> marketId;
  std::optional<std::int64_t> selectionId;
  std::optional<double> handicap;
  std::optional<std::string> betId;
  std::optional<UtcTime> placedDate;
  std::optional<std::string> orderType;
  std::optional<std::string> side;
  std::optional<std::string> betOutcome;  // "WON", "LOST", ...
  std::optional<double> priceRequested;
  std::optional<UtcTime> settledDate;
  std::optional<UtcTime> lastMatchedDate;
  std::optional<int> betCount;
  std::optional<double> commission;
  std::optional<double> priceMatched;
  std::optional<bool> priceReduced;
  std::optional<double> sizeSettled;
  std::optional<double> profit;
  std::optional<double> sizeCancelled;
  std::optional<std::string> customerOrderRef;
};

struct ClearedOrderSummaryReport {
  std::vector<ClearedOrderSummary> clearedOrders;
  bool moreAvailable = false;
};

nlohmann::json to_json(const PlaceOrdersRequest& request);
nlohmann::json to_json(const ListCurrentOrdersRequest& request);
nlohmann::json to_json(const ListClearedOrdersRequest& request);

PlaceExecutionReport parse_place_execution_report(const nlohmann::json& result);
CurrentOrderSummaryReport parse_current_order_summary_report(const nlohmann::json& result);
ClearedOrderSummaryReport parse_cleared_order_summary_report(const nlohmann::json& result);

}  // namespace orvanta::exchange
