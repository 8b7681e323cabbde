// The browser extension's two log channels.
//
//  - Task logs (`background_logs`): lines of (time, level, file name, text) relayed into the
//    application log, each under the extension's own time and file name (process_logs).
//  - Structured logs (`extension_logs`): records normalised, redacted and cut to size, written one
//    JSON object per line to <logs dir>/chrome_extension.jsonl, which rotates at 5 MiB keeping 5
//    older files chrome_extension.jsonl.1 (newest) to .5 (oldest) (ExtensionLogStore).
//
// process_logs and the free functions are stateless and thread-safe. ExtensionLogStore is
// thread-safe: writers are serialised by its own lock, and the file is opened on first use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "util/clock.h"

namespace orvanta::bridge {

// Relays task log lines into the application log. Each line is a list of four items (time,
// level, file name, text); level "log" is written as INFO, "warn" as WARNING, "error" as ERROR and
// anything else as DEBUG (below the log's threshold). The text is written as it stands. A line of
// another shape is skipped.
void process_logs(const nlohmann::json& lines);

// `data` with the value of every object key whose lower-case form is a secret's name ("token",
// "cookie", "passwd", "secret", "password", "authorization", "session_token") replaced by
// "[REDACTED]", at any depth; lists keep their first 100 items.
nlohmann::json redact_log_data(const nlohmann::json& data);

// One structured record as it is stored: timestamp, received_at, level, context, source, message,
// tab_id, window_id, frame_id, page, data, in that order; texts cut to their limits (counted in
// Unicode code points), non-integer ids null, `data` redacted and replaced by
// {"truncated": true, "preview": ...} when its text passes 20000 characters.
nlohmann::ordered_json normalise_extension_log_record(const nlohmann::json& record,
                                                      UtcTime received_at);

class ExtensionLogStore {
 public:
  static constexpr size_t kMaxBatchSize = 500;
  static constexpr uintmax_t kRotateBytes = 5242880;
  static constexpr int kBackupCount = 5;
  static constexpr const char* kFileName = "chrome_extension.jsonl";

  // `file` is created with its directory on first use; `clock` gives received_at.
  ExtensionLogStore(std::filesystem::path file, Clock& clock, uintmax_t rotate_bytes = kRotateBytes,
                    int backup_count = kBackupCount);
  ExtensionLogStore(const ExtensionLogStore&) = delete;
  ExtensionLogStore& operator=(const ExtensionLogStore&) = delete;

  // Writes the object records among the first 500 items of `logs`, one line each, flushes, and
  // returns how many were written. Throws std::invalid_argument("Extension logs must be a list")
  // when `logs` is not a list, and FileError when the file cannot be opened or written.
  size_t store(const nlohmann::json& logs);

 private:
  void open_locked();
  void rotate_locked();
  void write_line_locked(const std::string& line);

  const std::filesystem::path file_;
  Clock& clock_;
  const uintmax_t rotate_bytes_;
  const int backup_count_;

  std::mutex mutex_;
  std::ofstream out_;   // guarded by mutex_; open after the first store()
  uintmax_t size_ = 0;  // guarded by mutex_; bytes in the current file
};

}  // namespace orvanta::bridge
