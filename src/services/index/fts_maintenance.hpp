// The hourly full-text index check: a start-up thread that runs ensure_fts_sync on its own
// connection and reports rebuilds and failures. Touches the database only through fts.hpp.
#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>

#include "database/connection.hpp"
#include "runtime/startup_threads.hpp"
#include "services/index/fts.hpp"

namespace zoral::services::index {

// What a pass reports, injected so that tests can see it.
struct FtsMaintenanceReports {
  // Receives the extra fields of the event fts_mismatch_rebuilt (fts_mismatch_fields).
  std::function<void(const nlohmann::ordered_json& fields)> rebuilt;
  // Called after a failed pass (the error fts_check_failed, error type "exception").
  std::function<void()> check_failed;
};

// The reports the back end sends: telemetry, once it exists (see the .cpp).
FtsMaintenanceReports fts_telemetry_reports();

struct FtsMaintenanceSchedule {
  std::chrono::milliseconds first_delay = std::chrono::seconds(5);
  std::chrono::milliseconds period = std::chrono::hours(1);  // counted from the end of a pass
};

// notes, reads, finds, people and events of the rebuild counts, each 0 when absent.
nlohmann::ordered_json fts_mismatch_fields(const FtsCounts& counts);

// One check on a fresh connection from `connect`; never throws.
void run_fts_maintenance_pass(const database::ConnectionFactory& connect, const FtsMaintenanceReports& reports);

// The thread's body: a pass after the first delay, then one each period, until `stop` is set.
void run_fts_maintenance(const runtime::StopSignal& stop, const database::ConnectionFactory& connect,
                         const FtsMaintenanceReports& reports, FtsMaintenanceSchedule schedule = {});

}  // namespace zoral::services::index
