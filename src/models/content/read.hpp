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
#include "models/record_fields.hpp"

namespace zoral::models::content {

struct ReadCreate {
  std::string url;
  std::optional<std::string> title;
  std::optional<std::string> notes;
  std::optional<std::string> date_added;  // YYYY-MM-DD
  std::optional<std::string> folder_id;

  template <class Fields>
  static void body_fields(Fields& in) {
    in.required("url", &ReadCreate::url).optional("title", &ReadCreate::title).optional("notes", &ReadCreate::notes);
    in.optional("date_added", &ReadCreate::date_added, date_rule()).optional("folder_id", &ReadCreate::folder_id);
  }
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

  template <class Fields>
  static void body_fields(Fields& in) {
    in.optional("url", &ReadUpdate::url).optional("title", &ReadUpdate::title).optional("summary", &ReadUpdate::summary);
    in.optional("excerpt", &ReadUpdate::excerpt).optional("notes", &ReadUpdate::notes);
    in.optional("read_status", &ReadUpdate::read_status).optional("is_favorite", &ReadUpdate::is_favorite);
    in.optional("folder_id", &ReadUpdate::folder_id);
  }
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

  // The columns named by fields() below, read as models::record_from_row says.
  static Read from_row(const database::Row& row);
  template <class Fields>
  void fields(Fields& out) const {
    out("id", id)("url", url)("title", title)("source_domain", source_domain)("summary", summary);
    out("excerpt", excerpt)("content", content)("notes", notes)("author", author)("published_date", published_date);
    out("estimated_read_time", estimated_read_time)("thumbnail_url", thumbnail_url)("favicon_url", favicon_url);
    out("read_status", read_status)("date_added", date_added)("date_read", date_read)("is_favorite", is_favorite);
    out("folder_id", folder_id)("created_at", created_at)("updated_at", updated_at);
    out("extraction_status", extraction_status)("og_title", og_title)("og_description", og_description);
    out("og_image", og_image)("ai_summary_short", ai_summary_short);
  }
  nlohmann::ordered_json to_json() const;
};

}  // namespace zoral::models::content
