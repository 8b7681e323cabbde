#include "util/json_text.h"

namespace orvanta::json_text {
namespace {

template <typename Json>
void write_spaced(const Json& value, std::string& out) {
  if (value.is_object()) {
    out += '{';
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!first) out += ", ";
      first = false;
      out += Json(it.key()).dump(-1, ' ', true);
      out += ": ";
      write_spaced(it.value(), out);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += ", ";
      first = false;
      write_spaced(item, out);
    }
    out += ']';
  } else {
    out += value.dump(-1, ' ', true);
  }
}

}  // namespace

std::string spaced_ascii(const nlohmann::json& value) {
  std::string out;
  write_spaced(value, out);
  return out;
}

std::string spaced_ascii(const nlohmann::ordered_json& value) {
  std::string out;
  write_spaced(value, out);
  return out;
}

}  // namespace orvanta::json_text
