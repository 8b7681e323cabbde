// The JSON text styles the system writes. Each stored or wire format uses exactly one:
//  - compact_ascii:  {"a":1,"b":"\u00e9"}        pipe and relay messages
//  - spaced_ascii:   {"a": 1, "b": "\u00e9"}     JSON stored in bet tracker rows
//  - indent4_ascii:  4-space indent, ASCII escapes  the settings file
//  - indent2_utf8:   2-space indent, UTF-8 kept     metadata files
// Non-ASCII characters are escaped as \uXXXX (surrogate pairs above U+FFFF) where a style says
// ASCII. Object keys keep the order the value holds (use ordered_json where order is a format).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace orvanta::json_text {

template <typename Json>
std::string compact_ascii(const Json& value) {
  return value.dump(-1, ' ', true);
}

template <typename Json>
std::string indent4_ascii(const Json& value) {
  return value.dump(4, ' ', true);
}

template <typename Json>
std::string indent2_utf8(const Json& value) {
  return value.dump(2, ' ', false);
}

std::string spaced_ascii(const nlohmann::json& value);
std::string spaced_ascii(const nlohmann::ordered_json& value);

}  // namespace orvanta::json_text
