// Finding the browser that the automation drives.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/environment.h"

namespace orvanta::platform {

// ORVANTA_CHROME when set (and naming an existing file), else the first that exists of
// google-chrome-stable and google-chrome on PATH, /usr/lib/chromium/chromium, chromium-browser on
// PATH. nullopt when none is found.
std::optional<std::filesystem::path> find_chrome(const Environment& env);

}  // namespace orvanta::platform
