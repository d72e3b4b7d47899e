// Parsing of the merge and link bodies. Pure conversions; no database access.
#include "models/people/merging.hpp"

#include "models/body_fields.hpp"

namespace zoral::models::people {

MergeRequest MergeRequest::parse(const http::Json& body) { return parse_body<MergeRequest>(body); }

LinkGoogleContactRequest LinkGoogleContactRequest::parse(const http::Json& body) {
  if (body.is_null()) return {};
  return parse_body<LinkGoogleContactRequest>(body);
}

}  // namespace zoral::models::people
