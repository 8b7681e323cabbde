// SimMarket: one exchange market of the sandbox's day, as it stands at one moment.
//
// The scenario (ExchangeScenario) computes these from its seed and the time; the JSON-RPC service
// answers catalogue and book requests from them and the stream server sends their changes. Field
// meanings follow the exchange's market definition and market book: `status` is "OPEN",
// "SUSPENDED" or "CLOSED"; runner `status` "ACTIVE", "WINNER", "LOSER", "PLACED" or "REMOVED";
// ladders are best first (back: highest price first, lay: lowest first). Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "exchange/price_size.h"
#include "util/time.h"

namespace orvanta::sandbox {

struct SimRunner {
  int64_t selection_id = 0;
  std::string name;
  int sort_priority = 0;
  std::string status = "ACTIVE";
  std::optional<double> adjustment_factor;
  std::optional<UtcTime> removal_date;
  std::optional<double> bsp;              // the starting price, once reconciled
  std::vector<exchange::PriceSize> back;  // available to back, highest price first
  std::vector<exchange::PriceSize> lay;   // available to lay, lowest price first
  std::optional<double> last_price_traded;
  double total_matched = 0;
  std::optional<double> sp_near;  // projected starting price before the off
  std::optional<double> sp_far;
};

struct SimMarket {
  std::string market_id;    // "1.<digits>"
  std::string market_name;  // "R3 2m Hcap", "3 TBP", "To Be Placed"
  std::string market_type;  // "WIN", "PLACE"
  std::string event_id;
  std::string event_name;
  std::string event_type_id;  // "7" horse racing, "4339" greyhound racing
  std::string venue;
  std::string country_code;  // "GB", "IE"
  std::string timezone = "Europe/London";
  UtcTime start{};  // marketStartTime
  std::string status = "OPEN";
  bool in_play = false;
  int bet_delay = 0;
  bool bsp_market = true;
  bool turn_in_play_enabled = true;
  bool bsp_reconciled = false;
  bool complete = true;
  int number_of_winners = 1;
  int number_of_active_runners = 0;
  int64_t version = 1;
  double total_matched = 0;
  double market_base_rate = 5.0;  // commission percentage
  std::optional<UtcTime> settled_time;
  std::vector<SimRunner> runners;
};

}  // namespace orvanta::sandbox
