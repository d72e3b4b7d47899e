// Parsing of find bodies and the Find reply.
// Pure conversions; no database access.
#include "models/content/find.hpp"

#include <array>

#include "models/record_fields.hpp"
#include "models/stored_row.hpp"

namespace zoral::models::content {
namespace {

using Kind = ReplyField::Kind;

constexpr std::array kFindFields = {
    ReplyField{"id"},
    ReplyField{"name"},
    ReplyField{"url"},
    ReplyField{"description"},
    ReplyField{"summary"},
    ReplyField{"why_interesting"},
    ReplyField{"category"},
    ReplyField{"icon_url"},
    ReplyField{"screenshot_url"},
    ReplyField{"status", Kind::text, "to_try"},
    ReplyField{"date_added"},
    ReplyField{"date_tried"},
    ReplyField{"is_favorite", Kind::flag},
    ReplyField{"folder_id"},
    ReplyField{"content"},
    ReplyField{"extracted_at", Kind::datetime},
    ReplyField{"created_at", Kind::datetime},
    ReplyField{"updated_at", Kind::datetime},
    ReplyField{"extraction_status"},
    ReplyField{"og_title"},
    ReplyField{"og_description"},
    ReplyField{"og_image"},
    ReplyField{"source_domain"},
    ReplyField{"ai_title"},
    ReplyField{"ai_summary_short"},
};

}  // namespace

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

nlohmann::ordered_json find_json(const database::Row& row) { return record_json(row, kFindFields); }

}  // namespace zoral::models::content
