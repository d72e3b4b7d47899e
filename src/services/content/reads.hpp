// The reads service: saved web pages on an open connection. Saving and refreshing fetch and
// extract the page before any write; every write commits before it returns, then re-indexes
// and pushes. Owns the SQL of the reads table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "database/connection.hpp"
#include "extractor/article.hpp"
#include "models/content/read.hpp"
#include "models/stored_row.hpp"

namespace zoral::services::content {

using models::content::Read;

// Filters of list_reads; absent ones do not filter. An empty status counts as absent, an
// empty folder_id matches only reads whose folder_id is "".
struct ReadFilters {
  std::optional<std::string> status;
  std::optional<bool> is_favorite;
  std::optional<std::string> date_added;
  std::optional<std::string> folder_id;
  std::int64_t limit = 50;
  std::int64_t offset = 0;
};

// The changeable columns of update_read; only those with a value are written.
struct ReadChanges {
  std::optional<std::string> url, notes, title, author, content, excerpt, summary, date_read, folder_id, favicon_url;
  std::optional<bool> is_favorite;
  std::optional<std::string> read_status, thumbnail_url, published_date;
  std::optional<std::int64_t> estimated_read_time;

  // The fields of a PUT body.
  static ReadChanges from_update(const models::content::ReadUpdate& update);
};

// Extracts the page (blocking), stores the read, re-indexes and pushes it, then schedules an
// extraction retry (article pages without full content) or enrichment (full content).
// Answers the stored read.
Read create_read(database::Connection& connection, const models::content::ReadCreate& read);

// The live read, or nothing.
std::optional<Read> get_read(database::Connection& connection, const std::string& read_id);

// Live reads except the sample ones, newest day first, then newest creation.
std::vector<Read> list_reads(database::Connection& connection, const ReadFilters& filters = {});

// Distinct days of live reads except the sample ones, newest first; an empty folder_id is no filter.
std::vector<std::string> get_read_dates_with_content(database::Connection& connection,
                                                     const std::optional<std::string>& folder_id, std::int64_t limit);

// Nothing when no live read has the id. Changes without any value write nothing and answer the
// read as it is. A new url also sets source_domain; read_status "read" stamps date_read.
std::optional<Read> update_read(database::Connection& connection, const std::string& read_id,
                                const ReadChanges& changes);

// update_read of read_status alone (the caller checks the text), answering the stored row.
std::optional<models::StoredRow> set_read_status(database::Connection& connection, const std::string& read_id,
                                                 const std::string& status);

// Negates is_favorite and pushes, answering the stored row; nothing when no live read has the id.
std::optional<models::StoredRow> toggle_read_favorite(database::Connection& connection, const std::string& read_id);

// True when a live read has the id and exactly this url.
bool is_live_read_of_url(database::Connection& connection, const std::string& read_id, const std::string& url);

// Labels the read with the program that saved it: the column alone, nothing re-indexed or pushed.
void set_read_source(database::Connection& connection, const std::string& read_id, const std::string& source);

// Soft delete and removal from the full-text index. False when no live read has the id.
bool delete_read(database::Connection& connection, const std::string& read_id);

// Extracts the stored url again (blocking) and stores the result; an extraction that found
// nothing at all keeps the read as it was. Schedules enrichment for full content. Nothing when
// no live read has the id, also when it was deleted during the fetch.
std::optional<Read> refresh_read_content(database::Connection& connection, const std::string& read_id);

// Writes one extraction result into the live read and commits: the extraction columns (empty
// values included; thumbnail_url only when the result has one) and the title while the stored
// one is empty. With `attempts_made`, also the background-attempt bookkeeping. Answers whether
// a live row changed; `title_filled` tells whether the title was written.
struct StoredExtraction {
  bool changed = false;
  bool title_filled = false;
};
StoredExtraction store_extraction(database::Connection& connection, const std::string& read_id,
                                  const extractor::ExtractedArticle& article,
                                  std::optional<std::int64_t> attempts_made = std::nullopt);

}  // namespace zoral::services::content
