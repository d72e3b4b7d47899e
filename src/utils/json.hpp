// The one JSON text form for stored and signed values: compact with ", " and ": ",
// non-ASCII escaped as \uXXXX (surrogate pairs above the BMP), broken UTF-8 replaced.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace zoral::utils {

// Never throws on broken UTF-8: bad bytes become U+FFFD.
std::string dump_spaced_ascii(const nlohmann::json& value);
std::string dump_spaced_ascii(const nlohmann::ordered_json& value);

}  // namespace zoral::utils
