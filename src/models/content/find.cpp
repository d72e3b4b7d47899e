// Parsing of find bodies and the Find record of stored rows.
// Pure conversions; no database access.
#include "models/content/find.hpp"

#include "models/body_fields.hpp"
#include "models/reply_fields.hpp"

namespace zoral::models::content {

FindCreate FindCreate::parse(const http::Json& body) { return parse_body<FindCreate>(body); }

FindUpdate FindUpdate::parse(const http::Json& body) { return parse_body<FindUpdate>(body); }

Find Find::from_row(const database::Row& row) { return record_from_row<Find>(row); }

nlohmann::ordered_json Find::to_json() const { return record_tree(*this); }

}  // namespace zoral::models::content
