// RaceSignals: one signal per race that wakes its analysis thread when the race's data change
// (bookmaker prices stored, a market snapshot routed to it). Signals are made on first use and
// kept for the process's life, so a race's later analysis thread gets the same one. Thread-safe.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "util/clock.h"

namespace orvanta::core {

class RaceSignals {
 public:
  std::shared_ptr<ClockSignal> signal(const std::string& race_name) {
    std::lock_guard lock(mutex_);
    auto& found = signals_[race_name];
    if (!found) found = std::make_shared<ClockSignal>();
    return found;
  }
  void raise(const std::string& race_name) { signal(race_name)->raise(); }

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<ClockSignal>> signals_;  // guarded by mutex_
};

}  // namespace orvanta::core
