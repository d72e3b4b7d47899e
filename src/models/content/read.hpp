// Request and reply records of reads: the bodies of saving and updating (422 on bad input) and
// the Read record of a stored row. Pure conversions; no database access.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "database/row.hpp"
#include "http/validation.hpp"
#include "models/base.hpp"

namespace zoral::models::content {

struct ReadCreate {
  std::string url;
  std::optional<std::string> title;
  std::optional<std::string> notes;
  std::optional<std::string> date_added;  // YYYY-MM-DD
  std::optional<std::string> folder_id;

  static ReadCreate parse(const http::Json& body);
};

// Only the keys sent with a value count: a key sent as null is ignored, never a clear.
struct ReadUpdate {
  std::optional<std::string> url;
  std::optional<std::string> title;
  std::optional<std::string> summary;
  std::optional<std::string> excerpt;
  std::optional<std::string> notes;
  std::optional<std::string> read_status;  // not checked here; the status route checks it
  std::optional<bool> is_favorite;
  std::optional<std::string> folder_id;

  static ReadUpdate parse(const http::Json& body);
};

// A stored read without its source, soft-delete, retry and sync columns.
struct Read {
  std::string id;
  std::string url;
  std::optional<std::string> title, source_domain, summary, excerpt, content, notes, author, published_date;
  std::optional<std::int64_t> estimated_read_time;
  std::optional<std::string> thumbnail_url, favicon_url;
  std::string read_status = "unread";
  std::optional<std::string> date_added, date_read;
  bool is_favorite = false;
  std::optional<std::string> folder_id;
  std::optional<utils::DateTime> created_at, updated_at;
  std::optional<std::string> extraction_status, og_title, og_description, og_image, ai_summary_short;

  static Read from_row(const database::Row& row);
  nlohmann::ordered_json to_json() const;
};

}  // namespace zoral::models::content
