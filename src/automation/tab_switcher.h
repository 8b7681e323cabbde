// TabSwitcher: asks every 8 to 12 seconds per automation profile for a switch_tab task, which
// makes the extension cycle through the bookmaker tabs of an idle profile's Chrome window.
//
// A busy profile is asked again 1 second later. The scheduler resumes and pauses it together with
// its own acceptance of tasks; pausing forgets every countdown, so resuming starts them afresh.
//
// Thread-safe: run() is its own thread; resume() and pause() may be called from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>

#include "core/shared_state.h"
#include "core/worker_thread.h"

namespace orvanta::automation {

class TabSwitcher {
 public:
  static constexpr int kMinSeconds = 8;
  static constexpr int kMaxSeconds = 12;
  static constexpr auto kBusyRetry = std::chrono::seconds(1);
  static constexpr auto kTick = std::chrono::milliseconds(100);

  // `draw_seconds` gives the next interval in whole seconds; empty: uniform from 8 to 12.
  explicit TabSwitcher(core::SharedState& state, std::function<int()> draw_seconds = {});

  // Loops every 0.1 s until `stop` is true.
  void run(const core::StopPredicate& stop);
  // One step of the loop, without its pause.
  void tick();

  void resume();
  void pause();
  bool active() const { return active_.load(); }

 private:
  std::chrono::seconds draw();

  core::SharedState& state_;
  std::function<int()> draw_seconds_;
  std::atomic<bool> active_{false};
  std::mutex mutex_;
  std::map<std::string, MonotonicTime> next_switch_at_;  // guarded by mutex_
  std::mt19937 random_;                                  // guarded by mutex_
};

}  // namespace orvanta::automation
