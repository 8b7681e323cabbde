// value_or_null: an optional value as JSON, null when empty. For building the stored and sent
// JSON shapes from typed records.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>

namespace orvanta {

template <typename Json = nlohmann::ordered_json, typename T>
Json value_or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace orvanta
