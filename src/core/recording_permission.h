// RecordingPermission: what decides whether task recordings may be made and uploaded, as the
// account data last reported it: the user's diagnostics consent, the account's flight-recording
// policy, the recording generation counter and the flight-recording upload event.
//
// The generation counter rises by one whenever anything that decides capture changes, so a
// permission issued under an older generation is known to be stale. The account check writes the
// consent state and the policy through the three apply operations below; the diagnostics workers
// read them. Thread-safe: every member takes the recording permission lock, which is re-entrant
// (with_lock() lets a caller group several steps under it). Nothing waits on a queue, a socket or
// another lock while holding it.
#pragma once

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace orvanta::core {

// The user's diagnostics consent as the account data reports it.
struct ConsentState {
  bool granted = false;
  nlohmann::json generation;      // text or integer when granted, else null
  nlohmann::json notice_version;  // text when granted, else null
  friend bool operator==(const ConsentState&, const ConsentState&) = default;
};

// The consent state an account-data answer grants: granted only when `diagnostic_consent` is
// true, the generation (`consent_generation` when that key is present, else
// `diagnostic_consent_generation`) is text or an integer (never a boolean) and not blank once
// trimmed, and `diagnostic_consent_version` is non-blank text. Anything else (including a value
// that is not an object) gives {false, null, null}.
ConsentState consent_from_account_data(const nlohmann::json& response);

class RecordingPermission {
 public:
  // Replaces the consent state by the one `response` grants; a change raises the generation.
  void set_diagnostic_consent(const nlohmann::json& response);
  // Replaces the consent state by one the consent service has just acknowledged; a change raises
  // the generation.
  void set_consent_state(ConsentState state);
  // Replaces the policy by a copy of `policy` (a value that is not an object counts as {}) whose
  // `enabled` is true only when `extra_diagnostic_data` is on and the policy's is exactly true,
  // and whose `all_tasks` is true only when the policy's is exactly true. A change of either
  // raises the generation; a policy with `enabled` and `upload` both true sets the upload event.
  void set_flight_recordings(const nlohmann::json& policy, bool extra_diagnostic_data);
  // Recordings off: raises the generation when the policy was enabled, clears the upload event,
  // and sets the policy to {enabled: false, all_tasks: false} and the consent to not granted.
  void disable_flight_recordings();

  ConsentState diagnostic_consent() const;
  nlohmann::json flight_recordings() const;
  std::uint64_t generation() const;
  // Raises the generation (for other changes that decide capture) and returns the new value.
  std::uint64_t raise_generation();
  // Admission closing: raises the generation by one, turns the policy's `enabled` off and clears
  // the upload event.
  void close_admission();
  bool upload_event_set() const;
  void raise_upload_event();
  void clear_upload_event();

  // Runs fn() under the recording permission lock.
  template <typename Fn>
  decltype(auto) with_lock(Fn&& fn) const {
    std::lock_guard lock(mutex_);
    return std::forward<Fn>(fn)();
  }

 private:
  mutable std::recursive_mutex mutex_;
  ConsentState consent_;                                                // guarded by mutex_
  nlohmann::json policy_ = {{"enabled", false}, {"all_tasks", false}};  // guarded by mutex_
  std::uint64_t generation_ = 0;                                        // guarded by mutex_
  bool upload_event_ = false;                                           // guarded by mutex_
};

}  // namespace orvanta::core
