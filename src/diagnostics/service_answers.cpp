#include "diagnostics/service_answers.h"

#include <algorithm>
#include <cctype>

#include "util/json_limited.h"

namespace orvanta::diagnostics {
namespace {

using Json = nlohmann::json;

bool blank(const std::string& text) {
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return std::isspace(c) != 0; });
}

bool success_object(const Json& body) {
  return body.is_object() && body.value("status", Json()) == "SUCCESS";
}

}  // namespace

LogOffsetAnswer read_log_offset_answer(std::string_view body) {
  LogOffsetAnswer answer;
  Json json = parse_json_limited(body);
  if (!json.is_object()) return answer;
  if (json.value("offset", Json(0)).is_number_integer()) answer.offset = json.value("offset", 0LL);
  Json next = json.value("next_sync_seconds", Json());
  if (next.is_number() && !next.is_boolean()) answer.next_sync_seconds = next.get<double>();
  return answer;
}

std::optional<Json> read_consent_state(std::string_view body, const std::string& version) {
  Json json = parse_json_limited(body);
  if (!success_object(json) || json.value("version", Json()) != version ||
      !json.value("enabled", Json()).is_boolean() || !json.contains("consent_generation")) {
    return std::nullopt;
  }
  Json previous = json["consent_generation"];
  if (previous.is_null() || (previous.is_string() && !blank(previous.get<std::string>()))) {
    return previous;
  }
  return std::nullopt;
}

std::optional<std::string> read_consent_grant(std::string_view body, const std::string& version) {
  Json json = parse_json_limited(body);
  if (!success_object(json) || json.value("enabled", Json()) != true ||
      json.value("version", Json()) != version ||
      !json.value("consent_generation", Json()).is_string() ||
      blank(json["consent_generation"].get<std::string>())) {
    return std::nullopt;
  }
  return json["consent_generation"].get<std::string>();
}

std::optional<std::string> read_withdrawal_ack(std::string_view body) {
  Json json = parse_json_limited_or_discarded(body);
  if (success_object(json) && json.value("enabled", Json()) == false &&
      json.value("version", Json()).is_string() && !json["version"].get<std::string>().empty()) {
    return json["version"].get<std::string>();
  }
  return std::nullopt;
}

Json read_upload_answer(std::string_view body) { return parse_json_limited_or_discarded(body); }

bool upload_acknowledged(const Json& answer, const char* status, const std::string& id) {
  return answer.is_object() && answer.value("status", Json()) == status &&
         answer.value("recording_id", Json()) == id;
}

}  // namespace orvanta::diagnostics
