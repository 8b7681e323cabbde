// FlightRecordings: task screen recordings sent by the extension, and the permission to make
// them.
//
// Recording is allowed only while the user's consent is acknowledged, the account's policy
// enables it, admission is open and the extension echoes a permission issued in this program run
// at the current generation. This class issues that permission (the snapshot in every `check`
// answer), admits and stores recordings (the `flight_recording` message), keeps them at most 24
// hours, and purges them when consent is withdrawn. Each recording is a directory named by its
// lower-case UUID under <logs>/flight_recordings holding recording.json.gz and metadata.json;
// other names, and anything that is not a plain file or directory (symbolic links included), are
// never followed, read or deleted.
//
// Thread-safe. Three re-entrant locks, always taken in this order: the consent lock (held by the
// consent toggle), the storage lock (held while recordings are written, read for upload or
// deleted), and the permission lock (the RecordingPermission's own, guarding the generation,
// `revoked`, the policy, the consent state and the active transfers). No network call is made
// under the storage or permission lock.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/recording_permission.h"
#include "diagnostics/recording_shape.h"
#include "diagnostics/transfer.h"
#include "util/clock.h"

namespace orvanta::diagnostics {

inline constexpr size_t kMaxCompressedRecording = 26214400;
inline constexpr const char* kPurgeMarker = ".purge_pending";

// {"formValueRedaction": "all", "revision": 1}
const nlohmann::json& capture_policy();

// True for a canonical lower-case UUID text.
bool recording_id_valid(const std::string& name);

struct RecordingsDeps {
  std::filesystem::path dir;  // <logs>/flight_recordings
  core::RecordingPermission& permission;
  // The in-memory setting `extra_diagnostic_data`, and turning it off in memory.
  std::function<bool()> extra_diagnostic_data;
  std::function<void()> turn_off_extra_diagnostic_data;
  // capture_allowed of the consent store for the signed-in account.
  std::function<bool()> capture_allowed;
  Clock& clock;
};

class FlightRecordings {
 public:
  explicit FlightRecordings(RecordingsDeps deps);
  ~FlightRecordings();
  FlightRecordings(const FlightRecordings&) = delete;
  FlightRecordings& operator=(const FlightRecordings&) = delete;

  const std::string& client_epoch() const { return client_epoch_; }
  const std::filesystem::path& dir() const { return deps_.dir; }
  std::recursive_mutex& consent_lock() { return consent_lock_; }
  std::recursive_mutex& storage_lock() { return storage_lock_; }
  core::RecordingPermission& permission() { return deps_.permission; }
  bool revoked() const;
  // Whether the purge marker exists (an unreadable state counts as existing).
  bool marker_exists();

  bool recording_allowed();
  bool matches_capture(const nlohmann::json& permission);
  nlohmann::json snapshot(bool authenticated);
  nlohmann::json legacy_policy(const nlohmann::json& snapshot);

  // The `flight_recording` message; `recording` is the uploaded file part (nullptr when none).
  nlohmann::json flight_recording(const nlohmann::json& message, const std::string* recording);

  void close_admission();
  void withdraw();
  bool allow_new_consent();
  bool cleanup(bool purge_all = false);
  bool discard_recording(const std::string& id);
  bool uploadable(const nlohmann::ordered_json& metadata, const std::filesystem::path& dir);
  std::optional<nlohmann::ordered_json> read_metadata(const std::filesystem::path& dir);
  std::vector<std::filesystem::path> recording_directories();

  // Registers a transfer in the active set (under the permission lock) and removes it.
  std::shared_ptr<Transfer> register_transfer();
  void unregister_transfer(const std::shared_ptr<Transfer>& transfer);
  void cancel_all();

  // Runs cleanup once, then starts the retention worker "RecordingRetention" (every 60 s).
  void start_cleanup();
  void stop_cleanup();

  // Test seams: runs after a recording's files are written, before the last permission check;
  // deletes one recording file (a file another process holds open may refuse).
  std::function<void()> after_store;
  std::function<void(const std::filesystem::path&)> remove_file = [](const auto& p) {
    std::filesystem::remove(p);
  };

 private:
  bool expired(const std::filesystem::path& dir);
  bool purge_directory(const std::filesystem::path& dir, const char* failure_log);
  void remove_recording(const std::filesystem::path& dir);

  RecordingsDeps deps_;
  const std::string client_epoch_;
  mutable std::recursive_mutex consent_lock_;
  mutable std::recursive_mutex storage_lock_;
  bool revoked_ = false;    // guarded by the permission lock
  ActiveTransfers active_;  // guarded by the permission lock

  std::mutex retention_mutex_;
  std::condition_variable retention_cv_;
  bool retention_stop_ = false;  // guarded by retention_mutex_
  std::thread retention_;
};

}  // namespace orvanta::diagnostics
