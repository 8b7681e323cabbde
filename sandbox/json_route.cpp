/*
 * Lets a route's work either return its JSON or throw: body_object() and the field readers throw a
 * Refusal on bad input, and answer() turns both outcomes into a response. Ordered JSON keeps the
 * members in the order they were added.
 */
#include "json_route.h"

#include <cstdint>

#include "util/json_limited.h"

namespace orvanta::sandbox {

using nlohmann::ordered_json;

Refusal malformed(const std::string& reason) { return Refusal(400, reason); }

void send_json(httplib::Response& res, int status, const ordered_json& body) {
  res.status = status;
  // Invalid UTF-8 is replaced with U+FFFD; by default dump() would throw on it.
  res.set_content(body.dump(-1, ' ', false, ordered_json::error_handler_t::replace),
                  "application/json");
}

void answer(httplib::Response& res, int ok_status, const std::function<ordered_json()>& work) {
  try {
    // work() finishes before send_json() touches the response. Exceptions other than Refusal pass
    // through to the caller.
    send_json(res, ok_status, work());
  } catch (const Refusal& refusal) {
    send_json(res, refusal.status(), ordered_json{{"error", refusal.what()}});
  }
}

ordered_json body_object(const httplib::Request& req) {
  ordered_json body = parse_json_limited_or_discarded<ordered_json>(req.body);
  if (body.is_discarded()) throw malformed("the request body is not JSON");
  if (!body.is_object()) throw malformed("the request body must be a JSON object");
  return body;
}

// The result refers into `body`, which must outlive it.
const ordered_json& required(const ordered_json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end()) throw malformed(std::string(key) + " is missing");
  return *it;
}

std::optional<std::string> client_id_of(const ordered_json& body) {
  const ordered_json& id = required(body, "client_id");
  if (id.is_null()) return std::nullopt;
  if (id.is_string() && !id.get_ref<const std::string&>().empty()) return id.get<std::string>();
  // A parsed 42 becomes "42"; -1 and 2.0 are not unsigned integers and fall through to the
  // refusal.
  if (id.is_number_unsigned()) return std::to_string(id.get<uint64_t>());
  throw malformed("client_id must be a non-empty text or a non-negative integer");
}

std::string text_of(const ordered_json& body, const char* key) {
  const ordered_json& value = required(body, key);
  if (!value.is_string() || value.get_ref<const std::string&>().empty()) {
    throw malformed(std::string(key) + " must be a non-empty text");
  }
  return value.get<std::string>();
}

}  // namespace orvanta::sandbox
