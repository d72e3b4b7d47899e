// The words of a route's RouteDoc (http/http.hpp): the schema of a body that a request record's
// field list parses, and of a reply record. Registration only; the schemas are made when the API
// reference is written.
#pragma once

#include "http/http.hpp"
#include "models/body_fields.hpp"
#include "models/record_schema.hpp"

namespace zoral::routers {

// The body that Record::parse reads through its field list (models/body_fields.hpp).
template <class Record>
inline constexpr http::SchemaOf body_of = &models::body_schema<Record>;
// The reply a record (or list of records) that lists its fields writes (models/reply_fields.hpp).
template <class Reply>
inline constexpr http::SchemaOf reply_of = &models::reply_schema<Reply>;

// The reply of a route that answers only that it did what it was asked.
inline constexpr const char* kSuccessReply = "{\"success\": true}";

}  // namespace zoral::routers
