// InputBlocking: keeps the user's keyboard and mouse away from the pages that automation tasks
// act on.
//
// A bet task holds a keyboard lease from the moment its odds are chosen until shortly after its
// bet is submitted; sensitive clicks block keyboard and mouse fully for their duration (nested
// levels), and the watchdog (blocking_timeout) ends full blocking that has lasted more than 3 s.
// The keyboard is wanted blocked while a lease or a full block exists, the mouse while a full
// block exists; blocking is a whole-device grab on the desktop. Every change of the wanted
// (keyboard, mouse) pair is put on the overlay queue as {"keyboard": bool, "mouse": bool}.
//
// Built with INPUT_BLOCKING_ENABLED off: block_keyboard_for_task, disable_input and enable_input
// then do nothing, so nothing is ever blocked; the release calls and the watchdog still run and
// find nothing to do.
//
// Thread-safe: all state is under one lock, never held while waiting for anything but the
// desktop's grab calls. Release timers run on short-lived threads of their own and check under the
// lock that they are still the task's current timer; the destructor waits for them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/shared_state.h"
#include "core/worker_thread.h"
#include "platform/desktop.h"
#include "util/clock.h"

namespace orvanta::windows {

inline constexpr bool INPUT_BLOCKING_ENABLED = false;

class InputBlocking {
 public:
  // How long full blocking may last before the watchdog ends it.
  static constexpr std::chrono::seconds kFullBlockLimit{3};

  InputBlocking(platform::Desktop& desktop, core::Queue& overlay_queue, Clock& clock,
                bool enabled = INPUT_BLOCKING_ENABLED);
  ~InputBlocking();
  InputBlocking(const InputBlocking&) = delete;
  InputBlocking& operator=(const InputBlocking&) = delete;

  // Starts or renews the task's lease. Throws "A task_id is required to block the keyboard" for
  // an empty id.
  void block_keyboard_for_task(const std::string& task_id);
  void release_keyboard_for_task(const std::string& task_id);
  // Ends the lease after `delay` unless it is renewed or released before.
  void schedule_keyboard_release(const std::string& task_id,
                                 Microseconds delay = std::chrono::seconds(1));
  void release_all_task_keyboard_blocks();
  void disable_input();
  void enable_input(bool force = false);
  // The watchdog: once a second ends full blocking older than 3 s; returns when `stop` holds.
  void blocking_timeout(const core::StopPredicate& stop);

  bool keyboard_blocked();
  bool mouse_blocked();
  bool holds_lease(const std::string& task_id);

 private:
  void sync_keyboard_locked();
  void notify_overlay_locked();
  void release_fired(const std::string& task_id, std::uint64_t timer, Microseconds delay);

  platform::Desktop& desktop_;
  core::Queue& overlay_queue_;
  Clock& clock_;
  const bool enabled_;

  std::mutex mutex_;
  int input_block_count_ = 0;                                // guarded by mutex_
  bool keyboard_blocked_ = false;                            // guarded by mutex_
  bool mouse_blocked_ = false;                               // guarded by mutex_
  std::optional<LocalTime> blocking_started_at_;             // guarded by mutex_
  std::set<std::string> keyboard_task_leases_;               // guarded by mutex_
  std::map<std::string, std::uint64_t> release_timers_;      // guarded by mutex_
  std::uint64_t next_timer_ = 1;                             // guarded by mutex_
  std::optional<std::pair<bool, bool>> last_overlay_state_;  // guarded by mutex_
  struct TimerThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<TimerThread> timer_threads_;  // guarded by mutex_
};

}  // namespace orvanta::windows
