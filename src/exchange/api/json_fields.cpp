/*
 * Turns an exchange answer into C++ values: parse_exchange_json yields the JSON tree, member looks
 * up a field in it, and the read overloads convert one value each, picked by the type of the
 * output argument. The header's templates for required, optional and list fields build on these
 * and extend the path as they descend. A mismatch ends in fail, which throws, so the lines after a
 * check can rely on it.
 */
#include "exchange/api/json_fields.h"

#include <cmath>
#include <limits>

#include "exchange/api/api_error.h"
#include "util/json_limited.h"

namespace orvanta::exchange::fields {
namespace {

// The body with bare NaN / Infinity / -Infinity outside strings quoted.
std::string quote_non_finite_words(std::string_view body) {
  std::string out;
  out.reserve(body.size() + 16);
  bool in_string = false;
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (in_string) {
      out += c;
      // An escaped character is copied together with its backslash, so the \" in "NaN \"x\"" does
      // not end the string early.
      if (c == '\\' && i + 1 < body.size()) {
        out += body[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      out += c;
      continue;
    }
    bool matched = false;
    // A leading minus has to go inside the quotes, since -"Infinity" would still not be JSON. What
    // follows a word is not looked at: NaNx becomes "NaN"x, which the second parse refuses.
    for (std::string_view word : {"NaN", "Infinity", "-Infinity"}) {
      if (body.substr(i, word.size()) == word) {
        out += '"';
        out += word;
        out += '"';
        // The loop adds the last step: NaN found at 5 sets i to 7, and reading goes on at 8.
        i += word.size() - 1;
        matched = true;
        break;
      }
    }
    if (!matched) out += c;
  }
  return out;
}

}  // namespace

std::optional<nlohmann::json> parse_exchange_json(std::string_view body) {
  auto parsed = parse_json_limited_or_discarded(body);
  // The quoted copy is made only after a plain parse has failed, so valid JSON is not rewritten.
  if (parsed.is_discarded() && (body.find("NaN") != std::string_view::npos ||
                                body.find("Infinity") != std::string_view::npos)) {
    parsed = parse_json_limited_or_discarded(quote_non_finite_words(body));
  }
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

void fail(const std::string& path, const char* expected) {
  throw ExchangeError(
      ExchangeErrorKind::bad_response,
      "answer field " + (path.empty() ? std::string("(top)") : path) + ": expected " + expected);
}

const nlohmann::json* member(const nlohmann::json& object, const std::string& path,
                             const char* key) {
  if (!object.is_object()) fail(path, "an object");
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return nullptr;
  // Points into the caller's object, so it must not outlive that object or a change to it.
  return &*found;
}

void read(const nlohmann::json& value, const std::string& path, std::string& out) {
  if (!value.is_string()) fail(path, "a text");
  out = value.get<std::string>();
}

void read(const nlohmann::json& value, const std::string& path, double& out) {
  if (value.is_number()) {
    out = value.get<double>();
    return;
  }
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text == "NaN") {
      out = std::numeric_limits<double>::quiet_NaN();
      return;
    }
    if (text == "Infinity" || text == "-Infinity") {
      out = text[0] == '-' ? -std::numeric_limits<double>::infinity()
                           : std::numeric_limits<double>::infinity();
      return;
    }
  }
  fail(path, "a number");
}

void read(const nlohmann::json& value, const std::string& path, std::int64_t& out) {
  if (value.is_number_integer()) {
    // The library keeps large positive integers as unsigned, and get would wrap them:
    // 18446744073709551615 would come out as -1.
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      fail(path, "an integer in range");
    }
    out = value.get<std::int64_t>();
    return;
  }
  if (value.is_number_float()) {
    // 4001.0 is still the integer 4001.
    double d = value.get<double>();
    // Below 9.0e15 a double still holds whole numbers exactly (the limit is 2^53, about 9.007e15),
    // and the cast cannot overflow. 1.5 fails because trunc gives 1.
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.0e15) {
      out = static_cast<std::int64_t>(d);
      return;
    }
  }
  fail(path, "an integer");
}

void read(const nlohmann::json& value, const std::string& path, int& out) {
  std::int64_t wide = 0;
  read(value, path, wide);
  if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
    fail(path, "an integer in range");
  }
  out = static_cast<int>(wide);
}

void read(const nlohmann::json& value, const std::string& path, bool& out) {
  if (!value.is_boolean()) fail(path, "true or false");
  out = value.get<bool>();
}

void read(const nlohmann::json& value, const std::string& path, UtcTime& out) {
  if (!value.is_string()) fail(path, "an ISO 8601 time");
  try {
    ParsedIso parsed = parse_iso(value.get_ref<const std::string&>());
    // A time without an offset is taken as UTC. Otherwise the offset is subtracted: 15:30 at
    // +01:00 is 14:30 UTC.
    auto offset = parsed.offset.value_or(std::chrono::seconds(0));
    out = UtcTime(parsed.local.time_since_epoch() - offset);
  } catch (const IsoParseError&) {
    fail(path, "an ISO 8601 time");
  }
}

void read(const nlohmann::json& value, const std::string& path,
          std::map<std::string, std::optional<std::string>>& out) {
  if (!value.is_object()) fail(path, "an object");
  out.clear();
  for (const auto& [key, item] : value.items()) {
    if (item.is_null()) {
      out.emplace(key, std::nullopt);
    } else {
      std::string text;
      read(item, path + "." + key, text);
      out.emplace(key, std::move(text));
    }
  }
}

std::string format_time(UtcTime t) {
  // floor goes to the earlier second, also before 1970, where a plain cast would round towards
  // zero.
  auto seconds = std::chrono::floor<std::chrono::seconds>(t);
  return format_local(LocalTime(seconds.time_since_epoch()), "%Y-%m-%dT%H:%M:%SZ");
}

}  // namespace orvanta::exchange::fields
