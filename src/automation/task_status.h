// Task status: how an automation task's end status reads.
//
// The extension reports a task's status as true, 1, "ok" and the like; the scheduler counts it
// as a success or not, and names how the task ended in its log line. Pure functions; thread-safe.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace orvanta::automation {

// True for exactly true, for an integer or decimal (not a boolean) equal to 1, and for text that
// is "1", "ok" or "success" once trimmed and lower-cased.
bool status_succeeded(const nlohmann::json& status);

// True when the status equals 1 (true counts as 1): a login that ended so succeeded.
bool status_is_one(const nlohmann::json& status);

// How an ended task is named: the reason when there is one; else "success" for a succeeded
// status; else the status itself when it is non-empty text; else "error_status_<status>".
std::string end_reason(const nlohmann::json& status, const std::string& reason);

}  // namespace orvanta::automation
