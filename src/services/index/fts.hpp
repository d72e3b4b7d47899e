// Upkeep of the six full-text indexes (notes, reads, finds, people, calendar events, digests):
// per-item resync and delete, the count check and the full rebuild. Each index row carries the
// rowid of its content row. Touches only the content tables' rows it reads and the *_fts tables.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/connection.hpp"

namespace zoral::services::index {

// Rows that belong in one index by its content table, and rows the index holds.
struct FtsPair {
  std::string key;  // "notes", "reads", "finds", "people", "events", "digests"
  std::int64_t content_rows = 0;
  std::int64_t index_rows = 0;
  bool operator==(const FtsPair&) const = default;
};

// Rows per index after a rebuild, keyed and ordered as the check is.
using FtsCounts = std::vector<std::pair<std::string, std::int64_t>>;

// Resync: replaces the index row of the content row with this id and commits. Inside a
// transaction of the caller it joins that transaction, and the caller's commit covers it.
// An id that no row has changes and commits nothing, and so does a row that does not belong
// in its index (a deleted note, read, find or person; a digest without content), whose old
// index row is removed all the same.
void sync_note_fts(database::Connection& connection, const std::string& note_id);
void sync_read_fts(database::Connection& connection, const std::string& read_id);
void sync_find_fts(database::Connection& connection, const std::string& find_id);
void sync_person_fts(database::Connection& connection, const std::string& person_id);
void sync_event_fts(database::Connection& connection, const std::string& event_id);
void sync_digest_fts(database::Connection& connection, const std::string& digest_id);

// One of the sync operations above.
using SyncFts = void (*)(database::Connection&, const std::string&);

// The index upkeep of a change, inside the change's own transaction (call it before the caller
// commits): the change and its index row reach the disk in one commit, so a crash can never leave
// the index behind the row. `sync` runs in a savepoint: when it fails, only its own writes roll
// back and the failure is logged; the change still commits, and the count check repairs the
// index. Without an open transaction it commits on its own, as `sync` does.
void sync_fts_in_change(database::Connection& connection, SyncFts sync, const std::string& id);

// Resync of many reads or finds at once, for rows written together in one transaction: each
// single resync makes FTS5 write out its pending entries first, one index segment per row, which
// on a large index costs far more than the rows themselves. Joins and commits as above.
void sync_read_fts_many(database::Connection& connection, const std::vector<std::string>& read_ids);
void sync_find_fts_many(database::Connection& connection, const std::vector<std::string>& find_ids);

// One of the many-row resyncs above.
using SyncFtsMany = void (*)(database::Connection&, const std::vector<std::string>&);

// The index upkeep of a change that wrote many rows, with the same savepoint and failure rules as
// the single-row form above.
void sync_fts_in_change(database::Connection& connection, SyncFtsMany sync, const std::vector<std::string>& ids);

// Delete: removes the index row with this rowid (read it before the content row is marked
// deleted or removed). No commit of its own: the caller commits.
void delete_note_fts(database::Connection& connection, std::int64_t rowid);
void delete_read_fts(database::Connection& connection, std::int64_t rowid);
void delete_find_fts(database::Connection& connection, std::int64_t rowid);
void delete_person_fts(database::Connection& connection, std::int64_t rowid);
void delete_event_fts(database::Connection& connection, std::int64_t rowid);
// Digests are deleted from their index by digest id; nothing happens for an unknown id.
void delete_digest_fts(database::Connection& connection, const std::string& digest_id);

// The sync above for the index of the content table named `content_table`, for callers that
// name the table rather than the type. Throws std::invalid_argument for a table without an index.
void sync_fts_of_table(database::Connection& connection, std::string_view content_table, const std::string& id);

// The delete above for the index of the content table named `content_table`, for callers that
// name the table rather than the type. Throws std::invalid_argument for a table without an index.
void delete_fts_of_table(database::Connection& connection, std::string_view content_table, std::int64_t rowid);

// One pair per index, in index order, counted in one snapshot of the database.
std::vector<FtsPair> check_fts_sync(database::Connection& connection);
bool is_fts_in_sync(database::Connection& connection);

// Rebuilds every index when any count differs and answers the new counts; answers nothing,
// and writes nothing, when all agree.
std::optional<FtsCounts> ensure_fts_sync(database::Connection& connection);

// Empties and refills all six indexes in one transaction: a failure part-way rolls back and
// leaves every index as it was.
FtsCounts rebuild_all_fts(database::Connection& connection);

// {"notes": 12, "reads": 3, ...} in index order.
nlohmann::ordered_json counts_to_json(const FtsCounts& counts);

}  // namespace zoral::services::index
