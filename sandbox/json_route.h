// JSON routes of the sandbox's vendor services: reading a request body, refusing a request and
// writing the answer, the same way on every path.
//
// A route's work runs inside answer(); it throws a Refusal for a request it will not serve, and the
// refusal is sent as {"error": reason} with its status. Free functions without state; thread-safe.
#pragma once

#include <httplib.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

namespace orvanta::sandbox {

// A request the service refuses: its HTTP status and the reason sent as {"error": reason}.
class Refusal : public std::runtime_error {
 public:
  Refusal(int status, const std::string& reason) : std::runtime_error(reason), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// A 400 refusal.
Refusal malformed(const std::string& reason);

void send_json(httplib::Response& res, int status, const nlohmann::ordered_json& body);

// Runs one route's work and writes its answer with `ok_status`, or its refusal.
void answer(httplib::Response& res, int ok_status,
            const std::function<nlohmann::ordered_json()>& work);

// The request body as a JSON object; malformed otherwise.
nlohmann::ordered_json body_object(const httplib::Request& req);

// The member `key`; malformed when missing.
const nlohmann::ordered_json& required(const nlohmann::ordered_json& body, const char* key);

// `client_id` as text (a non-empty text or a non-negative integer); nullopt when the request sends
// null (the program could not get one). Malformed when missing or of another kind.
std::optional<std::string> client_id_of(const nlohmann::ordered_json& body);

// The member `key` as a non-empty text; malformed otherwise.
std::string text_of(const nlohmann::ordered_json& body, const char* key);

}  // namespace orvanta::sandbox
