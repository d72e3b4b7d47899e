// Parsing of read bodies and the Read record of stored rows.
// Pure conversions; no database access.
#include "models/content/read.hpp"

#include "models/record_fields.hpp"

namespace zoral::models::content {
namespace {

using nlohmann::ordered_json;

// Reading minutes as extraction stores them; any other stored form counts as unknown.
std::optional<std::int64_t> minutes_column(const database::Row& row, std::string_view column) {
  const database::Value& value = row[column];
  return value.is_int() ? std::optional(value.as_int()) : std::nullopt;
}

}  // namespace

ReadCreate ReadCreate::parse(const http::Json& body) {
  http::BodyReader reader(body);
  ReadCreate read;
  read.url = reader.required<std::string>("url").value_or("");
  read.title = reader.optional<std::string>("title");
  read.notes = reader.optional<std::string>("notes");
  read.date_added = apply_rule(reader, "date_added", reader.optional<std::string>("date_added"), date_rule());
  read.folder_id = reader.optional<std::string>("folder_id");
  reader.finish();
  return read;
}

ReadUpdate ReadUpdate::parse(const http::Json& body) {
  http::BodyReader reader(body);
  ReadUpdate update;
  update.url = reader.optional<std::string>("url");
  update.title = reader.optional<std::string>("title");
  update.summary = reader.optional<std::string>("summary");
  update.excerpt = reader.optional<std::string>("excerpt");
  update.notes = reader.optional<std::string>("notes");
  update.read_status = reader.optional<std::string>("read_status");
  update.is_favorite = reader.optional<bool>("is_favorite");
  update.folder_id = reader.optional<std::string>("folder_id");
  reader.finish();
  return update;
}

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

ordered_json Read::to_json() const {
  return {{"id", id},
          {"url", url},
          {"title", optional_json(title)},
          {"source_domain", optional_json(source_domain)},
          {"summary", optional_json(summary)},
          {"excerpt", optional_json(excerpt)},
          {"content", optional_json(content)},
          {"notes", optional_json(notes)},
          {"author", optional_json(author)},
          {"published_date", optional_json(published_date)},
          {"estimated_read_time", estimated_read_time ? ordered_json(*estimated_read_time) : ordered_json(nullptr)},
          {"thumbnail_url", optional_json(thumbnail_url)},
          {"favicon_url", optional_json(favicon_url)},
          {"read_status", read_status},
          {"date_added", optional_json(date_added)},
          {"date_read", optional_json(date_read)},
          {"is_favorite", is_favorite},
          {"folder_id", optional_json(folder_id)},
          {"created_at", datetime_json(created_at)},
          {"updated_at", datetime_json(updated_at)},
          {"extraction_status", optional_json(extraction_status)},
          {"og_title", optional_json(og_title)},
          {"og_description", optional_json(og_description)},
          {"og_image", optional_json(og_image)},
          {"ai_summary_short", optional_json(ai_summary_short)}};
}

}  // namespace zoral::models::content
