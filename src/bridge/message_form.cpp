#include "bridge/message_form.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>

#include "bridge/loopback_http.h"

namespace orvanta::bridge {
namespace {

constexpr std::string_view kLineEnd = "\r\n";

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The value of parameter `name` in "<value>; a=b; c="d"" (quotes removed); nullopt when absent.
std::optional<std::string> header_parameter(std::string_view header, std::string_view name) {
  size_t start = header.find(';');
  while (start != std::string_view::npos) {
    size_t end = header.find(';', start + 1);
    std::string_view param = trim(header.substr(start + 1, end - start - 1));
    size_t eq = param.find('=');
    if (eq != std::string_view::npos && trim(param.substr(0, eq)).size() == name.size() &&
        starts_with_ignoring_case(trim(param.substr(0, eq)), name)) {
      std::string_view value = trim(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
    start = end;
  }
  return std::nullopt;
}

bool read_multipart(std::string_view boundary, std::string_view body, MessageForm& form) {
  const std::string delimiter = "--" + std::string(boundary);
  const std::string separator = std::string(kLineEnd) + delimiter;
  // The first delimiter opens the body (or a line of its own after a preamble).
  size_t at;
  if (body.substr(0, delimiter.size()) == delimiter) {
    at = delimiter.size();
  } else if (size_t found = body.find(separator); found != std::string_view::npos) {
    at = found + separator.size();
  } else {
    return false;
  }
  for (;;) {
    std::string_view rest = body.substr(at);
    if (rest.substr(0, 2) == "--") return true;  // the closing delimiter
    if (rest.substr(0, kLineEnd.size()) != kLineEnd) return false;
    rest.remove_prefix(kLineEnd.size());
    size_t headers_end = rest.find("\r\n\r\n");
    if (headers_end == std::string_view::npos) return false;
    std::string_view headers = rest.substr(0, headers_end + kLineEnd.size());
    std::string name, filename, content_type;
    bool is_file = false;
    for (size_t line_start = 0; line_start < headers.size();) {
      size_t line_end = headers.find(kLineEnd, line_start);
      std::string_view line = headers.substr(line_start, line_end - line_start);
      line_start = line_end + kLineEnd.size();
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view field = trim(line.substr(0, colon));
      std::string_view value = trim(line.substr(colon + 1));
      if (field.size() == 19 && starts_with_ignoring_case(field, "Content-Disposition")) {
        name = header_parameter(value, "name").value_or("");
        if (auto file = header_parameter(value, "filename")) {
          filename = *file;
          is_file = !filename.empty();
        }
      } else if (field.size() == 12 && starts_with_ignoring_case(field, "Content-Type")) {
        content_type = std::string(value);
      }
    }
    rest.remove_prefix(headers_end + 4);
    size_t content_end = rest.find(separator);
    if (content_end == std::string_view::npos) return false;
    std::string_view content = rest.substr(0, content_end);
    if (is_file) {
      form.files.emplace(name, UploadedFile{filename, content_type, std::string(content)});
    } else {
      form.fields.emplace(name, std::string(content));
    }
    at = static_cast<size_t>(rest.data() - body.data()) + content_end + separator.size();
  }
}

}  // namespace

bool read_message_form(std::string_view content_type, std::string_view body, MessageForm& form) {
  if (starts_with_ignoring_case(content_type, "multipart/form-data")) {
    std::optional<std::string> boundary = header_parameter(content_type, "boundary");
    if (!boundary || boundary->empty()) return false;
    return read_multipart(*boundary, body, form);
  }
  if (starts_with_ignoring_case(content_type, "application/x-www-form-urlencoded")) {
    parse_urlencoded(body, form.fields);
  }
  return true;
}

}  // namespace orvanta::bridge
