#include "platform/desktop_open.h"

#include <stdexcept>

#include "platform/process.h"

namespace orvanta::platform {
namespace {

bool starts_with_ignoring_case(const std::string& text, const std::string& prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

void open_in_browser(const std::string& url) {
  if (!starts_with_ignoring_case(url, "http://") && !starts_with_ignoring_case(url, "https://")) {
    throw std::invalid_argument("Only web addresses are opened in the browser");
  }
  spawn_detached({"xdg-open", url});
}

void open_folder(const std::filesystem::path& folder) {
  // An absolute path, so that the opener cannot read it as an option or an address.
  spawn_detached({"xdg-open", std::filesystem::absolute(folder).string()});
}

}  // namespace orvanta::platform
