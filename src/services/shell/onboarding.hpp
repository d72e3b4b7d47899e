// The onboarding state row (id 1) and what the front end records in it: events, explainer
// checks, prompt stops and the item count. Reads and writes only `onboarding_state`.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "database/connection.hpp"

namespace zoral::services::shell::onboarding {

// Now in UTC as YYYY-MM-DDTHH:MM:SS[.ffffff], without an offset: the form of every time
// this service and the sample content write.
std::string utc_now_iso();

// Creates row 1 when it is missing.
void ensure_state_row(database::Connection& conn);
// The row in reply form, created first when missing.
nlohmann::ordered_json get_state(database::Connection& conn);
// Writes the given (column, value) pairs, whose columns the update record allow-lists.
nlohmann::ordered_json update_state(database::Connection& conn,
                                    const std::vector<std::pair<std::string, std::string>>& fields);

// Applies one event; the reply holds "status", "event" and every column the event changed.
nlohmann::ordered_json record_event(database::Connection& conn, const std::string& event_type,
                                    const nlohmann::json& metadata);

struct ExplainerCheck {
  bool should_show;
  std::string reason;
};
ExplainerCheck should_show_explainer(database::Connection& conn, const std::string& explainer);

// The new count, 0 when there is no row.
std::int64_t increment_items_count(database::Connection& conn);
void stop_calendar_prompt(database::Connection& conn);
void stop_recording_prompt(database::Connection& conn);

}  // namespace zoral::services::shell::onboarding
