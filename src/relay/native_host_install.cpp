/*
 * Finds the browsers' folders under the user's configuration folder and writes the same host
 * manifest into each. Both checks come before the first write, so a bad host path or a missing
 * configuration folder leaves the disk unchanged.
 */
#include "relay/native_host_install.h"

#include <stdexcept>

#include "platform/paths.h"
#include "relay/native_host_manifest.h"

namespace orvanta::relay {

std::vector<std::filesystem::path> browser_user_data_dirs(const platform::Environment& env) {
  auto config = platform::user_config_dir(env);
  if (!config) return {};
  return {*config / "google-chrome", *config / "chromium"};
}

std::vector<std::filesystem::path> install_native_host(const platform::Environment& env,
                                                       const std::filesystem::path& host_path) {
  // With an error code the file check returns false instead of throwing, so a missing file also
  // ends in std::invalid_argument.
  std::error_code ec;
  if (!host_path.is_absolute() || !std::filesystem::is_regular_file(host_path, ec)) {
    throw std::invalid_argument("The native-messaging host is not an installed program: " +
                                host_path.string());
  }
  auto dirs = browser_user_data_dirs(env);
  if (dirs.empty()) {
    throw std::invalid_argument(
        "No configuration folder for the browsers' host manifests: set XDG_CONFIG_HOME or HOME");
  }
  std::vector<std::filesystem::path> written;
  // Chrome's manifest stays in place if writing Chromium's throws.
  for (const auto& dir : dirs) written.push_back(write_native_host_manifest(dir, host_path));
  return written;
}

}  // namespace orvanta::relay
