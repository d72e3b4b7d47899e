// Feedback, rebuild, reset and onboarding dismissal (see maintenance.hpp).
#include "kg/maintenance.hpp"

#include <array>
#include <string_view>
#include <vector>

#include "kg/community_pass.hpp"
#include "kg/retry_service.hpp"
#include "kg/state.hpp"
#include "log/log.hpp"
#include "utils/ids.hpp"
#include "utils/timezone.hpp"

namespace zoral::kg {
namespace {

using database::Connection;

auto maintenance_logger() { return log::get("zoral.kg"); }

// In the order the reset empties them: what points at entities before the entities.
constexpr std::array<std::string_view, 12> kResetTables = {
    "kg_feedback_adjustments", "kg_user_feedback",       "kg_snapshots",          "kg_thread_entities",
    "kg_thread_content",       "kg_threads",             "kg_item_pair_weights",  "kg_entity_relationships",
    "kg_content_entities",     "kg_entity_context_cache", "kg_entity_aliases",    "kg_entities"};

// What a rebuild replaces: a subset of the reset's tables, again with the rows that point at
// threads before the threads. Entities, aliases and edges are not listed, because detection works
// from them.
constexpr std::array<std::string_view, 4> kThreadTables = {"kg_thread_entities", "kg_thread_content", "kg_threads",
                                                           "kg_snapshots"};

// Deletes in the order of the array, inside the caller's transaction. A table name cannot be a
// bound parameter, so it is joined into the text; it comes from the constant arrays above.
void delete_all(Connection& connection, const auto& tables) {
  for (const auto table : tables) connection.execute("DELETE FROM " + std::string(table));
}

bool exists(Connection& connection, std::string_view table, const std::string& id) {
  return connection.query_one("SELECT 1 AS found FROM " + std::string(table) + " WHERE id = ?", {id}).has_value();
}

// The entities whose weight the feedback lowers: the target entity alone; else the item's
// entities that are members of the target thread; else all the item's entities.
std::vector<std::string> entities_concerned(Connection& connection, const models::kg::FeedbackRequest& feedback) {
  // A thread id that names nothing ends the matter even when a target entity is given too, so a
  // stale thread leaves no adjustment behind.
  if (feedback.target_thread_id && !exists(connection, "kg_threads", *feedback.target_thread_id)) return {};
  if (feedback.target_entity_id) {
    if (!exists(connection, "kg_entities", *feedback.target_entity_id)) return {};
    return {*feedback.target_entity_id};
  }
  // Both source fields are dereferenced, so the caller must have checked them, as record_feedback
  // does. A missing thread binds NULL to ?3, which makes `?3 IS NULL` true and switches the
  // membership test off.
  const database::Params item = {*feedback.source_content_type, *feedback.source_content_id, feedback.target_thread_id};
  std::vector<std::string> entities;
  for (const auto& row : connection.query(
           "SELECT DISTINCT ce.entity_id AS entity_id FROM kg_content_entities ce"
           " WHERE ce.content_type = ?1 AND ce.content_id = ?2 AND (?3 IS NULL OR EXISTS ("
           "   SELECT 1 FROM kg_thread_entities te WHERE te.thread_id = ?3 AND te.entity_id = ce.entity_id))"
           " ORDER BY ce.entity_id",
           item))
    entities.push_back(row["entity_id"].as_text());
  return entities;
}

// The first feedback in a scope inserts 0.5, the second makes it 0.25, the third 0.125. The row
// keeps only the id of the latest feedback that lowered it.
void halve_multiplier(Connection& connection, const models::kg::FeedbackRequest& feedback,
                      const std::string& entity_id, const std::string& feedback_id) {
  // The scope's unique index reads a missing thread as '' so that the global scope has one row.
  connection.execute(
      "INSERT INTO kg_feedback_adjustments"
      " (content_type, content_id, entity_id, thread_id, weight_multiplier, source_feedback_id)"
      " VALUES (?, ?, ?, ?, 0.5, ?)"
      " ON CONFLICT (content_type, content_id, entity_id, ifnull(thread_id, '')) DO UPDATE SET"
      " weight_multiplier = weight_multiplier * 0.5, source_feedback_id = excluded.source_feedback_id",
      {*feedback.source_content_type, *feedback.source_content_id, entity_id, feedback.target_thread_id, feedback_id});
}

}  // namespace

FeedbackResult record_feedback(Connection& connection, const models::kg::FeedbackRequest& feedback) {
  FeedbackResult result{utils::new_id()};
  database::Transaction transaction(connection);
  // Stored before the adjustments, which carry its id, and kept even when none follows, as with an
  // incomplete source item.
  connection.execute(
      "INSERT INTO kg_user_feedback (id, feedback_type, source_content_type, source_content_id, target_content_type,"
      " target_content_id, target_thread_id, target_entity_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {result.feedback_id, feedback.feedback_type, feedback.source_content_type, feedback.source_content_id,
       feedback.target_content_type, feedback.target_content_id, feedback.target_thread_id, feedback.target_entity_id});
  if (feedback.source_content_type && feedback.source_content_id) {
    for (const auto& entity_id : entities_concerned(connection, feedback)) {
      halve_multiplier(connection, feedback, entity_id, result.feedback_id);
      // Counts each halving, so an existing adjustment that was lowered again adds one just like a
      // new row.
      ++result.adjustments_created;
    }
  }
  transaction.commit();
  return result;
}

RebuildResult rebuild_threads(Connection& connection) {
  // Held until the function returns, so no other holder of this lock can change the partition
  // between detection and the write.
  const auto pass = lock_community_pass();
  LeidenResult detected;
  {
    // Detection reads one consistent state of the graph. The block ends the read before the write
    // transaction begins, and a failure here comes before anything has been deleted.
    database::ReadTransaction snapshot(connection);
    detected = detect_communities(connection, LeidenStart::unseeded);
  }
  database::Transaction transaction(connection);
  delete_all(connection, kThreadTables);
  // Both keys are emptied first because save_partition runs only when communities were found. For
  // a graph without any they stay empty, and no old partition outlives the deleted threads.
  set_state_value(connection, LEIDEN_LAST_RUN_KEY, "");
  set_state_value(connection, LEIDEN_PARTITION_KEY, "");
  RebuildResult result{detected.communities.size()};
  if (!detected.communities.empty()) {
    save_partition(connection, detected.communities);
    const auto actions = apply_communities(connection, detected);
    // Only "create" actions count, so this number can be lower than that of the communities.
    result.threads_created = static_cast<std::size_t>(std::ranges::count(actions, "create", &ThreadAction::action));
  }
  transaction.commit();
  maintenance_logger()->info("Threads rebuilt: {} new threads from {} communities", result.threads_created, result.communities);
  return result;
}

void reset_graph(Connection& connection) {
  {
    // The block bounds the lock and the transaction: both are gone before the retries are
    // cancelled below.
    const auto pass = lock_community_pass();
    database::Transaction transaction(connection);
    delete_all(connection, kResetTables);
    // The rows are emptied and not deleted, and only these four keys are touched, which is how the
    // onboarding dismissal survives. An empty time sorts before any other text, so the polls begin
    // again at the oldest content.
    connection.execute(
        "UPDATE kg_processing_state SET value = '', mark_content_type = NULL, mark_content_id = NULL,"
        " updated_at = CURRENT_TIMESTAMP"
        " WHERE key IN ('content_hwm', 'enrichment_hwm', 'leiden_last_run', 'leiden_previous_partition')");
    // Part of the same transaction, so the wipe and the request to rebuild the person-note links
    // take effect together or not at all.
    request_person_notes_relink(connection);
    transaction.commit();
  }
  // Done after the commit, when the threads those retries would name are gone. The service may not
  // exist, hence the test.
  if (const auto retries = get_kg_retry_service()) retries->cancel_thread_naming_retries();
  maintenance_logger()->info("KG reset: all data wiped except embeddings");
}

void dismiss_onboarding(Connection& connection) {
  auto now = utils::utc_datetime(std::chrono::system_clock::now());
  // Without an offset the formatted text carries none; the value is UTC all the same.
  now.utc_offset.reset();
  database::Transaction transaction(connection);
  connection.execute(
      "INSERT OR REPLACE INTO kg_processing_state (key, value, updated_at)"
      " VALUES ('onboarding_dismissed', ?, CURRENT_TIMESTAMP)",
      {utils::format_iso(now)});
  transaction.commit();
}

}  // namespace zoral::kg
