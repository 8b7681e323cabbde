// BackgroundActivity: what the automation did lately per bookmaker, for the GUI's background view.
//
// Each bookmaker (or "all" without background operation) has a list of activity entries
// {"datetime", "method", "data"}, newest first, cut to the 100 newest.
//
// Thread-safe: one lock (the background activity lock) guards every list; each call is one
// indivisible operation.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace orvanta::automation {

class BackgroundActivity {
 public:
  static constexpr size_t kLimit = 100;  // BACKGROUND_ACTIVITY_LIMIT

  // Puts `entry` at the front of each bookmaker's list and cuts the lists to kLimit.
  void add(const std::vector<std::string>& bookmakers, const nlohmann::json& entry);
  // A copy of every list: {bookmaker: [entry, ...]}.
  nlohmann::json snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<nlohmann::json>> lists_;  // guarded by mutex_
};

}  // namespace orvanta::automation
