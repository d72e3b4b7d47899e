// Parsing of read bodies and the Read record of stored rows.
// Pure conversions; no database access.
#include "models/content/read.hpp"

#include "models/body_fields.hpp"
#include "models/reply_fields.hpp"

namespace zoral::models::content {
namespace {

using nlohmann::ordered_json;

}  // namespace

ReadCreate ReadCreate::parse(const http::Json& body) { return parse_body<ReadCreate>(body); }

ReadUpdate ReadUpdate::parse(const http::Json& body) { return parse_body<ReadUpdate>(body); }

Read Read::from_row(const database::Row& row) { return record_from_row<Read>(row); }

ordered_json Read::to_json() const { return record_tree(*this); }

}  // namespace zoral::models::content
