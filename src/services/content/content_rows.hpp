// Steps shared by the services of indexed content rows (notes, reads, finds): the live row as a
// record, the favourite toggle, soft deletion with its full-text entry, the days with content and
// the hand-off to enrichment. Each service passes its own table.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/connection.hpp"

namespace zoral::services::content {

// The WHERE conditions of a list query with their bound values; conditions are literals of
// the caller, values always parameters.
struct SqlConditions {
  std::string sql;
  database::Params params;

  // Appends " AND <condition>" (holding one "?") when `value` holds a value.
  template <class T>
  void add_if(std::string_view condition, const std::optional<T>& value) {
    if (!value) return;
    sql += " AND ";
    sql += condition;
    params.emplace_back(*value);
  }
};

// Whether `table` (a literal of the caller) has a live row with the id.
bool is_live(database::Connection& connection, std::string_view table, const std::string& id);

// The live row of `table` (a literal of the caller) with the id, or nothing.
std::optional<database::Row> live_row(database::Connection& connection, std::string_view table, const std::string& id);

// live_row as a Record, by Record::from_row.
template <class Record>
std::optional<Record> live_record(database::Connection& connection, std::string_view table, const std::string& id) {
  auto row = live_row(connection, table, id);
  if (!row) return std::nullopt;
  return Record::from_row(std::move(*row));
}

// Negates is_favorite of the live row in one statement, so that two toggles never read the same
// flag; commits. False, writing nothing, when no live row has the id.
bool toggle_favorite(database::Connection& connection, std::string_view table, const std::string& id);

using FtsDelete = void (*)(database::Connection&, std::int64_t rowid);

// Marks the live row of `table` (a literal of the caller) deleted and removes its index entry
// through `delete_fts`; commits. False, writing nothing, when no live row has the id.
bool soft_delete(database::Connection& connection, std::string_view table, const std::string& id, FtsDelete delete_fts);

// Distinct days in `date_column` of live rows of `table` meeting `condition` (all literals of the
// caller), newest first, at most `limit`; a non-empty folder_id narrows them to that folder.
std::vector<std::string> dates_with_content(database::Connection& connection, std::string_view table,
                                            std::string_view date_column, std::string_view condition, const std::optional<std::string>& folder_id,
                                            std::int64_t limit);

// Asks the enrichment service, when one runs, to enrich the item after `delay`; a failure to
// ask is logged as a warning, never thrown.
void request_enrichment(const std::string& content_id, std::string_view content_type,
                        std::chrono::seconds delay = std::chrono::seconds(5));

}  // namespace zoral::services::content
