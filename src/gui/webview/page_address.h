// Page addresses: how a page named by the program ("login/start.html" under the pages folder, or
// an http(s) address) becomes the address the browser loads, and whether an address the browser
// reports is one of the program's own pages (a file inside the pages folder), which alone may
// call the program's page methods. Stateless and thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace orvanta::gui {

// The file: address of an absolute path, each byte outside [A-Za-z0-9-._~/] percent-encoded.
std::string file_url(const std::filesystem::path& absolute_path);

// The address to load for `page`: an http:// or https:// address as it stands, else a relative
// path inside `pages_dir` (an absolute folder) as a file: address. nullopt for anything else: an
// absolute path, a path leaving the folder ("../x"), another scheme (javascript:, data:, file:).
std::optional<std::string> page_url(const std::filesystem::path& pages_dir,
                                    const std::string& page);

// True when `url` is a file: address of a file inside `pages_dir` (query and fragment ignored;
// percent-encoding and dot segments resolved before the check).
bool is_own_page(const std::filesystem::path& pages_dir, const std::string& url);

}  // namespace orvanta::gui
