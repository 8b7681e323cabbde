#include "util/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace orvanta::json_text::detail {
namespace {

// Python's repr() of a float: the shortest digits that read back to the same value, in plain
// notation with at least one decimal when the decimal exponent is in [-4, 16), else as d.ddde+XX.
void write_float(double value, std::string& out) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buf[64];
  auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(result.ptr - buf));  // "-1.2345e+17"
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  size_t e = text.find('e');
  std::string digits(text.substr(0, e));
  if (digits.size() > 1) digits.erase(1, 1);  // drop the point: "12345"
  int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
  int count = static_cast<int>(digits.size());

  if (exponent >= -4 && exponent < 16) {
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<size_t>(-exponent - 1), '0');
      out += digits;
    } else if (count > exponent + 1) {
      out.append(digits, 0, static_cast<size_t>(exponent + 1));
      out += '.';
      out.append(digits, static_cast<size_t>(exponent + 1));
    } else {
      out += digits;
      out.append(static_cast<size_t>(exponent + 1 - count), '0');
      out += ".0";
    }
    return;
  }
  out += digits[0];
  if (count > 1) {
    out += '.';
    out.append(digits, 1);
  }
  char exp_text[16];
  std::snprintf(exp_text, sizeof exp_text, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
  out += exp_text;
}

void new_line(const Style& style, int depth, std::string& out) {
  if (style.indent < 0) return;
  out += '\n';
  out.append(static_cast<size_t>(style.indent) * static_cast<size_t>(depth), ' ');
}

template <typename Json>
void write(const Json& value, const Style& style, int depth, std::string& out) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      if (value.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += style.item_sep;
        first = false;
        new_line(style, depth + 1, out);
        out += Json(it.key()).dump(-1, ' ', style.ensure_ascii);
        out += style.key_sep;
        write(it.value(), style, depth + 1, out);
      }
      new_line(style, depth, out);
      out += '}';
      return;
    }
    case nlohmann::json::value_t::array: {
      if (value.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += style.item_sep;
        first = false;
        new_line(style, depth + 1, out);
        write(item, style, depth + 1, out);
      }
      new_line(style, depth, out);
      out += ']';
      return;
    }
    case nlohmann::json::value_t::number_float:
      write_float(value.template get<double>(), out);
      return;
    default:
      out += value.dump(-1, ' ', style.ensure_ascii);
      return;
  }
}

template <typename Json>
std::string dump_any(const Json& value, const Style& style) {
  std::string out;
  write(value, style, 0, out);
  return out;
}

}  // namespace

std::string dump(const nlohmann::json& value, const Style& style) { return dump_any(value, style); }

std::string dump(const nlohmann::ordered_json& value, const Style& style) {
  return dump_any(value, style);
}

}  // namespace orvanta::json_text::detail
