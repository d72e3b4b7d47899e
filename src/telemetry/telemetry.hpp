// Stand-in for the telemetry module of the cloud client, which is being built on its own
// branch: the same entry points, dropping every record. Replaced when that branch lands.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zoral::telemetry {

using Fields = nlohmann::ordered_json;

void report_error(std::string_view event, std::string_view error_type,
                  std::optional<std::string_view> domain = std::nullopt, const Fields& extra = Fields::object()) noexcept;
void report_extraction_error(std::string_view error_type, std::string_view url,
                             std::optional<long> status_code = std::nullopt,
                             const Fields& extra = Fields::object()) noexcept;

}  // namespace zoral::telemetry
