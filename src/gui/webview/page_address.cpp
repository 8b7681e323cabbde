/*
 * Page names are turned into addresses, and addresses into a yes or no, by one shared test: paths
 * are normalised as text, without touching the disk, and compared with the pages folder component
 * by component. page_url joins, checks and then encodes; is_own_page decodes first and then
 * checks.
 */
#include "gui/webview/page_address.h"

#include <cctype>

namespace orvanta::gui {
namespace {

namespace fs = std::filesystem;

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Two digits must follow: in "x%2" the sign is at 1 and 1 + 2 reaches the size 3, so the text
    // is refused.
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hex_digit(text[i + 1]);
    int low = hex_digit(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

// `path` (lexically normal, absolute) lies inside `dir` (lexically normal, absolute).
bool inside(const fs::path& dir, const fs::path& path) {
  auto d = dir.begin();
  auto p = path.begin();
  for (; d != dir.end(); ++d, ++p) {
    if (d->empty()) continue;  // trailing separator of the folder
    // Whole names are compared, so "pages2" does not pass for "pages" as it would with a string
    // prefix.
    if (p == path.end() || *d != *p) return false;
  }
  // Something must remain below the folder, and a path ending in a slash names no file.
  return p != path.end() && !path.filename().empty();
}

fs::path folder(const fs::path& pages_dir) { return pages_dir.lexically_normal(); }

}  // namespace

std::string file_url(const fs::path& absolute_path) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out = "file://";
  // Unsigned, so that bytes above 127 give valid arguments to isalnum and valid indexes into kHex.
  for (unsigned char c : absolute_path.string()) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::optional<std::string> page_url(const fs::path& pages_dir, const std::string& page) {
  if (starts_with(page, "http://") || starts_with(page, "https://")) return page;
  // A colon anywhere is refused, which covers the other schemes and also file names containing
  // one.
  if (page.empty() || page.find(':') != std::string::npos) return std::nullopt;
  fs::path relative(page);
  if (relative.is_absolute()) return std::nullopt;
  fs::path full = (folder(pages_dir) / relative).lexically_normal();
  if (!inside(folder(pages_dir), full)) return std::nullopt;
  return file_url(full);
}

bool is_own_page(const fs::path& pages_dir, const std::string& url) {
  if (!starts_with(url, "file:///")) return false;
  std::string path_part = url.substr(7);
  // Cut before decoding, so an encoded %3F or %23 stays part of the file name.
  path_part = path_part.substr(0, path_part.find_first_of("?#"));
  auto decoded = percent_decode(path_part);
  if (!decoded || decoded->find('\0') != std::string::npos) return false;
  // Normalised after decoding, so dot segments hidden behind %2F are resolved too.
  return inside(folder(pages_dir), fs::path(*decoded).lexically_normal());
}

}  // namespace orvanta::gui
