// The merge of two people as one unit of work: the refusal checks and every move run inside one
// write transaction, so two crossing merges cannot both pass their checks; the graph's moves run
// in a savepoint of their own, which a missing graph table undoes alone.
#include "services/people/merging.hpp"

#include <array>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "database/schema_errors.hpp"
#include "models/content_types.hpp"
#include "services/index/fts.hpp"
#include "services/people/people.hpp"
#include "sync/outbox.hpp"
#include "utils/timezone.hpp"

namespace zoral::services::people {
namespace {

using database::Connection;
using database::Params;
using database::Row;
using database::Transaction;

constexpr std::string_view kNoteType = models::content_types::note.name;

// The profile fields a target takes from the source when its own is empty; `name` is never taken.
constexpr std::array<std::string_view, 12> kFilledProfileFields = {
    "company",        "role",          "nickname",    "how_we_met", "linkedin_url", "twitter_handle",
    "github_handle",  "website_url",   "notes",       "birthday",   "photo_url",    "relationship_type"};

bool is_blank(const database::Value& value) { return value.is_null() || (value.is_text() && value.as_text().empty()); }

std::optional<Row> live_person_row(Connection& connection, const std::string& person_id) {
  return connection.query_one("SELECT * FROM people WHERE id = ? AND is_deleted = 0", {person_id});
}

// Re-points the rows of `table` whose `owner` is `from` to `to`; a row that `to` already has
// (its `same_row` condition between `kept` and `moved` holds) is deleted instead.
void move_rows(Connection& connection, std::string_view table, std::string_view owner, std::string_view same_row,
               const std::string& to, const std::string& from) {
  connection.execute(fmt::format("DELETE FROM {0} AS moved WHERE {1} = ?2"
                                 " AND EXISTS (SELECT 1 FROM {0} AS kept WHERE kept.{1} = ?1 AND {2})",
                                 table, owner, same_row),
                     {to, from});
  connection.execute(fmt::format("UPDATE {0} SET {1} = ?1 WHERE {1} = ?2", table, owner), {to, from});
}

// The live notes that mention the source: their links change, so other devices need them again.
std::vector<std::string> notes_mentioning(Connection& connection, const std::string& person_id) {
  std::vector<std::string> notes;
  for (const auto& row : connection.query(
           "SELECT np.note_id FROM note_people np JOIN notes n ON n.id = np.note_id"
           " WHERE np.person_id = ? AND n.is_deleted = 0 ORDER BY np.rowid",
           {person_id}))
    notes.push_back(row["note_id"].as_text());
  return notes;
}

// Empty profile fields and the Google link from the source, and its last interaction when newer.
void absorb_profile(Connection& connection, const Row& target, const Row& source) {
  std::vector<std::string> columns;
  Params params;
  auto take = [&](std::string_view column) {
    columns.push_back(fmt::format("{} = ?", column));
    params.push_back(source[column]);
  };
  for (const auto field : kFilledProfileFields)
    if (is_blank(target[field]) && !is_blank(source[field])) take(field);
  if (is_blank(target["linked_google_contact_id"]) && !is_blank(source["linked_google_contact_id"]))
    take("linked_google_contact_id");
  // Both stamps come from the database clock, so their texts order as their times.
  const auto source_stamp = source["last_interaction_at"].as_optional_text();
  const auto target_stamp = target["last_interaction_at"].as_optional_text();
  if (source_stamp && (!target_stamp || *target_stamp < *source_stamp)) {
    take("last_interaction_at");
    take("last_interaction_type");
  }
  if (columns.empty()) return;
  params.push_back(target["id"]);
  connection.execute(fmt::format("UPDATE people SET {} WHERE id = ?", fmt::join(columns, ", ")), params);
}

std::optional<std::string> person_entity(Connection& connection, const std::string& person_id) {
  const auto row = connection.query_one(
      "SELECT id FROM kg_entities WHERE zoral_person_id = ? AND entity_type = 'person' LIMIT 1", {person_id});
  if (!row) return std::nullopt;
  return (*row)["id"].as_text();
}

// The edges that folding `from` (?2) into `into` (?1) rewrites: those of `from`, and those of
// `into` not stored the way the graph writes them (smaller id as source) or joining it to itself.
constexpr const char* kFoldedEdges =
    "(source_entity_id = ?2 OR target_entity_id = ?2 OR ((source_entity_id = ?1 OR target_entity_id = ?1)"
    " AND source_entity_id >= target_entity_id))";

// A table of entity pairs folded the way the graph keeps them: rows naming `from` name `into`,
// each pair smaller id first, rows that now share their key added up, none joining an entity to
// itself. Edges and each item's share of them fold alike, so an item processed again still
// takes back exactly what it added.
struct PairTable {
  std::string_view table;
  std::string_view kept_columns;  // key columns besides the pair
  std::string_view conflict_key;
  std::string_view added_up;      // the upsert's SET list
};

constexpr PairTable kEdges = {
    "kg_entity_relationships", "relationship_type, strength, evidence_count, last_seen_at",
    "source_entity_id, target_entity_id, relationship_type",
    "strength = strength + excluded.strength, evidence_count = evidence_count + excluded.evidence_count,"
    " last_seen_at = CASE WHEN last_seen_at IS NULL OR excluded.last_seen_at > last_seen_at"
    " THEN excluded.last_seen_at ELSE last_seen_at END"};

constexpr PairTable kItemPairWeights = {
    "kg_item_pair_weights", "content_type, content_id, weight, evidence_count",
    "content_type, content_id, source_entity_id, target_entity_id",
    "weight = weight + excluded.weight, evidence_count = evidence_count + excluded.evidence_count"};

void fold_pairs(Connection& connection, const PairTable& pairs, const std::string& into, const std::string& from) {
  connection.execute(fmt::format("INSERT INTO {0} (source_entity_id, target_entity_id, {1})"
                                 " SELECT min(a, b), max(a, b), {1} FROM"
                                 " (SELECT CASE source_entity_id WHEN ?2 THEN ?1 ELSE source_entity_id END AS a,"
                                 "  CASE target_entity_id WHEN ?2 THEN ?1 ELSE target_entity_id END AS b, {1}"
                                 "  FROM {0} WHERE {2})"
                                 " WHERE a <> b"
                                 " ON CONFLICT ({3}) DO UPDATE SET {4}",
                                 pairs.table, pairs.kept_columns, kFoldedEdges, pairs.conflict_key, pairs.added_up),
                     {into, from});
  // The rows just written are stored the graph's way and never name `from`, so none is deleted here.
  connection.execute(fmt::format("DELETE FROM {} WHERE {}", pairs.table, kFoldedEdges), {into, from});
}

void fold_entity(Connection& connection, const std::string& into, const std::string& from) {
  move_rows(connection, "kg_content_entities", "entity_id",
            "kept.content_type = moved.content_type AND kept.content_id = moved.content_id"
            " AND kept.relationship = moved.relationship",
            into, from);
  move_rows(connection, "kg_thread_entities", "entity_id", "kept.thread_id = moved.thread_id", into, from);
  fold_pairs(connection, kEdges, into, from);
  fold_pairs(connection, kItemPairWeights, into, from);
  move_rows(connection, "kg_entity_aliases", "entity_id",
            "kept.alias = moved.alias AND kept.alias_type = moved.alias_type", into, from);
  connection.execute(
      "UPDATE kg_entities SET mention_count = mention_count + (SELECT mention_count FROM kg_entities WHERE id = ?2)"
      " WHERE id = ?1",
      {into, from});
  connection.execute("DELETE FROM kg_entities WHERE id = ?", {from});
}

// The source's person entity folds into the target's, or becomes the target's when it has none.
void merge_graph(Connection& connection, const std::string& target_id, const std::string& source_id) {
  database::unless_schema_missing([&] {
    Transaction graph(connection);  // a savepoint: a missing table undoes these moves only
    if (const auto source_entity = person_entity(connection, source_id)) {
      if (const auto target_entity = person_entity(connection, target_id))
        fold_entity(connection, *target_entity, *source_entity);
      else
        connection.execute("UPDATE kg_entities SET zoral_person_id = ? WHERE id = ?", {target_id, *source_entity});
    }
    graph.commit();
  });
}

void move_person_links(Connection& connection, const std::string& target_id, const std::string& source_id) {
  move_rows(connection, "people_contacts", "person_id",
            "kept.contact_value <> '' AND kept.contact_type = moved.contact_type"
            " AND lower(kept.contact_value) = lower(moved.contact_value)",
            target_id, source_id);
  move_rows(connection, "note_people", "person_id", "kept.note_id = moved.note_id", target_id, source_id);
  move_rows(connection, "person_interactions", "person_id",
            "kept.content_type = moved.content_type AND kept.content_id = moved.content_id"
            " AND kept.interaction_type = moved.interaction_type",
            target_id, source_id);
  // Summaries arrive with the AI services; until their table exists there is nothing to delete.
  database::unless_schema_missing(
      [&] { connection.execute("DELETE FROM person_summaries WHERE person_id = ?", {source_id}); });
  connection.execute("UPDATE google_contacts SET linked_person_id = ?1 WHERE linked_person_id = ?2",
                     {target_id, source_id});
}

// Mentions keep the source's id in their markup; they resolve through this record from now on.
void record_merge(Connection& connection, const std::string& target_id, const std::string& source_id) {
  connection.execute("UPDATE person_merges SET target_id = ?1 WHERE target_id = ?2", {target_id, source_id});
  connection.execute("INSERT OR REPLACE INTO person_merges (source_id, target_id) VALUES (?2, ?1)",
                     {target_id, source_id});
}

// Everything that points at the source moves to the target, and the merge is recorded: the part of
// a merge that every device makes alike.
void fold_person(Connection& connection, const std::string& target_id, const std::string& source_id) {
  move_person_links(connection, target_id, source_id);
  merge_graph(connection, target_id, source_id);
  record_merge(connection, target_id, source_id);
}

void soft_delete(Connection& connection, const Row& person) {
  const auto now = utils::now_with_timezone();
  connection.execute("UPDATE people SET is_deleted = 1, deleted_at = ? WHERE id = ?",
                     {utils::format_iso({now.local, std::nullopt}), person["id"]});
  index::delete_person_fts(connection, person["rowid"].as_int());
}

}  // namespace

std::optional<models::people::PersonWithContacts> merge_people(Connection& connection, const std::string& target_id,
                                                       const std::string& source_id) {
  {
    Transaction transaction(connection);
    const auto target = live_person_row(connection, target_id);
    const auto source = live_person_row(connection, source_id);
    if (target_id == source_id || !target || !source || (*source)["is_self"].as_int() == 1) return std::nullopt;
    const auto relinked_notes = notes_mentioning(connection, source_id);
    absorb_profile(connection, *target, *source);
    fold_person(connection, target_id, source_id);
    soft_delete(connection, *source);
    sync::push_change(connection, target_id, kPersonType, sync::OP_UPSERT);
    sync::push_change(connection, source_id, kPersonType, sync::OP_DELETE);
    for (const auto& note_id : relinked_notes) sync::push_change(connection, note_id, kNoteType, sync::OP_UPSERT);
    index::sync_fts_in_change(connection, index::sync_person_fts, target_id);
    transaction.commit();
  }
  return get_person(connection, target_id);
}

std::string merged_person_id(Connection& connection, const std::string& person_id) {
  const auto merge = connection.query_one("SELECT target_id FROM person_merges WHERE source_id = ?", {person_id});
  return merge ? (*merge)["target_id"].as_text() : person_id;
}

std::vector<std::string> people_merged_into(Connection& connection, const std::string& person_id) {
  std::vector<std::string> sources;
  for (const auto& row : connection.query("SELECT source_id FROM person_merges WHERE target_id = ? ORDER BY source_id", {person_id}))
    sources.push_back(row["source_id"].as_text());
  return sources;
}

bool take_in_merge(Connection& connection, const std::string& target_id, const std::string& source_id) {
  if (connection.query_one("SELECT 1 FROM person_merges WHERE source_id = ?", {source_id})) return false;
  // Two devices that merged the pair each way leave a cycle here; folding a person into itself
  // would delete its links.
  const std::string kept = merged_person_id(connection, target_id);
  if (kept == source_id) return false;
  fold_person(connection, kept, source_id);
  return true;
}

}  // namespace zoral::services::people
