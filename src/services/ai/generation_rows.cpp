// Claiming, failing and recovering the generation rows of person summaries and event briefs.
#include "services/ai/generation_rows.hpp"

#include <fmt/format.h>

#include "ai/proxy_client.hpp"
#include "database/schema_errors.hpp"
#include "log/log.hpp"
#include "utils/ids.hpp"

namespace zoral::services::ai {
namespace {

using database::Connection;
using nlohmann::ordered_json;

// SQL cannot bind a table name, so it is formatted in from the GenerationTable constants, while
// the id is bound as a parameter. Stored texts stay untouched.
void mark_failed(Connection& connection, const GenerationTable& table, const std::string& row_id) {
  connection.execute(fmt::format("UPDATE {} SET status = 'failed' WHERE id = ?", table.table), {row_id});
}

}  // namespace

// The age test mirrors the one in claim_generation, and the two must agree. At 12:00 the cutoff is
// 11:50, so a row last updated at 11:49 no longer counts as generating and can be claimed.
bool is_generating(Connection& connection, const GenerationTable& table, const std::string& key) {
  return connection
      .query_one(fmt::format("SELECT 1 FROM {0} WHERE {1} = ? AND status = 'generating'"
                             " AND updated_at >= datetime('now', '{2}')",
                             table.table, table.key_column, kAbandonedAfter),
                 {key})
      .has_value();
}

std::optional<std::string> claim_generation(Connection& connection, const GenerationTable& table,
                                            const std::string& key) {
  // One statement decides: a concurrent claim either inserts first (this one then finds the row
  // generating and changes nothing) or finds this one's row generating.
  const auto claimed = connection.query_one(
      fmt::format("INSERT INTO {0} (id, {1}, status) VALUES (?, ?, 'generating')"
                  " ON CONFLICT ({1}) DO UPDATE SET status = 'generating', updated_at = datetime('now')"
                  " WHERE {0}.status <> 'generating' OR {0}.updated_at < datetime('now', '{2}')"
                  " RETURNING id",
                  table.table, table.key_column, kAbandonedAfter),
      {utils::new_id(), key});
  // When the row is held, the conflict clause's condition fails, nothing is updated and RETURNING
  // yields no row.
  if (!claimed) return std::nullopt;
  // For an existing row this is its original id, not the new one passed in. Callers must use the
  // returned id to store the result.
  return (*claimed)["id"].as_text();
}

ordered_json run_claimed_generation(Connection& connection, const GenerationTable& table, const std::string& key,
                                    const std::string& row_id, const std::function<void()>& generate) {
  try {
    // The callback has to set the row completed itself; a normal return is reported as success
    // without reading the row again.
    generate();
  } catch (const zoral::ai::ProxyError& error) {
    log::get(std::string(table.logger_name))->error("Generation for {} failed: {}", key, error.what());
    mark_failed(connection, table, row_id);
    return {{"success", false}, {"status", "failed"}, {"error", error.what()}};
  } catch (...) {
    // Without this the row would stay generating and block new attempts until it reached the
    // abandon age.
    mark_failed(connection, table, row_id);
    throw;
  }
  return {{"success", true}, {"status", "completed"}, {"summary_id", row_id}};
}

ordered_json generation_outcome(std::string_view status) { return {{"success", false}, {"status", status}}; }

std::optional<std::string> reply_text(const ordered_json& reply, std::string_view key) {
  const auto found = reply.find(key);
  if (found == reply.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

ordered_json reply_list(const ordered_json& reply, std::string_view key) {
  const auto found = reply.find(key);
  return found != reply.end() && found->is_array() ? *found : ordered_json::array();
}

// This ignores the age of a row, so it must run before any generation starts; a live one would be
// marked failed too.
int fail_interrupted_generations(Connection& connection) {
  int failed = 0;
  // Each table has its own guard, so a missing first table does not keep the second from being
  // recovered.
  for (const auto& table : {kPersonSummaries, kEventSummaries})
    failed += database::unless_schema_missing(0, [&] {
      return connection.execute(fmt::format("UPDATE {} SET status = 'failed' WHERE status = 'generating'", table.table));
    });
  return failed;
}

}  // namespace zoral::services::ai
