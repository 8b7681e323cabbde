// The input banner's logo: the first logo file that exists among the usual places, reduced by a
// whole-number factor so that its larger side is at most about 48 pixels.
//
// Plain functions of the overlay thread; they keep no state.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "platform/desktop.h"
#include "platform/paths.h"

namespace orvanta::windows {

// Where the logo may be, in the order tried: the program's resources, the install location's
// packaged copy, then the working directory's "pages" and "client/pages".
std::vector<std::filesystem::path> overlay_logo_candidates(const platform::Paths& paths,
                                                           const std::filesystem::path& cwd);

// The first candidate that exists, decoded and reduced by max(1, ceil(larger side / 48)); null
// (and a log line) when none exists or it cannot be read.
std::shared_ptr<const platform::BgraPicture> load_overlay_logo(
    const std::vector<std::filesystem::path>& candidates);

}  // namespace orvanta::windows
