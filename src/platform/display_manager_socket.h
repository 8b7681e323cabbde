// Where the display broker's socket lives: <runtime dir>/OrvantaDisplayManager-<suffix>, the
// suffix being the session token the main program hands the broker on its command line.
#pragma once

#include <filesystem>
#include <string>

namespace orvanta::platform {

inline constexpr const char* kDisplayManagerSocketPrefix = "OrvantaDisplayManager-";

inline std::filesystem::path display_manager_socket_path(const std::filesystem::path& runtime_dir,
                                                         const std::string& suffix) {
  return runtime_dir / (kDisplayManagerSocketPrefix + suffix);
}

}  // namespace orvanta::platform
