// TaskOutcome: the short, durable record an automation task leaves when it ends, and the rules
// that reduce a task's end to it: the kind of task, the bookmaker's identifier, when it started
// and ended, and whether it succeeded, failed (with a coarse category) or timed out. Free-text
// reasons and anything captured during the task are never kept. Stateless and thread-safe.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "util/time.h"

namespace orvanta::diagnostics {

// A start time without a zone.
class TaskHistoryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// True for exactly true, for a number (not a boolean) equal to 1, and for text that is "1", "ok"
// or "success" once trimmed and lower-cased.
bool status_succeeded(const nlohmann::json& status);

// A known terminal code or ""; a map is replaced by its `error` member first.
std::string safe_terminal_code(const nlohmann::json& value);

// The first known terminal code among an end-of-task message's `error_name`, `error`, `reason`,
// `after_complete.body`, `after_complete.error` and `status`; or "".
std::string terminal_reason(const nlohmann::json& message);

// The bookmaker identifier of a value: "none" when empty, "unknown" when not text or not known.
std::string bookmaker_identifier(const nlohmann::json& value);

// The version as sent: itself when it matches the release pattern, else "0.0.0".
std::string client_version(const std::string& version);

// The outcome event (keys in the stored order). `start` is the task's start; when nullopt the
// task's `history_started_at` (ISO text with a zone) is used. Throws TaskHistoryError
// ("Task history start must be timezone aware") for a start without a zone.
nlohmann::ordered_json normalize(const nlohmann::json& task, const nlohmann::json& status,
                                 const nlohmann::json& reason, const std::string& version,
                                 double duration_seconds,
                                 std::optional<UtcTime> start = std::nullopt);

}  // namespace orvanta::diagnostics
