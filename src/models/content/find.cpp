// Parsing of find bodies and the Find record of stored rows.
// Pure conversions; no database access.
#include "models/content/find.hpp"

#include "models/body_fields.hpp"
#include "models/reply_fields.hpp"

namespace zoral::models::content {

FindCreate FindCreate::parse(const http::Json& body) { return parse_body<FindCreate>(body); }

FindUpdate FindUpdate::parse(const http::Json& body) { return parse_body<FindUpdate>(body); }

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

nlohmann::ordered_json Find::to_json() const { return record_tree(*this); }

}  // namespace zoral::models::content
