// Automation profiles: the Chrome profiles the automation drives, each with the task it runs.
//
// With background operation off there is one profile, "all", serving every bookmaker; with it on
// there is one per selected bookmaker, named after it. Chrome window placement creates, removes
// and equips the profiles (display, window); the automation scheduler starts and ends their tasks.
// A profile with a current task is busy and takes no other.
//
// Every other part works on copies (get, snapshot) or changes a profile through update.
//
// Thread-safe: the table has one mutex, the scheduler's lock. Every call is one indivisible
// operation; with() runs a short callable under it (the scheduler keeps its task lists under the
// same lock, so lists and current tasks change together). Never wait on anything inside with().
#pragma once

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/clock.h"
#include "util/time.h"

namespace orvanta::core {

// What identifies a task to the extension; it echoes the record in every report.
struct TaskSource {
  std::string race_name;
  std::string bookmaker;
  std::string method;
  std::optional<bool> refresh;  // link_race only

  friend bool operator==(const TaskSource&, const TaskSource&) = default;
  // {"race_name", "bookmaker", "method"[, "refresh"]}
  nlohmann::json to_json() const;
  // Reads the four keys; a missing text is empty, a missing or non-boolean refresh is absent.
  static TaskSource from_json(const nlohmann::json& value);
};

// A running automation task.
struct AutomationTask {
  std::string task_id;          // 32 lower-case hexadecimal digits
  std::string history_account;  // the account's client id when the task started; may be empty
  UtcTime history_started_at{};
  TaskSource source;
  LocalTime started_at{};
  MonotonicTime started_monotonic{};
  std::string state = "awaiting_response";  // then "running"
  bool response_received = false;
  std::optional<LocalTime> last_response;  // the last keep-alive
  std::string bet_runner;                  // start_bet only
  std::string bet_identifier;              // start_bet only
};

// The last click delivered for a task, in screen pixels.
struct LastClick {
  std::string task_id;
  double x = 0;
  double y = 0;
};

struct AutomationProfile {
  std::optional<std::string> display_id;  // the display its Chrome window lives on
  uint64_t chrome_hwnd = 0;               // its own top-level Chrome window; 0: none
  std::optional<AutomationTask> current_task;
  std::optional<LastClick> last_click;  // of the current task; drawn on its background frames

  // The running task's id, "" when idle.
  std::string current_task_id() const;
};

// The profiles in table order (the order they were created in).
class ProfileTable {
 public:
  AutomationProfile* find(const std::string& name);
  const AutomationProfile* find(const std::string& name) const;
  // The profile running the task with this id, with its name; nullptr when none.
  std::pair<const std::string*, AutomationProfile*> find_task(const std::string& task_id);
  // Adds an idle profile when it is missing; returns it.
  AutomationProfile& ensure(const std::string& name);
  // Removes the profile; returns what it held, nullopt when it did not exist.
  std::optional<AutomationProfile> remove(const std::string& name);

  std::vector<std::pair<std::string, AutomationProfile>>& entries() { return entries_; }
  const std::vector<std::pair<std::string, AutomationProfile>>& entries() const { return entries_; }
  bool any_busy() const;

 private:
  std::vector<std::pair<std::string, AutomationProfile>> entries_;
};

class AutomationProfiles {
 public:
  // Runs fn(ProfileTable&) under the scheduler lock and returns its result.
  template <typename Fn>
  decltype(auto) with(Fn&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<Fn>(fn)(table_);
  }

  std::vector<std::string> names();
  bool exists(const std::string& name);
  // A copy of the profile, nullopt when it does not exist.
  std::optional<AutomationProfile> get(const std::string& name);
  // Copies of every profile in table order.
  std::vector<std::pair<std::string, AutomationProfile>> snapshot();
  // Adds the profile idle when it is missing; false when it existed.
  bool create(const std::string& name);
  // Runs change(profile) under the lock; false when there is no such profile.
  template <typename Fn>
  bool update(const std::string& name, Fn&& change) {
    return with([&](ProfileTable& table) {
      AutomationProfile* profile = table.find(name);
      if (profile) change(*profile);
      return profile != nullptr;
    });
  }
  // Runs change(name, profile) on every profile under the lock.
  template <typename Fn>
  void update_all(Fn&& change) {
    with([&](ProfileTable& table) {
      for (auto& [name, profile] : table.entries()) change(std::as_const(name), profile);
    });
  }
  // A copy of the profile's running task, nullopt when it is idle or missing.
  std::optional<AutomationTask> current_task(const std::string& name);
  // Brings the table in line with `required` (in that order for new profiles): removes the
  // others and adds the missing ones idle. Returns the task ids the removed profiles were
  // running, so that their keyboard leases can be released.
  std::vector<std::string> reconcile(const std::vector<std::string>& required);

 private:
  std::mutex mutex_;
  ProfileTable table_;  // guarded by mutex_
};

// The profile that serves a task for `bookmaker` (the request's bookmaker, or else its
// bookmaker_name): "all" without background operation, else the bookmaker; "" when none does.
std::string serving_profile(bool background_operation, const std::string& bookmaker);

}  // namespace orvanta::core
