// The onboarding state row. Column names in SQL come only from the fixed tables below (event
// effects and explainer columns); every outside value is a bound parameter.
#include "services/shell/onboarding.hpp"

#include <algorithm>
#include <chrono>

#include "models/shell/onboarding.hpp"
#include "utils/timezone.hpp"

namespace zoral::services::shell::onboarding {
namespace {

using database::Connection;

// What one event writes: a time column (optionally only while it is NULL) and maybe a counter.
struct EventEffect {
  const char* event_type;
  const char* time_column;  // nullptr: the event changes nothing
  // nullptr when the event counts nothing.
  const char* counter_column;
  // True keeps the first time ever recorded; false overwrites it with the latest. The condition
  // covers the whole UPDATE, so it would hold back a counter as well.
  bool only_while_null;
};

// This is also the list of accepted events, since effect_of throws for anything else. For example,
// session_start overwrites last_session_at and adds 1 to sessions_count, while
// calendar_prompt_dismissed is accepted and writes nothing.
constexpr EventEffect kEventEffects[] = {
    {"first_launch_started", "first_launch_started_at", nullptr, true},
    {"first_launch_completed", "first_launch_completed_at", nullptr, false},
    {"first_capture", "first_capture_at", nullptr, false},
    {"explainer_seen", nullptr, nullptr, true},  // its column depends on the explainer; see below
    {"calendar_prompt_shown", "calendar_prompt_last_shown_at", "calendar_prompt_count", false},
    {"calendar_prompt_dismissed", nullptr, nullptr, false},
    {"calendar_connected", "calendar_connected_at", nullptr, false},
    {"recording_prompt_shown", "recording_prompt_last_shown_at", "recording_prompt_count", false},
    {"recording_prompt_dismissed", nullptr, nullptr, false},
    {"first_recording", "first_recording_at", nullptr, false},
    {"search_prompt_shown", "search_prompt_shown_at", nullptr, true},
    {"first_search", "first_search_at", nullptr, true},
    {"session_start", "last_session_at", "sessions_count", false},
    {"timeline_welcome_dismissed", "timeline_welcome_dismissed_at", nullptr, false},
    {"import_welcome_dismissed", "import_welcome_dismissed_at", nullptr, false},
};

struct ExplainerColumn {
  const char* explainer;
  const char* column;
};

// Each name that models::shell::is_explainer_name accepts needs an entry here, because both
// callers use the returned column without a null test.
constexpr ExplainerColumn kExplainerColumns[] = {
    {"reads", "explainer_reads_seen_at"},
    {"finds", "explainer_finds_seen_at"},
    {"tasks", "explainer_tasks_seen_at"},
    {"people", "explainer_people_seen_at"},
    {"calendar", "explainer_calendar_seen_at"},
    {"search", "explainer_search_seen_at"},
    {"integrations", "explainer_integrations_seen_at"},
};

// The fixed column of an explainer name; callers check the name against the allow-list first.
const char* explainer_column(const std::string& explainer) {
  for (const auto& entry : kExplainerColumns)
    if (explainer == entry.explainer) return entry.column;
  return nullptr;
}

// The reference points into the constant table, so it stays valid after the call.
const EventEffect& effect_of(const std::string& event_type) {
  for (const auto& effect : kEventEffects)
    if (event_type == effect.event_type) return effect;
  throw std::invalid_argument("Unknown onboarding event: " + event_type);
}

std::optional<database::Row> select_state(Connection& conn) {
  return conn.query_one("SELECT * FROM onboarding_state WHERE id = 1");
}

// Runs one UPDATE of row 1 and, when it changed the row, adds the written columns to `reply`.
void apply_update(Connection& conn, const std::string& assignments, const std::string& condition,
                  const database::Params& params, const std::vector<std::string>& columns,
                  nlohmann::ordered_json& reply) {
  // Zero changed rows means that row 1 is missing or the condition did not hold; the reply then
  // keeps only what it already had.
  if (conn.execute("UPDATE onboarding_state SET " + assignments + " WHERE id = 1" + condition, params) == 0) return;
  // The row is read again because the counter is computed in SQL, so its new value is not known
  // here.
  auto row = select_state(conn);
  auto state = models::shell::onboarding_state_to_json(*row);
  for (const auto& column : columns) reply[column] = state[column];
}

std::string capture_method(const nlohmann::json& metadata) {
  // On JSON that is not an object, find returns end(), so null metadata also gives "typed".
  auto method = metadata.find("method");
  return method != metadata.end() && method->is_string() ? method->get<std::string>() : "typed";
}

}  // namespace

std::string utc_now_iso() {
  const auto now = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  // The UTC count is put into a local_time without any zone conversion, and the empty second
  // member means no offset is attached.
  return utils::format_iso({std::chrono::local_time<std::chrono::microseconds>{now.time_since_epoch()}, std::nullopt});
}

// An existing row 1 is left untouched by OR IGNORE, so this can be called before any use of the
// row.
void ensure_state_row(Connection& conn) { conn.execute("INSERT OR IGNORE INTO onboarding_state (id) VALUES (1)"); }

nlohmann::ordered_json get_state(Connection& conn) {
  auto row = select_state(conn);
  if (!row) {
    // A new row is read back instead of being built here, so the reply shows the column defaults
    // of the table.
    ensure_state_row(conn);
    row = select_state(conn);
  }
  return models::shell::onboarding_state_to_json(*row);
}

nlohmann::ordered_json update_state(Connection& conn, const std::vector<std::pair<std::string, std::string>>& fields) {
  if (!fields.empty()) {
    std::string assignments;
    database::Params params;
    for (const auto& [column, value] : fields) {
      // Placeholders and parameters grow in the same order: two fields a and b give "a = ?, b = ?"
      // with their two values. Values are bound, but column names go into the SQL as they are, so
      // they must come from the allow-list.
      assignments += (assignments.empty() ? "" : ", ") + column + " = ?";
      params.emplace_back(value);
    }
    conn.execute("UPDATE onboarding_state SET " + assignments + " WHERE id = 1", params);
  }
  // With no fields this is a plain read, which also creates a missing row.
  return get_state(conn);
}

nlohmann::ordered_json record_event(Connection& conn, const std::string& event_type, const nlohmann::json& metadata) {
  nlohmann::ordered_json reply = {{"status", "ok"}, {"event", event_type}};
  // Looked up before any write, so an unknown event throws and leaves the row as it was.
  const EventEffect& effect = effect_of(event_type);
  const std::string now = utc_now_iso();

  std::string time_column = effect.time_column ? effect.time_column : "";
  if (event_type == "explainer_seen") {
    auto name = metadata.find("explainer");
    // The name is checked before the lookup, since explainer_column returns nullptr for an unknown
    // one and a std::string cannot be built from that.
    if (name != metadata.end() && name->is_string() && models::shell::is_explainer_name(name->get<std::string>()))
      time_column = explainer_column(name->get<std::string>());
  }
  // Events without an effect, and explainer_seen with a missing or unknown name, are still
  // answered "ok", with no columns added.
  if (time_column.empty()) return reply;

  std::string assignments = time_column + " = ?";
  // Parameter order must follow the placeholders: the time comes first, then the capture method if
  // there is one. The counter adds no placeholder.
  database::Params params = {now};
  std::vector<std::string> columns = {time_column};
  if (effect.counter_column) {
    // The database does the addition, so no earlier read of the counter is needed and a stale
    // value cannot be written back.
    assignments += std::string(", ") + effect.counter_column + " = " + effect.counter_column + " + 1";
    columns.emplace_back(effect.counter_column);
  }
  if (event_type == "first_capture") {
    assignments += ", first_capture_method = ?";
    params.emplace_back(capture_method(metadata));
    columns.emplace_back("first_capture_method");
  }
  // For explainer "reads" this gives " AND explainer_reads_seen_at IS NULL": a second view changes
  // no row, keeps the first time and is answered with status and event only.
  const std::string condition = effect.only_while_null ? " AND " + time_column + " IS NULL" : "";
  apply_update(conn, assignments, condition, params, columns, reply);
  return reply;
}

ExplainerCheck should_show_explainer(Connection& conn, const std::string& explainer) {
  if (!models::shell::is_explainer_name(explainer)) return {false, "invalid_explainer"};
  auto row = select_state(conn);
  // A missing row counts as nothing seen yet. This check only reads, so it does not create the
  // row.
  if (!row) return {true, "no_state"};
  // The name test above ensures that explainer_column finds a column here.
  if ((*row)[explainer_column(explainer)].is_null()) return {true, "not_seen"};
  return {false, "already_seen"};
}

std::int64_t increment_items_count(Connection& conn) {
  conn.execute("UPDATE onboarding_state SET total_items_count = total_items_count + 1 WHERE id = 1");
  // Read back after the UPDATE, which does not itself return the new count.
  auto row = conn.query_one("SELECT total_items_count FROM onboarding_state WHERE id = 1");
  return row ? (*row)["total_items_count"].as_int() : 0;
}

// Sets the count to a fixed value, so repeated calls leave the same result. A later
// calendar_prompt_shown event still adds to it, giving 4.
void stop_calendar_prompt(Connection& conn) {
  conn.execute("UPDATE onboarding_state SET calendar_prompt_count = 3 WHERE id = 1");
}

void stop_recording_prompt(Connection& conn) {
  conn.execute("UPDATE onboarding_state SET recording_prompt_count = 3 WHERE id = 1");
}

}  // namespace zoral::services::shell::onboarding
