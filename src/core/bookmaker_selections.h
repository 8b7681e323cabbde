// The bookmaker selections and lay settings derived from the settings file and the account data.
//
// Each map is guarded on its own (Guarded<T>): every call on it is one indivisible operation.
// Settings loading fills them; the GUI, the race engine, the lay worker and the tracker read and
// update them.
#pragma once

#include <map>
#include <string>

#include "util/guarded.h"
#include "util/time.h"

namespace orvanta::core {

// A bookmaker the user bets with automatically.
struct SelectedBookmaker {
  double input_balance = 0;      // the balance the user entered
  std::string balance_set;       // ISO local timestamp text of that entry
  double predicted_balance = 0;  // input_balance plus the profit since balance_set
  double risk_tolerance = 1;
  friend bool operator==(const SelectedBookmaker&, const SelectedBookmaker&) = default;
};

// A bookmaker used for training bets.
struct TrainingBookmaker {
  double stake = 0;
  int bets_placed = 0;
  LocalTime last_placed{};
  friend bool operator==(const TrainingBookmaker&, const TrainingBookmaker&) = default;
};

struct LaySettings {
  std::string lay_percentage = "0.5";  // a decimal held as text
  std::string lay_strategy = "none";   // "none", "test" or "percentage"
  friend bool operator==(const LaySettings&, const LaySettings&) = default;
};

struct BookmakerSelections {
  // bookmaker name -> the same name: the bookmakers the account data allows.
  Guarded<std::map<std::string, std::string>> available_bookmakers;
  Guarded<std::map<std::string, SelectedBookmaker>> selected_bookmakers;
  Guarded<std::map<std::string, TrainingBookmaker>> training_bookmakers;
  Guarded<LaySettings> lay_settings;
};

}  // namespace orvanta::core
