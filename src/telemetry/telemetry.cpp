// Stand-in: records are dropped until the cloud client's telemetry lands.
#include "telemetry/telemetry.hpp"

namespace zoral::telemetry {

void report_error(std::string_view, std::string_view, std::optional<std::string_view>, const Fields&) noexcept {}
void report_extraction_error(std::string_view, std::string_view, std::optional<long>, const Fields&) noexcept {}

}  // namespace zoral::telemetry
