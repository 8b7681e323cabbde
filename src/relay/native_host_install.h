// Registration of pipe_proxy as the native-messaging host of the user's browsers.
//
// Google Chrome and Chromium look for per-user host manifests in
// <user config dir>/google-chrome/NativeMessagingHosts and <user config dir>/chromium/
// NativeMessagingHosts; the manifest is written into both, so the extension reaches the relay in
// whichever of the two the automation drives. A profile with its own --user-data-dir (tests) takes
// write_native_host_manifest() for that folder instead. Stateless and thread-safe.
#pragma once

#include <filesystem>
#include <vector>

#include "platform/environment.h"

namespace orvanta::relay {

// The browsers' per-user data folders that read host manifests, under user_config_dir(env).
// Empty when the user has no configuration folder.
std::vector<std::filesystem::path> browser_user_data_dirs(const platform::Environment& env);

// Writes the host manifest for the relay at `host_path` into every folder of
// browser_user_data_dirs(env) and returns the manifests written. Throws std::invalid_argument when
// `host_path` is not an absolute path to an existing file or the user has no configuration
// folder, and orvanta::FileError when a manifest cannot be written.
std::vector<std::filesystem::path> install_native_host(const platform::Environment& env,
                                                       const std::filesystem::path& host_path);

}  // namespace orvanta::relay
