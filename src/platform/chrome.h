// Finding the browser that the automation drives. Stateless and thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "platform/environment.h"

namespace orvanta::platform {

// ORVANTA_CHROME when set and naming an existing executable file (made absolute), else the first
// executable found of: google-chrome-stable and google-chrome on the environment's PATH,
// /usr/lib/chromium/chromium, chromium-browser on PATH. nullopt when none is found.
std::optional<std::filesystem::path> find_chrome(const Environment& env);

// The same search with `fixed_paths` in place of /usr/lib/chromium/chromium (tests).
std::optional<std::filesystem::path> find_chrome(
    const Environment& env, const std::vector<std::filesystem::path>& fixed_paths);

}  // namespace orvanta::platform
