// The hourly full-text index check and its reports.
#include "services/index/fts_maintenance.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "log/log.hpp"
#include "telemetry/telemetry.hpp"
#include "utils/json.hpp"

namespace zoral::services::index {
namespace {

// Waits out a start-up delay, then runs one index check per period until stop is signalled. Each
// pass opens its own connection, lets ensure_fts_sync compare counts and rebuild on drift, and
// hands the outcome to the injected callbacks. A standard exception from the check becomes a
// warning and a failure report, so the loop carries on.
auto fts_maintenance_logger() { return log::get("zoral.services.fts"); }

std::int64_t count_of(const FtsCounts& counts, std::string_view key) {
  const auto found = std::find_if(counts.begin(), counts.end(), [&](const auto& entry) { return entry.first == key; });
  return found == counts.end() ? 0 : found->second;
}

}  // namespace

FtsMaintenanceReports fts_telemetry_reports() {
  return {[](const nlohmann::ordered_json& fields) { telemetry::report_event("fts_mismatch_rebuilt", fields); },
          [] { telemetry::report_error("fts_check_failed", "exception"); }};
}

nlohmann::ordered_json fts_mismatch_fields(const FtsCounts& counts) {
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
  // Digests are rebuilt and counted too but left out here, so drift in digests alone still sends
  // these five counts.
  for (std::string_view key : {"notes", "reads", "finds", "people", "events"})
    fields[std::string(key)] = count_of(counts, key);
  return fields;
}

void run_fts_maintenance_pass(const database::ConnectionFactory& connect, const FtsMaintenanceReports& reports) {
  try {
    auto connection = connect();
    if (const auto counts = ensure_fts_sync(*connection)) {
      fts_maintenance_logger()->info("FTS indexes were out of sync and rebuilt: {}", utils::dump_spaced_ascii(counts_to_json(*counts)));
      // Runs after the rebuild has committed; an exception thrown here is also reported as a
      // failed check.
      reports.rebuilt(fts_mismatch_fields(*counts));
    } else {
      fts_maintenance_logger()->debug("FTS indexes in sync");
    }
  } catch (const std::exception& error) {
    fts_maintenance_logger()->warn("FTS maintenance check failed: {}", error.what());
    reports.check_failed();
  }
}

void run_fts_maintenance(const runtime::StopSignal& stop, const database::ConnectionFactory& connect,
                         const FtsMaintenanceReports& reports, FtsMaintenanceSchedule schedule) {
  // True means stop: no pass runs then, while a stop during a pass takes effect once it returns.
  if (stop.wait_for(schedule.first_delay)) return;
  do {
    run_fts_maintenance_pass(connect, reports);
  } while (!stop.wait_for(schedule.period));
}

}  // namespace zoral::services::index
