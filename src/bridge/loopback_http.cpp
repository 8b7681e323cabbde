#include "bridge/loopback_http.h"

#include <cstdint>
#include <limits>

namespace orvanta::bridge {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void bound_request_head(RequestHeadParser& parser) {
  parser.header_limit(static_cast<std::uint32_t>(kMaxRequestHead));
  // The largest length rather than none: Boost 1.74 compares a declared length with an empty
  // limit as greater than it.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
}

std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      int high = hex_value(text[i + 1]);
      int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high << 4 | low));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

void parse_urlencoded(std::string_view text, std::map<std::string, std::string>& fields) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view pair = text.substr(start, end - start);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      std::string name = percent_decode(pair.substr(0, eq), true);
      std::string value =
          eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true);
      fields.emplace(std::move(name), std::move(value));
    }
    start = end + 1;
  }
}

RequestTarget parse_request_target(std::string_view target) {
  RequestTarget parsed;
  size_t question = target.find('?');
  parsed.path = percent_decode(target.substr(0, question), false);
  if (question != std::string_view::npos)
    parse_urlencoded(target.substr(question + 1), parsed.query);
  return parsed;
}

}  // namespace orvanta::bridge
