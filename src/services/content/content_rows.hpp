// Steps shared by the services of indexed content rows (reads, finds): soft deletion with its
// full-text entry, and the hand-off to enrichment. Each service passes its own table.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

using FtsDelete = void (*)(database::Connection&, std::int64_t rowid);

// Marks the live row of `table` (a literal of the caller) deleted and removes its index entry
// through `delete_fts`; commits. False, writing nothing, when no live row has the id.
bool soft_delete(database::Connection& connection, std::string_view table, const std::string& id, FtsDelete delete_fts);

// Distinct date_added days of live rows of `table` meeting `condition` (both literals of the
// caller), newest first, at most `limit`; a non-empty folder_id narrows them to that folder.
std::vector<std::string> dates_with_content(database::Connection& connection, std::string_view table,
                                            std::string_view condition, const std::optional<std::string>& folder_id,
                                            std::int64_t limit);

// Asks the enrichment service, when one runs, to enrich the item after `delay`; a failure to
// ask is logged, never thrown.
void request_enrichment(const std::string& content_id, std::string_view content_type,
                        std::chrono::seconds delay = std::chrono::seconds(5));

}  // namespace zoral::services::content
