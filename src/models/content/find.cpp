// Parsing of find bodies and the Find record of stored rows.
// Pure conversions; no database access.
#include "models/content/find.hpp"

#include "models/record_fields.hpp"

namespace zoral::models::content {

FindCreate FindCreate::parse(const http::Json& body) {
  http::BodyReader reader(body);
  FindCreate find;
  find.name = reader.required<std::string>("name").value_or("");
  find.url = reader.optional<std::string>("url");
  find.description = reader.optional<std::string>("description");
  find.category = reader.optional<std::string>("category");
  find.why_interesting = reader.optional<std::string>("why_interesting");
  find.date_added = apply_rule(reader, "date_added", reader.optional<std::string>("date_added"), date_rule());
  find.status = reader.optional<std::string>("status").value_or("to_try");
  find.folder_id = reader.optional<std::string>("folder_id");
  reader.finish();
  return find;
}

FindUpdate FindUpdate::parse(const http::Json& body) {
  http::BodyReader reader(body);
  FindUpdate update;
  update.name = reader.optional<std::string>("name");
  update.url = reader.optional<std::string>("url");
  update.description = reader.optional<std::string>("description");
  update.summary = reader.optional<std::string>("summary");
  update.category = reader.optional<std::string>("category");
  update.why_interesting = reader.optional<std::string>("why_interesting");
  update.status = reader.optional<std::string>("status");
  update.is_favorite = reader.optional<bool>("is_favorite");
  update.folder_id = reader.optional<std::string>("folder_id");
  reader.finish();
  return update;
}

Find Find::from_row(const database::Row& row) {
  Find find;
  find.id = row["id"].as_text();
  find.name = row["name"].as_text();
  find.url = row["url"].as_optional_text();
  find.description = row["description"].as_optional_text();
  find.summary = row["summary"].as_optional_text();
  find.why_interesting = row["why_interesting"].as_optional_text();
  find.category = row["category"].as_optional_text();
  find.icon_url = row["icon_url"].as_optional_text();
  find.screenshot_url = row["screenshot_url"].as_optional_text();
  find.status = row["status"].as_optional_text().value_or("to_try");
  find.date_added = row["date_added"].as_optional_text();
  find.date_tried = row["date_tried"].as_optional_text();
  find.is_favorite = flag_column(row, "is_favorite");
  find.folder_id = row["folder_id"].as_optional_text();
  find.content = row["content"].as_optional_text();
  find.extracted_at = datetime_column(row, "extracted_at");
  find.created_at = datetime_column(row, "created_at");
  find.updated_at = datetime_column(row, "updated_at");
  find.extraction_status = row["extraction_status"].as_optional_text();
  find.og_title = row["og_title"].as_optional_text();
  find.og_description = row["og_description"].as_optional_text();
  find.og_image = row["og_image"].as_optional_text();
  find.source_domain = row["source_domain"].as_optional_text();
  find.ai_title = row["ai_title"].as_optional_text();
  find.ai_summary_short = row["ai_summary_short"].as_optional_text();
  return find;
}

nlohmann::ordered_json Find::to_json() const {
  return {{"id", id},
          {"name", name},
          {"url", optional_json(url)},
          {"description", optional_json(description)},
          {"summary", optional_json(summary)},
          {"why_interesting", optional_json(why_interesting)},
          {"category", optional_json(category)},
          {"icon_url", optional_json(icon_url)},
          {"screenshot_url", optional_json(screenshot_url)},
          {"status", status},
          {"date_added", optional_json(date_added)},
          {"date_tried", optional_json(date_tried)},
          {"is_favorite", is_favorite},
          {"folder_id", optional_json(folder_id)},
          {"content", optional_json(content)},
          {"extracted_at", datetime_json(extracted_at)},
          {"created_at", datetime_json(created_at)},
          {"updated_at", datetime_json(updated_at)},
          {"extraction_status", optional_json(extraction_status)},
          {"og_title", optional_json(og_title)},
          {"og_description", optional_json(og_description)},
          {"og_image", optional_json(og_image)},
          {"source_domain", optional_json(source_domain)},
          {"ai_title", optional_json(ai_title)},
          {"ai_summary_short", optional_json(ai_summary_short)}};
}

}  // namespace zoral::models::content
