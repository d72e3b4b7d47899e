// Parsing of read bodies and the Read record of stored rows.
// Pure conversions; no database access.
#include "models/content/read.hpp"

#include "models/body_fields.hpp"
#include "models/reply_fields.hpp"

namespace zoral::models::content {
namespace {

using nlohmann::ordered_json;

// Reading minutes as extraction stores them; any other stored form counts as unknown.
std::optional<std::int64_t> minutes_column(const database::Row& row, std::string_view column) {
  const database::Value& value = row[column];
  return value.is_int() ? std::optional(value.as_int()) : std::nullopt;
}

}  // namespace

ReadCreate ReadCreate::parse(const http::Json& body) { return parse_body<ReadCreate>(body); }

ReadUpdate ReadUpdate::parse(const http::Json& body) { return parse_body<ReadUpdate>(body); }

Read Read::from_row(const database::Row& row) {
  Read read;
  read.id = row["id"].as_text();
  read.url = row["url"].as_text();
  read.title = row["title"].as_optional_text();
  read.source_domain = row["source_domain"].as_optional_text();
  read.summary = row["summary"].as_optional_text();
  read.excerpt = row["excerpt"].as_optional_text();
  read.content = row["content"].as_optional_text();
  read.notes = row["notes"].as_optional_text();
  read.author = row["author"].as_optional_text();
  read.published_date = row["published_date"].as_optional_text();
  read.estimated_read_time = minutes_column(row, "estimated_read_time");
  read.thumbnail_url = row["thumbnail_url"].as_optional_text();
  read.favicon_url = row["favicon_url"].as_optional_text();
  read.read_status = row["read_status"].as_optional_text().value_or("unread");
  read.date_added = row["date_added"].as_optional_text();
  read.date_read = row["date_read"].as_optional_text();
  read.is_favorite = flag_column(row, "is_favorite");
  read.folder_id = row["folder_id"].as_optional_text();
  read.created_at = datetime_column(row, "created_at");
  read.updated_at = datetime_column(row, "updated_at");
  read.extraction_status = row["extraction_status"].as_optional_text();
  read.og_title = row["og_title"].as_optional_text();
  read.og_description = row["og_description"].as_optional_text();
  read.og_image = row["og_image"].as_optional_text();
  read.ai_summary_short = row["ai_summary_short"].as_optional_text();
  return read;
}

ordered_json Read::to_json() const { return record_tree(*this); }

}  // namespace zoral::models::content
