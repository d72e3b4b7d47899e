// The finds service: things the user wants to try, on an open connection. Nothing is fetched on
// creation; extraction runs on request. Every write commits before it returns, then re-indexes
// and pushes. Owns the SQL of the finds table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "database/connection.hpp"
#include "models/content/find.hpp"
#include "models/stored_row.hpp"

namespace zoral::services::content {

using models::content::Find;

// Filters of list_finds; absent ones do not filter. An empty status or category counts as
// absent, an empty folder_id matches only finds whose folder_id is "".
struct FindFilters {
  std::optional<std::string> status;
  std::optional<std::string> category;
  std::optional<bool> is_favorite;
  std::optional<std::string> date_added;
  std::optional<std::string> folder_id;
  std::int64_t limit = 50;
  std::int64_t offset = 0;
};

// The changeable columns of update_find; only those with a value are written.
struct FindChanges {
  std::optional<std::string> url, name, status, summary, category, icon_url, folder_id, date_tried, description;
  std::optional<bool> is_favorite;
  std::optional<std::string> screenshot_url, why_interesting;

  // The fields of a PUT body.
  static FindChanges from_update(const models::content::FindUpdate& update);
};

Find create_find(database::Connection& connection, const models::content::FindCreate& find);
std::optional<Find> get_find(database::Connection& connection, const std::string& find_id);
// Live finds except the sample ones, newest day first, then newest creation.
std::vector<Find> list_finds(database::Connection& connection, const FindFilters& filters = {});
// Distinct days of live finds (sample ones included), newest first; an empty folder_id is no filter.
std::vector<std::string> get_find_dates_with_content(database::Connection& connection,
                                                     const std::optional<std::string>& folder_id, std::int64_t limit);
// Distinct categories of live finds, in SQLite's text order.
std::vector<std::string> get_categories(database::Connection& connection);

// Nothing when no live find has the id. The first move to "tried" or "using" stamps date_tried.
std::optional<Find> update_find(database::Connection& connection, const std::string& find_id,
                                const FindChanges& changes);
// update_find of the status alone (the caller checks the text), answering the stored row.
std::optional<models::StoredRow> set_find_status(database::Connection& connection, const std::string& find_id,
                                                 const std::string& status);
// Negates is_favorite and pushes, answering the stored row; nothing when no live find has the id.
std::optional<models::StoredRow> toggle_find_favorite(database::Connection& connection, const std::string& find_id);
bool delete_find(database::Connection& connection, const std::string& find_id);

// Fetches the page's plain text and metadata (blocking), grades and stores them, and asks for
// enrichment of full content. A find without url becomes "failed" without any fetch. Nothing
// when no live find has the id, also when it was deleted during the fetches.
std::optional<Find> extract_find_content(database::Connection& connection, const std::string& find_id);
std::optional<Find> refresh_find_content(database::Connection& connection, const std::string& find_id);

}  // namespace zoral::services::content
