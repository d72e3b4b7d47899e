// Parsing of read bodies and the Read reply.
// Pure conversions; no database access.
#include "models/content/read.hpp"

#include <array>

#include "models/record_fields.hpp"
#include "models/stored_row.hpp"

namespace zoral::models::content {
namespace {

using Kind = ReplyField::Kind;

constexpr std::array kReadFields = {
    ReplyField{"id"},
    ReplyField{"url"},
    ReplyField{"title"},
    ReplyField{"source_domain"},
    ReplyField{"summary"},
    ReplyField{"excerpt"},
    ReplyField{"content"},
    ReplyField{"notes"},
    ReplyField{"author"},
    ReplyField{"published_date"},
    ReplyField{"estimated_read_time", Kind::integer},
    ReplyField{"thumbnail_url"},
    ReplyField{"favicon_url"},
    ReplyField{"read_status", Kind::text, "unread"},
    ReplyField{"date_added"},
    ReplyField{"date_read"},
    ReplyField{"is_favorite", Kind::flag},
    ReplyField{"folder_id"},
    ReplyField{"created_at", Kind::datetime},
    ReplyField{"updated_at", Kind::datetime},
    ReplyField{"extraction_status"},
    ReplyField{"og_title"},
    ReplyField{"og_description"},
    ReplyField{"og_image"},
    ReplyField{"ai_summary_short"},
};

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

nlohmann::ordered_json read_json(const database::Row& row) { return record_json(row, kReadFields); }

}  // namespace zoral::models::content
