// Whether the system's package manager installed a file: dpkg keeps the files of each installed
// package, one absolute path a line, in <info dir>/<package>.list (or <package>:<arch>.list).
// Reads only the lists of the packages asked about. Stateless and thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvanta::platform {

inline constexpr const char* kDpkgInfoDir = "/var/lib/dpkg/info";

// The first of `packages` whose dpkg file list holds `file` (compared as written, and with its
// links resolved); nullopt when none does or no list can be read.
std::optional<std::string> package_owning(const std::filesystem::path& file,
                                          const std::vector<std::string>& packages,
                                          const std::filesystem::path& info_dir = kDpkgInfoDir);

}  // namespace orvanta::platform
