// The nesting guard for JSON text from outside the program (the browser's messages, the pages'
// call payloads): arrays and objects nested deeper than a limit are refused before parsing, so
// no such text can drive the parser or the destruction of its result into deep recursion.
// Stateless and thread-safe.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace orvanta::gui {

// True when no array or object in `text` is nested deeper than `limit` (brackets inside strings
// do not count).
bool nesting_within(std::string_view text, int limit);

// `text` parsed, or a discarded value (is_discarded()) when it is not JSON or is nested deeper
// than `limit`.
nlohmann::json parse_limited(std::string_view text, int limit);

}  // namespace orvanta::gui
