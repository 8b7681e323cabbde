// The display broker's command line: exactly "--server <suffix>", where the suffix names the
// broker's socket and is 1 to 64 characters of A-Z, a-z, 0-9 and "-". Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orvanta::display_broker {

// The exit code for a malformed command line (and the reply code for an unknown request).
inline constexpr int kInvalidParameter = 87;

// The session suffix, or nullopt when `args` (the arguments after the program name) break the rule.
std::optional<std::string> parse_server_suffix(const std::vector<std::string>& args);

}  // namespace orvanta::display_broker
