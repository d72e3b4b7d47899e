// The one JSON text form for stored and signed values: compact with ", " and ": ",
// non-ASCII escaped as \uXXXX (surrogate pairs above the BMP), broken UTF-8 replaced; and the
// JSON form of an optional text.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace zoral::utils {

// Never throws on broken UTF-8: bad bytes become U+FFFD.
std::string dump_spaced_ascii(const nlohmann::json& value);
std::string dump_spaced_ascii(const nlohmann::ordered_json& value);

// The text, or JSON null when there is none.
inline nlohmann::ordered_json json_or_null(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace zoral::utils
