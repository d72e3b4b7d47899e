// Full-text index upkeep, check and rebuild. The SQL is built only from the fixed table below;
// ids and rowids always travel as bound parameters.
#include "services/index/fts.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <stdexcept>
#include <string_view>

#include "log/log.hpp"
#include "utils/json.hpp"

namespace zoral::services::index {
namespace {

using database::Connection;

// One index and where its rows come from. `source` yields the index columns by content id:
// the content table itself, or a view of the schema where a column is derived from JSON
// (attendees_text, key_topics_text), so that the schema's triggers and this code derive it alike.
struct FtsIndex {
  std::string_view key;
  std::string_view table;          // the FTS5 table
  std::string_view content_table;  // holds the text ids and rowids
  std::string_view columns;        // the index columns, in index order
  std::string_view source;         // table or view with `id`, `source_rowid` and `columns`
  std::string_view source_rowid;
  std::string_view belongs;  // condition on `source` rows that belong in the index
};

constexpr FtsIndex kNotes{"notes", "notes_fts", "notes", "title, text, summary", "notes", "rowid", "is_deleted = 0"};
constexpr FtsIndex kReads{"reads", "reads_fts", "reads", "title, summary, notes", "reads", "rowid", "is_deleted = 0"};
constexpr FtsIndex kFinds{"finds", "finds_fts", "finds",         "name, description, summary, why_interesting",
                          "finds", "rowid",     "is_deleted = 0"};
constexpr FtsIndex kPeople{"people", "people_fts", "people",        "name, nickname, company, role, notes",
                           "people", "rowid",      "is_deleted = 0"};
constexpr FtsIndex kEvents{"events",
                           "events_fts",
                           "google_calendar_events",
                           "title, description, location, organizer_name, attendees_text",
                           "events_fts_rows",
                           "fts_rowid",
                           "1"};  // every event belongs
constexpr FtsIndex kDigests{
    "digests",   "digests_fts",        "digests", "headline, content, key_topics_text", "digests_fts_rows",
    "fts_rowid", "content IS NOT NULL"};

// The rebuild order, and the order of every count mapping.
constexpr std::array<const FtsIndex*, 6> kIndexes{&kNotes, &kReads, &kFinds, &kPeople, &kEvents, &kDigests};

auto fts_logger() { return log::get("zoral.services.fts"); }

std::optional<std::int64_t> content_rowid(Connection& connection, const FtsIndex& index, const std::string& id) {
  auto row = connection.query_one(fmt::format("SELECT rowid FROM {} WHERE id = ?", index.content_table), {id});
  if (!row) return std::nullopt;
  return (*row)["rowid"].as_int();
}

void delete_index_row(Connection& connection, const FtsIndex& index, std::int64_t rowid) {
  connection.execute(fmt::format("DELETE FROM {} WHERE rowid = ?", index.table), {rowid});
}

// INSERT ... SELECT of the rows that belong, narrowed by `extra_condition`.
std::string fill_sql(const FtsIndex& index, std::string_view extra_condition) {
  return fmt::format("INSERT INTO {} (rowid, {}) SELECT {}, {} FROM {} WHERE ({}){}", index.table, index.columns,
                     index.source_rowid, index.columns, index.source, index.belongs, extra_condition);
}

void resync(Connection& connection, const FtsIndex& index, const std::string& id) {
  database::Transaction transaction(connection);
  const auto rowid = content_rowid(connection, index, id);
  if (!rowid) return;
  delete_index_row(connection, index, *rowid);
  connection.execute(fill_sql(index, " AND id = ?"), {id});
  transaction.commit();
}

// Bound parameters per statement, well below SQLite's limit.
constexpr std::size_t kIdsPerStatement = 500;

// Rows are picked by rowid (a rowid list from the id index): an id list next to `belongs` would
// let the planner scan the whole is_deleted index instead.
void resync_many(Connection& connection, const FtsIndex& index, const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  database::Transaction transaction(connection);
  for (std::size_t start = 0; start < ids.size(); start += kIdsPerStatement) {
    const database::Params chunk(ids.begin() + start, ids.begin() + std::min(ids.size(), start + kIdsPerStatement));
    const std::string rowids = fmt::format("IN (SELECT {} FROM {} WHERE id IN ({}))", index.source_rowid,
                                           index.content_table, database::placeholders(chunk.size()));
    connection.execute(fmt::format("DELETE FROM {} WHERE rowid {}", index.table, rowids), chunk);
    connection.execute(fill_sql(index, fmt::format(" AND {} {}", index.source_rowid, rowids)), chunk);
  }
  transaction.commit();
}

// count(*) on an FTS5 table reads every stored document; its docsize shadow table holds one
// small row per document, so counting that gives the same number at a fraction of the cost.
std::string index_count_sql(const FtsIndex& index) {
  return fmt::format("SELECT count(*) FROM {}_docsize", index.table);
}

std::string content_count_sql(const FtsIndex& index) {
  return fmt::format("SELECT count(*) FROM {} WHERE {}", index.content_table, index.belongs);
}

// Dropping and re-creating an FTS5 table from its stored definition is far quicker than
// deleting its rows, for which FTS5 re-reads and re-tokenizes every document.
void empty_index(Connection& connection, const FtsIndex& index) {
  auto definition =
      connection.query_one("SELECT sql FROM sqlite_schema WHERE type = 'table' AND name = ?", {index.table});
  if (!definition) throw std::runtime_error(fmt::format("Full-text table {} does not exist", index.table));
  connection.exec_script(fmt::format("DROP TABLE {}", index.table));
  connection.exec_script((*definition)["sql"].as_text());
}

std::int64_t refill(Connection& connection, const FtsIndex& index) {
  empty_index(connection, index);
  connection.execute(fill_sql(index, ""));
  const std::int64_t rows = connection.query_one(index_count_sql(index))->begin()->second.as_int();
  fts_logger()->info("Rebuilt {}: {} entries", index.table, rows);
  return rows;
}

// "notes: 5 vs 4 in FTS" for each pair that differs.
std::vector<std::string> describe_drift(const std::vector<FtsPair>& pairs) {
  std::vector<std::string> drift;
  for (const auto& pair : pairs) {
    if (pair.content_rows != pair.index_rows)
      drift.push_back(fmt::format("{}: {} vs {} in FTS", pair.key, pair.content_rows, pair.index_rows));
  }
  return drift;
}

}  // namespace

void sync_note_fts(Connection& connection, const std::string& note_id) { resync(connection, kNotes, note_id); }
void sync_read_fts(Connection& connection, const std::string& read_id) { resync(connection, kReads, read_id); }
void sync_find_fts(Connection& connection, const std::string& find_id) { resync(connection, kFinds, find_id); }
void sync_person_fts(Connection& connection, const std::string& person_id) { resync(connection, kPeople, person_id); }
void sync_event_fts(Connection& connection, const std::string& event_id) { resync(connection, kEvents, event_id); }
void sync_digest_fts(Connection& connection, const std::string& digest_id) { resync(connection, kDigests, digest_id); }

void sync_read_fts_many(Connection& connection, const std::vector<std::string>& read_ids) {
  resync_many(connection, kReads, read_ids);
}
void sync_find_fts_many(Connection& connection, const std::vector<std::string>& find_ids) {
  resync_many(connection, kFinds, find_ids);
}

namespace {

// Runs `sync` (whose own Transaction is the savepoint inside the caller's) and keeps its failure
// from failing the change; `rows` names the index rows in the warning.
template <typename Sync, typename Ids>
void sync_in_savepoint(Connection& connection, Sync sync, const Ids& ids, const std::string& rows) {
  const bool joined = connection.in_transaction();
  try {
    sync(connection, ids);
  } catch (const std::exception& e) {
    if (joined && !connection.in_transaction()) throw;  // SQLite gave up the whole transaction (disk full, I/O)
    fts_logger()->warn("Full-text {} left for the count check: {}", rows, e.what());
  }
}

}  // namespace

void sync_fts_in_change(Connection& connection, SyncFts sync, const std::string& id) {
  sync_in_savepoint(connection, sync, id, "row of " + id);
}

void sync_fts_in_change(Connection& connection, SyncFtsMany sync, const std::vector<std::string>& ids) {
  sync_in_savepoint(connection, sync, ids, fmt::format("rows of {} items", ids.size()));
}

void delete_note_fts(Connection& connection, std::int64_t rowid) { delete_index_row(connection, kNotes, rowid); }
void delete_read_fts(Connection& connection, std::int64_t rowid) { delete_index_row(connection, kReads, rowid); }
void delete_find_fts(Connection& connection, std::int64_t rowid) { delete_index_row(connection, kFinds, rowid); }
void delete_person_fts(Connection& connection, std::int64_t rowid) { delete_index_row(connection, kPeople, rowid); }
void delete_event_fts(Connection& connection, std::int64_t rowid) { delete_index_row(connection, kEvents, rowid); }

namespace {

const FtsIndex& index_of_table(std::string_view content_table) {
  for (const FtsIndex* index : kIndexes)
    if (index->content_table == content_table) return *index;
  throw std::invalid_argument("No full-text index for table " + std::string(content_table));
}

}  // namespace

void sync_fts_of_table(Connection& connection, std::string_view content_table, const std::string& id) {
  resync(connection, index_of_table(content_table), id);
}

void delete_fts_of_table(Connection& connection, std::string_view content_table, std::int64_t rowid) {
  delete_index_row(connection, index_of_table(content_table), rowid);
}

void delete_digest_fts(Connection& connection, const std::string& digest_id) {
  if (const auto rowid = content_rowid(connection, kDigests, digest_id)) delete_index_row(connection, kDigests, *rowid);
}

std::vector<FtsPair> check_fts_sync(Connection& connection) {
  // One statement reads one snapshot: a write between two counts cannot pass for drift.
  std::vector<std::string> counts;
  for (const FtsIndex* index : kIndexes) {
    counts.push_back(fmt::format("({}) AS {}_content", content_count_sql(*index), index->key));
    counts.push_back(fmt::format("({}) AS {}_index", index_count_sql(*index), index->key));
  }
  const auto row = connection.query_one(fmt::format("SELECT {}", fmt::join(counts, ", ")));
  std::vector<FtsPair> pairs;
  for (const FtsIndex* index : kIndexes) {
    pairs.push_back({std::string(index->key), (*row)[fmt::format("{}_content", index->key)].as_int(),
                     (*row)[fmt::format("{}_index", index->key)].as_int()});
  }
  return pairs;
}

bool is_fts_in_sync(Connection& connection) { return describe_drift(check_fts_sync(connection)).empty(); }

std::optional<FtsCounts> ensure_fts_sync(Connection& connection) {
  const auto drift = describe_drift(check_fts_sync(connection));
  if (drift.empty()) return std::nullopt;
  fts_logger()->warn("FTS indexes out of sync: {}", fmt::join(drift, ", "));
  fts_logger()->info("Rebuilding FTS indexes...");
  auto counts = rebuild_all_fts(connection);
  fts_logger()->info("FTS rebuild complete: {}", utils::dump_spaced_ascii(counts_to_json(counts)));
  return counts;
}

FtsCounts rebuild_all_fts(Connection& connection) {
  database::Transaction transaction(connection);
  FtsCounts counts;
  for (const FtsIndex* index : kIndexes) counts.emplace_back(index->key, refill(connection, *index));
  transaction.commit();
  return counts;
}

nlohmann::ordered_json counts_to_json(const FtsCounts& counts) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  for (const auto& [key, rows] : counts) json[key] = rows;
  return json;
}

}  // namespace zoral::services::index
