// Pending suggestions and the suggestion action: the status writes, the settings they change and
// the retroactive application of every pending suggestion of an accepted kind.
#include "services/ai/suggestions.hpp"

#include "log/log.hpp"
#include "services/ai/enrichment.hpp"
#include "services/settings/ai_settings.hpp"

namespace zoral::services::ai {
namespace {

using database::Connection;

auto suggestions_logger() { return log::get("zoral.services.suggestions"); }

// Owns its five strings, so a suggestion stays usable after the query row it came from is gone.
struct StoredSuggestion {
  std::string id, entity_type, entity_id, suggestion_type, suggestion_value;
};

// Looks the columns up by name, so a query that feeds it has to select all five. The braces fill
// the members by position, and since all of them are strings, reordering the struct without
// reordering this list would swap values without a compile error.
StoredSuggestion stored_from(const database::Row& row) {
  return {row["id"].as_text(), row["entity_type"].as_text(), row["entity_id"].as_text(),
          row["suggestion_type"].as_text(), row["suggestion_value"].as_text()};
}

// Opens no transaction itself, which lets the caller choose what the status write is grouped with:
// resolve_committed commits it alone, while apply_pending_of_kind puts it in the same savepoint as
// the change to the item. The resolved_at text is SQLite's UTC time.
void resolve(Connection& connection, const std::string& suggestion_id, const char* status) {
  connection.execute("UPDATE ai_suggestions SET status = ?, resolved_at = datetime('now') WHERE id = ?",
                     {status, suggestion_id});
}

void resolve_committed(Connection& connection, const std::string& suggestion_id, const char* status) {
  database::Transaction transaction(connection);
  resolve(connection, suggestion_id, status);
  transaction.commit();
}

void apply(Connection& connection, const StoredSuggestion& suggestion) {
  apply_suggestion(connection, suggestion.entity_type, suggestion.entity_id, suggestion.suggestion_type,
                   suggestion.suggestion_value);
}

// Builds the settings key from the row's own type names, with a plural "s" after the entity type:
// "note" and "tag" with the switch "auto_apply" give "notes_tag_auto_apply". The result has to
// match a key that the AI settings know.
std::string kind_setting(const StoredSuggestion& suggestion, const char* switch_name) {
  return suggestion.entity_type + "s_" + suggestion.suggestion_type + "_" + switch_name;
}

// Every pending suggestion of the accepted one's entity type and kind, each inside a savepoint of
// one transaction: a failing one is rolled back alone and stays pending.
void apply_pending_of_kind(Connection& connection, const StoredSuggestion& accepted) {
  // The accepted suggestion is not among these rows, because accept has already committed its
  // status as "accepted" by the time this query runs.
  const auto rows = connection.query(
      "SELECT id, entity_type, entity_id, suggestion_type, suggestion_value FROM ai_suggestions"
      " WHERE entity_type = ? AND suggestion_type = ? AND status = 'pending'",
      {accepted.entity_type, accepted.suggestion_type});
  std::size_t applied = 0;
  database::Transaction transaction(connection);
  for (const auto& row : rows) {
    const auto pending = stored_from(row);
    try {
      // The item's change and its status write share this savepoint, so neither is kept without
      // the other. When either throws, the savepoint object is destroyed uncommitted before the
      // handler runs, and the loop goes on with the next row.
      database::Transaction one(connection);
      apply(connection, pending);
      resolve(connection, pending.id, "auto_applied");
      one.commit();
      // Counted after the savepoint's commit, so the number logged at the end leaves out the
      // suggestions that failed.
      ++applied;
    } catch (const std::exception& error) {
      suggestions_logger()->warn("Failed to auto-apply suggestion {}: {}", pending.id, error.what());
    }
  }
  // The savepoints kept above become durable together here; until this commit they are still part
  // of the outer transaction.
  transaction.commit();
  suggestions_logger()->info("Auto-applied {} pending {} suggestions of {}s", applied, accepted.suggestion_type,
                 accepted.entity_type);
}

// The acceptance is committed before any setting is touched, so a failure in the settings update
// or in the retroactive run does not undo it. An exception from the settings update leaves before
// the pending suggestions are tried.
void accept(Connection& connection, const StoredSuggestion& suggestion, const std::optional<bool>& auto_apply_future) {
  apply(connection, suggestion);
  resolve_committed(connection, suggestion.id, "accepted");
  // An empty optional compares unequal to true, so both "no answer" and an explicit false stop
  // here; only an explicit true goes on to change the setting.
  if (auto_apply_future != true) return;
  const auto key = kind_setting(suggestion, "auto_apply");
  settings::update_ai_setting(connection, key, true);
  suggestions_logger()->info("[AI Settings] Enabled {}", key);
  apply_pending_of_kind(connection, suggestion);
}

// Mirrors accept without touching the item: the status is committed first, then the kind's
// "suggest" switch may be turned off. Other pending suggestions of the kind are not resolved here.
void dismiss(Connection& connection, const StoredSuggestion& suggestion, const std::optional<bool>& auto_apply_future) {
  resolve_committed(connection, suggestion.id, "dismissed");
  // Only an explicit false goes on. An empty optional is unequal to false, so dismissing without
  // an answer about the future leaves the setting as it was.
  if (auto_apply_future != false) return;
  const auto key = kind_setting(suggestion, "suggest");
  settings::update_ai_setting(connection, key, false);
  suggestions_logger()->info("[AI Settings] Disabled {}", key);
}

}  // namespace

PendingSuggestions get_pending_suggestions(Connection& connection, const std::string& entity_type,
                                           const std::string& entity_id) {
  PendingSuggestions pending;
  // This lookup has no status condition, unlike the list below. An item whose suggestions are all
  // accepted or dismissed therefore gives true together with an empty list, which tells it apart
  // from an item without any suggestion row.
  pending.has_been_enriched =
      connection
          .query_one("SELECT 1 FROM ai_suggestions WHERE entity_type = ? AND entity_id = ?", {entity_type, entity_id})
          .has_value();
  // Rows with the same created_at are ordered by rowid, so their order does not vary between
  // calls.
  for (const auto& row : connection.query(
           "SELECT id, suggestion_type, suggestion_value, status, created_at FROM ai_suggestions"
           " WHERE entity_type = ? AND entity_id = ? AND status = 'pending' ORDER BY created_at DESC, rowid DESC",
           {entity_type, entity_id}))
    pending.suggestions.push_back(models::ai::Suggestion::from_row(row));
  return pending;
}

// The entity and kind come from the stored row, and the caller supplies only the decision and the
// optional wish for the future. False stands for an unknown id alone; failures further down leave
// as exceptions.
bool act_on_suggestion(Connection& connection, const std::string& suggestion_id,
                       const models::ai::SuggestionAction& action) {
  const auto row = connection.query_one(
      "SELECT id, entity_type, entity_id, suggestion_type, suggestion_value FROM ai_suggestions WHERE id = ?",
      {suggestion_id});
  if (!row) return false;
  const auto suggestion = stored_from(*row);
  if (action.accept)
    accept(connection, suggestion, action.auto_apply_future);
  else
    dismiss(connection, suggestion, action.auto_apply_future);
  return true;
}

}  // namespace zoral::services::ai
