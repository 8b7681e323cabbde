/*
 * Scans the text once, counting open brackets outside strings, and lets the parser see it only if
 * the count stays within the limit.
 */
#include "gui/webview/json_nesting.h"

namespace orvanta::gui {

bool nesting_within(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      // The character after a backslash is skipped, so an escaped quote does not end the string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

nlohmann::json parse_limited(std::string_view text, int limit) {
  if (!nesting_within(text, limit)) return nlohmann::json(nlohmann::json::value_t::discarded);
  // Without exceptions, malformed text also gives a discarded value.
  return nlohmann::json::parse(text, nullptr, false);
}

}  // namespace orvanta::gui
