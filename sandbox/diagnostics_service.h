// DiagnosticsService: the sandbox's stand-in for the vendor's diagnostics paths.
//
//   GET  /diagnostics/consent/?client_id=N   {"status": "SUCCESS", "version": "1.0.0",
//                                             "enabled": b, "consent_generation": g or null}
//   POST /diagnostics/consent/               {"client_id", "enabled": true, "version",
//                                             "consent_generation": previous} issues a new
//                                             generation when `previous` is still current (409
//                                             otherwise); {"enabled": false} withdraws.
//   GET  /diagnostics/logs/offset/           {"offset": bytes held for client and date,
//                                             "next_sync_seconds": 60}
//   POST /diagnostics/logs/upload/           {"client_id", "date", "offset", "data" (hex)}
//   POST /diagnostics/flight-recordings/     multipart; {"status": "SUCCESS", "recording_id"},
//                                             409 ALREADY_EXISTS for a recording it holds
//   POST /diagnostics/pages/                 multipart; {"status": "SUCCESS"}
//   POST /diagnostics/task-outcomes/v1/      {"schema_version": 1, "accepted": [task ids]}
//
// The accounts' flight-recording policy (what the account data reports as `flight_recordings`)
// is kept here too: recording off unless the options or
//   POST /sandbox/diagnostics/flight-recordings   {policy object}
// say otherwise. What arrived can be read back with
//   GET  /sandbox/diagnostics/received       {"recordings": [ids], "task_outcomes": [events],
//                                             "log_uploads": [{"client_id", "date", "offset",
//                                             "bytes"}], "withdrawals": n}
//
// Switches for tests, per path, set at start or at run time through
//   POST /sandbox/diagnostics/switch         {"path", "status", "retry_after", "delay_ms",
//                                             "stall", "count"}
// answer the next `count` requests (every one when absent) on that path with `status` (429, 503,
// 403, 409, 410, ...) and an optional Retry-After, after `delay_ms`, or never answer (`stall`)
// until the service stops. {"path"} alone clears the switch. What arrived is kept for tests.
//
// Thread-safe: requests arrive on the server's threads; one mutex guards the state.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "loopback_http_server.h"

namespace orvanta::sandbox {

struct DiagnosticsSwitch {
  int status = 0;  // 0: answer normally
  std::optional<int> retry_after;
  int delay_ms = 0;
  bool stall = false;
  int count = -1;  // answers left; -1: all
};

struct DiagnosticsServiceOptions {
  // The accounts' flight-recording policy.
  nlohmann::json flight_recordings = {{"enabled", false}, {"all_tasks", false}, {"upload", false}};
  // `next_sync_seconds` of the log offset answer.
  int log_sync_seconds = 60;
};

// The policies the sandbox can be started with: "off" (no recording), "failed" (failed tasks are
// recorded and uploaded) and "all" (every task is); nullopt for another name.
std::optional<nlohmann::json> flight_recording_policy(const std::string& name);

struct ConsentRecord {
  bool enabled = false;
  std::optional<std::string> generation;
};

class DiagnosticsService {
 public:
  explicit DiagnosticsService(DiagnosticsServiceOptions options = {});
  ~DiagnosticsService();

  void add_routes(LoopbackHttpServer& server);
  void set_switch(const std::string& path, std::optional<DiagnosticsSwitch> change);
  // Ends stalled answers (before the server stops).
  void release();

  ConsentRecord consent(const std::string& client_id);
  std::vector<std::string> recording_ids();
  std::vector<nlohmann::json> task_outcomes();
  std::string log_bytes(const std::string& client_id, const std::string& date);
  int withdrawals();
  nlohmann::json flight_recordings();
  void set_flight_recordings(nlohmann::json policy);
  // Everything that arrived, as GET /sandbox/diagnostics/received answers it.
  nlohmann::json received();

 private:
  // Applies the path's switch: true when it answered.
  bool switched(const std::string& path, httplib::Response& res);

  struct LogUpload {
    std::string client_id;
    std::string date;
    size_t offset = 0;
    size_t bytes = 0;
  };

  const int log_sync_seconds_;
  std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;                              // guarded by mutex_
  std::map<std::string, DiagnosticsSwitch> switches_;  // guarded by mutex_
  std::map<std::string, ConsentRecord> consents_;      // guarded by mutex_
  int generation_counter_ = 0;                         // guarded by mutex_
  int withdrawals_ = 0;                                // guarded by mutex_
  std::map<std::string, std::string> logs_;            // guarded by mutex_; client|date
  std::vector<std::string> recordings_;                // guarded by mutex_
  std::vector<nlohmann::json> outcomes_;               // guarded by mutex_
  std::set<std::string> outcome_keys_;                 // guarded by mutex_; client|task id
  std::vector<LogUpload> log_uploads_;                 // guarded by mutex_
  nlohmann::json flight_recordings_;                   // guarded by mutex_
};

}  // namespace orvanta::sandbox
