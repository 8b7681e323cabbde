/*
 * Rejects in stages, argument count and switch, then length, then characters, so the suffix is
 * read only once it is known to exist.
 */
#include "display_broker/broker_command_line.h"

#include <algorithm>

namespace orvanta::display_broker {

std::optional<std::string> parse_server_suffix(const std::vector<std::string>& args) {
  if (args.size() != 2 || args[0] != "--server") return std::nullopt;
  const std::string& suffix = args[1];
  if (suffix.empty() || suffix.size() > 64) return std::nullopt;
  // Explicit ASCII ranges keep the answer independent of the locale.
  bool allowed = std::all_of(suffix.begin(), suffix.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
  if (!allowed) return std::nullopt;
  return suffix;
}

}  // namespace orvanta::display_broker
