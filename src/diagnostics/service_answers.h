// The diagnostics service's answers, read into what the consent and the uploader act on; the
// readers change nothing. A body that is not JSON (or is nested too deep) throws std::exception
// from the readers whose callers report it as an error, and reads as no acknowledgement from the
// withdrawal's and the upload's.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace orvanta::diagnostics {

// GET logs offset/: how much of today's log the service holds (0 unless an integer) and the wait
// it asks for until the next sync (a number; booleans are not). Throws for a body that is not
// JSON.
struct LogOffsetAnswer {
  long long offset = 0;
  std::optional<double> next_sync_seconds;
};
LogOffsetAnswer read_log_offset_answer(std::string_view body);

// GET consent: the consent generation the grant must name (null or non-blank text), when the
// answer is a success for `version` with a boolean "enabled"; nullopt otherwise. Throws for a
// body that is not JSON.
std::optional<nlohmann::json> read_consent_state(std::string_view body, const std::string& version);

// POST consent (enabled): the generation the service gave, when it acknowledges the grant of
// `version` (enabled true, non-blank generation); nullopt otherwise. Throws for a body that is
// not JSON.
std::optional<std::string> read_consent_grant(std::string_view body, const std::string& version);

// POST consent (withdrawal): the service's version, when it acknowledges that capture is off;
// nullopt otherwise.
std::optional<std::string> read_withdrawal_ack(std::string_view body);

// A flight recording upload's body, when it is JSON within the depth limit (discarded otherwise),
// and whether it acknowledges recording `id` with `status` ("SUCCESS", "ALREADY_EXISTS").
nlohmann::json read_upload_answer(std::string_view body);
bool upload_acknowledged(const nlohmann::json& answer, const char* status, const std::string& id);

}  // namespace orvanta::diagnostics
