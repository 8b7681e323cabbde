// JSON from outside the program, parsed with a nesting limit.
//
// Every JSON text that arrives from outside (extension messages, socket frames, the relay's
// input, exchange and vendor answers, the settings file, stored rows) is read through these
// functions. The parser itself does not recurse, but copying, writing out and walking a parsed
// value do, one stack frame per level: a message a few hundred kilobytes long nested a hundred
// thousand levels deep would overflow the stack of whichever thread touched it next. So the
// text's nesting is measured first, by a scan that skips strings, and a text whose arrays and
// objects nest deeper than the limit is refused before any value is built.
//
// JsonTooDeep is a nlohmann parse_error (catch blocks for parse errors see it too) whose
// message names only the limit and the byte offset, never the text. Text that is not JSON throws
// JsonMalformed, a parse_error too, whose message names only the kind of fault and its byte: the
// parser's own message quotes the text it last read, which may be a token, a cookie or a
// password, and every message of these errors may reach a log. Stateless and thread-safe.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

namespace orvanta {

// The deepest nesting of arrays and objects a JSON text from outside may have. The deepest
// document the system itself writes or expects is about ten levels.
inline constexpr int kMaxJsonDepth = 256;

class JsonTooDeep : public nlohmann::json::parse_error {
 public:
  // `byte`: the 1-based offset of the bracket that opens level max_depth + 1.
  JsonTooDeep(int max_depth, size_t byte);

  int max_depth() const { return max_depth_; }

 private:
  int max_depth_;
};

// Text from outside that is not JSON, or holds a number beyond a double's range.
class JsonMalformed : public nlohmann::json::parse_error {
 public:
  // `byte`: the parser's 1-based offset of the fault; 0 when it gives none (a number out of range).
  JsonMalformed(std::string kind, size_t byte);
  // Rethrows the JSON library's parse_error or out_of_range as a JsonMalformed; `error` must be
  // one.
  [[noreturn]] static void rethrow(const nlohmann::json::exception& error);

  // "syntax error", "malformed \\u escape", "malformed code point", "number out of range", ...
  const std::string& kind() const { return kind_; }

 private:
  std::string kind_;
};

// The 1-based byte offset of the first '[' or '{' (outside strings) that opens a level deeper
// than `max_depth`; 0 when the text stays within it. Only brackets are counted, so text that is
// not JSON at all may pass: the parser refuses it later.
size_t json_depth_exceeded_at(std::string_view text, int max_depth = kMaxJsonDepth);

// Throws JsonTooDeep when the text nests deeper than `max_depth`.
void check_json_depth(std::string_view text, int max_depth = kMaxJsonDepth);

// Json::parse(text) for text from outside: throws JsonTooDeep, or JsonMalformed for text that is
// not JSON.
template <typename Json = nlohmann::json>
Json parse_json_limited(std::string_view text, int max_depth = kMaxJsonDepth) {
  check_json_depth(text, max_depth);
  try {
    return Json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    JsonMalformed::rethrow(e);
  } catch (const nlohmann::json::out_of_range& e) {
    JsonMalformed::rethrow(e);
  }
}

// Json::parse(text, nullptr, false) for text from outside: a discarded value (is_discarded())
// when the text is not JSON or nests deeper than `max_depth`.
template <typename Json = nlohmann::json>
Json parse_json_limited_or_discarded(std::string_view text, int max_depth = kMaxJsonDepth) {
  if (json_depth_exceeded_at(text, max_depth) != 0) return Json(Json::value_t::discarded);
  return Json::parse(text, nullptr, /*allow_exceptions=*/false);
}

}  // namespace orvanta
