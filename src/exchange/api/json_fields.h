// Reading and writing the exchange's JSON objects field by field, for the typed request and
// result structs of the exchange API client.
//
// Readers take a value and its path in the answer ("runners[2].selectionId") and throw
// ExchangeError (kind bad_response) naming the path when a value has the wrong type or a required
// field is missing; the message never quotes the value. A field that is absent or null counts as
// missing, so optional fields are tolerated either way; fields not asked for are ignored. Numbers
// of prices and sizes also accept the texts "NaN", "Infinity" and "-Infinity" (what
// parse_exchange_json makes of the bare words some answers carry). Dates are ISO 8601 texts read
// as UTC instants. Writers leave out unset optional fields and empty lists. Stateless and
// thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/time.h"

namespace orvanta::exchange::fields {

// Parses an answer body. Bare NaN, Infinity and -Infinity outside strings (not JSON, but sent for
// some prices) are read as the texts "NaN", "Infinity", "-Infinity". nullopt when it is not JSON.
std::optional<nlohmann::json> parse_exchange_json(std::string_view body);

[[noreturn]] void fail(const std::string& path, const char* expected);

void read(const nlohmann::json& value, const std::string& path, std::string& out);
void read(const nlohmann::json& value, const std::string& path, double& out);
void read(const nlohmann::json& value, const std::string& path, std::int64_t& out);
void read(const nlohmann::json& value, const std::string& path, int& out);
void read(const nlohmann::json& value, const std::string& path, bool& out);
void read(const nlohmann::json& value, const std::string& path, UtcTime& out);
// A string map whose values may be null.
void read(const nlohmann::json& value, const std::string& path,
          std::map<std::string, std::optional<std::string>>& out);

template <typename T>
void read(const nlohmann::json& value, const std::string& path, std::vector<T>& out);

// The object's member, or nullptr when it is absent or null. Throws when `object` is no object.
const nlohmann::json* member(const nlohmann::json& object, const std::string& path,
                             const char* key);

inline std::string child(const std::string& path, const char* key) {
  return path.empty() ? std::string(key) : path + "." + key;
}

// A required field: missing is an error.
template <typename T>
void required(const nlohmann::json& object, const std::string& path, const char* key, T& out) {
  const nlohmann::json* value = member(object, path, key);
  if (value == nullptr) fail(child(path, key), "a value (the field is missing)");
  read(*value, child(path, key), out);
}

// An optional field: missing leaves `out` empty.
template <typename T>
void optional(const nlohmann::json& object, const std::string& path, const char* key,
              std::optional<T>& out) {
  out.reset();
  const nlohmann::json* value = member(object, path, key);
  if (value == nullptr) return;
  T parsed{};
  read(*value, child(path, key), parsed);
  out = std::move(parsed);
}

// A list field: missing gives an empty list.
template <typename T>
void list(const nlohmann::json& object, const std::string& path, const char* key,
          std::vector<T>& out) {
  out.clear();
  const nlohmann::json* value = member(object, path, key);
  if (value != nullptr) read(*value, child(path, key), out);
}

template <typename T>
void read(const nlohmann::json& value, const std::string& path, std::vector<T>& out) {
  if (!value.is_array()) fail(path, "a list");
  out.clear();
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    T item{};
    read(value[i], path + "[" + std::to_string(i) + "]", item);
    out.push_back(std::move(item));
  }
}

// "2024-05-01T14:30:00Z": UTC, to the second (the form the exchange documents for filters).
std::string format_time(UtcTime t);

inline nlohmann::json write_value(const std::string& v) { return v; }
inline nlohmann::json write_value(double v) { return v; }
inline nlohmann::json write_value(std::int64_t v) { return v; }
inline nlohmann::json write_value(int v) { return v; }
inline nlohmann::json write_value(bool v) { return v; }
inline nlohmann::json write_value(UtcTime v) { return format_time(v); }
template <typename T>
nlohmann::json write_value(const std::vector<T>& v) {
  nlohmann::json array = nlohmann::json::array();
  for (const auto& item : v) array.push_back(write_value(item));
  return array;
}

template <typename T>
void put(nlohmann::json& object, const char* key, const std::optional<T>& value) {
  if (value) object[key] = write_value(*value);
}
template <typename T>
void put(nlohmann::json& object, const char* key, const std::vector<T>& values) {
  if (!values.empty()) object[key] = write_value(values);
}

}  // namespace orvanta::exchange::fields
