// TaskOutbox: the durable local outbox of task outcomes, one SQLite file per upload origin.
//
// Events wait under the account that ran the task until the server acknowledges them (deleted)
// or rejects them for good (quarantined: kept, never sent again). Every operation opens its own
// connection (5-second busy wait, synchronous=FULL, secure_delete=ON) and runs in one
// transaction, so the scheduler's appends and the uploader's reads meet only through SQLite's
// locking. Thread-safe.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvanta::diagnostics {

class OutboxError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "task_history_" + the first 16 hex digits of SHA-256(origin without trailing "/") + ".sqlite3".
std::string outbox_file_name(std::string origin);

class TaskOutbox {
 public:
  // Opens (creating) the outbox; throws OutboxError("Unsupported task history schema") for a
  // schema version other than 0, 1 or 2.
  explicit TaskOutbox(std::filesystem::path file);

  const std::filesystem::path& file() const { return file_; }

  void append(const std::string& account, const nlohmann::ordered_json& event);
  std::vector<nlohmann::ordered_json> batch(const std::string& account, int limit = 50);
  void acknowledge(const std::string& account, const std::vector<std::string>& sent,
                   const std::set<std::string>& accepted);
  // `reason`: "invalid_event", "idempotency_conflict" or "event_too_old"; else
  // OutboxError("Invalid quarantine category").
  void quarantine(const std::string& account, const std::string& event_id,
                  const std::string& reason);

 private:
  std::filesystem::path file_;
};

}  // namespace orvanta::diagnostics
