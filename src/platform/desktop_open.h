// Desktop opening: hands a web address to the user's default browser, or a folder to the file
// manager, through the desktop's opener (xdg-open).
//
// The address or folder is passed to the opener as one argument of its own, never through a
// shell, so no character in it can run a command. Only http and https addresses are opened. The
// opener runs detached; these functions do not wait for the browser. Thread-safe.
#pragma once

#include <filesystem>
#include <string>

namespace orvanta::platform {

// Opens `url` in the default browser. Throws std::invalid_argument for an address that is not
// http(s) and ProcessError when the opener cannot be started.
void open_in_browser(const std::string& url);

// Opens `folder` in the file manager. Throws ProcessError when the opener cannot be started.
void open_folder(const std::filesystem::path& folder);

}  // namespace orvanta::platform
