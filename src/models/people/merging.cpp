// Parsing of the merge and link bodies. Pure conversions; no database access.
#include "models/people/merging.hpp"

namespace zoral::models::people {

MergeRequest MergeRequest::parse(const http::Json& body) {
  http::BodyReader reader(body);
  MergeRequest request;
  request.source_id = reader.required<std::string>("source_id").value_or("");
  reader.finish();
  return request;
}

LinkGoogleContactRequest LinkGoogleContactRequest::parse(const http::Json& body) {
  if (body.is_null()) return {};
  http::BodyReader reader(body);
  LinkGoogleContactRequest request;
  request.person_id = reader.optional<std::string>("person_id");
  reader.finish();
  return request;
}

}  // namespace zoral::models::people
